// The classic index's header block, geometry and the check at OPEN after an
// unclean close.
#include "channels/classic_index.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "channels/block_cache.h"
#include "channels/channel_layer.h"
#include "channels/classic_index_blocks.h"
#include "channels/io_status.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"

IndexPlace g_index_place{};

bool index_geometry(uint16_t B, uint32_t K, uint32_t L, uint32_t C, IndexGeometry* out) {
  if (K == 0 || K > 144 || B == 0) return false;
  IndexGeometry g{};
  g.B = B;
  g.K = static_cast<uint8_t>(K);
  g.w = L == 0 ? 0 : (C > 32767 ? 3 : 2);
  for (uint32_t i = 2; i <= 3; ++i) {
    const uint32_t E = K + g.w + i;
    if (B < 2 * i + 1) return false;
    const uint32_t n = std::min<uint32_t>((B - 2 * i - 1) / E, kMaxEntriesPerBlock);
    if (n < 2) return false;
    const uint64_t blocks = (2ULL * C + n - 1) / n + 1;
    g.i = static_cast<uint8_t>(i);
    g.E = static_cast<uint8_t>(E);
    g.n = static_cast<uint8_t>(n);
    g.d = static_cast<uint32_t>(std::max<uint64_t>(blocks, 2));
    if (i == 2 && blocks > 32767) continue;
    break;
  }
  *out = g;
  return true;
}

void store_index_work(FileDescriptor& fdt, const IndexGeometry& g) {
  uint8_t* w = fdt.index_work;
  std::memset(w, 0, kIndexWorkBytes);
  w[0] = g.i;
  w[1] = g.w;
  w[2] = g.E;
  w[3] = g.n;
  put_be32(w + 4, g.d);
  w[8] = static_cast<uint8_t>(g.i + 1);
  w[9] = static_cast<uint8_t>(g.K + g.w);
  put_be16(w + 10, g.B);
  w[12] = g.K;
}

IndexGeometry load_index_work(const FileDescriptor& fdt) {
  const uint8_t* w = fdt.index_work;
  IndexGeometry g{};
  g.i = w[0];
  g.w = w[1];
  g.E = w[2];
  g.n = w[3];
  g.d = load_be32(w + 4);
  g.B = load_be16(w + 10);
  g.K = w[12];
  return g;
}

namespace {

// The header's counters: four bytes big-endian each, where a request
// changes them.
constexpr uint32_t kAllocatedAt = 8;       // record slots given out
constexpr uint32_t kFreeRecordAt = 12;     // the free chain of records (slot + 1, 0: empty)
constexpr uint32_t kNextBlockAt = 16;      // the first index block never used
constexpr uint32_t kFreeBlockAt = 20;      // the free chain of index blocks (0: empty)
constexpr uint32_t kFixedAt = 24;          // from here to the key count nothing changes
constexpr uint32_t kInUseAt = 36;          // keys
constexpr uint32_t kCleanAt = 40;          // kClosedCleanly, or 0 while the file changes

}  // namespace

static uint32_t pure_data_blocks(const FileDescriptor& fdt) {
  const uint64_t bytes = static_cast<uint64_t>(fdt.record_capacity) * fdt.record_length;
  return static_cast<uint32_t>((bytes + fdt.block_size - 1) / fdt.block_size);
}

void build_index_header(const FileDescriptor& fdt, uint8_t* out) {
  std::memset(out, 0, fdt.block_size);
  out[0] = kClassicIndexFormat;
  out[1] = fdt.key_length;
  put_be16(out + 2, static_cast<uint16_t>(fdt.record_length));
  put_be32(out + 4, fdt.record_capacity);
  put_be32(out + kAllocatedAt, static_cast<uint32_t>(fdt.records_allocated));
  put_be32(out + kFreeRecordAt, static_cast<uint32_t>(fdt.free_record_head));
  put_be32(out + kNextBlockAt, fdt.next_index_block);
  put_be32(out + kFreeBlockAt, static_cast<uint32_t>(fdt.free_block_head));
  put_be16(out + 24, fdt.block_size);
  put_be16(out + 26, fdt.block_size);
  put_be32(out + 28, pure_data_blocks(fdt));
  put_be32(out + 32, fdt.index_blocks);
  put_be32(out + kInUseAt, fdt.records_in_use);
  out[kCleanAt] = fdt.closed_cleanly;
}

void parse_index_counters(FileDescriptor& fdt, const uint8_t* b) {
  fdt.records_allocated = load_be32(b + kAllocatedAt);
  fdt.free_record_head = load_be32(b + kFreeRecordAt);
  fdt.next_index_block = load_be32(b + kNextBlockAt);
  fdt.free_block_head = load_be32(b + kFreeBlockAt);
  fdt.records_in_use = load_be32(b + kInUseAt);
}

// The counters must lie inside the geometry, or nothing read through them
// can be trusted.
static bool counters_plausible(const FileDescriptor& fdt) {
  const uint32_t d = fdt.index_blocks;
  if (fdt.next_index_block < 2 || fdt.next_index_block > d) return false;
  if (fdt.free_block_head != 0 && (fdt.free_block_head < 2 || fdt.free_block_head >= fdt.next_index_block))
    return false;
  if (fdt.records_in_use > fdt.record_capacity) return false;
  if (fdt.record_length != 0) {
    if (fdt.records_allocated > fdt.record_capacity || fdt.records_in_use > fdt.records_allocated) return false;
    if (fdt.free_record_head > fdt.records_allocated) return false;
  }
  return true;
}

bool parse_index_header(FileDescriptor& fdt, const uint8_t* b) {
  IndexGeometry g{};
  if (b[0] != kClassicIndexFormat || b[1] != fdt.key_length || load_be16(b + 2) != fdt.record_length ||
      load_be32(b + 4) != fdt.record_capacity || load_be16(b + 24) != fdt.block_size ||
      load_be16(b + 26) != fdt.block_size)
    return false;
  if (!index_geometry(fdt.block_size, fdt.key_length, fdt.record_length, fdt.record_capacity, &g)) return false;
  if (load_be32(b + 32) != g.d) return false;
  fdt.node_code = kClassicIndexFormat;
  fdt.index_blocks = g.d;
  fdt.closed_cleanly = b[kCleanAt];
  parse_index_counters(fdt, b);
  if (!counters_plausible(fdt)) return false;
  store_index_work(fdt, g);
  return true;
}

int32_t read_index_header() {
  FileDescriptor& fdt = *g_cur_fdt;
  uint32_t landed = 0;
  const uint8_t* b = cached_block(fdt, fdt.block_size, fdt.block_size, &landed);
  if (b == nullptr) return 0;
  if (landed < kIndexHeaderBytes) {
    g_io_status |= kStatusFailCorrupt;
    return 0;
  }
  parse_index_counters(fdt, b);
  // Another task may have marked the file clean since this one changed it.
  fdt.closed_cleanly = b[kCleanAt];
  if (!counters_plausible(fdt)) {
    g_io_status |= kStatusFailCorrupt;
    return 0;
  }
  return 1;
}

namespace {

constexpr uint32_t kHeaderWriteBytes = kIndexChangeCounterAt + kChangeCounterBytes;

// A pwrite of the header lands whole or not at all when the task is
// killed; a copy into the mapping does not (channels/block_cache.h). So a
// mapped header gets its changed fields one store each, in an order that
// leaves, at every point a kill can stop it, counters that agree with
// each other and a file the check at the next OPEN repairs: the mark that
// the file is changing goes on first and comes off last, and the counts
// that bound others (slots given out, index blocks ever used) grow before
// and shrink after what they bound (the keys, the heads of the free
// chains). A WRITE that gives out a new slot thus never leaves a key
// count above the slots given out.
int32_t store_header_fields(FileDescriptor& fdt, const uint8_t* now, const uint8_t* b) {
  // A header that differs in what no request changes is not one a request
  // wrote, and one that differs in no field has only its counter to take:
  // either is written whole.
  if (std::memcmp(now, b, kAllocatedAt) != 0 || std::memcmp(now + kFixedAt, b + kFixedAt, kInUseAt - kFixedAt) != 0 ||
      std::memcmp(now, b, kIndexChangeCounterAt) == 0)
    return write_at(fdt.block_size, b, kHeaderWriteBytes) == kHeaderWriteBytes ? 1 : 0;
  const auto grows = [&](uint32_t at) { return load_be32(b + at) > load_be32(now + at); };
  const bool marking = b[kCleanAt] != kClosedCleanly;
  // Each field changed goes at its first place in the list that applies.
  const struct {
    uint32_t at, size;
    bool applies;
  } order[] = {
      {kCleanAt, 1, marking},
      {kAllocatedAt, 4, grows(kAllocatedAt)},
      {kNextBlockAt, 4, grows(kNextBlockAt)},
      {kFreeRecordAt, 4, true},
      {kFreeBlockAt, 4, true},
      {kInUseAt, 4, true},
      {kAllocatedAt, 4, true},
      {kNextBlockAt, 4, true},
      {kCleanAt, 1, true},
  };
  // The change counter first: another task's cache must not trust what
  // follows.
  WritePiece pieces[std::size(order) + 1] = {{kIndexChangeCounterAt, kChangeCounterBytes}};
  uint32_t n = 1;
  uint32_t placed = 0;  // a bit for each field, by its offset
  for (const auto& f : order) {
    const uint32_t bit = 1u << (f.at / 4);
    if (!f.applies || (placed & bit) != 0 || std::memcmp(now + f.at, b + f.at, f.size) == 0) continue;
    placed |= bit;
    pieces[n++] = WritePiece{f.at, f.size};
  }
  return write_at_in_order(fdt.block_size, b, kHeaderWriteBytes, pieces, n) == kHeaderWriteBytes ? 1 : 0;
}

}  // namespace

// Only the header's own bytes and the change counter behind them are
// written; the rest of the header block stays zero from the file's creation.
int32_t write_index_header() {
  FileDescriptor& fdt = *g_cur_fdt;
  uint8_t b[1024];
  if (fdt.block_size < kHeaderWriteBytes || fdt.block_size > sizeof b) {
    g_io_status |= kStatusFailCorrupt;
    return 0;
  }
  build_index_header(fdt, b);
  put_be32(b + kIndexChangeCounterAt, block_cache_counter(fdt));
  if (const uint8_t* now = block_cache_mapped_span(fdt, fdt.block_size, kHeaderWriteBytes))
    return store_header_fields(fdt, now, b);
  return write_at(fdt.block_size, b, kHeaderWriteBytes) == kHeaderWriteBytes ? 1 : 0;
}

void setup_index_cache(FileDescriptor& fdt, bool fresh) {
  // The records are cached too (read in key order, a run at a time): a
  // write of a record bumps the counter as an index change does.
  block_cache_setup(fdt, static_cast<uint64_t>(fdt.block_size) + kIndexChangeCounterAt, UINT64_MAX, fresh);
}

int32_t init_empty_index() {
  FileDescriptor& fdt = *g_cur_fdt;
  fdt.records_allocated = 0;
  fdt.free_record_head = 0;
  fdt.free_block_head = 0;
  fdt.records_in_use = 0;
  fdt.next_index_block = 2;
  fdt.node_code = kClassicIndexFormat;
  fdt.closed_cleanly = kClosedCleanly;
  load_geometry();
  setup_index_cache(fdt, true);
  try {
    IndexNode root;
    root.number = 1;
    write_node(root);
  } catch (const IndexFault&) {
    return 0;
  }
  if (!write_index_header()) return 0;
  fdt.init_index = 0;
  return 1;
}

void sort_block_numbers(uint32_t* list, uint32_t count) { std::sort(list, list + count); }

void reset_key_state() {
  ChannelBlock& ch = g_cur_channel;
  std::memset(ch.key_area1, 0, sizeof ch.key_area1);
  ch.key_unpositioned = 1;
  ch.forward_key_saved = 0;
  ch.backward_key_saved = 0;
  ch.position = ~0ULL;
  ch.index_node = 0;
  ch.index_slot = 0;
}

int32_t open_classic_index() {
  FileDescriptor& fdt = *g_cur_fdt;
  std::vector<uint8_t> b(fdt.block_size > 0 ? fdt.block_size : 1);
  if (fdt.block_size < kIndexHeaderBytes || read_whole_at(fdt.block_size, b.data(), kIndexHeaderBytes) == 0)
    return 0;
  if (b[0] != kClassicIndexFormat) {
    g_io_status |= kStatusFailed | kStatusNotValidFile;
    return 0;
  }
  if (!parse_index_header(fdt, b.data())) {
    g_io_status |= kStatusFailCorrupt;
    return 0;
  }
  reset_key_state();
  setup_index_cache(fdt, false);
  if (fdt.closed_cleanly != kClosedCleanly) return index_check_on_open();
  // A clean file that counts keys has a root that holds some.
  if (fdt.records_in_use > 0) {
    uint8_t count = 0;
    load_geometry();
    if (read_whole_at(index_block_offset(1), &count, 1) == 0) return 0;
    if (count == 0) {
      g_io_status |= kStatusFailCorrupt;
      return 0;
    }
  }
  return 1;
}
