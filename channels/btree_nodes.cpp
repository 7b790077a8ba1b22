// Nodes, free lists and the record-number directory of B-tree files. Every
// offset read from the file is checked before it is followed: a node must
// lie between the first node and the end of file the header area records,
// and hold no more entries than fit; anything else is kStatusFailCorrupt.
#include "channels/btree_nodes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channels/block_cache.h"
#include "channels/channel_layer.h"
#include "channels/entry_runs.h"
#include "channels/io_status.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "startup/prm_options.h"

BtreeGeometry g_btree_geometry{};
bool g_btree_allow_empty = false;
BtreePlace g_btree_place{};

namespace {

std::vector<uint8_t>& node_buffer() {
  static std::vector<uint8_t> buffer;
  buffer.resize(g_btree_geometry.B);
  return buffer;
}

uint64_t first_node() { return btree_first_node(g_cur_fdt->node_code); }
uint64_t end_of_file() { return g_cur_fdt->records_allocated; }

void read_or_fault(uint64_t at, uint8_t* out, uint32_t n, uint32_t* landed = nullptr) {
  if (!btree_read_bytes(at, out, n, landed)) throw BtreeFault{};
}
void write_or_fault(uint64_t at, const uint8_t* bytes, uint32_t n) {
  if (write_at(at, bytes, n) != n) throw BtreeFault{};
}

// Claims n bytes at the end of the file: the header area says so before
// anything is written there.
uint64_t claim_at_end(uint64_t n) {
  FileDescriptor& fdt = *g_cur_fdt;
  const uint64_t at = fdt.records_allocated;
  fdt.records_allocated += n;
  btree_store_header_or_fault();
  return at;
}

}  // namespace

bool btree_read_bytes(uint64_t at, uint8_t* out, uint32_t n, uint32_t* landed) {
  // Nodes, blocks and the header area never lie in a record's lock region,
  // so they are read without asking who holds what.
  if (block_cache_load(*g_cur_fdt, at, out, n)) {
    if (landed) *landed = n;
    return true;
  }
  const int fd = g_cur_fdt->fd;
  uint32_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      errno_to_status();
      g_io_status |= kStatusFailed;
      return false;
    }
    if (got == 0) break;
    done += static_cast<uint32_t>(got);
  }
  // Past the end of the file (a claim whose bytes never landed) reads as zeros.
  if (done < n) std::memset(out + done, 0, n - done);
  if (landed) *landed = done;
  return true;
}

void btree_use_geometry() { g_btree_geometry = btree_load_geometry(*g_cur_fdt); }

void btree_corrupt() {
  g_io_status |= kStatusFailCorrupt;
  throw BtreeFault{};
}

namespace {

// The bounds a node or record offset read from the file must lie within,
// taken once for a walk over many.
struct OffsetBounds {
  uint64_t first = first_node();
  uint64_t end = end_of_file();
  bool node(uint64_t offset) const { return offset >= first && offset + g_btree_geometry.B <= end; }
  bool slot(uint64_t offset) const {
    return offset >= first + g_btree_geometry.B + kBtreeRecordNumberBytes &&
           offset + g_cur_fdt->record_length <= end;
  }
};

}  // namespace

bool btree_valid_node(uint64_t offset) { return OffsetBounds{}.node(offset); }

bool btree_valid_block(uint64_t offset) {
  if (offset == kBtreeSecondLevel) return true;
  return offset >= first_node() + g_btree_geometry.B && offset + kBtreeDirectoryBlockBytes <= end_of_file();
}

bool btree_valid_slot(uint64_t offset) { return OffsetBounds{}.slot(offset); }

BtreeView btree_view_node(uint64_t offset) {
  const BtreeGeometry& g = g_btree_geometry;
  // The bounds of the node, its links and its entries, taken once.
  const OffsetBounds bounds;
  if (!bounds.node(offset)) btree_corrupt();
  uint32_t landed = 0;
  const uint8_t* b = cached_block(*g_cur_fdt, offset, g.B, &landed);
  if (b == nullptr) {
    g_io_status |= kStatusFailed;
    throw BtreeFault{};
  }
  BtreeView v;
  v.count = b[0];
  const bool root = offset == g_cur_fdt->root_offset;
  // The root is written when the file is made, never claimed later: a root
  // cut short by the file's end means a truncated file, not an empty tree.
  if (root && landed < g.B) btree_corrupt();
  if (v.count > g.n || (v.count == 0 && !root && !g_btree_allow_empty)) btree_corrupt();
  v.offset = offset;
  v.parent = load_be48(&b[1]);
  v.child0 = load_be48(&b[7]);
  if (root != (v.parent == 0)) btree_corrupt();
  if (v.parent != 0 && !bounds.node(v.parent)) btree_corrupt();
  if (v.child0 != 0 && !bounds.node(v.child0)) btree_corrupt();
  v.entries = &b[kBtreeNodePrefix];
  // The entries of a node checked under this lock (or an earlier one no
  // other task's change has ended) and not written since are as they were.
  FileDescriptor& fdt = *g_cur_fdt;
  if (block_cache_checked(fdt, offset)) return v;
  // btree_valid_node and btree_valid_slot for every entry.
  const bool leaf = v.child0 == 0;
  // A 6-byte field is the low bytes of the 8 that end with it, all inside
  // the entry (a slot follows a key of two bytes or more).
  constexpr uint64_t kLow48 = (1ULL << 48) - 1;
  const bool wide_key = g.K >= 2;
  const uint8_t* p = v.entries;
  for (uint32_t s = 0; s < v.count; ++s, p += g.E) {
    const uint64_t child = load_be64(p + g.E - 8) & kLow48;
    if (leaf ? child != 0 : !bounds.node(child)) btree_corrupt();
    if (g.records) {
      const uint64_t slot = wide_key ? load_be64(p + g.K - 2) & kLow48 : load_be48(p + g.K);
      if (!bounds.slot(slot)) btree_corrupt();
    }
  }
  // An empty node other than the root passes only while a removal
  // rebuilds nodes.
  if (v.count != 0 || root) block_cache_mark_checked(fdt, offset, g.B);
  return v;
}


void btree_set_entry_child(uint8_t* entry, uint64_t child) {
  put_be48(entry + g_btree_geometry.E - kBtreeOffsetBytes, child);
}

void btree_encode_entry(const BtreeEntry& e, uint8_t* out) {
  const BtreeGeometry& g = g_btree_geometry;
  std::memcpy(out, e.key, g.K);
  if (g.records) put_be48(out + g.K, e.slot);
  btree_set_entry_child(out, e.child);
}

void btree_read_node(uint64_t offset, BtreeNode& node) {
  const BtreeView v = btree_view_node(offset);
  const BtreeGeometry& g = g_btree_geometry;
  node.offset = offset;
  node.parent = v.parent;
  node.child0 = v.child0;
  node.entries.resize(v.count);
  for (uint32_t s = 0; s < v.count; ++s) {
    BtreeEntry& e = node.entries[s];
    std::memcpy(e.key, v.key(s), g.K);
    e.slot = v.slot(s);
    e.child = v.child_at(s + 1);
  }
}

namespace {

// The node's buffer with its fields set for count entries; the entries go
// in behind kBtreeNodePrefix, and write_node_buffer zeroes the rest.
uint8_t* node_buffer_for(uint64_t offset, uint64_t parent, uint64_t child0, uint32_t count) {
  if (!btree_valid_node(offset) || count > g_btree_geometry.n) btree_corrupt();
  std::vector<uint8_t>& b = node_buffer();
  b[0] = static_cast<uint8_t>(count);
  put_be48(&b[1], parent);
  put_be48(&b[7], child0);
  return b.data();
}

void write_node_buffer(uint64_t offset, uint8_t* b, uint32_t count) {
  const BtreeGeometry& g = g_btree_geometry;
  const uint32_t used = count * g.E;
  std::memset(&b[kBtreeNodePrefix + used], 0, g.B - kBtreeNodePrefix - used);
  write_or_fault(offset, b, g.B);
}

}  // namespace

void btree_write_entries(uint64_t offset, uint64_t parent, uint64_t child0, const uint8_t* entries,
                         uint32_t count) {
  uint8_t* b = node_buffer_for(offset, parent, child0, count);
  if (count != 0) std::memcpy(&b[kBtreeNodePrefix], entries, static_cast<size_t>(count) * g_btree_geometry.E);
  write_node_buffer(offset, b, count);
}

void btree_write_entries_with(const BtreeView& v, uint32_t slot, const uint8_t* added) {
  if (slot > v.count) btree_corrupt();
  uint8_t* b = node_buffer_for(v.offset, v.parent, v.child0, v.count + 1);
  place_entries_with(&b[kBtreeNodePrefix], g_btree_geometry.E, v.entries, v.count, slot, added);
  write_node_buffer(v.offset, b, v.count + 1);
}

void btree_write_entries_without(const BtreeView& v, uint32_t slot) {
  if (slot >= v.count) btree_corrupt();
  uint8_t* b = node_buffer_for(v.offset, v.parent, v.child0, v.count - 1);
  place_entries_without(&b[kBtreeNodePrefix], g_btree_geometry.E, v.entries, v.count, slot);
  write_node_buffer(v.offset, b, v.count - 1);
}

void btree_write_node(const BtreeNode& node) {
  const BtreeGeometry& g = g_btree_geometry;
  if (node.count() > g.n) btree_corrupt();
  static std::vector<uint8_t> entries;
  entries.resize(static_cast<size_t>(node.count()) * g.E);
  uint8_t* p = entries.data();
  for (const BtreeEntry& e : node.entries) {
    btree_encode_entry(e, p);
    p += g.E;
  }
  btree_write_entries(node.offset, node.parent, node.child0, entries.data(), node.count());
}

uint64_t btree_read_link(uint64_t at) {
  uint8_t b[kBtreeOffsetBytes];
  read_or_fault(at, b, kBtreeOffsetBytes);
  // A link's first byte is 0 in any file this layout can describe.
  if (b[0] != 0) btree_corrupt();
  return load_be48(b);
}

void btree_write_link(uint64_t at, uint64_t value) {
  uint8_t b[kBtreeOffsetBytes];
  put_be48(b, value);
  write_or_fault(at, b, kBtreeOffsetBytes);
}

uint32_t btree_read_record_number(uint64_t slot) {
  uint8_t b[kBtreeRecordNumberBytes];
  read_or_fault(slot - kBtreeRecordNumberBytes, b, kBtreeRecordNumberBytes);
  return load_be32(b);
}

uint64_t btree_alloc_node() {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.free_block_head != 0) {
    const uint64_t node = fdt.free_block_head;
    if (!btree_valid_node(node)) btree_corrupt();
    const uint64_t next = btree_read_link(node);
    if (next != 0 && (next == node || !btree_valid_node(next))) btree_corrupt();
    fdt.free_block_head = next;
    btree_store_header_or_fault();
    return node;
  }
  return claim_at_end(g_btree_geometry.B);
}

void btree_free_node(uint64_t offset) {
  FileDescriptor& fdt = *g_cur_fdt;
  if (!btree_valid_node(offset) || offset == fdt.root_offset) btree_corrupt();
  std::vector<uint8_t>& b = node_buffer();
  std::memset(b.data(), 0, g_btree_geometry.B);
  put_be48(b.data(), fdt.free_block_head);
  write_or_fault(offset, b.data(), g_btree_geometry.B);
  fdt.free_block_head = offset;
  btree_store_header_or_fault();
}

uint64_t btree_alloc_block() {
  const uint64_t at = claim_at_end(kBtreeDirectoryBlockBytes);
  static const std::vector<uint8_t> zeros(kBtreeDirectoryBlockBytes, 0);
  write_or_fault(at, zeros.data(), kBtreeDirectoryBlockBytes);
  return at;
}

uint32_t btree_find_child_slot(const BtreeNode& parent, uint64_t child) {
  for (uint32_t s = 0; s <= parent.count(); ++s)
    if (parent.child_at(s) == child) return s;
  btree_corrupt();
}

uint32_t btree_find_child_slot(const BtreeView& parent, uint64_t child) {
  // From the last child down: keys written in order land in the last one.
  for (uint32_t s = parent.count + 1; s-- > 0;)
    if (parent.child_at(s) == child) return s;
  btree_corrupt();
}

namespace {

// Only the parent field changes: six bytes per child.
void set_parent_of(uint64_t child, uint64_t parent) {
  if (!btree_valid_node(child)) btree_corrupt();
  uint8_t b[kBtreeOffsetBytes];
  read_or_fault(child + 1, b, kBtreeOffsetBytes);
  if (load_be48(b) != parent) btree_write_link(child + 1, parent);
}

}  // namespace

void btree_update_child_parents(const BtreeNode& node) {
  if (node.leaf()) return;
  for (uint32_t s = 0; s <= node.count(); ++s) set_parent_of(node.child_at(s), node.offset);
}

void btree_update_child_parents(uint64_t offset, uint64_t child0, const uint8_t* entries, uint32_t count) {
  if (child0 == 0) return;
  set_parent_of(child0, offset);
  for (uint32_t s = 0; s < count; ++s) set_parent_of(btree_entry_child(entries + s * g_btree_geometry.E), offset);
}


void btree_store_header_or_fault() {
  if (!btree_store_header()) throw BtreeFault{};
}

// ---- The record-number directory -------------------------------------------

namespace {

// The directory slot that holds record r's slot offset, following (and
// with create, making) the blocks on the way; 0 when a block is missing.
uint64_t directory_slot(uint64_t record, bool create) {
  if (record >= kBtreeRecordLimit) return 0;
  const uint64_t first_slot = kBtreeFirstLevel + kBtreeOffsetBytes * (record / 1000000);
  uint64_t second = btree_read_link(first_slot);
  if (second == 0) {
    if (!create) return 0;
    second = btree_alloc_block();
    btree_write_link(first_slot, second);
  } else if (!btree_valid_block(second)) {
    btree_corrupt();
  }
  const uint64_t second_slot = second + kBtreeOffsetBytes * ((record % 1000000) / 1000);
  uint64_t third = btree_read_link(second_slot);
  if (third == 0) {
    if (!create) return 0;
    third = btree_alloc_block();
    btree_write_link(second_slot, third);
  } else if (!btree_valid_block(third) || third == kBtreeSecondLevel) {
    btree_corrupt();
  }
  return third + kBtreeOffsetBytes * (record % 1000);
}

}  // namespace

uint64_t btree_record_directory(uint64_t record) {
  const uint64_t at = directory_slot(record, false);
  if (at == 0) return 0;
  const uint64_t slot = btree_read_link(at);
  if (slot != 0 && !btree_valid_slot(slot)) btree_corrupt();
  return slot;
}

void btree_store_record(uint64_t record, uint64_t slot) {
  const uint64_t at = directory_slot(record, true);
  if (at == 0) btree_corrupt();
  btree_write_link(at, slot);
}

uint64_t btree_write_long_record(uint64_t record) {
  FileDescriptor& fdt = *g_cur_fdt;
  if (record >= kBtreeRecordLimit) btree_corrupt();
  const uint64_t first_slot = kBtreeFirstLevel + kBtreeOffsetBytes * (record / 1000000);
  uint64_t second = btree_read_link(first_slot);
  if (second == 0) {
    second = btree_alloc_block();
    btree_write_link(first_slot, second);
  } else if (!btree_valid_block(second)) {
    btree_corrupt();
  }
  const uint64_t second_slot = second + kBtreeOffsetBytes * ((record % 1000000) / 1000);
  if (btree_read_link(second_slot) != 0) btree_corrupt();
  // The slots of this record and of every later number of its block, then
  // the block that lists them.
  const uint32_t count = kBtreeDirectorySlots - static_cast<uint32_t>(record % 1000);
  const uint64_t stride = static_cast<uint64_t>(fdt.record_length) + kBtreeRecordNumberBytes;
  const uint64_t base = claim_at_end(stride * count + kBtreeDirectoryBlockBytes);
  std::vector<uint8_t> block(kBtreeDirectoryBlockBytes, 0);
  const uint64_t old_head = fdt.free_record_head;
  // Written in pieces of at most 256 KB whatever the record length.
  const uint32_t per_piece = static_cast<uint32_t>(std::max<uint64_t>(1, (256u << 10) / stride));
  std::vector<uint8_t> piece;
  for (uint32_t first = 0; first < count; first += per_piece) {
    const uint32_t k = std::min(per_piece, count - first);
    piece.assign(stride * k, 0);
    for (uint32_t j = 0; j < k; ++j) {
      const uint32_t i = first + j;
      uint8_t* p = piece.data() + stride * j;
      put_be32(p, static_cast<uint32_t>(record + i));
      const uint64_t slot = base + stride * i + kBtreeRecordNumberBytes;
      if (i > 0) put_be48(p + kBtreeRecordNumberBytes, i + 1 < count ? slot + stride : old_head);
      put_be48(block.data() + kBtreeOffsetBytes * ((record + i) % 1000), slot);
    }
    write_or_fault(base + stride * first, piece.data(), static_cast<uint32_t>(piece.size()));
  }
  const uint64_t third = base + stride * count;
  write_or_fault(third, block.data(), kBtreeDirectoryBlockBytes);
  btree_write_link(second_slot, third);
  if (count > 1) {
    fdt.free_record_head = base + stride + kBtreeRecordNumberBytes;
    btree_store_header_or_fault();
  }
  return base + kBtreeRecordNumberBytes;
}
