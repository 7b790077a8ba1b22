// The record requests of B-tree files: which record a READ, WRITE, EXTRACT
// or FIND means (by key, by IND=, the held record or the next key in
// sequence), the record locks and bytes moved, REMOVE, and the key
// requests of KEY(, PKY(, LKY(, FKY( and IND(.
//
// Order of the writes for a new key: the slot is claimed in the header
// area (end of file, or the free-list head, and the records in use), then
// the record's number and bytes are written, then its directory slot, then
// the tree entry. REMOVE takes the entry out of the tree first and frees
// the slot after, so a slot is never on the free list while a key points
// at it.
#include <cstring>
#include <vector>

#include "channels/block_cache.h"
#include "channels/btree_file.h"
#include "channels/btree_nodes.h"
#include "channels/btree_records.h"
#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "channels/record_locks.h"
#include "channels/record_transfer.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "startup/prm_options.h"

namespace {

// The record a write brings, behind room for the record number a fresh
// slot is written with: the slot's number and bytes go out in one write.
std::vector<uint8_t> s_out_with_number;
uint8_t* out_record() { return s_out_with_number.data() + kBtreeRecordNumberBytes; }
bool s_located_saved = false;

const RecordLockPair& lock_pair() {
  const auto* pair = static_cast<const RecordLockPair*>(g_cur_channel.lock_pair);
  return pair != nullptr ? *pair : g_native_lock_pair;
}

bool is_locking_read(uint8_t code) {
  return code == kStmtExtract || code == kStmtExtractRecord || code == kStmtPextract || code == kStmtPextractRecord;
}

bool is_find(uint8_t code) { return code == kStmtFind || code == kStmtFindRecord; }

// Whether the channel's remembered node and slot still hold the key.
bool remembered_place_holds(const uint8_t* key) {
  const uint64_t node_offset = g_cur_channel.index_node;
  if (node_offset == 0 || !btree_valid_node(node_offset)) return false;
  BtreeView node;
  try {
    node = btree_view_node(node_offset);
  } catch (const BtreeFault&) {
    g_io_status = 0;
    return false;
  }
  const uint32_t slot = g_cur_channel.index_slot;
  if (slot >= node.count || btree_key_compare(node.key(slot), key) != 0) return false;
  g_btree_place = BtreePlace{node_offset, slot, true};
  return true;
}

void locate(const uint8_t* key, bool backward, bool saved) {
  if (remembered_place_holds(key)) return;
  btree_search(key);
  if (g_btree_place.found) return;
  if (backward && !saved) return btree_step_backward();
  if (!backward && btree_place_past_node_end()) btree_step_forward();
}

void locate_key(bool backward) {
  ChannelBlock& ch = g_cur_channel;
  const uint8_t* key = ch.key_area1;
  s_located_saved = false;
  if (backward && ch.backward_key_saved) {
    key = ch.key_area2;
    s_located_saved = true;
  } else if (!backward && ch.forward_key_saved) {
    key = ch.key_area3;
    s_located_saved = true;
  }
  locate(key, backward, s_located_saved);
}

// A forward read in key order whose place still holds the channel's key,
// the next key lying in the same node with no child in front of it: the
// step of the full path, from one look at the node in place of two.
// Anything else, a fault included, is left to the full path.
bool next_in_node(BtreeView* landed) {
  const ChannelBlock& ch = g_cur_channel;
  if (ch.key_unpositioned || ch.forward_key_saved) return false;
  const uint64_t node_offset = ch.index_node;
  if (node_offset == 0 || !btree_valid_node(node_offset)) return false;
  const uint32_t keep = g_io_status;
  try {
    const BtreeView node = btree_view_node(node_offset);
    const uint32_t s = ch.index_slot;
    if (s + 1 >= node.count || btree_key_compare(node.key(s), ch.key_area1) != 0 || node.child_at(s + 1) != 0)
      return false;
    s_located_saved = false;
    g_btree_place = BtreePlace{node_offset, s + 1, true};
    *landed = node;
    return true;
  } catch (const BtreeFault&) {
    g_io_status = keep;
    return false;
  }
}

uint64_t record_number_of(const BtreeEntry& e) {
  return g_btree_geometry.records ? btree_read_record_number(e.slot) : 0;
}

// The record's bytes between the I/O buffer and its slot, under the
// record's lock. -1 with the status set (busy: g_record_busy).
int64_t record_transfer(uint64_t record, uint64_t slot, int32_t write, bool reused, bool fresh) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  const uint32_t L = fdt.record_length;
  const TransferGuard guard = guard_record_transfer(record_region_start(fdt, record, slot), write != 0);
  if (guard == TransferGuard::kFailed) return -1;
  bool locked_for_transfer = guard == TransferGuard::kLocked;
  auto drop_transfer_lock = [&] {
    if (locked_for_transfer) {
      const uint32_t keep = g_io_status;
      lock_pair().unlock();
      g_io_status = keep;
      locked_for_transfer = false;
    }
  };
  int64_t moved = -1;
  try {
    if (write) {
      if (reused) {
        // The free list moves on in the header before the record's bytes
        // replace the link.
        const uint64_t next = btree_read_link(slot);
        if (next != 0 && (next == slot || !btree_valid_slot(next))) btree_corrupt();
        fdt.free_record_head = next;
        btree_store_header_or_fault();
      }
      if (fresh) {
        put_be32(s_out_with_number.data(), static_cast<uint32_t>(record));
        if (write_at(slot - kBtreeRecordNumberBytes, s_out_with_number.data(), kBtreeRecordNumberBytes + L) == 0)
          throw BtreeFault{};
      } else if (write_at(slot, out_record(), L) == 0) {
        throw BtreeFault{};
      }
      moved = L;
    } else {
      if (grow_io_buffer(ch.key_length + 2 + L) != 0) {
        g_io_status |= kStatusFailed | kStatusRecordTooLarge;
        throw BtreeFault{};
      }
      // Under the record's own lock nobody else can hold its region.
      uint8_t* dest = g_io_buffer + ch.key_length + 2;
      if (guard != TransferGuard::kNone ? !btree_read_bytes(slot, dest, L) : read_at_retry(slot, dest, L) == 0)
        throw BtreeFault{};
      // Zeros only may be what a cut inside a page left of the record.
      if (block_cache_zeros_were_cut(fdt, dest, L)) {
        g_io_status |= kStatusFailCorrupt;
        throw BtreeFault{};
      }
      put_le16(g_io_buffer + ch.key_length, static_cast<uint16_t>(L));
      moved = L;
    }
  } catch (const BtreeFault&) {
    drop_transfer_lock();
    return -1;
  }
  if (g_access_flags & kAccessLockBits) {
    add_record_lock_entry();
    locked_for_transfer = false;
  }
  drop_transfer_lock();
  return moved;
}

// A slot for a new key's record: the head of the free list, else a new
// slot at the end of the file (under PRM ALLOC a whole third-level block
// of them when the record needs one). Claimed in the header area.
bool take_record_slot(uint64_t* record, uint64_t* slot, bool* reused, bool* fresh) {
  FileDescriptor& fdt = *g_cur_fdt;
  *reused = false;
  *fresh = false;
  if (fdt.free_record_head != 0) {
    *slot = fdt.free_record_head;
    if (!btree_valid_slot(*slot)) btree_corrupt();
    *record = btree_read_record_number(*slot);
    if (*record >= kBtreeRecordLimit || btree_record_directory(*record) != *slot) btree_corrupt();
    *reused = true;
    fdt.records_in_use += 1;
    btree_store_header_or_fault();
    return true;
  }
  const uint64_t r = fdt.records_in_use;
  if (r >= kBtreeRecordLimit) {
    // The first-level directory has no slot for it.
    g_io_status |= kStatusFailEndOfFile;
    return false;
  }
  *record = r;
  *fresh = true;
  fdt.records_in_use += 1;
  if (g_prm_switches[kPrmAlloc] && btree_record_directory(r) == 0) {
    const uint64_t first_slot = kBtreeFirstLevel + kBtreeOffsetBytes * (r / 1000000);
    const uint64_t second = btree_read_link(first_slot);
    const bool block_missing =
        second == 0 || btree_read_link(second + kBtreeOffsetBytes * ((r % 1000000) / 1000)) == 0;
    if (block_missing) {
      *slot = btree_write_long_record(r);
      btree_store_header_or_fault();
      return true;
    }
  }
  *slot = fdt.records_allocated + kBtreeRecordNumberBytes;
  fdt.records_allocated += static_cast<uint64_t>(fdt.record_length) + kBtreeRecordNumberBytes;
  btree_store_header_or_fault();
  return true;
}

}  // namespace

void btree_keyed_io(int32_t write) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  g_record_busy = false;
  btree_use_geometry();
  const BtreeGeometry& g = g_btree_geometry;
  const uint32_t K = ch.key_length;

  if (!write && (is_locking_read(g_stmt_code) || g_opt_lock)) g_access_flags |= kHeldByRead;
  g_opt_lock = 0;
  if (write && (g_journal_state & 2)) g_access_flags |= kHeldByTransaction;
  if (!write && is_find(g_stmt_code)) g_access_flags |= kAccessFind;
  if (ch.extract_held) g_access_flags |= kAccessReleaseAfter;
  const bool backward = (g_access_flags & kAccessBackward) != 0;
  const bool find = (g_access_flags & kAccessFind) != 0;
  const bool by_index = g_opt_ind != 0;
  g_opt_ind = 0;
  const bool by_key = g_opt_key != 0 && K != 0;
  const bool held = ch.extract_held && !by_index && !by_key;
  const uint32_t L = fdt.record_length;

  if (write) {
    if (g_io_buffer == nullptr || g_io_buffer_size < K + 2) {
      g_io_status |= kStatusFailed | kStatusInvalidParameter;
      return;
    }
    const uint32_t n = load_le16(g_io_buffer + K);
    if (K + 2ULL + n > g_io_buffer_size) {
      g_io_status |= kStatusFailed | kStatusInvalidParameter;
      return;
    }
    if (n > L && g.records) {
      g_io_status |= kStatusFailed | kStatusRecordTooLarge;
      return;
    }
    s_out_with_number.resize(kBtreeRecordNumberBytes + L);
    const uint32_t kept = g.records ? n : 0;
    if (kept != 0) std::memcpy(out_record(), g_io_buffer + K + 2, kept);
    std::memset(out_record() + kept, 0, L - kept);
  }

  bool skip_transfer = false;
  bool new_key = false;
  bool reused = false, fresh = false;
  bool have_key = false;
  uint8_t key[kMaxKeyLength] = {};
  uint64_t record = ch.position;
  uint64_t slot = 0;
  BtreePlace place{};
  // A new key's write that fails claims nothing: the count and the end of
  // the records go back to what they were.
  const uint64_t in_use_before = fdt.records_in_use, allocated_before = fdt.records_allocated;
  const auto give_back_slot = [&] {
    if (!new_key) return;
    fdt.records_in_use = in_use_before;
    if (fresh && slot == allocated_before + kBtreeRecordNumberBytes) fdt.records_allocated = allocated_before;
    try {
      btree_store_header_or_fault();
    } catch (const BtreeFault&) {
    }
  };
  try {
    if (held && !g.records) {
      // A key-only file's record is its key: the held one is the key the
      // channel stands on.
      std::memcpy(key, ch.key_area1, K);
      have_key = true;
    } else if (by_index || held) {
      slot = g.records ? btree_record_directory(record) : 0;
      if (slot == 0) {
        g_io_status |= kStatusFailEndOfFile;
        return;
      }
      if (btree_read_record_number(slot) != record) btree_corrupt();
    } else if (by_key || write) {
      if (write && !by_key && ch.key_unpositioned) {
        // No current key to write under.
        g_io_status |= kStatusFailAccess;
        return;
      }
      std::memcpy(key, by_key ? g_io_buffer : ch.key_area1, K);
      have_key = true;
      btree_search(key);
      place = g_btree_place;
      BtreeEntry e{};
      if (place.found && btree_entry_at_place(e)) {
        if (write && g_opt_dom) {
          g_io_status |= kStatusFailMissingKey;
          skip_transfer = true;
        }
        slot = e.slot;
        record = record_number_of(e);
      } else if (find) {
        g_io_status |= kStatusFailMissingKey;
        return;
      } else if (!write) {
        // The place moves to the missing key: the next read goes on from
        // the first key above it.
        g_io_status |= kStatusFailMissingKey;
        skip_transfer = true;
        if (btree_place_past_node_end()) {
          btree_step_forward();
          place = g_btree_place;
        }
        BtreeEntry next{};
        if (btree_entry_at_place(next)) record = record_number_of(next);
      } else {
        if (g.records) {
          if (!take_record_slot(&record, &slot, &reused, &fresh)) return;
        } else {
          fdt.records_in_use += 1;
          btree_store_header_or_fault();
          record = 0;
        }
        new_key = true;
      }
    } else {
      BtreeView landed;
      if (backward || !next_in_node(&landed)) {
        locate_key(backward);
        const bool saved = backward ? ch.backward_key_saved : ch.forward_key_saved;
        if (g_btree_place.found && !ch.key_unpositioned && !saved) {
          if (backward)
            btree_step_backward();
          else
            btree_step_forward(&landed);
        }
      }
      place = g_btree_place;
      // Filled by the entry's read before any use (its key's first K bytes).
      BtreeEntry e;
      if (!btree_entry_at_place(e, &landed)) {
        g_io_status |= kStatusFailEndOfFile;
        return;
      }
      std::memcpy(key, e.key, K);
      have_key = true;
      slot = e.slot;
      record = record_number_of(e);
    }
  } catch (const BtreeFault&) {
    return;
  }

  if (!skip_transfer && g.records) {
    const uint64_t region = record_region_start(fdt, record, slot);
    if (record_lock_conflict(record, region) == 0) {
      g_io_status |= kStatusFailHeld;
      give_back_slot();
      return;
    }
  }

  bool transferred = false;
  if (!skip_transfer) {
    if (g.records)
      transferred = record_transfer(record, slot, write, reused, fresh) >= 0;
    else
      transferred = true;  // a key-only file: the key is the record
  }

  if (!step_past_saved_keys()) return;
  if (!held) {
    ch.position = record;
    if (!by_index) {
      ch.index_node = place.node;
      ch.index_slot = static_cast<uint8_t>(place.slot);
      if (have_key) std::memcpy(ch.key_area1, key, K);
    }
  }
  if (!transferred) {
    ch.extract_held = 0;
    ch.position_by_index = 0;
    give_back_slot();
    return;
  }
  if (!write && !g.records) {
    uint32_t n = K;
    while (n > 0 && ch.key_area1[n - 1] == 0) --n;
    if (grow_io_buffer(K + 2 + K) != 0) {
      g_io_status |= kStatusFailed | kStatusRecordTooLarge;
      return;
    }
    put_le16(g_io_buffer + K, static_cast<uint16_t>(n));
    std::memcpy(g_io_buffer + K + 2, ch.key_area1, n);
  }
  if (new_key) {
    try {
      if (g.records) btree_store_record(record, slot);
      btree_insert(key, slot, &place);
    } catch (const BtreeFault&) {
      return;
    }
    ch.index_node = g_btree_place.node;
    ch.index_slot = static_cast<uint8_t>(g_btree_place.slot);
  }
  ch.extract_held = (g_access_flags & kHeldByRead) ? 1 : 0;
  ch.position_by_index = by_index ? 1 : 0;
  if (ch.lock_entry != nullptr && ch.lock_entry->bits == 0) ch.lock_entry = nullptr;
}

int32_t btree_remove() {
  btree_use_geometry();
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  const BtreeGeometry& g = g_btree_geometry;
  if (g_io_buffer == nullptr || g_io_buffer_size < g.K) {
    g_io_status |= kStatusFailMissingKey;
    return 0;
  }
  std::memcpy(ch.key_area1, g_io_buffer, g.K);
  ch.forward_key_saved = 0;
  ch.backward_key_saved = 0;
  try {
    btree_search(ch.key_area1);
    BtreeEntry e{};
    if (!g_btree_place.found || !btree_entry_at_place(e)) {
      g_io_status |= kStatusFailMissingKey;
      return 0;
    }
    const BtreePlace place = g_btree_place;
    uint64_t record = 0;
    if (g.records) {
      record = btree_read_record_number(e.slot);
      const uint64_t region = record_region_start(fdt, record, e.slot);
      if (record_lock_conflict(record, region) == 0) {
        g_io_status |= kStatusFailHeld;
        return 0;
      }
      if (fdt.free_record_head != 0 && !btree_valid_slot(fdt.free_record_head)) btree_corrupt();
    }
    btree_delete_entry(place.node, place.slot);
    if (g.records) {
      // The slot becomes the head of the free list: the old head, then zeros.
      std::vector<uint8_t> freed(fdt.record_length, 0);
      put_be48(freed.data(), fdt.free_record_head);
      if (write_at(e.slot, freed.data(), fdt.record_length) == 0) throw BtreeFault{};
      fdt.free_record_head = e.slot;
    }
    if (fdt.records_in_use > 0) fdt.records_in_use -= 1;
    btree_store_header_or_fault();
  } catch (const BtreeFault&) {
    return 0;
  }
  return 1;
}

int32_t btree_key_step(uint32_t op) {
  btree_use_geometry();
  const bool backward = op == kOpKeyStepBack;
  ChannelBlock& ch = g_cur_channel;
  const uint32_t K = g_btree_geometry.K;
  BtreeEntry e{};
  try {
    locate_key(backward);
    if (!s_located_saved && g_btree_place.found) {
      if (!backward && !ch.key_unpositioned)
        btree_step_forward();
      else if (backward && !(g_access_flags & kAccessLastKeySearch))
        btree_step_backward();
    }
    for (;;) {
      if (!btree_entry_at_place(e)) {
        g_io_status = kStatusFailEndOfFile;
        return 0;
      }
      if (!removed_by_this_transaction(record_number_of(e))) break;
      if (backward)
        btree_step_backward();
      else
        btree_step_forward();
    }
    if (!backward) ch.position = record_number_of(e);
  } catch (const BtreeFault&) {
    return 0;
  }
  return answer_stepped_key(e.key, K, backward);
}

int32_t btree_first_last_key(uint32_t op) { return keyed_first_last_key(op, btree_key_step); }

int32_t btree_record_index() {
  btree_use_geometry();
  ChannelBlock& ch = g_cur_channel;
  BtreeEntry e{};
  try {
    locate(ch.key_area1, false, true);
    BtreeView landed;
    if ((g_btree_place.found && !ch.key_unpositioned) || btree_place_past_node_end()) btree_step_forward(&landed);
    if (!btree_entry_at_place(e, &landed)) {
      g_io_status = kStatusFailEndOfFile;
      return 0;
    }
    ch.position = record_number_of(e);
  } catch (const BtreeFault&) {
    return 0;
  }
  return 1;
}
