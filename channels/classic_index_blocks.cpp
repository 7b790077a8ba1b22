#include "channels/classic_index_blocks.h"

#include <algorithm>
#include <cstring>

#include "channels/block_cache.h"
#include "channels/channel_layer.h"
#include "channels/entry_runs.h"
#include "channels/io_status.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"

IndexGeometry g_index_geometry{};
bool g_index_allow_empty = false;

namespace {


void put_width(uint8_t* p, uint32_t width, uint32_t v) {
  if (width == 2) put_be16(p, static_cast<uint16_t>(v));
  if (width == 3) put_be24(p, v);
}

std::vector<uint8_t>& block_buffer() {
  static std::vector<uint8_t> buffer;
  buffer.resize(g_index_geometry.B);
  return buffer;
}

}  // namespace

void load_geometry() { g_index_geometry = load_index_work(*g_cur_fdt); }

void index_corrupt() {
  g_io_status |= kStatusFailCorrupt;
  throw IndexFault{};
}

uint64_t index_block_offset(uint32_t block) { return (static_cast<uint64_t>(block) + 1) * g_index_geometry.B; }

static bool valid_block(uint32_t block) { return block >= 1 && block < g_index_geometry.d; }

void read_node(uint32_t block, IndexNode& node) {
  const IndexGeometry& g = g_index_geometry;
  if (!valid_block(block)) index_corrupt();
  const uint8_t* b = index_block_bytes(block);
  const uint32_t count = b[0];
  if (count > g.n || (count == 0 && block != 1 && !g_index_allow_empty)) index_corrupt();
  node.number = block;
  node.parent = index_load_width(&b[1], g.i);
  node.child0 = index_load_width(&b[1 + g.i], g.i);
  if (node.parent >= g.d || node.child0 >= g.d || (block == 1) != (node.parent == 0)) index_corrupt();
  node.entries.resize(count);
  const uint8_t* p = &b[1 + 2u * g.i];
  for (uint32_t s = 0; s < count; ++s, p += g.E) {
    IndexEntry& e = node.entries[s];
    std::memcpy(e.key, p, g.K);
    e.record = index_load_width(p + g.K, g.w);
    e.child = index_load_width(p + g.K + g.w, g.i);
    if (e.child >= g.d || (e.child == 0) != (node.child0 == 0)) index_corrupt();
  }
}

const uint8_t* index_block_bytes(uint32_t block) {
  const IndexGeometry& g = g_index_geometry;
  uint32_t landed = 0;
  const uint8_t* b = cached_block(*g_cur_fdt, index_block_offset(block), g.B, &landed);
  if (b == nullptr) throw IndexFault{};
  // The file ends inside a block its counters say exists.
  if (landed < g.B) index_corrupt();
  return b;
}

BlockView view_block(uint32_t block) {
  const IndexGeometry& g = g_index_geometry;
  if (!valid_block(block)) index_corrupt();
  const uint8_t* b = index_block_bytes(block);
  BlockView v;
  v.number = block;
  v.count = b[0];
  if (v.count > g.n || (v.count == 0 && block != 1 && !g_index_allow_empty)) index_corrupt();
  v.parent = index_load_width(&b[1], g.i);
  v.child0 = index_load_width(&b[1 + g.i], g.i);
  if (v.parent >= g.d || v.child0 >= g.d || (block == 1) != (v.parent == 0)) index_corrupt();
  v.entries = &b[1 + 2u * g.i];
  return v;
}

uint32_t find_child_slot(const BlockView& parent, uint32_t child) {
  // From the last child down: keys written in order land in the last one.
  for (uint32_t s = parent.count + 1; s-- > 0;)
    if (parent.child_at(s) == child) return s;
  index_corrupt();
}

bool index_entry_at_place(IndexEntry& out) {
  if (g_index_place.block == 0) return false;
  const BlockView v = view_block(g_index_place.block);
  const uint32_t s = g_index_place.slot;
  if (s >= v.count) return false;
  std::memcpy(out.key, v.key(s), g_index_geometry.K);
  out.record = v.record(s);
  out.child = v.child_at(s + 1);
  return true;
}

void check_children(const BlockView& v) {
  // A block checked and not written since holds the children it held.
  FileDescriptor& fdt = *g_cur_fdt;
  const uint64_t at = index_block_offset(v.number);
  if (block_cache_checked(fdt, at)) return;
  const IndexGeometry& g = g_index_geometry;
  const uint8_t* p = v.entries + g.K + g.w;
  if (v.leaf()) {
    // Every child of a leaf is 0.
    uint32_t any = 0;
    for (uint32_t s = 0; s < v.count; ++s, p += g.E) any |= p[0] | p[1] | (g.i == 3 ? p[2] : 0);
    if (any != 0) index_corrupt();
  } else {
    for (uint32_t s = 0; s < v.count; ++s, p += g.E) {
      const uint32_t c = index_load_width(p, g.i);
      if (c == 0 || c >= g.d) index_corrupt();
    }
  }
  block_cache_mark_checked(fdt, at, g_index_geometry.B);
}

uint32_t entry_child(const uint8_t* entry) {
  const IndexGeometry& g = g_index_geometry;
  return index_load_width(entry + g.K + g.w, g.i);
}

void set_entry_child(uint8_t* entry, uint32_t child) {
  const IndexGeometry& g = g_index_geometry;
  put_width(entry + g.K + g.w, g.i, child);
}

void encode_entry(const IndexEntry& e, uint8_t* out) {
  const IndexGeometry& g = g_index_geometry;
  std::memcpy(out, e.key, g.K);
  put_width(out + g.K, g.w, e.record);
  put_width(out + g.K + g.w, g.i, e.child);
}

namespace {

// The block's buffer with its fields set for count entries, and where the
// entries go; write_block_buffer zeroes what follows them.
uint8_t* block_buffer_for(uint32_t number, uint32_t parent, uint32_t child0, uint32_t count) {
  const IndexGeometry& g = g_index_geometry;
  if (!valid_block(number) || count > g.n) index_corrupt();
  std::vector<uint8_t>& b = block_buffer();
  b[0] = static_cast<uint8_t>(count);
  put_width(&b[1], g.i, parent);
  put_width(&b[1 + g.i], g.i, child0);
  return &b[1 + 2u * g.i];
}

void write_block_buffer(uint32_t number, uint32_t count) {
  const IndexGeometry& g = g_index_geometry;
  std::vector<uint8_t>& b = block_buffer();
  const uint32_t head = 1 + 2u * g.i;
  const uint32_t used = count * g.E;
  std::memset(&b[head + used], 0, g.B - head - used);
  const uint64_t at = index_block_offset(number);
  // A pwrite of a block lands whole or not at all when the task is
  // killed; a copy into the mapping may stop anywhere (channels/
  // block_cache.h). The writes of keys in order fill new blocks, add
  // entries behind the last or drop the last ones: the entry count, one
  // byte, then goes last when it grows and first when it shrinks, so that
  // every state a kill leaves shows the entries of the block before or
  // after, never a count that reaches into bytes not yet written (what
  // lies behind the entries a block shows, links included in a block that
  // shows none, is in no reader's view). A rewrite that moves entries
  // within the block is one copy still, which a kill can cut.
  const uint8_t* now = block_cache_mapped_span(*g_cur_fdt, at, g.B);
  if (now != nullptr && now[0] <= g.n && count != now[0]) {
    const uint32_t kept = now[0] == 0 ? 1 : head + std::min<uint32_t>(count, now[0]) * g.E;
    if (std::memcmp(now + 1, &b[1], kept - 1) == 0) {
      const WritePiece count_byte{0, 1}, behind{kept, g.B - kept};
      const WritePiece grows[2] = {behind, count_byte}, shrinks[2] = {count_byte, behind};
      if (write_at_in_order(at, b.data(), g.B, count > now[0] ? grows : shrinks, 2) == 0) throw IndexFault{};
      return;
    }
  }
  if (write_at(at, b.data(), g.B) == 0) throw IndexFault{};
}

}  // namespace

void write_block(uint32_t number, uint32_t parent, uint32_t child0, const uint8_t* entries, uint32_t count) {
  uint8_t* p = block_buffer_for(number, parent, child0, count);
  if (count != 0) std::memcpy(p, entries, static_cast<size_t>(count) * g_index_geometry.E);
  write_block_buffer(number, count);
}

void write_block_with(const BlockView& v, uint32_t slot, const uint8_t* added) {
  if (slot > v.count) index_corrupt();
  uint8_t* p = block_buffer_for(v.number, v.parent, v.child0, v.count + 1);
  place_entries_with(p, g_index_geometry.E, v.entries, v.count, slot, added);
  write_block_buffer(v.number, v.count + 1);
}

void write_block_without(const BlockView& v, uint32_t slot) {
  if (slot >= v.count) index_corrupt();
  uint8_t* p = block_buffer_for(v.number, v.parent, v.child0, v.count - 1);
  place_entries_without(p, g_index_geometry.E, v.entries, v.count, slot);
  write_block_buffer(v.number, v.count - 1);
}

void write_node(const IndexNode& node) {
  const IndexGeometry& g = g_index_geometry;
  if (node.count() > g.n) index_corrupt();
  static std::vector<uint8_t> entries;
  entries.resize(static_cast<size_t>(node.count()) * g.E);
  uint8_t* p = entries.data();
  for (const IndexEntry& e : node.entries) {
    encode_entry(e, p);
    p += g.E;
  }
  write_block(node.number, node.parent, node.child0, entries.data(), node.count());
}

void free_index_block(uint32_t block) {
  const IndexGeometry& g = g_index_geometry;
  if (!valid_block(block)) index_corrupt();
  FileDescriptor& fdt = *g_cur_fdt;
  std::vector<uint8_t>& b = block_buffer();
  std::memset(b.data(), 0, g.B);
  put_be32(b.data(), static_cast<uint32_t>(fdt.free_block_head));
  if (write_at(index_block_offset(block), b.data(), g.B) == 0) throw IndexFault{};
  fdt.free_block_head = block;
}

uint32_t find_child_slot(const IndexNode& parent, uint32_t child) {
  for (uint32_t s = 0; s <= parent.count(); ++s)
    if (parent.child_at(s) == child) return s;
  index_corrupt();
}

static void fix_parent_of(uint32_t child, uint32_t parent) {
  if (view_block(child).parent == parent) return;
  IndexNode node;
  read_node(child, node);
  node.parent = parent;
  write_node(node);
}

void fix_child_parents(const IndexNode& node) {
  if (node.leaf()) return;
  for (uint32_t s = 0; s <= node.count(); ++s) fix_parent_of(node.child_at(s), node.number);
}

void fix_child_parents(uint32_t number, uint32_t child0, const uint8_t* entries, uint32_t count) {
  if (child0 == 0) return;
  fix_parent_of(child0, number);
  for (uint32_t s = 0; s < count; ++s) fix_parent_of(entry_child(entries + s * g_index_geometry.E), number);
}

void store_header() {
  if (!write_index_header()) throw IndexFault{};
}
