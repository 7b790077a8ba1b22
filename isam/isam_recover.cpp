// The repair of a pair an updating operation left half done (kinds 6 and
// 7). An update touches the data file, every sort and the free lists one
// after the other; a task killed between two of those steps leaves sorts
// that disagree with the data file. So every update first marks the header
// (bytes 64-68, zero at rest):
//   64 state: 0 none, 1 an update is under way, 2 record n is being
//      written new and its bytes may not be whole yet
//   65 n (4 bytes)
// A live writer holds the exclusive file lock for the whole update, so a
// mark that someone else finds under that lock was left by a task that
// died: the data file then decides. A record n of state 2 is deleted, and
// every sort and both free lists are built again from the records in use,
// keeping the description and root nodes (other tasks hold their numbers).

#include <atomic>
#include <cstring>
#include <vector>

#include "engine/big_endian.h"
#include "isam/isam_engine.h"
#include "isam/isam_files.h"

namespace {

constexpr uint32_t kHdrPending = 64;
constexpr uint32_t kHdrPendingRecord = 65;
// The most nodes one update allocates: a split at every level of the
// deepest tree and a new root.
constexpr uint32_t kUnwrittenNodesLimit = 40;
constexpr uint32_t kDescChainLimit = 64;

int32_t fail(int32_t error) {
  g_isam_errno = error;
  return -1;
}

bool marks(const IsamOpenFile& f) { return f.kind == kIsamKindKisam || f.kind == kIsamKindMsort; }

uint8_t pending_state(IsamOpenFile& f) {
  if (const uint8_t* m = isam_index_span(f, kHdrPending, 1, false)) return m[0];
  std::vector<uint8_t> h(f.node_size);
  if (isam_read_node(f, f.header_node, h.data()) != 0) return 0;
  return h[kHdrPending];
}

// Drops a record whose key a unique sort holds already: the leftover of
// an update that died between its checks and its writes.
int32_t insert_or_drop(IsamOpenFile& f, uint32_t n, const uint8_t* rec) {
  int32_t index = -1;
  const int64_t holder = isam_find_duplicate(f, rec, &index);
  if (holder < 0) return -1;
  if (holder > 0) {
    if (isam_mark_deleted(f, n) != 0) return -1;
    return isam_free_record_number(f, n);
  }
  uint8_t key[kIsamMaxKeyLength + 1];
  for (int32_t i = 0; i < f.key_count; ++i) {
    if (isam_build_key(f.keys[i], rec, f.record_length, key) != 0) return -1;
    if (isam_tree_insert(f, f.keys[i], key, n, UINT32_MAX, nullptr) != 0) return -1;
  }
  return 0;
}

}  // namespace

int32_t isam_mark_update(IsamOpenFile& f, uint8_t state, uint32_t record) {
  if (!marks(f)) return 0;
  // The mark is written before the steps it covers, and cleared after
  // them: the compiler keeps the stores in this order.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  uint8_t b[5];
  b[0] = state;
  put_be32(b + 1, record);
  const int32_t r = isam_put_header_bytes(f, kHdrPending, b, sizeof b);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return r;
}

bool isam_update_interrupted(IsamOpenFile& f) { return marks(f) && pending_state(f) != 0; }

int32_t isam_repair_interrupted(IsamOpenFile& f) {
  g_isam_errno = 0;
  if (!isam_update_interrupted(f)) return 0;
  isam_tree_forget_descent();
  f.nodes.clear();
  const uint8_t state = pending_state(f);
  const uint32_t pending = isam_header_u32(f, kHdrPendingRecord);
  uint32_t high = isam_highest_record(f);
  if (state == 2 && pending != 0 && pending <= high && isam_mark_deleted(f, pending) != 0) return -1;

  // The nodes that stay: the header, the description chain, the roots.
  // A new node is counted in the header before its first write extends
  // the file: an update cut short between the two leaves the header
  // counting a few nodes the file does not hold, never used by anything
  // the rebuild keeps. More than one update's worth is damage, not an
  // update cut short: nothing is rebuilt over it.
  uint32_t high_node = isam_header_u32(f, kHdrHighNode);
  const int64_t bytes = isam_file_bytes(0);
  if (bytes < 0) return fail(kIsamEBadFile);
  const uint64_t held = static_cast<uint64_t>(bytes) / f.node_size;
  if (high_node > held && high_node - held <= kUnwrittenNodesLimit) {
    high_node = static_cast<uint32_t>(held);
    if (isam_put_header_u32(f, kHdrHighNode, high_node) != 0) return -1;
  }
  if (high_node < 3 || static_cast<uint64_t>(high_node) * f.node_size > static_cast<uint64_t>(bytes))
    return fail(kIsamEBadFile);
  std::vector<bool> keep(static_cast<size_t>(high_node) + 1, false);
  keep[1] = true;
  std::vector<uint8_t> b(f.node_size);
  uint32_t node = isam_header_u32(f, f.hdr.first_description);
  for (uint32_t hops = 0; node != 0; ++hops) {
    if (hops > kDescChainLimit || node > high_node || isam_read_node(f, node, b.data()) != 0)
      return fail(kIsamEBadFile);
    keep[node] = true;
    node = load_be32(b.data() + 2);
  }
  for (int32_t i = 0; i < f.key_count; ++i) {
    const uint32_t root = f.keys[i].root;
    if (root <= 1 || root > high_node || keep[root]) return fail(kIsamEBadFile);
    keep[root] = true;
  }
  // A root is tagged with its description's place in the chain, which may
  // begin with one without parts that the open file does not count.
  std::vector<uint8_t> h(f.node_size);
  if (isam_read_node(f, f.header_node, h.data()) != 0) return -1;
  const int32_t skipped = static_cast<int32_t>(load_be16(h.data() + f.hdr.key_count)) - f.key_count;
  if (skipped < 0 || skipped > 1) return fail(kIsamEBadFile);

  if (isam_put_header_u32(f, f.hdr.free_nodes, 0) != 0 || isam_put_header_u32(f, f.hdr.free_records, 0) != 0 ||
      isam_put_header_u32(f, kHdrHighRecord, high) != 0)
    return -1;
  for (int32_t i = 0; i < f.key_count; ++i) {
    isam_init_node(f, b.data(), i + skipped, 0);
    if (isam_write_node(f, f.keys[i].root, b.data(), 0) != 0) return -1;
  }
  for (uint32_t n = 2; n <= high_node; ++n)
    if (!keep[n] && isam_free_node(f, n) != 0) return -1;

  // Free numbers go on the list highest first, so the lowest comes back
  // first; then every record in use is filed in every sort.
  for (uint32_t r = high; r >= 1; --r) {
    const int32_t u = isam_record_in_use(f, r);
    if (u < 0) return -1;
    if (u == 0 && isam_free_record_number(f, r) != 0) return -1;
  }
  std::vector<uint8_t> rec(f.record_length);
  for (uint32_t r = 1; r <= high; ++r) {
    const int32_t u = isam_record_in_use(f, r);
    if (u < 0) return -1;
    if (u == 0) continue;
    if (isam_read_data(f, r, rec.data(), false) != 0 || insert_or_drop(f, r, rec.data()) != 0) return -1;
  }
  isam_tree_forget_descent();
  f.leaf_hint.node = 0;
  f.cursor = IsamCursor{};
  f.current_record = 0;
  const uint32_t counter = isam_header_u32(f, f.hdr.change_counter);
  if (isam_put_header_u32(f, f.hdr.change_counter, counter + 1) != 0) return -1;
  f.cached_counter = counter + 1;
  return isam_mark_update(f, 0, 0);
}
