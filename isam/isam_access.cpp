// The access routine of MSORT and KISAM channels: BASIC's sequential and
// keyed file requests on top of the engine's cursor. Each request holds the
// pair's file lock (read or write) while it runs; EXTRACT holds a record
// region until the channel's next request; a record another task holds is
// waited for up to PRM WAITLOCK seconds and the request tried again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channels/access_methods.h"
#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/native_access.h"
#include "channels/native_header.h"
#include "channels/os_error_map.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "channels/record_locks.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "isam/isam_access.h"
#include "isam/isam_engine.h"
#include "isam/isam_files.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_io.h"

namespace {

constexpr uint32_t kRetry = 0x80000;  // met a record another task holds
constexpr uint8_t kDefaultSeparator = 0x8A;

// The record another task held, for the request frame to wait on.
uint64_t s_wait_region = 0;

IsamOpenFile* open_file() { return static_cast<IsamOpenFile*>(g_cur_channel.isam_file); }

void status(uint32_t bits) { g_io_status |= kStatusFailed | bits; }

bool is_backward() { return is_backward_statement(g_stmt_code); }
bool is_extract() { return is_extract_statement(g_stmt_code); }
bool is_find() { return is_find_statement(g_stmt_code); }

uint32_t key_area() { return g_cur_channel.key_length; }

const IsamKeyDescription& sort_of(IsamOpenFile& f) { return f.keys[f.current_index]; }

// The key of a record in the current sort into out (key length + 1).
void key_of_record(IsamOpenFile& f, const uint8_t* rec, uint8_t* out) {
  isam_build_key(sort_of(f), rec, f.record_length, out);
}

// Before delivering record n: 1 go on, 0 refused (status set).
int32_t claim_record(uint32_t n, bool lock) {
  FileDescriptor& fdt = *g_cur_fdt;
  const uint64_t region = isam_record_region(fdt, n);
  const int32_t c = record_lock_conflict(n, region);
  if (c == 0) {
    status(kStatusHeld);
    return 0;
  }
  if (c == 1) return 1;
  if (lock) {
    if (isam_record_lock(fdt, 2) != 0) {
      g_io_status = 0;
      s_wait_region = region;
      g_access_flags |= kRetry;
      status(kStatusBusy);
      return 0;
    }
    add_record_lock_entry();
    return 1;
  }
  if (!g_prm_readonly && isam_record_held_elsewhere(fdt, n)) {
    s_wait_region = region;
    g_access_flags |= kRetry;
    status(kStatusBusy);
    return 0;
  }
  g_cur_channel.lock_entry = nullptr;
  return 1;
}

// Puts record n into the buffer after the key area; the key of the record
// in the current sort becomes the channel's current key.
int32_t deliver(IsamOpenFile& f, uint32_t n, bool lock, const uint8_t* given_key, bool raw) {
  ChannelBlock& ch = g_cur_channel;
  if (!claim_record(n, lock)) return 0;
  const uint32_t K = key_area();
  if (grow_io_buffer(K + 2 + f.record_length) != 0) {
    status(kStatusRecordTooLarge);
    return 0;
  }
  uint8_t* rec = g_io_buffer + K + 2;
  uint32_t length = 0;
  if (isam_read_data(f, n, rec, raw, &length) != 0) {
    if (raw && g_isam_errno == kIsamEEndFile) {
      status(kStatusEndOfFile);
      return 0;
    }
    isam_error_to_status(g_isam_errno == kIsamENoRec ? kIsamEDamaged : g_isam_errno);
    return 0;
  }
  put_le16(g_io_buffer + K, static_cast<uint16_t>(length));
  ch.position = n - 1;
  if (given_key != nullptr) {
    std::memcpy(ch.key_area1, given_key, kIsamMaxKeyLength);
  } else if (sort_of(f).part_count > 0) {
    uint8_t key[kIsamMaxKeyLength + 1];
    key_of_record(f, rec, key);
    std::memcpy(ch.key_area1, key, kIsamMaxKeyLength);
  }
  ch.key_unpositioned = 0;
  ch.extract_held = lock ? 1 : 0;
  if (lock) add_record_lock_entry();
  return 1;
}

// The cursor waits before key: the next forward step takes the first entry
// at or above it.
void set_pending(IsamOpenFile& f, const uint8_t* key) {
  f.cursor = IsamCursor{};
  f.cursor.valid = true;
  f.cursor.next_inclusive = true;
  std::memcpy(f.cursor.key, key, kIsamMaxKeyLength);
}

// The first key of the current sort, or low values when the sort is empty.
void go_to_first(IsamOpenFile& f) {
  ChannelBlock& ch = g_cur_channel;
  IsamCursor c{};
  if (isam_peek(f, IsamStep::kFirst, nullptr, &c) != 0) {
    f.cursor = c;
    f.cursor.next_inclusive = true;
    std::memcpy(ch.key_area1, c.key, kIsamMaxKeyLength);
    return;
  }
  std::memset(ch.key_area1, 0, kIsamMaxKeyLength);
  const IsamKeyDescription& d = sort_of(f);
  uint32_t at = 0;
  for (int16_t i = 0; i < d.part_count; ++i) {
    if ((d.parts[i].type & 0x7F) != kIsamTypeChar) std::memset(ch.key_area1 + at, 0xFF, d.parts[i].length);
    at += d.parts[i].length;
  }
  if ((d.parts[0].type & kIsamDescending) == 0 && d.part_count > 0 && (d.parts[0].type & 0x7F) == kIsamTypeChar) {
  }
  f.cursor = IsamCursor{};
}

// SRT=: the sort of that name becomes current. 1 changed, 0 the same, -1.
int32_t select_sort_by_name(IsamOpenFile& f) {
  char name[20] = {};
  std::memcpy(name, g_opt_srt, sizeof name);
  const int32_t n = isam_find_key_by_name(f, nullptr, name);
  if (n <= 0) {
    status(kStatusInvalidParameter);
    return -1;
  }
  if (n - 1 == f.current_index) return 0;
  isam_select_index(f, n - 1);
  g_cur_channel.index_slot = static_cast<uint8_t>(n);
  go_to_first(f);
  return 1;
}

// The entry of the first sort that holds the key (its first bytes in the
// first sort's length). False with the status set.
bool find_by_primary_key(IsamOpenFile& f, const uint8_t* key_bytes, IsamEntry* e) {
  if (f.key_count == 0) {
    status(kStatusMissingKey);
    return false;
  }
  const IsamKeyDescription& primary = f.keys[0];
  uint8_t key[kIsamMaxKeyLength + 1] = {};
  std::memcpy(key, key_bytes, static_cast<uint32_t>(primary.key_length));
  const int32_t r = isam_tree_seek_forward(f, primary, key, 0, IsamSerialBound::kLow, false, e);
  if (r <= 0 || isam_compare_keys(primary, e->key, key, primary.key_length) != 0) {
    if (r < 0)
      isam_error_to_status(g_isam_errno);
    else
      status(kStatusMissingKey);
    return false;
  }
  return true;
}

// The read by which a REMOVE inside a transaction takes its record: REMOVE
// names the record by its key in the first sort, whatever sort is current,
// and the read leaves the sort and the cursor as the REMOVE itself leaves
// them, on the record in the current sort. A read by the current sort's
// key would miss the record, or take another one.
void read_by_primary_key(IsamOpenFile& f, bool lock) {
  IsamEntry e{};
  if (!find_by_primary_key(f, g_io_buffer, &e)) return;
  if (!deliver(f, e.record, lock, nullptr, false)) return;
  if (f.current_index == 0)
    isam_set_cursor(f, e);
  else
    isam_position_on_record(f, e.record, g_io_buffer + key_area() + 2);
  f.current_record = e.record;
}

void read_request_once() {
  ChannelBlock& ch = g_cur_channel;
  IsamOpenFile& f = *open_file();
  const bool held_before = ch.extract_held != 0;
  if (held_before) g_access_flags |= kAccessReleaseAfter;
  const bool lock = is_extract() || g_opt_lock;
  if (lock) g_access_flags |= kHeldByRead;
  const bool backward = is_backward();
  g_opt_lock = 0;
  if (g_opt_key == kIsamKeyGiven) {
    read_by_primary_key(f, lock);
    return;
  }
  if (g_opt_ind) {
    g_opt_ind = 0;
    const uint64_t n = ch.position + 1;
    if (n == 0 || n > 0x7FFFFFFF) {
      status(kStatusEndOfFile);
      return;
    }
    const int32_t u = isam_record_in_use(f, static_cast<uint32_t>(n));
    if (u < 0) {
      isam_error_to_status(g_isam_errno);
      return;
    }
    if (u == 0) {
      // Beyond the data file: end of file. A deleted record of an MSORT or
      // KISAM file still holds its bytes, and the read takes them as they
      // are stored; a compatible file's deleted record is missing.
      const bool beyond =
          f.kind == kIsamKindCompat ? n >= isam_header_u32(f, kHdr191DataEnd) : n > isam_highest_record(f);
      if (beyond || f.kind == kIsamKindCompat) {
        status(beyond ? kStatusEndOfFile : kStatusMissingKey);
        return;
      }
    }
    if (!deliver(f, static_cast<uint32_t>(n), lock, nullptr, true)) return;
    isam_position_on_record(f, static_cast<uint32_t>(n), g_io_buffer + key_area() + 2);
    g_isam_errno = 0;
    return;
  }
  if (g_opt_srt_set) {
    const int32_t changed = select_sort_by_name(f);
    if (changed < 0) return;
    if (changed == 1 && backward && !g_opt_key) {
      status(kStatusEndOfFile);
      return;
    }
  }
  const IsamKeyDescription& d = sort_of(f);
  uint32_t n = 0;
  if (g_opt_key) {
    if (static_cast<uint32_t>(g_key_length) > static_cast<uint32_t>(d.key_length)) {
      g_error_number = kErrStringSize;
      status(kStatusErrorNumber);
      return;
    }
    uint8_t key[kIsamMaxKeyLength + 1] = {};
    std::memcpy(key, g_io_buffer, static_cast<uint32_t>(d.key_length));
    if (is_find()) {
      if (isam_peek(f, IsamStep::kEqual, key, nullptr) == 0) {
        isam_error_to_status(g_isam_errno);
        return;
      }
    }
    n = isam_step(f, IsamStep::kEqual, key);
    if (n == 0) {
      if (g_isam_errno == kIsamENoRec || g_isam_errno == kIsamEEndFile) {
        std::memcpy(ch.key_area1, key, kIsamMaxKeyLength);
        set_pending(f, key);
        status(kStatusMissingKey);
      } else {
        isam_error_to_status(g_isam_errno);
      }
      return;
    }
    if (!deliver(f, n, lock, key, false)) return;
    return;
  }
  if (held_before) {
    // The held record is read again.
    if (backward)
      f.cursor.prev_inclusive = true;
    else
      f.cursor.next_inclusive = true;
  }
  n = isam_step(f, backward ? IsamStep::kPrevious : IsamStep::kNext, nullptr);
  if (n == 0) {
    isam_error_to_status(g_isam_errno == kIsamENoRec ? kIsamEEndFile : g_isam_errno);
    return;
  }
  deliver(f, n, lock, nullptr, false);
}

// A record this task's transaction removed is gone for the task's reads:
// by key it is missing, in key order the read goes on past it.
void read_request() {
  const uint8_t keyed = g_opt_key, by_index = g_opt_ind, lock = g_opt_lock;
  for (;;) {
    g_read_met_removed = 0;
    read_request_once();
    if (!g_read_met_removed || by_index || g_before_image_read || (g_io_status & kStatusFailed)) return;
    let_go_of_removed_record();
    if (keyed) {
      status(kStatusMissingKey);
      return;
    }
    g_io_status = 0;
    g_opt_lock = lock;
  }
}

// The record in the buffer after the key area, padded to the record length
// with zeros; *length is its own length (kinds 6 and 7: L).
bool take_record(IsamOpenFile& f, std::string* out, uint32_t* length) {
  const uint32_t K = key_area();
  const uint32_t n = load_le16(g_io_buffer + K);
  if (n > f.record_length || K + 2ULL + n > g_io_buffer_size) {
    status(kStatusRecordTooLarge);
    return false;
  }
  if (f.kind == kIsamKindCompat && n < f.min_length) {
    status(kStatusAccess);
    return false;
  }
  out->assign(f.record_length, '\0');
  std::memcpy(out->data(), g_io_buffer + K + 2, n);
  *length = f.kind == kIsamKindCompat ? n : f.record_length;
  return true;
}

// key: the record's key in the current sort when the caller has it built.
void after_write(IsamOpenFile& f, uint32_t n, const uint8_t* rec, bool lock, const uint8_t* key = nullptr) {
  ChannelBlock& ch = g_cur_channel;
  ch.position = n - 1;
  if (sort_of(f).part_count > 0) {
    uint8_t built[kIsamMaxKeyLength + 1];
    if (key == nullptr) {
      key_of_record(f, rec, built);
      key = built;
    }
    std::memcpy(ch.key_area1, key, kIsamMaxKeyLength);
  }
  if (lock) {
    FileDescriptor& fdt = *g_cur_fdt;
    if (record_lock_conflict(n, isam_record_region(fdt, n)) == 2 && isam_record_lock(fdt, 2) == 0)
      add_record_lock_entry();
    g_io_status = 0;
  }
}

// A WRITE or REMOVE is the channel's next request: the record an EXTRACT
// held is let go, whichever record the request names, and the next READ
// steps on instead of reading it again. It goes under the file lock the
// request holds, so no other task reads the record in between.
void let_go_of_held_record() {
  if (!g_cur_channel.extract_held) return;
  release_current_record_lock();
  g_cur_channel.extract_held = 0;
}

void write_request() {
  IsamOpenFile& f = *open_file();
  let_go_of_held_record();
  // Kept from request to request: its room is not asked for again.
  static std::string rec;
  uint32_t length = 0;
  if (!take_record(f, &rec, &length)) return;
  const uint8_t* r = reinterpret_cast<const uint8_t*>(rec.data());
  const bool lock = (g_journal_state & 2) != 0 || g_opt_lock;
  g_opt_lock = 0;
  if (lock) g_access_flags |= kHeldByTransaction;
  if (isam_write_current(f, r, length) == 0) {
    // In a sort the cursor stands on the new entry: its key is the record's.
    after_write(f, f.current_record, r, lock, f.cursor.key);
    return;
  }
  if (g_isam_errno != kIsamEDupl) {
    isam_error_to_status(g_isam_errno);
    return;
  }
  int32_t index = -1;
  const int64_t holder = isam_find_duplicate(f, r, &index);
  if (holder <= 0) {
    isam_error_to_status(holder < 0 ? g_isam_errno : kIsamEDupl);
    return;
  }
  const uint32_t n = static_cast<uint32_t>(holder);
  std::vector<uint8_t> old(f.record_length);
  if (isam_read_data(f, n, old.data(), false) == 0) isam_position_on_record(f, n, old.data());
  if (index != 0 || g_opt_dom != 0) {
    status(kStatusMissingKey);
    return;
  }
  FileDescriptor& fdt = *g_cur_fdt;
  const int32_t c = record_lock_conflict(n, isam_record_region(fdt, n));
  if (c == 0) {
    status(kStatusHeld);
    return;
  }
  if (c == 2) {
    g_cur_channel.lock_entry = nullptr;
    if (isam_record_held_elsewhere(fdt, n)) {
      s_wait_region = isam_record_region(fdt, n);
      g_access_flags |= kRetry;
      status(kStatusBusy);
      return;
    }
  }
  f.current_record = n;
  if (isam_rewrite(f, r, length) != 0) {
    isam_error_to_status(g_isam_errno);
    return;
  }
  // A variable-length record may have moved to another slot.
  const uint32_t moved_to = f.current_record;
  isam_position_on_record(f, moved_to, r);
  after_write(f, moved_to, r, lock);
}

void remove_request() {
  ChannelBlock& ch = g_cur_channel;
  IsamOpenFile& f = *open_file();
  let_go_of_held_record();
  if (f.key_count == 0) {
    status(kStatusMissingKey);
    return;
  }
  const IsamKeyDescription& primary = f.keys[0];
  uint8_t key[kIsamMaxKeyLength + 1] = {};
  std::memcpy(key, g_io_buffer, static_cast<uint32_t>(primary.key_length));
  IsamEntry e{};
  // The search's descent serves the remove of the first sort's entry; it
  // lasts no longer than this request.
  struct ForgetPath {
    ~ForgetPath() { isam_tree_forget_remove_path(); }
  } forget;
  const int32_t r = isam_tree_seek_entry_to_remove(f, primary, key, &e);
  if (r < 0) {
    isam_error_to_status(g_isam_errno);
    return;
  }
  if (r == 0 || isam_compare_keys(primary, e.key, key, primary.key_length) != 0) {
    status(kStatusMissingKey);
    return;
  }
  const uint32_t n = e.record;
  FileDescriptor& fdt = *g_cur_fdt;
  RecordLockEntry* saved = ch.lock_entry;
  const int32_t c = record_lock_conflict(n, isam_record_region(fdt, n));
  if (c == 0) {
    status(kStatusHeld);
    return;
  }
  if (c == 2) {
    ch.lock_entry = saved == ch.lock_entry ? nullptr : saved;
    if (isam_record_held_elsewhere(fdt, n)) {
      s_wait_region = isam_record_region(fdt, n);
      g_access_flags |= kRetry;
      status(kStatusBusy);
      return;
    }
  }
  static std::vector<uint8_t> rec;
  rec.resize(f.record_length);
  if (isam_read_data(f, n, rec.data(), false) != 0) {
    isam_error_to_status(g_isam_errno);
    return;
  }
  // The entry found is the record's own in the first sort.
  if (f.current_index == 0)
    isam_set_cursor(f, e);
  else
    isam_position_on_record(f, n, rec.data());
  f.current_record = n;
  if (isam_delete_current(f) != 0) {
    isam_error_to_status(g_isam_errno);
    return;
  }
  if (sort_of(f).part_count > 0) {
    uint8_t k[kIsamMaxKeyLength + 1];
    key_of_record(f, rec.data(), k);
    std::memcpy(ch.key_area1, k, kIsamMaxKeyLength);
  }
  if (c == 1 && ch.lock_entry != nullptr) {
    release_current_record_lock();
    ch.extract_held = 0;
  }
}

// KEY(, PKY(, LKY(, FKY(: the key answered after the key area.
void answer_key(IsamOpenFile& f, const uint8_t* key) {
  const uint32_t K = key_area();
  const uint32_t n = static_cast<uint32_t>(sort_of(f).key_length);
  if (grow_io_buffer(K + 2 + n) != 0) {
    status(kStatusRecordTooLarge);
    return;
  }
  put_le16(g_io_buffer + K, static_cast<uint16_t>(n));
  std::memcpy(g_io_buffer + K + 2, key, n);
}

void key_request(uint32_t op) {
  ChannelBlock& ch = g_cur_channel;
  IsamOpenFile& f = *open_file();
  if (g_opt_srt_set && select_sort_by_name(f) < 0) return;
  if (sort_of(f).part_count == 0) {
    status(kStatusKeyUsage);
    return;
  }
  if (op == kOpFirstKey || op == kOpLastKey) {
    // The channel's position stays where it was.
    const IsamCursor saved = f.cursor;
    const uint32_t saved_record = f.current_record;
    const bool first = op == kOpFirstKey;
    uint32_t n = isam_step(f, first ? IsamStep::kFirst : IsamStep::kLast, nullptr);
    while (n != 0 && removed_by_this_transaction(n))
      n = isam_step(f, first ? IsamStep::kNext : IsamStep::kPrevious, nullptr);
    const IsamCursor c = f.cursor;
    f.cursor = saved;
    f.current_record = saved_record;
    if (n == 0) {
      isam_error_to_status(g_isam_errno);
      return;
    }
    answer_key(f, c.key);
    return;
  }
  if (ch.extract_held && op == kOpKeyStep) {
    answer_key(f, ch.key_area1);
    return;
  }
  const bool back = op == kOpKeyStepBack;
  uint32_t n = 0;
  do {
    n = isam_step(f, back ? IsamStep::kPrevious : IsamStep::kNext, nullptr);
  } while (n != 0 && removed_by_this_transaction(n));
  if (n == 0) {
    ch.isam_flags[6] = 1;
    isam_error_to_status(g_isam_errno == kIsamENoRec ? kIsamEEndFile : g_isam_errno);
    return;
  }
  // The next read in the same direction delivers this entry.
  if (back) {
    f.cursor.prev_inclusive = true;
    std::memcpy(ch.key_area3, f.cursor.key, kIsamMaxKeyLength);
    ch.backward_key_saved = 1;
  } else {
    f.cursor.next_inclusive = true;
    std::memcpy(ch.key_area2, f.cursor.key, kIsamMaxKeyLength);
    ch.forward_key_saved = 1;
  }
  ch.position = n - 1;
  answer_key(f, f.cursor.key);
}

// The geometry and every sort of the open file, as a create block.
void capture_create_block(IsamOpenFile& f, IsamKeyDescription* sorts, IsamCreateBlock* block) {
  for (int16_t i = 0; i < f.key_count; ++i) sorts[i] = f.keys[i];
  *block = IsamCreateBlock{f.record_limit, f.record_length, f.min_length, static_cast<uint16_t>(f.node_size & 0xFFFF),
                           static_cast<uint8_t>(f.key_count), 2};
}

// Builds a pair on the descriptor's fds from a create block. 1 or 0.
int32_t build_from_block(const IsamKeyDescription* sorts, const IsamCreateBlock& b, uint8_t kind) {
  const uint32_t node = b.node_size == 0 ? 65536u : b.node_size;
  const IsamKeyDescription empty{};
  if (isam_build(b.record_length, b.sort_count > 0 ? sorts[0] : empty, b.record_count, node, 2, kind,
                 b.second_size) != 0) {
    isam_error_to_status(g_isam_errno);
    return 0;
  }
  for (int i = 1; i < b.sort_count; ++i) {
    if (isam_add_index(*g_cur_isam_file, sorts[i]) != 0) {
      isam_error_to_status(g_isam_errno);
      isam_close();
      return 0;
    }
  }
  isam_close();
  return 1;
}

void create_request() {
  FileDescriptor& fdt = *g_cur_fdt;
  const uint8_t type = g_cur_channel.file_type;
  if (type != kTypeMsort && type != kTypeKisam && type != kIsamKindCompat) {
    status(kStatusInvalidParameter);
    return;
  }
  const uint8_t kind = type == kIsamKindCompat ? kIsamKindCompat : type == kTypeMsort ? kIsamKindMsort : kIsamKindKisam;
  if (!isam_open_files(fdt, 3)) return;
  char index[kOsPathBytes], data[kOsPathBytes];
  std::memcpy(index, fdt.full_path, sizeof fdt.full_path);
  index[sizeof fdt.full_path - 1] = 0;
  isam_data_path(fdt, index, data, sizeof data, false);
  const int32_t ok = build_from_block(g_sort_table, g_isam_create_block, kind);
  isam_close_pair(fdt);
  if (!ok) {
    unlink(index);
    unlink(data);
  }
  fdt.file_kind = kKindRegular;
}

void lock_request() {
  FileDescriptor& fdt = *g_cur_fdt;
  if (isam_open_mode_lock(fdt, 1) != 0) {
    g_io_status = kStatusFailBusy;
    return;
  }
  if (isam_record_lock(fdt, 5) != 0) {
    isam_open_mode_lock(fdt, 2);
    g_io_status = kStatusFailBusy;
    return;
  }
  fdt.file_locked = 1;
  fdt.lock_channel = g_channel_number;
}

void unlock_request() {
  FileDescriptor& fdt = *g_cur_fdt;
  fdt.file_locked = 0;
  isam_record_lock(fdt, 6);
  if (isam_open_mode_lock(fdt, 2) != 0) g_io_status = kStatusFailBusy;
}

void addsort_request() {
  FileDescriptor& fdt = *g_cur_fdt;
  IsamOpenFile& f = *open_file();
  if (isam_open_mode_lock(fdt, 1) != 0) {
    g_io_status = kStatusFailBusy;
    return;
  }
  IsamKeyDescription d = g_sort_table[0];
  if (f.kind == kIsamKindMsort) {
    if (d.name[0] != 0 && isam_find_key_by_name(f, nullptr, d.name) > 0) {
      status(kStatusInvalidParameter);
      return;
    }
    if (d.name[0] == 0) {
      for (int k = 0; k < kIsamMaxKeys; ++k) {
        char name[20] = {};
        write_small_decimal(name, k);
        if (isam_find_key_by_name(f, nullptr, name) <= 0) {
          std::memcpy(d.name, name, sizeof name);
          break;
        }
      }
    }
  } else if (d.name[0] != 0 || d.part_count > 8) {
    status(kStatusInvalidParameter);
    return;
  }
  if (f.key_count >= kIsamMaxKeys) {
    status(kStatusInvalidParameter);
    return;
  }
  const int16_t before = f.key_count;
  if (isam_add_index(f, d) != 0) {
    const int32_t err = g_isam_errno;
    // A half-built sort does not stay behind.
    if (f.key_count > before) isam_delete_index(f, f.keys[f.key_count - 1]);
    isam_error_to_status(err);
  }
}

void remsort_request() {
  FileDescriptor& fdt = *g_cur_fdt;
  IsamOpenFile& f = *open_file();
  if (isam_open_mode_lock(fdt, 1) != 0) {
    g_io_status = kStatusFailBusy;
    return;
  }
  char name[20] = {};
  std::memcpy(name, g_opt_srt, sizeof name);
  IsamKeyDescription d{};
  if (isam_find_key_by_name(f, &d, name) <= 0) {
    status(kStatusInvalidParameter);
    return;
  }
  if (isam_delete_index(f, d) != 0) isam_error_to_status(g_isam_errno);
}

// A file made to replace another takes its owner, group and permissions,
// as a file emptied in place keeps them (a private pair stays private).
void take_owner_and_mode(int from, int to) {
  struct stat st{};
  if (fstat(from, &st) != 0) return;
  if (fchown(to, st.st_uid, st.st_gid) != 0 && fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0) {
    // Not a member of the group: the new file keeps the task's own.
  }
  fchmod(to, st.st_mode & 07777);
}

void initfile_request() {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.fd < 0 || fdt.fd2 < 0) {
    status(kStatusNotFound);
    return;
  }
  if (isam_open_mode_lock(fdt, 1) != 0) {
    g_io_status = kStatusFailBusy;
    return;
  }
  IsamOpenFile* saved_file = g_cur_isam_file;
  if (isam_open() != 0) {
    g_cur_isam_file = saved_file;
    isam_error_to_status(g_isam_errno);
    return;
  }
  IsamKeyDescription sorts[kIsamMaxKeys] = {};
  IsamCreateBlock block{};
  capture_create_block(*g_cur_isam_file, sorts, &block);
  const uint8_t kind = g_cur_isam_file->kind;
  // The new pair keeps kind 191's record mode.
  const IsamOpenFile& old = *g_cur_isam_file;
  const int32_t saved_mode = g_isam_record_mode;
  g_isam_record_mode = old.record_mode == 0 ? 0 : old.min_length == old.record_length ? 2 : 3;
  isam_close();
  g_cur_isam_file = saved_file;
  // The new pair is built beside the old one and renamed over it, so a
  // failure leaves the file and its sorts as they were.
  char index[kOsPathBytes], data[kOsPathBytes];
  std::snprintf(index, sizeof index, "%s", fdt.full_path);
  if (!isam_data_path(fdt, index, data, sizeof data, true)) {
    status(kStatusKeyUsage);
    return;
  }
  const std::string tindex = std::string(index) + ".new", tdata = std::string(data) + ".new";
  const int ifd = open(tindex.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const int dfd = open(tdata.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const int old_fd = fdt.fd, old_fd2 = fdt.fd2;
  int32_t ok = ifd >= 0 && dfd >= 0;
  if (ok) {
    take_owner_and_mode(old_fd, ifd);
    take_owner_and_mode(old_fd2, dfd);
  }
  if (ok) {
    fdt.fd = ifd;
    fdt.fd2 = dfd;
    ok = build_from_block(sorts, block, kind);
    fdt.fd = old_fd;
    fdt.fd2 = old_fd2;
  } else {
    g_os_error = os_error_from_errno(errno);
    status(kStatusOsError);
  }
  if (ok && (std::rename(tdata.c_str(), data) != 0 || std::rename(tindex.c_str(), index) != 0)) {
    g_os_error = os_error_from_errno(errno);
    status(kStatusOsError);
    ok = 0;
  }
  g_isam_record_mode = saved_mode;
  if (ifd >= 0) close(ifd);
  if (dfd >= 0) close(dfd);
  if (!ok) {
    unlink(tindex.c_str());
    unlink(tdata.c_str());
  }
  isam_close_pair(fdt);
  fdt.kept_open = 0;
}

void before_image_request() {
  IsamOpenFile& f = *open_file();
  if (f.key_count == 0) {
    status(kStatusMissingKey);
    return;
  }
  const IsamKeyDescription& primary = f.keys[0];
  const uint32_t K = key_area();
  uint8_t key[kIsamMaxKeyLength + 1] = {};
  if (g_opt_key == kIsamKeyGiven) {
    std::memcpy(key, g_io_buffer, static_cast<uint32_t>(primary.key_length));
  } else {
    std::string rec;
    uint32_t length = 0;
    if (!take_record(f, &rec, &length)) return;
    isam_build_key(primary, reinterpret_cast<const uint8_t*>(rec.data()), f.record_length, key);
    // The whole key area is the key: a longer sort's bytes left behind it
    // would make it another key than the same record's REMOVE names.
    const uint32_t n = static_cast<uint32_t>(primary.key_length);
    std::memcpy(g_io_buffer, key, n);
    if (K > n) std::memset(g_io_buffer + n, 0, K - n);
    if (g_opt_key == 1) return;
  }
  IsamEntry e{};
  if (!find_by_primary_key(f, key, &e)) return;
  if (grow_io_buffer(K + 2 + f.record_length) != 0) {
    status(kStatusRecordTooLarge);
    return;
  }
  uint32_t length = 0;
  if (isam_read_data(f, e.record, g_io_buffer + K + 2, false, &length) != 0) {
    isam_error_to_status(g_isam_errno);
    return;
  }
  put_le16(g_io_buffer + K, static_cast<uint16_t>(length));
}

// A pair that an update of a task that died left half done is repaired
// before the request reads it: under the exclusive file lock (a live writer
// holds it for its whole update), taken in place of a shared one. False
// with the status set.
bool repair_if_interrupted(FileDescriptor& fdt, IsamOpenFile& f, int32_t lock_mode) {
  if (fdt.read_only || !isam_update_interrupted(f)) return true;
  if (lock_mode != 2 && !fdt.file_locked) {
    isam_file_lock(fdt, 3);
    if (isam_file_lock(fdt, 2) != 0) return false;
    isam_begin_operation(f);
  }
  g_cur_isam_file = &f;
  if (isam_repair_interrupted(f) == 0) return true;
  isam_error_to_status(g_isam_errno);
  return false;
}

void close_engine_file() {
  ChannelBlock& ch = g_cur_channel;
  g_cur_isam_file = open_file();
  if (g_cur_fdt != nullptr) isam_trim_files(*g_cur_fdt, *g_cur_isam_file);
  isam_close();
  ch.isam_file = nullptr;
}

void reopen_request() {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  if (fdt.fd < 0 || fdt.fd2 < 0) {
    status(kStatusNotValidFile);
    return;
  }
  if (fdt.os_file_open == kOsExclusive && fdt.reopen_count != 0) {
    g_io_status = kStatusFailBusy;
    return;
  }
  if (fdt.os_file_open == kOsLocksDropped && isam_open_mode_lock(fdt, 2) != 0) {
    g_io_status = kStatusFailBusy;
    return;
  }
  if (ch.isam_file != nullptr) close_engine_file();
  // Under the file lock: the files are mapped at sizes no cut changes.
  if (isam_file_lock(fdt, 1) != 0) return;
  const int32_t opened = isam_open();
  if (opened == 0) {
    isam_begin_operation(*g_cur_isam_file);
    g_isam_field_separator = ch.separator != 0 ? ch.separator : kDefaultSeparator;
    if (!repair_if_interrupted(fdt, *g_cur_isam_file, 1)) {
      isam_file_lock(fdt, 3);
      isam_close();
      return;
    }
  }
  isam_file_lock(fdt, 3);
  if (opened != 0) {
    isam_error_to_status(g_isam_errno);
    return;
  }
  if (g_channel_number != kSystemChannel) ++fdt.reopen_count;
  fdt.reopen_marker = 36;
  IsamOpenFile& f = *g_cur_isam_file;
  ch.isam_file = &f;
  f.index_grows_ahead = f.kind != kIsamKindCompat;
  uint32_t longest = 0;
  for (int16_t i = 0; i < f.key_count; ++i) longest = std::max<uint32_t>(longest, f.keys[i].key_length);
  fdt.key_length = static_cast<uint8_t>(std::max<uint32_t>(fdt.key_length, longest));
  fdt.record_length = f.record_length;
  ch.record_length = f.record_length;
  ch.key_length = fdt.key_length;
  ch.index_slot = 1;
  ch.position = ~0ULL;
  ch.file_type = fdt.file_type;
  std::memset(ch.isam_flags, 0, sizeof ch.isam_flags);
  if (grow_io_buffer(ch.key_length + 2 + f.record_length) != 0) {
    status(kStatusRecordTooLarge);
    return;
  }
  go_to_first(f);
}

// A file cut short under its map (by a program that ignores the locks):
// what the request read from it means nothing, and the pair, damaged,
// serves no more requests until it is opened again.
bool fail_if_cut_under_map(IsamOpenFile& f) {
  // A cut inside a page reads as zeros instead of faulting, and the request
  // fails on them as on a damaged pair: a failed request asks whether its
  // files lost bytes, so that such a cut is reported as one too.
  if ((g_io_status & kStatusFailed) != 0) {
    f.map.check_cut();
    f.data_map.check_cut();
  }
  if (!f.map.faulted() && !f.data_map.faulted()) return false;
  g_io_status = kStatusFailCorrupt;
  return true;
}

// Runs one request under the file lock; a record another task holds is
// waited for (PRM WAITLOCK) and the request tried again.
void run_locked(void (*request)(), int32_t lock_mode) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  IsamOpenFile* f = open_file();
  if (f == nullptr) {
    status(kStatusNotValidFile);
    return;
  }
  if (fail_if_cut_under_map(*f)) return;
  const IsamCursor saved_cursor = f->cursor;
  const int16_t saved_index = f->current_index;
  const uint8_t saved_slot = ch.index_slot;
  const uint8_t saved_ind = g_opt_ind, saved_lock = g_opt_lock;
  const uint64_t saved_position = ch.position;
  for (int attempt = 0;; ++attempt) {
    if (isam_file_lock(fdt, lock_mode) != 0) return;
    g_access_flags |= kAccessOpLockHeld;
    isam_begin_operation(*f);
    g_cur_isam_file = f;
    g_isam_field_separator = ch.separator != 0 ? ch.separator : kDefaultSeparator;
    if (!repair_if_interrupted(fdt, *f, lock_mode)) {
      isam_file_lock(fdt, 3);
      g_access_flags &= ~kAccessOpLockHeld;
      return;
    }
    request();
    fail_if_cut_under_map(*f);
    isam_file_lock(fdt, 3);
    g_access_flags &= ~kAccessOpLockHeld;
    if (!(g_access_flags & kRetry) || g_prm_waitlock == 0 || attempt > 0) break;
    // Wait for the other task's record, then try once more from the start.
    g_access_flags &= ~kRetry;
    RecordLockEntry probe{};
    probe.region_start = s_wait_region;
    RecordLockEntry* saved_entry = ch.lock_entry;
    ch.lock_entry = &probe;
    g_io_status = 0;
    // A lock held across a change's requests goes for the wait: the task
    // that holds the record may need it to let the record go.
    isam_wait_out_file_lock(fdt, false);
    const int32_t waited = isam_record_lock(fdt, 0x11);
    if (waited == 0) isam_record_lock(fdt, 4);
    ch.lock_entry = saved_entry;
    if (isam_wait_out_file_lock(fdt, true) != 0) break;
    if (waited != 0) break;
    g_io_status = 0;
    f->cursor = saved_cursor;
    f->current_index = saved_index;
    ch.index_slot = saved_slot;
    ch.position = saved_position;
    g_opt_ind = saved_ind;
    g_opt_lock = saved_lock;
  }
  g_access_flags &= ~kRetry;
  // The record the previous request held is released now.
  RecordLockEntry* e = ch.lock_entry;
  if (e != nullptr && (g_access_flags & kAccessReleaseAfter) && !(ch.extract_held && e->bits != 0 && (g_access_flags & kHeldByRead))) {
    const uint32_t keep = g_io_status;
    release_current_record_lock();
    ch.extract_held = 0;
    g_io_status = keep;
  }
}

}  // namespace

void isam_error_to_status(int32_t error) {
  g_os_error = error;
  if (error < 100) {
    // A full disk or a file-size limit is the error native files give.
    g_io_status |= error == kCrtENOSPC || error == kCrtEFBIG ? kStatusFailed | kStatusDiskFull : kStatusFailOs;
    return;
  }
  uint32_t bits = kStatusOsError;
  switch (error) {
    case 100:
    case 111:
      bits = kStatusMissingKey;
      break;
    case 101:
      bits = kStatusNotFound;
      break;
    case 103:
    case 108:
      bits = kStatusInvalidParameter;
      break;
    case 107:
      bits = kStatusBusy;
      break;
    case 109:
      bits = kStatusPrimarySort;
      break;
    case 110:
    case 131:
      bits = kStatusEndOfFile;
      break;
    case 114:
      bits = kStatusKeyUsage;
      break;
    case 116:
      bits = kStatusRecordTooLarge;
      break;
    case 255:
      bits = kStatusNoField;
      break;
    default:
      break;
  }
  g_io_status |= kStatusFailed | bits;
}

void isam_access() {
  FileDescriptor* fdt = g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  g_io_status = 0;
  g_access_flags = 0;
  g_isam_errno = 0;
  if (fdt == nullptr) {
    g_io_status = kStatusFailOs;
    return;
  }
  if (fdt->device != nullptr) g_cur_device = fdt->device;
  switch (g_io_op) {
    case kOpOpen:
      native_access();
      return;
    case kOpClose:
      release_channel_record_locks(kHeldByRead | kHeldByTransaction | kHeldByMethod);
      ch.lock_entry = nullptr;
      if (ch.isam_file != nullptr) close_engine_file();
      isam_close_pair(*fdt);
      return;
    case kOpCloseKeep:
      release_channel_record_locks(kHeldByRead | kHeldByTransaction | kHeldByMethod);
      ch.lock_entry = nullptr;
      if (ch.isam_file != nullptr) close_engine_file();
      if (fdt->reopen_count > 0 && g_channel_number != kSystemChannel) --fdt->reopen_count;
      if (fdt->reopen_count == 0) fdt->reopen_marker = 0;
      if (fdt->users <= 1 && fdt->fd >= 0) isam_open_mode_lock(*fdt, 5);
      return;
    case kOpWrite:
      run_locked(write_request, 2);
      return;
    case kOpRead:
    case kOpReadRecord:
      run_locked(read_request, 1);
      return;
    case kOpRemove:
      run_locked(remove_request, 2);
      return;
    case kOpCreate:
      create_request();
      return;
    case kOpErase:
      if (ch.isam_file != nullptr) close_engine_file();
      isam_erase();
      isam_close_pair(*fdt);
      fdt->kept_open = 0;
      return;
    case kOpKeyStep:
    case kOpKeyStepBack:
    case kOpLastKey:
    case kOpFirstKey: {
      const uint32_t op = g_io_op;
      static uint32_t s_op;
      s_op = op;
      run_locked([] { key_request(s_op); }, 1);
      return;
    }
    case kOpRecordIndex: {
      run_locked([] { key_request(kOpKeyStep); }, 1);
      return;
    }
    case kOpTransferRead:
    case kOpSaveProgram:
      status(kStatusInvalidParameter);
      return;
    case kOpReopen:
      reopen_request();
      return;
    case kOpRename:
      if (ch.isam_file != nullptr) close_engine_file();
      isam_rename();
      isam_close_pair(*fdt);
      fdt->kept_open = 0;
      return;
    case kOpLock:
      lock_request();
      return;
    case kOpUnlock:
      unlock_request();
      return;
    case kOpInitfile:
      if (ch.isam_file != nullptr) close_engine_file();
      initfile_request();
      return;
    case kOpAddsort:
      run_locked(addsort_request, 2);
      return;
    case kOpRemsort:
      run_locked(remsort_request, 2);
      return;
    case kOpRefreshCounters: {
      if (ch.isam_file == nullptr) {
        fdt->records_in_use = 0;
        status(kStatusOsError);
        return;
      }
      g_cur_isam_file = open_file();
      if (fail_if_cut_under_map(*g_cur_isam_file)) return;
      if (isam_file_lock(*fdt, 1) != 0) return;
      isam_begin_operation(*g_cur_isam_file);
      const int64_t n = isam_record_count();
      isam_file_lock(*fdt, 3);
      fdt->records_in_use = n < 0 ? 0 : static_cast<uint32_t>(n);
      if (n < 0) status(kStatusOsError);
      fail_if_cut_under_map(*g_cur_isam_file);
      return;
    }
    case kOpBeforeImage:
      run_locked(before_image_request, 1);
      return;
    case kOpReleaseLock:
      if (ch.lock_entry != nullptr) {
        release_current_record_lock();
        ch.extract_held = 0;
      }
      return;
    default:
      status(kStatusInvalidParameter);
      return;
  }
}

int32_t hold_op_lock_across(FileDescriptor& fdt) {
  // An ISAM pair's requests take its own file lock, not the native one:
  // that is the lock to hold.
  if (g_cur_fdt == &fdt && g_cur_channel.isam_file != nullptr) return isam_hold_file_lock(fdt) == 0 ? 2 : 0;
  return lock_file_for_op(fdt, 1) ? 1 : 0;
}

void let_go_op_lock_across(FileDescriptor& fdt, int32_t held) {
  if (held == 2)
    isam_let_go_file_lock(fdt);
  else if (held == 1)
    lock_file_for_op(fdt, 0);
}

int32_t isam_lock_current_record(int32_t wait) {
  FileDescriptor& fdt = *g_cur_fdt;
  if (isam_record_lock(fdt, wait ? 0x12 : 2) != 0) return 0;
  return 1;
}

int32_t isam_unlock_current_record() {
  FileDescriptor& fdt = *g_cur_fdt;
  if (isam_record_lock(fdt, 4) != 0) return 0;
  return 1;
}
