// Index blocks decoded into plain records for the tree algorithms, and the
// checks a block read from the file must pass. Internal to the classic
// index.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "channels/classic_index.h"
#include "engine/big_endian.h"
#include "engine/byte_primitives.h"

struct IndexEntry {
  uint8_t key[144];
  uint32_t record;
  uint32_t child;  // the block that follows the entry
};

struct IndexNode {
  uint32_t number = 0;
  uint32_t parent = 0;
  uint32_t child0 = 0;
  std::vector<IndexEntry> entries;
  uint32_t count() const { return static_cast<uint32_t>(entries.size()); }
  bool leaf() const { return child0 == 0; }
  // The child in front of entry s (s == count: behind the last entry).
  uint32_t child_at(uint32_t s) const { return s == 0 ? child0 : entries[s - 1].child; }
  void set_child_at(uint32_t s, uint32_t c) {
    if (s == 0)
      child0 = c;
    else
      entries[s - 1].child = c;
  }
};

// Thrown inside the index code when the file cannot be trusted or an OS
// call failed (the status is already set); caught at every public entry.
struct IndexFault {};

extern IndexGeometry g_index_geometry;
[[noreturn]] void index_corrupt();
// A block in the tree holds at least one entry (the root excepted); only
// while a removal rebuilds blocks may one be met empty.
extern bool g_index_allow_empty;
struct AllowEmptyBlocks {
  AllowEmptyBlocks() { g_index_allow_empty = true; }
  ~AllowEmptyBlocks() { g_index_allow_empty = false; }
};

void load_geometry();
uint64_t index_block_offset(uint32_t block);
// The bytes of an index block (through the block cache).
const uint8_t* index_block_bytes(uint32_t block);
void read_node(uint32_t block, IndexNode& node);

// A block pointer or record pointer of width 2 or 3 (0 for width 0).
inline uint32_t index_load_width(const uint8_t* p, uint32_t width) {
  if (width == 2) return load_be16(p);
  if (width == 3) return load_be24(p);
  return 0;
}

inline int key_compare(const uint8_t* a, const uint8_t* b) { return compare_bytes(a, b, g_index_geometry.K); }

// An index block read in place, for the walks that only look: the block's
// own fields are checked as read_node checks them, an entry's child when it
// is asked for.
struct BlockView {
  uint32_t number = 0;
  uint32_t parent = 0;
  uint32_t child0 = 0;
  uint32_t count = 0;
  const uint8_t* entries = nullptr;
  bool leaf() const { return child0 == 0; }
  const uint8_t* key(uint32_t s) const { return entries + s * g_index_geometry.E; }
  uint32_t record(uint32_t s) const {
    const IndexGeometry& g = g_index_geometry;
    return index_load_width(key(s) + g.K, g.w);
  }
  // The child in front of entry s (s == count: behind the last entry).
  uint32_t child_at(uint32_t s) const {
    if (s == 0) return child0;
    const IndexGeometry& g = g_index_geometry;
    const uint32_t c = index_load_width(key(s - 1) + g.K + g.w, g.i);
    if (c >= g.d || (c == 0) != (child0 == 0)) index_corrupt();
    return c;
  }
  // The first slot whose key is not below key (count when none is).
  uint32_t lower_bound(const uint8_t* k) const {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (key_compare(key(mid), k) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
};
BlockView view_block(uint32_t block);
uint32_t find_child_slot(const BlockView& parent, uint32_t child);
// The entry the index place stands on; false at the end of the keys.
bool index_entry_at_place(IndexEntry& out);
// read_node's checks of every child a viewed block names.
void check_children(const BlockView& v);
// The fields of an entry in its file form (E bytes).
uint32_t entry_child(const uint8_t* entry);
void set_entry_child(uint8_t* entry, uint32_t child);
void encode_entry(const IndexEntry& e, uint8_t* out);
// Writes a block from its fields and count entries in their file form;
// the rest of the block is zero, as write_node leaves it.
void write_block(uint32_t number, uint32_t parent, uint32_t child0, const uint8_t* entries, uint32_t count);
// A viewed block written back with added (an entry in its file form) at
// slot, or without the entry at slot; its other fields as they were.
void write_block_with(const BlockView& v, uint32_t slot, const uint8_t* added);
void write_block_without(const BlockView& v, uint32_t slot);
void write_node(const IndexNode& node);
void free_index_block(uint32_t block);
uint32_t find_child_slot(const IndexNode& parent, uint32_t child);
void fix_child_parents(const IndexNode& node);
void fix_child_parents(uint32_t number, uint32_t child0, const uint8_t* entries, uint32_t count);
void store_header();
