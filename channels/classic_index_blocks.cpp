#include "channels/classic_index_blocks.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"

IndexGeometry g_index_geometry{};
bool g_index_allow_empty = false;

namespace {

uint32_t load_width(const uint8_t* p, uint32_t width) {
  if (width == 2) return load_be16(p);
  if (width == 3) return load_be24(p);
  return 0;
}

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
  std::vector<uint8_t>& b = block_buffer();
  if (read_whole_at(index_block_offset(block), b.data(), g.B) == 0) throw IndexFault{};
  const uint32_t count = b[0];
  if (count > g.n || (count == 0 && block != 1 && !g_index_allow_empty)) index_corrupt();
  node.number = block;
  node.parent = load_width(&b[1], g.i);
  node.child0 = load_width(&b[1 + g.i], g.i);
  if (node.parent >= g.d || node.child0 >= g.d || (block == 1) != (node.parent == 0)) index_corrupt();
  node.entries.resize(count);
  const uint8_t* p = &b[1 + 2u * g.i];
  for (uint32_t s = 0; s < count; ++s, p += g.E) {
    IndexEntry& e = node.entries[s];
    std::memcpy(e.key, p, g.K);
    e.record = load_width(p + g.K, g.w);
    e.child = load_width(p + g.K + g.w, g.i);
    if (e.child >= g.d || (e.child == 0) != (node.child0 == 0)) index_corrupt();
  }
}

void write_node(const IndexNode& node) {
  const IndexGeometry& g = g_index_geometry;
  if (!valid_block(node.number) || node.count() > g.n) index_corrupt();
  std::vector<uint8_t>& b = block_buffer();
  std::memset(b.data(), 0, g.B);
  b[0] = static_cast<uint8_t>(node.count());
  put_width(&b[1], g.i, node.parent);
  put_width(&b[1 + g.i], g.i, node.child0);
  uint8_t* p = &b[1 + 2u * g.i];
  for (const IndexEntry& e : node.entries) {
    std::memcpy(p, e.key, g.K);
    put_width(p + g.K, g.w, e.record);
    put_width(p + g.K + g.w, g.i, e.child);
    p += g.E;
  }
  if (write_at(index_block_offset(node.number), b.data(), g.B) == 0) throw IndexFault{};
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

void fix_child_parents(const IndexNode& node) {
  if (node.leaf()) return;
  IndexNode child;
  for (uint32_t s = 0; s <= node.count(); ++s) {
    read_node(node.child_at(s), child);
    if (child.parent == node.number) continue;
    child.parent = node.number;
    write_node(child);
  }
}

int key_compare(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, g_index_geometry.K); }

void store_header() {
  if (!write_index_header()) throw IndexFault{};
}
