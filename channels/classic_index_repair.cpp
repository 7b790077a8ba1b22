// The check at OPEN of a keyed file that was not closed cleanly, and its
// repair. A task killed while it changed the index leaves every key it had
// written in at least one index block (the tree writes the block that gains
// entries before the one that loses them), but the header's counters, the
// links between blocks or the tree's shape may be those of a change half
// done. When the tree and the counters agree the file only gets its clean
// mark back; otherwise the keys of every block are gathered and the index
// is built again from them, so that every record whose WRITE completed
// reads back.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/classic_index.h"
#include "channels/classic_index_blocks.h"
#include "channels/io_status.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"

namespace {

constexpr uint32_t kMaxDepth = 64;

// What a walk of the tree from its root found.
struct TreeWalk {
  uint64_t keys = 0;
  std::vector<uint8_t> reached;  // per block
  std::vector<uint8_t>* records = nullptr;  // per record: reached by a key
  int32_t leaf_depth = -1;
  bool sound = true;
};

// Walks the subtree of block below parent, its keys above low and below
// high (nullptr: unbounded).
void walk_subtree(uint32_t block, uint32_t parent, uint32_t depth, const uint8_t* low, const uint8_t* high,
                  TreeWalk& w) {
  if (!w.sound) return;
  if (depth >= kMaxDepth || block >= w.reached.size() || w.reached[block]) {
    w.sound = false;
    return;
  }
  w.reached[block] = 1;
  IndexNode node;
  read_node(block, node);
  if (node.parent != parent || (node.count() == 0 && block != 1)) {
    w.sound = false;
    return;
  }
  for (uint32_t s = 0; s < node.count(); ++s) {
    const uint8_t* k = node.entries[s].key;
    const uint8_t* before = s == 0 ? low : node.entries[s - 1].key;
    if ((before != nullptr && key_compare(before, k) >= 0) || (high != nullptr && key_compare(k, high) >= 0)) {
      w.sound = false;
      return;
    }
  }
  w.keys += node.count();
  for (const IndexEntry& e : node.entries) {
    if (w.records == nullptr) break;
    if (e.record >= w.records->size() || (*w.records)[e.record]) {
      w.sound = false;
      return;
    }
    (*w.records)[e.record] = 1;
  }
  if (node.leaf()) {
    if (w.leaf_depth < 0) w.leaf_depth = static_cast<int32_t>(depth);
    if (w.leaf_depth != static_cast<int32_t>(depth)) w.sound = false;
    return;
  }
  // A copy: the walk below reuses the decoding buffers.
  const IndexNode here = node;
  for (uint32_t s = 0; s <= here.count() && w.sound; ++s) {
    const uint8_t* lo = s == 0 ? low : here.entries[s - 1].key;
    const uint8_t* hi = s == here.count() ? high : here.entries[s].key;
    walk_subtree(here.child_at(s), block, depth + 1, lo, hi, w);
  }
}

// The number of index blocks the file holds bytes of.
uint32_t blocks_in_file(const FileDescriptor& fdt) {
  int64_t size = file_size(const_cast<FileDescriptor&>(fdt));
  if (size < 0) size = 0;
  const uint64_t in_file = static_cast<uint64_t>(size) / g_index_geometry.B;
  // Block b lies at (b + 1) x B.
  const uint64_t n = in_file == 0 ? 0 : in_file - 1;
  return static_cast<uint32_t>(std::min<uint64_t>(n + 1, g_index_geometry.d));
}

// The tree, the counters and the free chain agree; used gets the records
// the keys reach.
bool index_consistent(FileDescriptor& fdt, std::vector<uint8_t>& used) {
  const IndexGeometry& g = g_index_geometry;
  TreeWalk w;
  w.reached.assign(g.d, 0);
  used.assign(fdt.record_length != 0 ? fdt.records_allocated : 0, 0);
  if (fdt.record_length != 0) w.records = &used;
  const uint32_t status = g_io_status;
  try {
    walk_subtree(1, 0, 0, nullptr, nullptr, w);
  } catch (const IndexFault&) {
    // A block that fails its checks is one more thing to repair, unless
    // the file could not be read at all.
    if ((g_io_status & ~kStatusFailCorrupt) != (status & ~kStatusFailCorrupt)) throw;
    g_io_status = status;
    return false;
  }
  if (!w.sound) return false;
  // A sound tree holds the true count (a killed WRITE may have added its
  // key without counting it).
  fdt.records_in_use = static_cast<uint32_t>(w.keys);
  // Every other block is free: in the chain below the next unused block,
  // empty above it.
  std::vector<uint8_t> b(g.B);
  std::vector<uint8_t> free_block(g.d, 0);
  const uint32_t end = blocks_in_file(fdt);
  for (uint32_t blk = 2; blk < end; ++blk) {
    if (w.reached[blk]) continue;
    if (read_at_retry(index_block_offset(blk), b.data(), 1) == 0) throw IndexFault{};
    if (b[0] != 0) return false;
    free_block[blk] = 1;
  }
  for (uint32_t blk = 2; blk < fdt.next_index_block; ++blk)
    if (w.reached[blk] == 0 && blk >= end) free_block[blk] = 1;
  uint64_t link = fdt.free_block_head;
  uint32_t chained = 0;
  while (link != 0) {
    if (link < 2 || link >= fdt.next_index_block || free_block[link] != 1) return false;
    free_block[link] = 2;
    ++chained;
    uint8_t word[4];
    if (read_at_retry(index_block_offset(static_cast<uint32_t>(link)), word, 4) == 0) throw IndexFault{};
    link = load_be32(word);
  }
  for (uint32_t blk = 2; blk < g.d; ++blk) {
    if (blk < fdt.next_index_block && free_block[blk] == 1) return false;  // lost from the chain
    if (blk >= fdt.next_index_block && w.reached[blk]) return false;
  }
  (void)chained;
  return true;
}

struct GatheredKey {
  uint8_t key[144];
  uint32_t record;
};

// Every key of every index block, once, in key order.
std::vector<GatheredKey> gather_keys(const FileDescriptor& fdt) {
  const IndexGeometry& g = g_index_geometry;
  std::vector<GatheredKey> keys;
  std::vector<uint8_t> b(g.B);
  const uint32_t end = blocks_in_file(fdt);
  for (uint32_t blk = 1; blk < end; ++blk) {
    if (read_at_retry(index_block_offset(blk), b.data(), g.B) == 0) throw IndexFault{};
    const uint32_t count = b[0];
    if (count == 0 || count > g.n) continue;
    const uint8_t* p = &b[1 + 2u * g.i];
    for (uint32_t s = 0; s < count; ++s, p += g.E) {
      GatheredKey k{};
      std::memcpy(k.key, p, g.K);
      k.record = g.w == 2 ? load_be16(p + g.K) : g.w == 3 ? load_be24(p + g.K) : 0;
      if (fdt.record_length != 0 && (k.record >= fdt.record_capacity || k.record >= fdt.records_allocated)) continue;
      keys.push_back(k);
    }
  }
  std::sort(keys.begin(), keys.end(),
            [&](const GatheredKey& a, const GatheredKey& c) { return std::memcmp(a.key, c.key, g.K) < 0; });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [&](const GatheredKey& a, const GatheredKey& c) { return std::memcmp(a.key, c.key, g.K) == 0; }),
             keys.end());
  return keys;
}

// Builds the index again from the keys its blocks hold.
int32_t rebuild_index(FileDescriptor& fdt, std::vector<uint8_t>& used) {
  const IndexGeometry g = g_index_geometry;
  const std::vector<GatheredKey> keys = gather_keys(fdt);
  // Blocks that held keys are emptied first, so that no later repair
  // finds keys that were removed since.
  std::vector<uint8_t> zero(g.B, 0), b(g.B);
  const uint32_t end = blocks_in_file(fdt);
  for (uint32_t blk = 2; blk < end; ++blk) {
    if (read_at_retry(index_block_offset(blk), b.data(), 1) == 0) throw IndexFault{};
    if (b[0] != 0 && write_at(index_block_offset(blk), zero.data(), g.B) == 0) throw IndexFault{};
  }
  IndexNode root;
  root.number = 1;
  write_node(root);
  fdt.next_index_block = 2;
  fdt.free_block_head = 0;
  fdt.records_in_use = 0;
  used.assign(fdt.record_length != 0 ? fdt.records_allocated : 0, 0);
  for (const GatheredKey& k : keys)
    if (k.record < used.size()) used[k.record] = 1;
  store_header();
  for (const GatheredKey& k : keys)
    if (!index_insert_key(k.key, g.K, k.record)) throw IndexFault{};
  return 1;
}

// Records that no key reaches and the free chain does not hold (a WRITE
// killed between taking a slot and adding its key) join the chain again.
// A chain that leads to a record a key reaches is rebuilt from scratch: a
// slot given out twice would overwrite a record.
int32_t reclaim_lost_records(FileDescriptor& fdt, std::vector<uint8_t>& used) {
  if (fdt.record_length == 0) return 1;
  const uint64_t allocated = used.size();
  std::vector<uint8_t> chained(allocated, 0);
  uint64_t head = fdt.free_record_head;
  bool sound = true;
  while (head != 0) {
    if (head > allocated || used[head - 1] || chained[head - 1]) {
      sound = false;
      break;
    }
    chained[head - 1] = 1;
    uint8_t link[4];
    if (read_at_retry(keyed_record_offset(fdt, head - 1), link, 4) == 0) return 0;
    if (link[0] != 0) {
      sound = false;
      break;
    }
    head = load_be32(link);
  }
  if (!sound) {
    fdt.free_record_head = 0;
    chained.assign(allocated, 0);
  }
  std::vector<uint8_t> freed(fdt.record_length, 0);
  bool changed = !sound;
  for (uint64_t r = allocated; r-- > 0;) {
    if (used[r] || chained[r]) continue;
    put_be32(freed.data(), static_cast<uint32_t>(fdt.free_record_head));
    if (write_at(keyed_record_offset(fdt, r), freed.data(), fdt.record_length) == 0) return 0;
    fdt.free_record_head = r + 1;
    changed = true;
  }
  return changed ? write_index_header() : 1;
}

}  // namespace

int32_t index_check_on_open() {
  FileDescriptor& fdt = *g_cur_fdt;
  const uint8_t held = fdt.op_lock_mode;
  int32_t ok = 0;
  // The repair may change blocks: no other task may use them meanwhile,
  // and one that repaired the file first leaves nothing to do.
  lock_file_for_op(fdt, 0);
  if (lock_file_for_op(fdt, 1)) {
    try {
      ok = read_index_header();
      if (ok && fdt.closed_cleanly != kClosedCleanly) {
        load_geometry();
        std::vector<uint8_t> used;
        if (!index_consistent(fdt, used)) ok = rebuild_index(fdt, used);
        if (ok) ok = reclaim_lost_records(fdt, used);
        if (ok) {
          fdt.closed_cleanly = kClosedCleanly;
          ok = write_index_header();
        }
      }
    } catch (const IndexFault&) {
      if (!(g_io_status & kStatusFailed)) g_io_status |= kStatusFailCorrupt;
      ok = 0;
    } catch (const std::bad_alloc&) {
      g_io_status |= kStatusFailed | kStatusRecordTooLarge;
      ok = 0;
    }
  }
  const uint32_t keep = g_io_status;
  lock_file_for_op(fdt, 0);
  if (held != 0 && !lock_file_for_op(fdt, held)) ok = 0;
  g_io_status |= keep;
  return ok;
}
