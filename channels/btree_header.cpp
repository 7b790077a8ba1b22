// The header area of B-tree files (read once per request, written back only
// when a request changed it), the node geometry, and the creation and
// opening of such files.
#include <cstring>
#include <vector>

#include "channels/block_cache.h"
#include "channels/btree_file.h"
#include "channels/btree_nodes.h"
#include "channels/channel_layer.h"
#include "channels/classic_index.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/record_locks.h"
#include "engine/big_endian.h"

namespace {

constexpr uint32_t kMaxEntries = 255;  // the entry count is one byte
constexpr uint32_t kZeroAreaBytes = 512;
// Offsets are stored in six bytes, so an end of file below this limit fits its 48-bit field.
constexpr uint64_t kOffsetLimit = 1ULL << 46;
constexpr uint8_t kAreaMarker = 0xFF;

// The header area as the file holds it (as last read or written).
uint8_t s_area_on_disk[kBtreeAreaBytes];
// The descriptor whose area s_area_on_disk mirrors. Null until the first area is read or written,
// and the copy means nothing for any other descriptor.
const FileDescriptor* s_area_owner = nullptr;

// The counters of a header area, as a file holds them.
struct AreaCounters {
  uint8_t node_code;
  uint32_t records_in_use;
  uint64_t records_allocated, free_record_head, free_block_head, root_offset;
};

// Checks the counters against each other before any is followed. The 48-bit fields leave room in
// uint64_t, so the sums here cannot wrap.
bool plausible(const AreaCounters& a, const BtreeGeometry& g, uint32_t record_length) {
  const uint64_t first = btree_first_node(a.node_code);
  const uint64_t end = a.records_allocated;
  // records_allocated is the end of the file in bytes, not a count, and even an empty tree needs
  // one whole node in front of it.
  if (end < first + g.B || end >= kOffsetLimit) return false;
  if (a.root_offset < first || a.root_offset + g.B > end) return false;
  // A zero head means an empty free list. The place of the first node never counts as free.
  if (a.free_block_head != 0 && (a.free_block_head < first + g.B || a.free_block_head + g.B > end)) return false;
  if (a.free_record_head != 0) {
    if (!g.records) return false;
    // A record offset points just behind its record number, so the lowest possible one is that
    // many bytes past the first node.
    if (a.free_record_head < first + g.B + kBtreeRecordNumberBytes || a.free_record_head + record_length > end)
      return false;
  }
  return !g.records || a.records_in_use <= kBtreeRecordLimit;
}

}  // namespace

// Derives the entry size and the entries per node. With 6-byte offsets, a 10-byte key in a file
// with records gives E = 10 + 6 + 6 = 22, and 500 bytes behind the prefix would hold 22 entries.
// The size limit of 65535 matches the two bytes the header area has for it. On false, out is left
// untouched.
bool btree_node_geometry(uint32_t node_size, uint32_t key_length, bool records, BtreeGeometry* out) {
  if (key_length == 0 || key_length > kMaxKeyLength || node_size <= kBtreeNodePrefix || node_size > 65535)
    return false;
  BtreeGeometry g{};
  g.B = node_size;
  g.K = key_length;
  g.records = records;
  g.E = key_length + kBtreeOffsetBytes + (records ? kBtreeOffsetBytes : 0);
  g.n = (node_size - kBtreeNodePrefix) / g.E;
  if (g.n > kMaxEntries) g.n = kMaxEntries;
  if (g.n < 3) return false;
  *out = g;
  return true;
}

// Unpacks what store_geometry packed into index_work; the two must agree on every position. The
// result means something only after btree_parse_counters or btree_create_file has stored a
// geometry.
BtreeGeometry btree_load_geometry(const FileDescriptor& fdt) {
  const uint8_t* w = fdt.index_work;
  BtreeGeometry g{};
  g.B = load_be32(w);
  g.K = w[4];
  g.records = w[5] != 0;
  g.E = load_be16(w + 6);
  g.n = load_be16(w + 8);
  return g;
}

static void store_geometry(FileDescriptor& fdt, const BtreeGeometry& g) {
  uint8_t* w = fdt.index_work;
  std::memset(w, 0, kIndexWorkBytes);
  put_be32(w, g.B);
  w[4] = static_cast<uint8_t>(g.K);
  w[5] = g.records ? 1 : 0;
  put_be16(w + 6, static_cast<uint16_t>(g.E));
  put_be16(w + 8, static_cast<uint16_t>(g.n));
}

// Lays out 42 bytes: the fields up to byte 33, then eight marker bytes. The node size comes from
// index_work, so the geometry must be stored first.
void btree_build_header(const FileDescriptor& fdt, uint8_t* out) {
  const BtreeGeometry g = btree_load_geometry(fdt);
  out[0] = fdt.node_code;
  out[1] = fdt.key_length;
  put_be16(out + 2, static_cast<uint16_t>(fdt.record_length));
  put_be16(out + 4, static_cast<uint16_t>(g.B));
  put_be32(out + 6, fdt.records_in_use);
  put_be48(out + 10, fdt.records_allocated);
  put_be48(out + 16, fdt.free_record_head);
  put_be48(out + 22, fdt.free_block_head);
  put_be48(out + 28, fdt.root_offset);
  std::memset(out + 34, kAreaMarker, 8);
}

// Changes the descriptor only after every check has passed, so a refused area leaves it as it was.
// No status is set here; that is left to the caller.
bool btree_parse_counters(FileDescriptor& fdt, const uint8_t* a) {
  if (!is_btree_format(a[0]) || a[1] != fdt.key_length || load_be16(a + 2) != fdt.record_length) return false;
  const bool records = a[0] == kBtreeRecordsFormat;
  if (records != (fdt.record_length != 0)) return false;
  BtreeGeometry g{};
  // The node size is taken from the file rather than from kBtreeNodeSize, and the other figures
  // are worked out again from it.
  if (!btree_node_geometry(load_be16(a + 4), a[1], records, &g)) return false;
  const AreaCounters c{a[0], load_be32(a + 6), load_be48(a + 10), load_be48(a + 16), load_be48(a + 22),
                       load_be48(a + 28)};
  if (!plausible(c, g, fdt.record_length)) return false;
  fdt.node_code = c.node_code;
  fdt.records_in_use = c.records_in_use;
  fdt.records_allocated = c.records_allocated;
  fdt.free_record_head = c.free_record_head;
  fdt.free_block_head = c.free_block_head;
  fdt.root_offset = c.root_offset;
  store_geometry(fdt, g);
  return true;
}

int32_t btree_read_header_area() {
  FileDescriptor& fdt = *g_cur_fdt;
  const uint8_t* a = cached_block(fdt, kBtreeAreaOffset, kBtreeAreaBytes);
  if (a == nullptr) {
    g_io_status |= kStatusFailed;
    return 0;
  }
  // The format is compared first because btree_parse_counters accepts either B-tree format and
  // overwrites node_code.
  if (a[0] != fdt.node_code || !btree_parse_counters(fdt, a)) {
    g_io_status |= kStatusFailCorrupt;
    return 0;
  }
  std::memcpy(s_area_on_disk, a, kBtreeAreaBytes);
  s_area_owner = &fdt;
  return 1;
}

int32_t btree_set_header_area(const uint8_t* area) {
  // The change counter follows the area: one write carries both.
  uint8_t out[kBtreeAreaBytes + kChangeCounterBytes];
  static_assert(kBtreeAreaOffset + kBtreeAreaBytes == kBtreeChangeCounterAt, "the counter follows the area");
  std::memcpy(out, area, kBtreeAreaBytes);
  put_be32(out + kBtreeAreaBytes, block_cache_counter(*g_cur_fdt));
  if (write_at(kBtreeAreaOffset, out, sizeof out) != sizeof out) return 0;
  // The copy is updated only after a complete write, so a failed one leaves the earlier copy and
  // owner in place.
  std::memcpy(s_area_on_disk, area, kBtreeAreaBytes);
  s_area_owner = g_cur_fdt;
  return 1;
}

// Rebuilds the area from the descriptor and writes it only when it differs from the copy. Success
// is also returned when nothing needed writing.
int32_t btree_store_header() {
  uint8_t a[kBtreeAreaBytes];
  btree_build_header(*g_cur_fdt, a);
  if (s_area_owner == g_cur_fdt && std::memcmp(a, s_area_on_disk, kBtreeAreaBytes) == 0) return 1;
  return btree_set_header_area(a);
}


int32_t btree_create_file(bool reinit) {
  FileDescriptor& fdt = *g_cur_fdt;
  // A record length of 0 makes a key-only file; lengths 1 to 3 are refused.
  if (fdt.key_length < 1 || fdt.key_length > kMaxKeyLength || (fdt.record_length != 0 && fdt.record_length <= 3) ||
      fdt.record_length > kMaxRecordLength) {
    g_io_status = kStatusFailed;
    return 0;
  }
  const bool records = fdt.record_length != 0;
  BtreeGeometry g{};
  if (!btree_node_geometry(kBtreeNodeSize, fdt.key_length, records, &g)) {
    g_io_status = kStatusFailed;
    return 0;
  }
  // Chosen from the key length alone, apart from the node size: 78 gives 512, 79 gives 1024.
  fdt.block_size = fdt.key_length >= 79 ? 1024 : 512;
  fdt.record_capacity = 0;
  fdt.data_blocks = 0;
  fdt.index_blocks = 0;
  if (reinit) {
    if (!truncate_to_header(fdt)) {
      g_io_status = kStatusFailed;
      return 0;
    }
  } else if (!native_open(fdt, 3)) {
    g_io_status = kStatusFailed;
    return 0;
  }
  // The format and geometry must be in the descriptor before btree_build_header reads them back
  // below.
  fdt.node_code = records ? kBtreeRecordsFormat : kBtreeKeysFormat;
  store_geometry(fdt, g);
  const uint64_t root = btree_first_node(fdt.node_code);
  fdt.records_in_use = 0;
  fdt.free_record_head = 0;
  fdt.free_block_head = 0;
  fdt.root_offset = root;
  // The file ends right behind the root, the smallest end that plausible accepts.
  fdt.records_allocated = root + g.B;
  // The whole empty file in one write: header, zero area, directory
  // blocks linked 700 -> 6700 -> 12700, the empty root.
  std::vector<uint8_t> image(root + g.B, 0);
  native_write_header(fdt, image.data());
  btree_build_header(fdt, image.data() + kBtreeAreaOffset);
  // Only these two links are set; the zeros elsewhere in the directory read as missing blocks,
  // which are made when a record first needs them.
  if (records) {
    put_be48(image.data() + kBtreeTopBlock, kBtreeFirstLevel);
    put_be48(image.data() + kBtreeFirstLevel, kBtreeSecondLevel);
  }
  static_assert(kZeroAreaBytes <= kBtreeTopBlock, "the zero area lies in front of the directory");
  if (write_at(0, image.data(), static_cast<uint32_t>(image.size())) != static_cast<int64_t>(image.size())) {
    g_io_status = kStatusFailed;
    return 0;
  }
  // The copy now equals the file, so a btree_store_header with unchanged counters writes nothing.
  std::memcpy(s_area_on_disk, image.data() + kBtreeAreaOffset, kBtreeAreaBytes);
  s_area_owner = &fdt;
  block_cache_setup(fdt, kBtreeChangeCounterAt, UINT64_MAX, true);
  fdt.init_index = 0;
  fdt.kept_open = 1;
  return 1;
}

int32_t btree_open_file(uint8_t format) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  // Set before the read, which refuses an area whose first byte differs from it; cleared again if
  // the read fails.
  fdt.node_code = format;
  block_cache_setup(fdt, kBtreeChangeCounterAt, UINT64_MAX, false);
  if (!btree_read_header_area()) {
    fdt.node_code = 0;
    return 0;
  }
  fdt.index_blocks = 0;
  reset_key_state();
  // The channel gets its B-tree handlers only once the header area has been accepted.
  ch.access = btree_access;
  ch.lock_pair = const_cast<RecordLockPair*>(&g_native_lock_pair);
  return 1;
}
