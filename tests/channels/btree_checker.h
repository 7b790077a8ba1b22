// An independent reader of B-tree files for the tests: it decodes the
// header area, walks the tree, the record-number directory and both free
// lists from the file's bytes alone, and reports the first rule broken.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace btreecheck {

// Bytes past the end of the file count as 0, so a damaged offset yields a number and not a read
// outside the vector. The bytes 00 00 00 00 1A 2C give 6700.
inline uint64_t be(const std::vector<uint8_t>& f, uint64_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | (at + i < f.size() ? f[at + i] : 0);
  return v;
}

struct Header {
  uint8_t format = 0;
  uint32_t K = 0, L = 0, B = 0, E = 0, n = 0;
  uint64_t in_use = 0, end = 0, free_slots = 0, free_nodes = 0, root = 0;
};

inline Header header_of(const std::vector<uint8_t>& f) {
  Header h;
  h.format = static_cast<uint8_t>(be(f, 26, 1));
  h.K = static_cast<uint32_t>(be(f, 27, 1));
  h.L = static_cast<uint32_t>(be(f, 28, 2));
  h.B = static_cast<uint32_t>(be(f, 30, 2));
  h.in_use = be(f, 32, 4);
  h.end = be(f, 36, 6);
  h.free_slots = be(f, 42, 6);
  h.free_nodes = be(f, 48, 6);
  h.root = be(f, 54, 6);
  // An entry is the key, in format 5 a 6-byte slot offset, and a 6-byte child offset. With K = 10
  // and B = 1024 in format 5, E is 22 and n is (1024 - 13) / 22 = 45; the 13 bytes are the count,
  // the parent and the first child.
  h.E = h.K + 6 + (h.format == 5 ? 6 : 0);
  h.n = h.E == 0 ? 0 : (h.B - 13) / h.E;
  // A node stores its count in one byte.
  if (h.n > 255) h.n = 255;
  return h;
}

struct Result {
  std::string error;  // empty: the file keeps every rule
  std::map<std::string, std::string> records;  // key (trailing NULs gone) -> record bytes
  std::set<uint64_t> nodes;
  uint64_t free_node_count = 0;
  uint64_t free_slot_count = 0;
};

// Each level holds 6-byte offsets, and a zero offset ends the search with 0. Record 1234567 takes
// entry 1 at 6700, then entry 234, then entry 567.
inline uint64_t directory_lookup(const std::vector<uint8_t>& f, uint64_t r) {
  const uint64_t second = be(f, 6700 + 6 * (r / 1000000), 6);
  if (second == 0) return 0;
  const uint64_t third = be(f, second + 6 * ((r % 1000000) / 1000), 6);
  if (third == 0) return 0;
  return be(f, third + 6 * (r % 1000), 6);
}

inline Result check(const std::vector<uint8_t>& f) {
  Result res;
  const Header h = header_of(f);
  // Keeps only the first reason. It returns the Result for check() itself; walk needs a bool,
  // hence its "fail(...), false".
  auto fail = [&](const std::string& why) {
    if (res.error.empty()) res.error = why;
    return res;
  };
  if (h.format != 5 && h.format != 6) return fail("format");
  if (h.end > f.size()) return fail("end of file beyond the file");
  std::set<uint64_t> slots;
  std::string last_key;
  bool have_last = false;
  int leaf_depth = -1;
  uint64_t keys = 0;
  // Walks a subtree in key order.
  std::vector<uint8_t> seen_guard;
  std::function<bool(uint64_t, uint64_t, int)> walk = [&](uint64_t node, uint64_t parent, int depth) -> bool {
    // Offsets come from the file, so the node must fit before it is read; the depth limit bounds
    // the recursion.
    if (depth > 64 || node + h.B > h.end) return fail("node offset"), false;
    // A second visit means a loop or a child shared by two nodes.
    if (!res.nodes.insert(node).second) return fail("node reached twice"), false;
    const uint32_t count = static_cast<uint32_t>(be(f, node, 1));
    if (count > h.n) return fail("count above n"), false;
    if (node != h.root && count == 0) return fail("empty node"), false;
    // The root is walked with parent 0, so its own parent field must be 0.
    if (be(f, node + 1, 6) != parent) return fail("parent does not point back"), false;
    const uint64_t child0 = be(f, node + 7, 6);
    if (child0 == 0) {
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) return fail("leaves at different depths"), false;
    }
    for (uint32_t s = 0; s <= count; ++s) {
      // Child s sits in the last 6 bytes of entry s - 1: with E = 22, child 1 is at node + 29.
      const uint64_t child = s == 0 ? child0 : be(f, node + 13 + static_cast<uint64_t>(s - 1) * h.E + h.E - 6, 6);
      // A node is a leaf with no children at all, or has a child on both sides of each entry.
      if ((child == 0) != (child0 == 0)) return fail("child offsets mixed"), false;
      if (child != 0 && !walk(child, node, depth + 1)) return false;
      // There is one child more than there are entries, so the last pass only descends.
      if (s == count) break;
      const uint64_t e = node + 13 + static_cast<uint64_t>(s) * h.E;
      std::string key(reinterpret_cast<const char*>(&f[e]), h.K);
      while (!key.empty() && key.back() == 0) key.pop_back();
      // last_key carries over from node to node, so this checks order across the whole tree; equal
      // keys fail too.
      if (have_last && !(last_key < key)) return fail("keys out of order"), false;
      last_key = key;
      have_last = true;
      ++keys;
      std::string record;
      if (h.format == 5) {
        const uint64_t slot = be(f, e + h.K, 6);
        // The record number lies in the 4 bytes before the slot.
        if (slot < 4 || slot + h.L > h.end) return fail("slot offset"), false;
        if (!slots.insert(slot).second) return fail("slot reached twice from the tree"), false;
        const uint64_t r = be(f, slot - 4, 4);
        if (directory_lookup(f, r) != slot) return fail("directory does not lead to the slot"), false;
        record.assign(reinterpret_cast<const char*>(&f[slot]), h.L);
      }
      res.records[key] = record;
    }
    return true;
  };
  if (!walk(h.root, 0, 0)) return res;
  if (keys != h.in_use) return fail("records in use differ from the keys");
  std::set<uint64_t> free_nodes;
  // Free nodes are chained through their first 6 bytes; the insert fails on a repeated node, which
  // also ends a looped list.
  for (uint64_t at = h.free_nodes; at != 0; at = be(f, at, 6)) {
    if (at + h.B > h.end || res.nodes.count(at) || !free_nodes.insert(at).second) return fail("free node list");
    if (f[at] != 0) return fail("free node link");
  }
  res.free_node_count = free_nodes.size();
  std::set<uint64_t> free_slots;
  for (uint64_t at = h.free_slots; at != 0; at = be(f, at, 6)) {
    if (at + h.L > h.end || slots.count(at) || !free_slots.insert(at).second) return fail("free slot list");
    if (f[at] != 0) return fail("free slot link");
    // A free slot keeps its record number and its directory entry.
    if (directory_lookup(f, be(f, at - 4, 4)) != at) return fail("free slot not in the directory");
  }
  res.free_slot_count = free_slots.size();
  return res;
}

}  // namespace btreecheck
