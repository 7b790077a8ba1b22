// Record reads and writes of native files. The order of the writes keeps a
// file readable when the writing process dies between two of them: the
// counters that make a record reachable are written after the record
// (SERIAL files), or the record is taken from the free chain in the header
// before its bytes are written (keyed files), so a crash leaves at worst
// an unreachable record, never a reachable one with wrong contents.
#include "channels/record_transfer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "channels/block_cache.h"
#include "channels/channel_layer.h"
#include "channels/classic_index.h"
#include "channels/classic_index_blocks.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "channels/record_locks.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "startup/prm_options.h"

bool g_record_busy = false;

namespace {

constexpr uint64_t kSerialDataStart = kNativeHeaderBytes;
// No record index reaches this far; a larger one is past any end.
constexpr uint64_t kRecordIndexLimit = 1ULL << 40;
constexpr uint32_t kSerialLongPrefix = 3;
constexpr uint32_t kLongRecordSlack = 1024;

// The bytes a write stores (SERIAL records with their size prefix and the
// new end marker), prepared by native_keyed_io for the transfer.
std::vector<uint8_t> s_out;
// The SERIAL walk's answer: the prefix width of the record found.
uint32_t s_serial_prefix = 1;
SerialHeader s_serial_header{};
uint32_t s_serial_new_size = 0;

const RecordLockPair& lock_pair() {
  const auto* pair = static_cast<const RecordLockPair*>(g_cur_channel.lock_pair);
  return pair != nullptr ? *pair : g_native_lock_pair;
}

uint32_t record_length_in_use() {
  const ChannelBlock& ch = g_cur_channel;
  return ch.raw_records ? ch.record_length : g_cur_fdt->record_length;
}

bool is_locking_read(uint8_t code) {
  return code == kStmtExtract || code == kStmtExtractRecord || code == kStmtPextract || code == kStmtPextractRecord;
}

bool is_find(uint8_t code) { return code == kStmtFind || code == kStmtFindRecord; }

// The byte offset of a record of the current file.
uint64_t record_offset(uint64_t record) {
  const FileDescriptor& fdt = *g_cur_fdt;
  const ChannelBlock& ch = g_cur_channel;
  const uint64_t rl = record_length_in_use();
  if (fdt.file_type == kTypeSerial && !ch.raw_records) return kSerialDataStart + ch.byte_position;
  if (fdt.file_type >= 8) return record * rl;
  if (fdt.file_type == kTypeSortDirect)
    return static_cast<uint64_t>(fdt.block_size) * (1ULL + fdt.index_blocks) + record * rl;
  return kNativeHeaderBytes + record * rl;
}

bool read_serial_header(SerialHeader* h) {
  uint8_t b[kSerialHeaderBytes];
  if (read_at_retry(kSerialDataStart, b, kSerialHeaderBytes) == 0) {
    g_io_status = kStatusInvalidParameter;
    return false;
  }
  if (!parse_serial_header(b, h)) {
    g_io_status |= kStatusFailCorrupt;
    return false;
  }
  return true;
}

// A record held by another channel of this task, which only PRM READONLY
// lets a read pass.
bool held_by_other_channel(uint64_t record) {
  for (RecordLockEntry* e = g_cur_fdt->lock_list; e != nullptr; e = e->next)
    if (e->record == record && e->channel != g_channel_number) return true;
  return false;
}

// A keyed file is marked as changing before its index or counters move, so
// that a crash in the middle is found by the check at the next OPEN.
bool mark_index_changing() {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.closed_cleanly != kClosedCleanly) return true;
  fdt.closed_cleanly = 0;
  return write_index_header() == 1;
}

// A keyed file read in key order reaches its records in runs: the run of
// kReadAheadBytes around the record is read once into the block cache, which
// every write of a record keeps in step (and the change counter another
// task's write bumps empties). The request's own record-lock check has been
// made already.
constexpr uint32_t kReadAheadBytes = 8192;

bool read_record_ahead(uint64_t record, uint8_t* dest, bool counted) {
  FileDescriptor& fdt = *g_cur_fdt;
  const uint32_t rl = fdt.record_length;
  const uint64_t per_run = std::max<uint32_t>(1, kReadAheadBytes / rl);
  const uint64_t first = record - record % per_run;
  const uint64_t in_run = std::min<uint64_t>(per_run, fdt.record_capacity - first);
  const uint64_t start = record_offset(first);
  uint32_t landed = 0;
  const uint8_t* run = cached_block(fdt, start, static_cast<uint32_t>(in_run * rl), &landed);
  if (run == nullptr) return false;
  const uint64_t at = (record - first) * rl;
  // A record the counters reach lies wholly within the file.
  if (counted && landed < at + rl) {
    g_io_status |= kStatusFailCorrupt;
    return false;
  }
  std::memcpy(dest, run + at, rl);
  return true;
}

// The entry the index place stands on: its key and record.
bool entry_at_place(IndexEntry& out) {
  try {
    return index_entry_at_place(out);
  } catch (const IndexFault&) {
    return false;
  }
}

// A forward read in key order whose place still holds the channel's key,
// the next key lying in the same leaf: one look at that leaf in place of
// the locate, the checked step and the entry's own look, with their
// checks (keys ascend, a leaf names no children). Anything else, a fault
// included, is left to the full path, which reports it.
bool next_in_leaf(IndexEntry& out) {
  const ChannelBlock& ch = g_cur_channel;
  if (ch.key_unpositioned || ch.forward_key_saved) return false;
  load_geometry();
  const uint64_t block = ch.index_node;
  if (block < 1 || block >= g_index_geometry.d) return false;
  const uint32_t keep = g_io_status;
  try {
    const BlockView v = view_block(static_cast<uint32_t>(block));
    const uint32_t s = ch.index_slot;
    if (!v.leaf() || s + 1 >= v.count) return false;
    if (key_compare(v.key(s), ch.key_area1) != 0 || key_compare(v.key(s + 1), v.key(s)) <= 0) return false;
    if (v.child_at(s + 1) != 0 || v.child_at(s + 2) != 0) return false;
    g_index_place.block = v.number;
    g_index_place.slot = s + 1;
    g_index_place.parent = v.parent;
    g_index_place.found = true;
    g_index_place.record = v.record(s + 1);
    std::memcpy(out.key, v.key(s + 1), g_index_geometry.K);
    out.record = v.record(s + 1);
    out.child = 0;
    return true;
  } catch (const IndexFault&) {
    g_io_status = keep;
    return false;
  }
}

}  // namespace

uint32_t serial_find_record(int64_t record) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  SerialHeader& h = s_serial_header;
  if (!read_serial_header(&h)) return 0;
  if (g_io_op == kOpWrite && g_prm_switches[kPrmSerialEof]) {
    const uint64_t room = static_cast<uint64_t>(fdt.record_capacity) * fdt.record_length;
    if (h.slot_count > fdt.record_capacity ||
        (fdt.record_length != 0 && room + kSerialHeaderBytes < static_cast<uint64_t>(h.end_offset) + s_serial_new_size)) {
      g_io_status = kStatusFailEndOfFile;
      return 0;
    }
  }
  const uint64_t last = h.slot_count - 1;
  if (record == -2) {
    ch.walk_limit = last;
    ch.byte_position = h.end_offset;
    return 0;
  }
  // Only the slots the header counts are records; bytes behind them are
  // the remains of an append that did not finish.
  if (record < 0 || static_cast<uint64_t>(record) >= last) return 0;
  const uint64_t wanted = static_cast<uint64_t>(record);
  uint64_t n = ch.walk_limit;
  uint64_t off = ch.byte_position;
  if (wanted < n || n >= last || off < kSerialHeaderBytes || off >= h.end_offset) {
    n = 0;
    off = kSerialHeaderBytes;
  }
  for (;;) {
    uint8_t b[3];
    if (read_whole_at(kSerialDataStart + off, b, 3) == 0) {
      if (!(g_io_status & kStatusCorrupt)) g_io_status = kStatusFailed | kStatusInvalidParameter;
      return 0;
    }
    const uint32_t prefix = b[0] != 0 ? 1 : kSerialLongPrefix;
    const uint32_t size = b[0] != 0 ? b[0] : load_be16(b + 1);
    if (size < prefix || off + size > h.end_offset) {
      g_io_status |= kStatusFailCorrupt;
      return 0;
    }
    if (n == wanted) {
      ch.walk_limit = n;
      ch.byte_position = off;
      s_serial_prefix = prefix;
      return size;
    }
    off += size;
    ++n;
  }
}

int64_t native_record_transfer(uint32_t count, uint64_t record, int32_t write) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  const bool serial = fdt.file_type == kTypeSerial && !ch.raw_records;
  const uint64_t offset = record_offset(record);
  const bool transfer_area = (g_access_flags & kAccessTransferArea) != 0;

  if (!write && ch.raw_records && !transfer_area) {
    const bool by_size = fdt.file_type == kTypeSerial || fdt.file_type == kTypeProgram || fdt.file_type >= 8;
    if (by_size) {
      const int64_t size = file_size(fdt);
      if (size < 0) return -1;
      if (offset >= static_cast<uint64_t>(size)) {
        g_io_status |= kStatusFailEndOfFile;
        return -1;
      }
    } else if (offset - record_offset(0) >= static_cast<uint64_t>(fdt.data_blocks) * fdt.block_size) {
      g_io_status |= kStatusFailEndOfFile;
      return -1;
    }
  }

  // The record's region: guarded for the transfer unless the entry holds
  // it already.
  RecordLockEntry* entry = ch.lock_entry;
  const TransferGuard guard = guard_record_transfer(record_region_start(fdt, record, offset), write != 0);
  if (guard == TransferGuard::kFailed) return -1;
  bool locked_for_transfer = guard == TransferGuard::kLocked;
  struct Unguarded {
    explicit Unguarded(bool on) { g_transfer_unguarded = on ? 1 : 0; }
    ~Unguarded() { g_transfer_unguarded = 0; }
  } unguarded(guard == TransferGuard::kNone && !fdt.file_locked && !(entry != nullptr && entry->bits != 0));
  auto drop_transfer_lock = [&] {
    if (locked_for_transfer) {
      const uint32_t keep = g_io_status;
      lock_pair().unlock();
      g_io_status = keep;
      locked_for_transfer = false;
    }
  };

  int64_t moved = -1;
  if (write) {
    if (g_access_flags & kAccessReusedRecord) {
      uint8_t link[4];
      if (read_at_retry(offset, link, 4) == 0) {
        drop_transfer_lock();
        return -1;
      }
      if (link[0] != 0) {
        g_io_status |= kStatusFailCorrupt;
        drop_transfer_lock();
        return -1;
      }
      // The chain moves on in the header before the record's bytes replace
      // the link.
      fdt.free_record_head = load_be32(link);
      if (!write_index_header()) {
        drop_transfer_lock();
        return -1;
      }
    }
    // A write that extends the file and fails part way (a full disk, a
    // file-size limit) is cut back, so that no part of it reads as a record:
    // a file that now ends inside the record's bytes ended at the record's
    // start before (a record that was there before reaches to its end).
    if (count != 0 && write_at(offset, s_out.data(), count) == 0) {
      const uint32_t keep = g_io_status;
      const int64_t size_after = file_size(fdt);
      g_io_status = keep;
      if (size_after > static_cast<int64_t>(offset) && static_cast<uint64_t>(size_after) < offset + count)
        cut_file_back(fdt, offset);
      drop_transfer_lock();
      return -1;
    }
    moved = count;
    if (serial) {
      SerialHeader h = s_serial_header;
      h.slot_count += 1;
      h.end_offset += count - kSerialLongPrefix;  // the end marker is not counted
      uint8_t bytes[kSerialHeaderBytes];
      build_serial_header(h, bytes);
      if (write_at(kSerialDataStart, bytes, kSerialHeaderBytes) == 0) {
        drop_transfer_lock();
        return -1;
      }
      s_serial_header = h;
    }
    if (fdt.file_type == kTypeProgram && !ch.raw_records && fdt.block_size != 0) {
      // The header's block count covers every block written.
      const uint64_t end = record * fdt.record_length + count;
      const uint64_t blocks = (end + fdt.block_size - 1) / fdt.block_size;
      if (blocks > fdt.data_blocks) {
        fdt.data_blocks = static_cast<uint32_t>(blocks);
        if (!write_native_header()) {
          drop_transfer_lock();
          return -1;
        }
      }
    }
  } else {
    uint8_t* dest = transfer_area ? g_transfer_area : g_io_buffer + ch.key_length + 2;
    uint64_t from = offset;
    uint32_t n = count;
    if (serial) {
      from += s_serial_prefix;
      n = count - s_serial_prefix;
    }
    // A keyed or SERIAL record that the counters reach was written: a file
    // that ends inside it was cut short. A slot of a sound file that was
    // never handed out lies past the end without any damage.
    const bool counted = serial || (fdt.file_type == kTypeSortDirect && !ch.raw_records &&
                                    (fdt.record_length == 0 || record < fdt.records_allocated));
    const bool ahead = (g_access_flags & kAccessReadAhead) && fdt.block_cache != nullptr && !serial &&
                       !transfer_area && !g_transfer_unguarded && fdt.record_length != 0 && n == fdt.record_length;
    if (n != 0 && ahead) {
      if (!read_record_ahead(record, dest, counted)) {
        drop_transfer_lock();
        return -1;
      }
    } else if (n != 0 && (counted ? read_whole_at(from, dest, n) : read_block_at(from, dest, n)) == 0) {
      drop_transfer_lock();
      return -1;
    }
    // A record of zeros only may be what a cut inside a page left of a
    // written one, which the request then reports.
    if (block_cache_zeros_were_cut(fdt, dest, n)) {
      g_io_status |= kStatusFailCorrupt;
      drop_transfer_lock();
      return -1;
    }
    if (!transfer_area) put_le16(g_io_buffer + ch.key_length, static_cast<uint16_t>(n));
    moved = n;
  }

  if (g_access_flags & kAccessLockBits) {
    add_record_lock_entry();
    locked_for_transfer = false;
  }
  drop_transfer_lock();
  return moved;
}

void native_keyed_io(int32_t write) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  g_record_busy = false;
  const uint32_t K = ch.key_length;
  const bool raw = ch.raw_records != 0;
  const bool transfer_area = (g_access_flags & kAccessTransferArea) != 0;

  // 1. What the request asks for.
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
  const bool keyed = fdt.file_type == kTypeSortDirect && K != 0 && !raw && fdt.access_kind != 4;

  // 2. The record number by position.
  uint64_t record = ch.position;
  if (!by_index && !held) record = backward ? ch.position - 1 : ch.position + 1;

  // 3. The bytes of a write.
  const uint32_t rl = record_length_in_use();
  const bool serial = fdt.file_type == kTypeSerial && !raw;
  uint32_t count = rl;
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
    const uint8_t* data = g_io_buffer + K + 2;
    if (serial) {
      if (n > kMaxRecordLength) {
        g_io_status |= kStatusFailed | kStatusRecordTooLarge;
        return;
      }
      const uint32_t size = n < 255 ? n + 1 : n + kSerialLongPrefix;
      s_out.assign(size + kSerialLongPrefix, 0);
      if (n < 255) {
        s_out[0] = static_cast<uint8_t>(size);
        std::memcpy(s_out.data() + 1, data, n);
      } else {
        put_be16(s_out.data() + 1, static_cast<uint16_t>(size));
        std::memcpy(s_out.data() + kSerialLongPrefix, data, n);
      }
      count = size + kSerialLongPrefix;  // the record and the new end marker
      s_serial_new_size = size;
    } else {
      if (n > rl) {
        g_io_status |= kStatusFailed | kStatusRecordTooLarge;
        return;
      }
      s_out.assign(rl, 0);
      if (n != 0) std::memcpy(s_out.data(), data, n);
    }
  } else if (transfer_area) {
    count = g_transfer_size;
  }

  // 4.-6. Which record.
  bool skip_transfer = false;    // the outcome is known without a transfer
  bool new_key = false;
  bool have_key = false;
  uint8_t key[kMaxKeyLength] = {};
  IndexPlace place{};
  if (serial) {
    if (write) {
      serial_find_record(-2);
      if (g_io_status != 0) return;
      record = ch.walk_limit;
    } else {
      if (record >= kRecordIndexLimit) {
        g_io_status = kStatusFailEndOfFile;
        return;
      }
      const uint32_t size = serial_find_record(static_cast<int64_t>(record));
      if (size == 0) {
        if (g_io_status == 0) g_io_status = kStatusFailEndOfFile;
        return;
      }
      if (grow_io_buffer(K + 2 + size + kLongRecordSlack) != 0) {
        g_io_status |= kStatusFailed | kStatusRecordTooLarge;
        return;
      }
      count = size;
    }
  } else if (keyed && !by_index && !held) {
    if (write && !by_key && ch.key_unpositioned) {
      // No current key to write under.
      g_io_status |= kStatusFailAccess;
      return;
    }
    if (by_key || write) {
      // A write without KEY= goes to the channel's current key, not past it.
      std::memcpy(key, by_key ? g_io_buffer : ch.key_area1, K);
      have_key = true;
      if (!index_search(key)) return;
      place = g_index_place;
      if (place.found) {
        if (write && g_opt_dom) {
          g_io_status |= kStatusFailMissingKey;
          skip_transfer = true;
        }
        record = static_cast<uint64_t>(place.record);
      } else if (find) {
        g_io_status |= kStatusFailMissingKey;
        return;
      } else if (!write) {
        // The place moves to the missing key, so that the next read goes on
        // from the first key above it.
        g_io_status |= kStatusFailMissingKey;
        skip_transfer = true;
        if (place.record >= 0) record = static_cast<uint64_t>(place.record);
      } else {
        if (!read_index_header()) return;
        // Every slot given out (some lost to a crash until the next repair
        // finds them): the file is full.
        const bool no_slot = fdt.record_length != 0 && fdt.free_record_head == 0 &&
                             fdt.records_allocated >= fdt.record_capacity;
        if (fdt.records_in_use >= fdt.record_capacity || no_slot) {
          g_io_status |= kStatusFailEndOfFile;
          skip_transfer = true;
        } else {
          if (!mark_index_changing()) return;
          // The slot and the key are counted by the one header write that
          // gives the slot out, before the bytes land: a crash leaves an
          // unused record and a count one too high behind (the check at the
          // next OPEN recounts the keys and takes the slot back), never a
          // record given out twice.
          if (fdt.record_length == 0) {
            record = 0;
          } else if (fdt.free_record_head != 0) {
            record = fdt.free_record_head - 1;
            g_access_flags |= kAccessReusedRecord;
            fdt.records_in_use += 1;
          } else {
            record = fdt.records_allocated;
            fdt.records_allocated += 1;
            fdt.records_in_use += 1;
            if (!write_index_header()) return;
          }
          new_key = true;
        }
      }
    } else {
      // Filled by either way to the entry before any use (its key's first K
      // bytes).
      IndexEntry e;
      if (backward || !next_in_leaf(e)) {
        if (!native_locate_key(backward)) return;
        const bool saved = backward ? ch.backward_key_saved : ch.forward_key_saved;
        if (g_index_place.found && !ch.key_unpositioned && !saved) {
          if (!(backward ? index_step_backward() : index_step_forward())) return;
        }
        if (!entry_at_place(e)) {
          if (g_io_status == 0) g_io_status = kStatusFailEndOfFile;
          return;
        }
      }
      place = g_index_place;
      std::memcpy(key, e.key, K);
      have_key = true;
      record = e.record;
      place.record = e.record;
      g_access_flags |= kAccessReadAhead;
    }
    if (!skip_transfer && fdt.record_length != 0 && record >= fdt.record_capacity) {
      g_io_status |= kStatusFailCorrupt;
      return;
    }
  } else {
    const bool unkeyed = fdt.file_type == kTypeIndexed || fdt.file_type >= 8;
    if (record >= kRecordIndexLimit) {
      g_io_status |= kStatusFailEndOfFile;
      return;
    }
    if (fdt.access_kind != 4 && (unkeyed || by_index) && !raw && fdt.file_type != kTypeProgram &&
        g_io_op != kOpTransferRead && !(write && fdt.file_type >= 8) && record >= fdt.record_capacity) {
      g_io_status |= kStatusFailEndOfFile;
      return;
    }
  }

  // 7. The record locks of this task.
  const bool has_records = serial || rl != 0;
  if (!skip_transfer && has_records) {
    if (write && g_prm_readonly && held_by_other_channel(record)) {
      g_io_status |= kStatusFailHeld;
      return;
    }
    const uint64_t region = record_region_start(fdt, record, record_offset(record));
    if (record_lock_conflict(record, region) == 0) {
      g_io_status |= kStatusFailHeld;
      return;
    }
  }

  // 8. The transfer.
  bool transferred = false;
  if (!skip_transfer) {
    if (!write && !serial && !transfer_area && grow_io_buffer(K + 2 + count) != 0) {
      g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    } else if (has_records || transfer_area) {
      transferred = native_record_transfer(count, record, write) >= 0;
    } else {
      transferred = true;  // a key-only file: the key is the record
    }
  }

  // A new record that could not be written gives its slot back: the next
  // WRITE takes it again instead of leaking it.
  if (new_key && !transferred && fdt.record_length != 0) {
    const uint32_t keep = g_io_status;
    if (fdt.records_in_use > 0) fdt.records_in_use -= 1;
    if (!g_record_busy && (g_access_flags & kAccessReusedRecord)) {
      fdt.free_record_head = record + 1;
    } else if (!g_record_busy && fdt.records_allocated == record + 1) {
      fdt.records_allocated = record;
    }
    write_index_header();
    g_io_status = keep;
  }

  // 10. The channel's place (the requests that leave it as it was have
  // returned above).
  if (!step_past_saved_keys()) return;
  if (!held) {
    if (keyed && !by_index) {
      ch.position = record;
      ch.index_node = place.block;
      ch.index_slot = static_cast<uint8_t>(place.slot);
      if (have_key) std::memcpy(ch.key_area1, key, K);
    } else {
      ch.position = record;
    }
  }
  if (!transferred) {
    ch.extract_held = 0;
    ch.position_by_index = 0;
    return;
  }
  if (keyed && !write && fdt.record_length == 0 && !transfer_area) {
    uint32_t n = K;
    while (n > 0 && ch.key_area1[n - 1] == 0) --n;
    if (grow_io_buffer(K + 2 + K) != 0) {
      g_io_status |= kStatusFailed | kStatusRecordTooLarge;
      return;
    }
    put_le16(g_io_buffer + K, static_cast<uint16_t>(n));
    std::memcpy(g_io_buffer + K + 2, ch.key_area1, n);
  }
  // 9. The new key goes into the index once the record is in place.
  if (new_key) {
    const bool counted = fdt.record_length != 0;
    if (!index_insert_key(key, K, static_cast<uint32_t>(record), counted, &place)) {
      if (counted) {
        const uint32_t keep = g_io_status;
        if (fdt.records_in_use > 0) fdt.records_in_use -= 1;
        write_index_header();
        g_io_status = keep;
      }
      return;
    }
  }
  ch.extract_held = (g_access_flags & kHeldByRead) ? 1 : 0;
  ch.position_by_index = by_index ? 1 : 0;
  if (ch.lock_entry != nullptr && ch.lock_entry->bits == 0) ch.lock_entry = nullptr;
}

int32_t answer_stepped_key(const uint8_t* key, uint32_t K, bool backward) {
  ChannelBlock& ch = g_cur_channel;
  if (grow_io_buffer(2 * K + 2) != 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return 0;
  }
  put_le16(g_io_buffer + K, static_cast<uint16_t>(K));
  std::memcpy(g_io_buffer + K + 2, key, K);
  // The next READ in the same direction reads the key just answered.
  if (backward) {
    std::memcpy(ch.key_area2, key, K);
    ch.backward_key_saved = 1;
  } else {
    std::memcpy(ch.key_area3, key, K);
    ch.forward_key_saved = 1;
  }
  return 1;
}

int32_t keyed_first_last_key(uint32_t op, int32_t (*step)(uint32_t)) {
  const ChannelBlock saved = g_cur_channel;
  ChannelBlock& ch = g_cur_channel;
  ch.forward_key_saved = 0;
  ch.backward_key_saved = 0;
  ch.position_by_index = 0;
  ch.extract_held = 0;
  ch.method_flag = 0;
  int32_t ok;
  if (op == kOpLastKey) {
    std::memset(ch.key_area1, 0xFF, sizeof ch.key_area1);
    g_access_flags |= kAccessLastKeySearch;
    ok = step(kOpKeyStepBack);
    g_access_flags &= ~kAccessLastKeySearch;
  } else {
    std::memset(ch.key_area1, 0, sizeof ch.key_area1);
    ch.key_unpositioned = 1;
    ok = step(kOpKeyStep);
  }
  g_cur_channel = saved;
  return ok;
}

bool step_past_saved_keys() {
  // A busy request moves nothing: it is tried again as it stood.
  if (g_record_busy) return false;
  ChannelBlock& ch = g_cur_channel;
  ch.forward_key_saved = 0;
  ch.backward_key_saved = 0;
  ch.key_unpositioned = 0;
  return true;
}
