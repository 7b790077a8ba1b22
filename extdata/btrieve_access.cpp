// The access routine of Btrieve channels (access kind 4) for SORT/DIRECT
// (type 2) and MSORT (type 6) files: BASIC's keyed requests as record
// manager calls. At OPEN it decides whether the file is a Btrieve file at
// all; any other file goes to the native routines.
//
// A type-2 Btrieve record is the key (key length bytes), the data (record
// length bytes) and the record number (4 bytes, little-endian, from 1):
// key 0 the key, key 1 the record number, numbered by the manager. A
// type-6 record is the record itself, one key per sort.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btrv/btrv_api.h"
#include "btrv/btrv_pages.h"
#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/journal.h"
#include "channels/native_access.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "channels/record_locks.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "extdata/btrieve_call.h"
#include "extdata/btrieve_sorts.h"
#include "isam/isam_access.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_io.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"

namespace {

constexpr uint8_t kKeysModeCharacter = 0x83;  // sorts from the key descriptions
constexpr uint8_t kSortFileModeCharacter = 6;  // sorts from the sort-definition file
constexpr uint32_t kMaxBtrieveRecord = 4088;
constexpr uint16_t kSupplementalFlags = kBtrvKeyExtended | kBtrvKeyModifiable;

void fail(uint32_t bits) { g_io_status |= kStatusFailed | bits; }

FileDescriptor& fdt() { return *g_cur_fdt; }
bool type2() { return g_cur_fdt->file_type == kTypeSortDirect; }

BtrieveSorts* sorts_of() { return static_cast<BtrieveSorts*>(g_cur_channel.aux_block); }

int8_t key_number() { return static_cast<int8_t>(static_cast<uint32_t>(g_cur_channel.index_node)); }
void set_key_number(int8_t k) {
  g_cur_channel.index_node = static_cast<uint32_t>(static_cast<int32_t>(k));
}

void set_key_buffer(const void* bytes, uint32_t n) {
  std::memset(g_cur_key_buf, 0, sizeof g_cur_key_buf);
  std::memcpy(g_cur_key_buf, bytes, std::min<uint32_t>(n, kBtrvKeyBuffer));
}

// The Btrieve record's length.
uint32_t btrieve_record_length() {
  const ChannelBlock& ch = g_cur_channel;
  return type2() ? ch.key_length + ch.record_length + 4 : ch.record_length;
}

// One call with the current channel's buffers; 1 on success.
int32_t call_data(uint16_t op, uint32_t length) {
  g_btrieve_data_length = static_cast<uint16_t>(length);
  return btrieve_wrap(op);
}

// ---- Held records ----------------------------------------------------------------

// The call takes the position in the data buffer: what the buffer held
// there is put back.
void unlock_position(uint32_t position) {
  uint8_t head[4];
  std::memcpy(head, g_btrieve_data, sizeof head);
  put_le32(g_btrieve_data, position);
  const int8_t saved = key_number();
  set_key_number(-1);
  g_btrieve_data_length = 4;
  btrieve_call(kBtrvUnlock);
  set_key_number(saved);
  std::memcpy(g_btrieve_data, head, sizeof head);
}

// ---- Record locks -----------------------------------------------------------------
//
// The records a channel holds are entries of the descriptor's record-lock
// list, as native records are, keyed by their physical position: a
// locking read holds its record (kHeldByRead) until the channel's next
// record request; a change inside a transaction holds it (kHeldByTransaction,
// kHeldForRemove) until COMMIT or ROLLBACK gives the transaction's entries
// back. An entry left with no bits unlocks its record in the manager
// through the channel's lock pair.

int32_t lock_nothing(int32_t) { return 1; }
int32_t unlock_entry_record() {
  const RecordLockEntry* e = g_cur_channel.lock_entry;
  if (e != nullptr && btrieve_position_block() != nullptr) unlock_position(static_cast<uint32_t>(e->record));
  return 1;
}
const RecordLockPair kBtrieveLockPair = {lock_nothing, unlock_entry_record};

void use_btrieve_lock_pair() { g_cur_channel.lock_pair = const_cast<RecordLockPair*>(&kBtrieveLockPair); }

bool in_transaction() { return (g_journal_state & kTransactionBit) != 0; }

// This channel's entry of the record at the position, or null.
RecordLockEntry* entry_of(uint32_t position) { return channel_record_lock_entry(position); }

// The record at the position, locked by the last get, is held for the
// bits. False when memory ran out: the record is unlocked again.
bool hold_record(uint32_t position, uint16_t bits) {
  RecordLockEntry* e = entry_of(position);
  if (e == nullptr) {
    if (g_record_lock_free == nullptr && !alloc_record_lock_entries()) {
      unlock_position(position);
      fail(kStatusResource);
      return false;
    }
    e = g_record_lock_free;
    e->record = position;
    e->region_start = 0;
    e->bits = 0;
    g_cur_channel.lock_entry = e;
    const uint32_t flags = g_access_flags;
    g_access_flags = bits;
    add_record_lock_entry();
    g_access_flags = flags;
  } else {
    e->bits = static_cast<uint16_t>(e->bits | bits);
  }
  g_cur_channel.lock_entry = e;
  return true;
}

// Gives up the bits on the record at the position; a record that no
// entry holds any more is unlocked.
void let_go(uint32_t position, uint16_t bits) {
  RecordLockEntry* e = entry_of(position);
  if (e == nullptr) {
    unlock_position(position);
    return;
  }
  g_cur_channel.lock_entry = e;
  release_record_lock_entry(bits);
}

// After a get that needed no lock of its own: the record stays locked only
// while an entry of the channel holds it (a transaction's change).
void unlock_unless_held(uint32_t position) {
  const RecordLockEntry* e = entry_of(position);
  if (e == nullptr || e->bits == 0) unlock_position(position);
}

// The position of the record a locking read holds.
uint32_t held_position() {
  const ChannelBlock& ch = g_cur_channel;
  const RecordLockEntry* e = ch.lock_entry;
  const bool listed = e != nullptr && e->channel == g_channel_number && (e->bits & kHeldByRead);
  return listed ? static_cast<uint32_t>(e->record) : static_cast<uint32_t>(ch.byte_position);
}

void release_held() {
  ChannelBlock& ch = g_cur_channel;
  if (!ch.extract_held) return;
  let_go(held_position(), kHeldByRead);
  ch.extract_held = 0;
}

// ---- Opening ------------------------------------------------------------------

void serve_natively() {
  FileDescriptor& f = fdt();
  f.access_kind = kAccessNative;
  g_cur_access = native_access;
  native_access();
}

void drop_channel_state() {
  delete sorts_of();
  g_cur_channel.aux_block = nullptr;
  btrieve_free_position_block();
}

// Reads the description and fills the descriptor and channel. 1 or 0.
int32_t classify(const std::string& path) {
  ChannelBlock& ch = g_cur_channel;
  FileDescriptor& f = fdt();
  const int8_t saved_key = key_number();
  set_key_number(0);
  g_btrieve_data_length = 512;
  int16_t s = btrieve_call(kBtrvStat);
  while ((s == kBtrvKeyBufferShort || s == kBtrvDataBufferShort) && g_btrieve_data_length + 512u <= kBtrieveDataBytes) {
    g_btrieve_data_length = static_cast<uint16_t>(g_btrieve_data_length + 512);
    s = btrieve_call(kBtrvStat);
  }
  set_key_number(saved_key);
  if (s != kBtrvOk) {
    btrieve_status_flags(s);
    return 0;
  }
  const uint8_t* st = g_btrieve_data;
  const uint32_t n = g_btrieve_data_length;
  const uint16_t record = load_le16(st);
  const uint16_t keys = load_le16(st + 4);
  const uint8_t* k0 = st + kBtrvFileBlock;
  // No file this program makes holds a longer record (key, data and
  // record number); a longer one would overrun the call's data buffer.
  if (record > kMaxBtrieveRecord + 4) {
    btrieve_status_flags(kBtrvIoError);
    return 0;
  }
  f.block_size = load_le16(st + 2);
  if (btrieve_layout_is_sort_direct(st, n)) {
    f.file_type = kTypeSortDirect;
    f.key_length = static_cast<uint8_t>(load_le16(k0 + 2));
    f.record_length = record - f.key_length - 4u;
    f.record_capacity = load_le32(st + 6);
    f.open_mode = 0;
  } else {
    f.file_type = kTypeMsort;
    f.key_length = kKeyAreaBytes;
    f.record_length = record;
    auto* sorts = new (std::nothrow) BtrieveSorts();
    if (sorts == nullptr) {
      fail(kStatusResource);
      return 0;
    }
    std::string sort_path;
    if (btrieve_sort_file_path(path, &sort_path) &&
        btrieve_read_sort_file(sort_path, keys, record, &sorts->sorts)) {
      f.open_mode = kSortFileModeCharacter;
    } else {
      sorts->sorts = btrieve_sorts_from_keys(st, n);
      f.open_mode = kKeysModeCharacter;
    }
    delete sorts_of();
    ch.aux_block = sorts;
    ch.index_slot = static_cast<uint8_t>(sorts->sorts.size());
  }
  g_cur_channel.file_type = f.file_type;
  return 1;
}

// Opens the file of path on the current channel (1 exclusive, 2 normal):
// the status of the last of at most `calls` calls, 100 ms apart while the
// file is busy.
int16_t open_path(const std::string& path, int mode, int calls = btrieve_busy_calls()) {
  const int8_t saved_key = key_number();
  uint8_t saved_buf[kBtrvKeyBuffer];
  std::memcpy(saved_buf, g_cur_key_buf, sizeof saved_buf);
  set_key_buffer(path.c_str(), static_cast<uint32_t>(path.size()));
  set_key_number(mode == 1 ? kBtrvOpenExclusive : kBtrvOpenNormal);
  int16_t s = 0;
  for (int call = 1;; ++call) {
    g_btrieve_data_length = 0;
    s = btrieve_call(kBtrvOpen);
    if (s != kBtrvFileLocked || call >= calls) break;
    // 85 is busy only for a file that shows the manager's mark.
    g_io_status = 0;
    btrieve_status_flags(s);
    const bool busy = (g_io_status & kStatusBusy) != 0;
    g_io_status = 0;
    if (!busy) break;
    g_btrieve_pause();
  }
  if (s == kBtrvOk) std::memcpy(g_cur_key_buf, saved_buf, sizeof saved_buf);
  set_key_number(saved_key);
  return s;
}

// True when path's ".kbd" data file is there and shows the record
// manager's data mark.
bool has_manager_data_file(const std::string& path) {
  const int fd = ::open((path + ".kbd").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  uint8_t mark[2] = {};
  const bool ours = ::pread(fd, mark, sizeof mark, 0) == static_cast<ssize_t>(sizeof mark) && load_be16(mark) == kBtrvDataMark;
  ::close(fd);
  return ours;
}

void open_request() {
  ChannelBlock& ch = g_cur_channel;
  FileDescriptor& f = fdt();
  if (btrieve_position_block() != nullptr) return;
  // ERASE opens with SIZ=1 to take any file as bytes; a Btrieve file goes
  // with its data and sort files all the same.
  if (g_btrieve_entry == nullptr || f.device_owned || f.device_directory || (g_opt_siz != 0 && g_stmt_code != kStmtErase)) {
    serve_natively();
    return;
  }
  char built[kBtrvKeyBuffer];
  if (!btrieve_build_path(f, built)) return;
  std::string path = built;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    std::memcpy(g_os_path, built, std::strlen(built) + 1);
    if (retry_in_usr_directory(f) && stat(g_os_path, &st) == 0) path = g_os_path;
  }
  if (stat(path.c_str(), &st) != 0) {
    fail(kStatusNotFound);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    serve_natively();
    return;
  }
  // Another channel of this task has the file LOCKed.
  if (f.file_locked) {
    fail(kStatusBusy);
    return;
  }
  if (!btrieve_new_position_block()) {
    fail(kStatusResource);
    return;
  }
  const int16_t s = open_path(path, 2);
  if (s != kBtrvOk) {
    btrieve_free_position_block();
    btrieve_status_flags(s);
    // An I/O error is the manager's own file, damaged or of its earlier
    // format: not a file for the native routines.
    if (s != kBtrvIoError && (g_io_status & (kStatusNotValidFile | kStatusOsError))) {
      g_io_status = 0;
      // An index whose mark is damaged still has the manager's data file
      // beside it: read natively, its pages would come back as records.
      if (has_manager_data_file(path)) {
        btrieve_status_flags(kBtrvIoError);
        return;
      }
      serve_natively();
    }
    return;
  }
  if (!classify(path)) {
    call_data(kBtrvClose, 0);
    drop_channel_state();
    return;
  }
  set_fdt_full_path(f, path.c_str());
  ch.lock_entry = nullptr;
  use_btrieve_lock_pair();
  f.file_kind = kKindRegular;
  f.os_file_open = kOsShared;
  f.access_kind = kAccessBtrieve;
  ++f.reopen_count;
  f.reopen_marker = 1;
  set_key_number(0);
  ch.key_unpositioned = 1;
  ch.forward_key_saved = 0;
  ch.method_flag = 0;
  ch.extract_held = 0;
  ch.position = 0;
  ch.sort_number = 0;
  std::memset(g_cur_key_buf, 0, sizeof g_cur_key_buf);
}

// The physical position of the current record into byte_position.
// The call writes the 4 bytes of the position only: the record read
// stays in the data buffer around them.
bool take_position() {
  uint8_t saved[kBtrvKeyBuffer];
  std::memcpy(saved, g_cur_key_buf, sizeof saved);
  uint8_t head[4];
  std::memcpy(head, g_btrieve_data, sizeof head);
  const uint16_t length = g_btrieve_data_length;
  g_btrieve_data_length = 4;
  const int16_t s = btrieve_call(kBtrvGetPosition);
  if (s == kBtrvOk) g_cur_channel.byte_position = load_le32(g_btrieve_data);
  std::memcpy(g_btrieve_data, head, sizeof head);
  g_btrieve_data_length = length;
  std::memcpy(g_cur_key_buf, saved, sizeof saved);
  return s == kBtrvOk;
}

// A get: with the lock bias unless PRM READONLY and no lock wanted.
int16_t get(uint16_t op, bool lock) {
  const uint16_t code = static_cast<uint16_t>(op + ((lock || !g_prm_readonly) ? kBtrvLockBias : 0));
  g_btrieve_data_length = static_cast<uint16_t>(std::min<uint32_t>(kBtrieveDataBytes, 0xFFFF));
  const int16_t s = btrieve_call(code);
  if (s == kBtrvOk) take_position();
  return s;
}

// A read inside a transaction that holds records of the file. A locking
// get would wait for a record another channel of this task removed (that
// channel's handle holds the manager's lock on it), yet the record is gone
// for the whole task: so the get first looks without a lock, and locks by
// its position only a record the transaction did not remove.
int16_t get_past_own_removals(uint16_t op, bool lock) {
  g_btrieve_data_length = static_cast<uint16_t>(std::min<uint32_t>(kBtrieveDataBytes, 0xFFFF));
  int16_t s = btrieve_call(op);
  if (s != kBtrvOk || !take_position()) return s;
  const uint32_t position = static_cast<uint32_t>(g_cur_channel.byte_position);
  if (removed_by_this_transaction(position)) return s;
  put_le32(g_btrieve_data, position);
  g_btrieve_data_length = static_cast<uint16_t>(std::min<uint32_t>(kBtrieveDataBytes, 0xFFFF));
  s = btrieve_call(static_cast<uint16_t>(kBtrvGetDirect + ((lock || !g_prm_readonly) ? kBtrvLockBias : 0)));
  return s;
}

int16_t read_get(uint16_t op, bool lock) {
  if ((lock || !g_prm_readonly) && in_transaction() && fdt().lock_list != nullptr) return get_past_own_removals(op, lock);
  return get(op, lock);
}

// ---- Records into and out of the buffer ------------------------------------------

bool is_backward() { return is_backward_statement(g_stmt_code); }
bool is_extract() { return is_extract_statement(g_stmt_code); }
bool is_find() { return is_find_statement(g_stmt_code); }

const IsamKeyDescription* current_sort() {
  BtrieveSorts* s = sorts_of();
  const int8_t k = key_number();
  if (s == nullptr || k < 0 || static_cast<size_t>(k) >= s->sorts.size()) return nullptr;
  return &s->sorts[static_cast<size_t>(k)];
}

uint8_t separator() { return g_cur_channel.separator != 0 ? g_cur_channel.separator : g_prm_sep; }

// Sort d's key as the record manager keeps it: the record's own bytes of
// its parts. Its length.
uint32_t stored_key(const IsamKeyDescription& d, const uint8_t* record, uint8_t* out) {
  uint32_t at = 0;
  for (int16_t i = 0; i < d.part_count; ++i) {
    std::memcpy(out + at, record + d.parts[i].position, d.parts[i].length);
    at += d.parts[i].length;
  }
  return at;
}

// The record in g_btrieve_data goes to the buffer after the key area.
bool deliver_record() {
  ChannelBlock& ch = g_cur_channel;
  const uint32_t K = ch.key_length;
  const uint32_t L = ch.record_length;
  if (grow_io_buffer(K + 2 + std::max<uint32_t>(L, K)) != 0) {
    fail(kStatusRecordTooLarge);
    return false;
  }
  if (type2()) {
    std::memcpy(g_io_buffer, g_btrieve_data, K);
    set_key_buffer(g_btrieve_data, K);
    std::memset(ch.key_area1, 0, sizeof ch.key_area1);
    std::memcpy(ch.key_area1, g_btrieve_data, std::min<uint32_t>(K, sizeof ch.key_area1));
    if (L == 0) {
      const uint32_t n = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(g_btrieve_data), K));
      put_le16(g_io_buffer + K, static_cast<uint16_t>(n));
      std::memcpy(g_io_buffer + K + 2, g_btrieve_data, n);
    } else {
      put_le16(g_io_buffer + K, static_cast<uint16_t>(L));
      std::memcpy(g_io_buffer + K + 2, g_btrieve_data + K, L);
    }
    ch.position = load_le32(g_btrieve_data + K + L) - 1u;
  } else {
    if (const IsamKeyDescription* d = current_sort()) {
      uint8_t key[kIsamMaxKeyLength];
      btrieve_sort_key(*d, g_btrieve_data, L, separator(), key);
      std::memcpy(g_io_buffer, key, K);
      std::memcpy(ch.key_area1, key, kIsamMaxKeyLength);
    }
    put_le16(g_io_buffer + K, static_cast<uint16_t>(L));
    std::memcpy(g_io_buffer + K + 2, g_btrieve_data, L);
  }
  return true;
}

// SRT= of a type-6 file: the key of that sort name. False (status set).
bool select_sort() {
  BtrieveSorts* s = sorts_of();
  if (s != nullptr) {
    for (size_t i = 0; i < s->sorts.size(); ++i) {
      if (std::memcmp(s->sorts[i].name, g_opt_srt, sizeof s->sorts[i].name) == 0) {
        if (key_number() != static_cast<int8_t>(i)) {
          set_key_number(static_cast<int8_t>(i));
          g_cur_channel.forward_key_saved = 0;
          g_cur_channel.key_unpositioned = 1;
          std::memset(g_cur_key_buf, 0, sizeof g_cur_key_buf);
        }
        return true;
      }
    }
  }
  fail(kStatusInvalidParameter);
  return false;
}

void read_request() {
  ChannelBlock& ch = g_cur_channel;
  const bool lock = is_extract();
  const bool backward = is_backward();
  const bool held = ch.extract_held != 0;
  release_held();
  if (g_opt_srt_set) {
    if (type2()) {
      fail(kStatusInvalidParameter);
      return;
    }
    if (!select_sort()) return;
  }
  std::memcpy(g_cur_key_buf2, g_cur_key_buf, sizeof g_cur_key_buf);
  const int8_t saved_key = key_number();
  // A record held by a read by IND= is read again by its number.
  const bool by_index = type2() && (g_opt_ind != 0 || (held && ch.position_by_index && !g_opt_key));
  uint16_t op = 0;
  if (by_index) {
    g_opt_ind = 0;
    set_key_number(1);
    uint8_t n[4];
    put_le32(n, static_cast<uint32_t>(ch.position + 1));
    set_key_buffer(n, 4);
    op = kBtrvGetEqual;
  } else if (g_opt_key) {
    const uint32_t length = type2() ? ch.key_length : current_sort() ? current_sort()->key_length : 0;
    if (g_key_length > length) {
      g_error_number = kErrStringSize;
      fail(kStatusErrorNumber);
      return;
    }
    set_key_buffer(g_io_buffer, length);
    op = kBtrvGetEqual;
  } else if (held) {
    op = kBtrvGetEqual;
  } else if (backward) {
    op = ch.forward_key_saved ? kBtrvGetPrevious : ch.method_flag ? kBtrvGetLast : kBtrvGetLess;
  } else {
    op = ch.forward_key_saved ? kBtrvGetNext : ch.key_unpositioned ? kBtrvGetFirst : kBtrvGetGreater;
  }
  int16_t s = read_get(op, lock);
  // A record this task's transaction removed is gone for the task's own
  // reads, as after COMMIT: by key it is missing, in key order the read
  // goes on past it; by IND= it is read. The change capture's read of the
  // record is told instead.
  g_read_met_removed = 0;
  while (s == kBtrvOk && !by_index && in_transaction() && removed_by_this_transaction(ch.byte_position)) {
    if (g_before_image_read) {
      g_read_met_removed = 1;
      break;
    }
    unlock_unless_held(static_cast<uint32_t>(ch.byte_position));
    if (op == kBtrvGetEqual) {
      s = kBtrvKeyNotFound;
      break;
    }
    op = backward ? kBtrvGetPrevious : kBtrvGetNext;
    s = read_get(op, lock);
  }
  if (by_index) {
    // A read by record number leaves the key order where it was, as on
    // native files: the key buffer gets its key back and, the manager's
    // position now lying on the record-number key, the next step in key
    // order starts again from that key.
    set_key_number(saved_key);
    ch.forward_key_saved = 0;
  }
  ch.position_by_index = 0;
  if (s != kBtrvOk) {
    if (is_find()) std::memcpy(g_cur_key_buf, g_cur_key_buf2, sizeof g_cur_key_buf);
    if (op == kBtrvGetEqual && !by_index && (s == kBtrvKeyNotFound || s == kBtrvEndOfFile)) {
      // The next read goes on from where the key would stand.
      ch.forward_key_saved = 0;
      ch.key_unpositioned = 0;
      if (!is_find()) {
        ch.method_flag = 0;
      }
    }
    if (s == kBtrvEndOfFile && !by_index) {
      if (backward)
        ch.key_unpositioned = 1;
      else
        ch.method_flag = 1;
    }
    if (by_index) std::memcpy(g_cur_key_buf, g_cur_key_buf2, sizeof g_cur_key_buf);
    btrieve_status_flags(s == kBtrvEndOfFile && op == kBtrvGetEqual ? kBtrvKeyNotFound : s);
    return;
  }
  const bool delivered = deliver_record();
  if (by_index) std::memcpy(g_cur_key_buf, g_cur_key_buf2, sizeof g_cur_key_buf);
  if (!delivered) return;
  if (lock) {
    if (!hold_record(static_cast<uint32_t>(ch.byte_position), kHeldByRead)) return;
    ch.extract_held = 1;
  } else {
    unlock_unless_held(static_cast<uint32_t>(ch.byte_position));
  }
  ch.sort_number = 0;
  if (by_index) {
    ch.position_by_index = 1;
    return;
  }
  ch.forward_key_saved = 1;
  ch.key_unpositioned = 0;
  ch.method_flag = 0;
}

// The record from the buffer into work (Btrieve record length bytes).
bool take_record(std::vector<uint8_t>* work) {
  ChannelBlock& ch = g_cur_channel;
  const uint32_t K = ch.key_length;
  const uint32_t n = load_le16(g_io_buffer + K);
  if (n > ch.record_length || K + 2ull + n > g_io_buffer_size) {
    fail(kStatusRecordTooLarge);
    return false;
  }
  work->assign(btrieve_record_length(), 0);
  std::memcpy(work->data() + (type2() ? K : 0), g_io_buffer + K + 2, n);
  return true;
}

void write_request() {
  ChannelBlock& ch = g_cur_channel;
  std::vector<uint8_t> work;
  if (!take_record(&work)) return;
  const uint32_t K = ch.key_length;
  const uint32_t L = ch.record_length;
  const bool held = ch.extract_held != 0;
  const int8_t saved_key = key_number();
  const bool by_index = type2() && (g_opt_ind != 0 || (held && ch.position_by_index));
  // A write by record number leaves the key order where it was.
  uint8_t key_before[kBtrvKeyBuffer];
  std::memcpy(key_before, g_cur_key_buf, sizeof key_before);
  auto keep_key_order = [&] {
    if (by_index) std::memcpy(g_cur_key_buf, key_before, sizeof key_before);
  };
  if (type2()) {
    if (by_index) {
      g_opt_ind = 0;
      uint8_t n[4];
      put_le32(n, static_cast<uint32_t>(ch.position + 1));
      set_key_buffer(n, 4);
      set_key_number(1);
    } else if (g_opt_key) {
      set_key_buffer(g_io_buffer, K);
    } else if (!held) {
      fail(kStatusMissingKey);
      return;
    }
    std::memcpy(work.data(), by_index ? g_io_buffer : g_cur_key_buf, K);
    if (by_index) put_le32(work.data() + K + L, static_cast<uint32_t>(ch.position + 1));
  } else {
    set_key_number(0);
    uint8_t key[kIsamMaxKeyLength];
    if (!sorts_of()->sorts.empty()) set_key_buffer(key, stored_key(sorts_of()->sorts[0], work.data(), key));
  }
  // The record an EXTRACT holds stays locked until this write's get has it
  // again: let go before, another task could take it in between, read it
  // as it was and write it over after this write. Its hold ends with the
  // write, as the get's lock would.
  const bool held_before = ch.extract_held != 0;
  const uint32_t held_at = held_position();
  // A key of a DIRECT file written outside a transaction and with no
  // record held: the insert comes first and is the whole write for a new
  // key (the record manager stands on the record it inserted, as a get
  // would leave it); a key the file has answers duplicate, and the get
  // and update below take the record.
  const bool insert_first = type2() && !by_index && !held_before && g_opt_dom == 0 && !in_transaction();
  int16_t s = kBtrvDuplicateKey;
  bool inserted = false;  // or refused for a reason of its own
  if (insert_first) {
    std::memcpy(g_btrieve_data, work.data(), work.size());
    uint8_t key[kBtrvKeyBuffer];
    std::memcpy(key, g_cur_key_buf, sizeof key);
    g_btrieve_data_length = static_cast<uint16_t>(work.size());
    s = btrieve_call(kBtrvInsert);
    std::memcpy(g_cur_key_buf, key, sizeof key);
    if (s == kBtrvOk && !take_position()) s = kBtrvBadPositioning;
    inserted = s != kBtrvDuplicateKey;
  }
  // The record an EXTRACT of a DIRECT file holds, written back outside a
  // transaction while the record manager still stands on it: the update
  // alone. Another key or number than the record's is refused by the
  // record manager (keys are not modifiable) and goes the long way, as
  // another current record does.
  bool updated = false;
  if (type2() && !by_index && held_before && g_opt_dom == 0 && !in_transaction() && take_position() &&
      static_cast<uint32_t>(ch.byte_position) == held_at) {
    put_le32(work.data() + K + L, static_cast<uint32_t>(ch.position + 1));
    std::memcpy(g_btrieve_data, work.data(), work.size());
    uint8_t key[kBtrvKeyBuffer];
    std::memcpy(key, g_cur_key_buf, sizeof key);
    g_btrieve_data_length = static_cast<uint16_t>(work.size());
    updated = btrieve_call(kBtrvUpdate) == kBtrvOk;
    std::memcpy(g_cur_key_buf, key, sizeof key);
    if (updated)
      s = kBtrvOk;
    else
      put_le32(work.data() + K + L, 0);  // a new record takes a number of its own
  }
  ch.extract_held = 0;
  bool locked = updated;
  if (!inserted && !updated) {
    s = get(kBtrvGetEqual, true);
    locked = s == kBtrvOk;
  }
  const bool hold_kept = held_before && locked && ch.byte_position == held_at;
  if (held_before && !hold_kept) let_go(held_at, kHeldByRead);
  auto unlock_written = [&](uint32_t position) {
    if (hold_kept)
      let_go(position, kHeldByRead);
    else
      unlock_unless_held(position);
  };
  if (inserted || updated) {
  } else if (s == kBtrvOk) {
    if (g_opt_dom != 0) {
      unlock_written(static_cast<uint32_t>(ch.byte_position));
      set_key_number(saved_key);
      keep_key_order();
      fail(kStatusMissingKey);
      return;
    }
    // The record keeps its key and number: a write by IND= brings no key
    // of its own, and the record manager refuses to change key 0.
    if (type2()) {
      std::memcpy(work.data(), g_btrieve_data, K);
      std::memcpy(work.data() + K + L, g_btrieve_data + K + L, 4);
    }
    std::memcpy(g_btrieve_data, work.data(), work.size());
    for (int attempt = 0;; ++attempt) {
      g_btrieve_data_length = static_cast<uint16_t>(work.size());
      s = btrieve_call(kBtrvUpdate);
      if (s != 80 || attempt > 3) break;
      get(kBtrvGetEqual, true);
      std::memcpy(g_btrieve_data, work.data(), work.size());
    }
  } else if (s == kBtrvKeyNotFound && by_index && !g_opt_key) {
    // A new record needs a key: the key area holds none of this write's.
    set_key_number(saved_key);
    keep_key_order();
    fail(kStatusMissingKey);
    return;
  } else if (s == kBtrvKeyNotFound) {
    std::memcpy(g_btrieve_data, work.data(), work.size());
    uint8_t key[kBtrvKeyBuffer];
    std::memcpy(key, g_cur_key_buf, sizeof key);
    g_btrieve_data_length = static_cast<uint16_t>(work.size());
    s = btrieve_call(kBtrvInsert);
    if (s == kBtrvOk) {
      std::memcpy(g_cur_key_buf, key, sizeof key);
      s = get(kBtrvGetEqual, true);
      locked = s == kBtrvOk;
    }
  }
  const uint32_t written = static_cast<uint32_t>(ch.byte_position);
  if (s == kBtrvOk && type2()) ch.position = load_le32(g_btrieve_data + K + L) - 1u;
  if (s == kBtrvOk && in_transaction()) {
    // Held until the transaction ends; the capture's read of it is done.
    if (hold_record(written, kHeldByTransaction))
      ch.lock_entry->bits = static_cast<uint16_t>(ch.lock_entry->bits & ~kHeldByRead);
  } else if (s == kBtrvOk) {
    let_go(written, kHeldByRead);
  } else if (locked) {
    unlock_written(written);
  }
  set_key_number(saved_key);
  if (by_index) {
    keep_key_order();
    ch.forward_key_saved = 0;
    ch.extract_held = 0;
    ch.position_by_index = s == kBtrvOk ? 1 : 0;
    if (s != kBtrvOk) btrieve_status_flags(s);
    return;
  }
  if (s != kBtrvOk) {
    btrieve_status_flags(s);
    return;
  }
  if (type2()) {
    set_key_buffer(work.data(), K);
    std::memset(ch.key_area1, 0, sizeof ch.key_area1);
    std::memcpy(ch.key_area1, work.data(), std::min<uint32_t>(K, sizeof ch.key_area1));
  } else if (const IsamKeyDescription* d = current_sort()) {
    uint8_t key[kIsamMaxKeyLength];
    btrieve_sort_key(*d, work.data(), L, separator(), key);
    std::memcpy(ch.key_area1, key, kIsamMaxKeyLength);
    // The current key's position is the record written.
    if (key_number() != 0) {
      uint8_t raw[kIsamMaxKeyLength];
      set_key_buffer(raw, stored_key(*d, work.data(), raw));
    }
  }
  // The Btrieve position now lies on key 0 for a type-6 write: the next
  // read goes on from the key.
  ch.forward_key_saved = type2() || key_number() == 0 ? 1 : 0;
  ch.key_unpositioned = 0;
  ch.method_flag = 0;
  ch.extract_held = 0;
  ch.position_by_index = 0;
}

void remove_request() {
  ChannelBlock& ch = g_cur_channel;
  if (g_opt_ind || g_opt_srt_set) {
    fail(kStatusInvalidParameter);
    return;
  }
  const uint32_t K = ch.key_length;
  if (g_opt_key) {
    // The key buffer holds the held record's key unless it was read by
    // IND=, which leaves the key buffer as it was.
    const bool same = ch.extract_held && type2() && !ch.position_by_index &&
                      std::memcmp(g_cur_key_buf, g_io_buffer, K) == 0;
    if (!same) {
      release_held();
      const int8_t saved_key = key_number();
      std::memcpy(g_cur_key_buf2, g_cur_key_buf, sizeof g_cur_key_buf);
      if (!type2()) set_key_number(0);
      set_key_buffer(g_io_buffer, type2() ? K : sorts_of()->sorts[0].key_length);
      const int16_t s = get(kBtrvGetEqual, true);
      set_key_number(saved_key);
      if (s != kBtrvOk) {
        std::memcpy(g_cur_key_buf, g_cur_key_buf2, sizeof g_cur_key_buf);
        btrieve_status_flags(s);
        return;
      }
    }
  } else if (!ch.extract_held) {
    fail(kStatusMissingKey);
    return;
  }
  const RecordLockEntry* e = ch.lock_entry;
  const bool listed = ch.extract_held && e != nullptr && e->channel == g_channel_number && (e->bits & kHeldByRead);
  const uint32_t gone = listed ? static_cast<uint32_t>(e->record) : static_cast<uint32_t>(ch.byte_position);
  g_btrieve_data_length = 0;
  const int16_t s = btrieve_call(kBtrvDelete);
  // The manager unlocks a record it deletes; a failed delete lets it go.
  let_go(gone, kHeldByRead);
  ch.extract_held = 0;
  if (s != kBtrvOk) {
    btrieve_status_flags(s);
    return;
  }
  ch.sort_number = static_cast<uint16_t>(0x8000 | static_cast<uint8_t>(key_number()));
  ch.forward_key_saved = 0;
  ch.key_unpositioned = 0;
  ch.method_flag = 0;
  ch.position_by_index = 0;
}

// ---- Key functions ---------------------------------------------------------------

void answer_key(const uint8_t* key, uint32_t n) { answer_channel_key(key, n); }

void key_request(uint32_t op) {
  ChannelBlock& ch = g_cur_channel;
  if (g_opt_srt_set && (type2() ? (fail(kStatusInvalidParameter), true) : !select_sort())) return;
  uint8_t saved[kBtrvKeyBuffer];
  std::memcpy(saved, g_cur_key_buf, sizeof saved);
  const bool lost = !ch.forward_key_saved || ch.position_by_index;
  uint16_t get_op = 0;
  switch (op) {
    case kOpKeyStep:
      get_op = ch.key_unpositioned ? kBtrvGetFirst : lost ? kBtrvGetGreater : kBtrvGetNext;
      break;
    case kOpKeyStepBack:
      get_op = ch.method_flag ? kBtrvGetLast : lost ? kBtrvGetLess : kBtrvGetPrevious;
      break;
    case kOpLastKey:
      get_op = kBtrvGetLast;
      break;
    default:
      get_op = kBtrvGetFirst;
      break;
  }
  // A held record answers for itself.
  if (ch.extract_held && !ch.position_by_index && op == kOpKeyStep && type2()) {
    answer_key(g_cur_key_buf, ch.key_length);
    return;
  }
  if (type2()) {
    g_btrieve_data_length = kIsamMaxKeyLength;
    const int16_t s = btrieve_call(static_cast<uint16_t>(kBtrvKeyOnly + get_op));
    uint8_t found[kBtrvKeyBuffer];
    std::memcpy(found, g_cur_key_buf, sizeof found);
    std::memcpy(g_cur_key_buf, saved, sizeof saved);
    ch.forward_key_saved = 0;
    if (s != kBtrvOk) {
      btrieve_status_flags(s);
      return;
    }
    answer_key(found, ch.key_length);
    return;
  }
  // Type 6: whole records by the current key, then back to the record the
  // channel stood on. Past the last record there is no next key, and a get
  // would lose the place a PREAD reads the last record from.
  if (op == kOpKeyStep && ch.method_flag && !ch.extract_held) {
    btrieve_status_flags(kBtrvEndOfFile);
    return;
  }
  const bool had_position = ch.forward_key_saved != 0;
  const uint32_t position = static_cast<uint32_t>(ch.byte_position);
  std::vector<uint8_t> data(g_btrieve_data, g_btrieve_data + kBtrieveDataBytes);
  g_btrieve_data_length = kBtrieveDataBytes - 1;
  // A held record answers with its own key in the current sort.
  const bool held = ch.extract_held && !ch.position_by_index && op == kOpKeyStep && had_position;
  if (held) put_le32(g_btrieve_data, position);
  const int16_t s = btrieve_call(held ? kBtrvGetDirect : get_op);
  uint8_t key[kIsamMaxKeyLength] = {};
  const IsamKeyDescription* d = current_sort();
  if (s == kBtrvOk && d != nullptr) btrieve_sort_key(*d, g_btrieve_data, ch.record_length, separator(), key);
  if (get_op == kBtrvGetFirst && ch.key_unpositioned && s == kBtrvOk) {
    // Before the first record the channel stays there: the next READ reads
    // the first record, not the one after it.
    g_btrieve_data_length = kBtrieveDataBytes - 1;
    btrieve_call(kBtrvGetPrevious);
  } else if (had_position) {
    put_le32(g_btrieve_data, position);
    g_btrieve_data_length = kBtrieveDataBytes - 1;
    btrieve_call(kBtrvGetDirect);
  }
  std::memcpy(g_btrieve_data, data.data(), data.size());
  std::memcpy(g_cur_key_buf, saved, sizeof saved);
  if (s != kBtrvOk) {
    btrieve_status_flags(s);
    return;
  }
  answer_key(key, d != nullptr ? static_cast<uint32_t>(d->key_length) : 0);
}

// ---- Whole-file requests ---------------------------------------------------------

void close_request() {
  release_held();
  if (btrieve_position_block() != nullptr) {
    release_channel_record_locks(kHeldByRead | kHeldByTransaction | kHeldForRemove);
    call_data(kBtrvClose, 0);
  }
  g_cur_channel.lock_entry = nullptr;
  g_io_status = 0;
  drop_channel_state();
  FileDescriptor& f = fdt();
  if (f.reopen_count > 0) --f.reopen_count;
}

// LOCK (1) and UNLOCK (2): the file opened again exclusively or normally,
// the channel's place kept.
void reopen_request(int mode) {
  ChannelBlock& ch = g_cur_channel;
  FileDescriptor& f = fdt();
  release_held();
  uint8_t key[kBtrvKeyBuffer];
  std::memcpy(key, g_cur_key_buf, sizeof key);
  const uint64_t position = ch.position;
  const bool had_position = ch.forward_key_saved && take_position();
  const uint32_t physical = static_cast<uint32_t>(ch.byte_position);
  call_data(kBtrvClose, 0);
  g_io_status = 0;
  const std::string path = f.full_path;
  // LOCK reports a file other channels have open as busy at once, as on a
  // native file: waiting is for busy records.
  int16_t s = open_path(path, mode, mode == 1 ? 1 : btrieve_busy_calls());
  if (s != kBtrvOk && mode == 1) {
    s = open_path(path, 2);
    if (s == kBtrvOk) fail(kStatusBusy);
  } else if (s != kBtrvOk) {
    btrieve_status_flags(s);
  }
  // The records the channel holds (a transaction's changes) were let go
  // with the file: they are locked again.
  for (const RecordLockEntry* e = f.lock_list; s == kBtrvOk && e != nullptr; e = e->next) {
    if (e->channel != g_channel_number || e->bits == 0) continue;
    put_le32(g_btrieve_data, static_cast<uint32_t>(e->record));
    g_btrieve_data_length = kBtrieveDataBytes - 1;
    btrieve_call(kBtrvGetDirect + kBtrvLockBias);
  }
  if (s == kBtrvOk && had_position) {
    put_le32(g_btrieve_data, physical);
    g_btrieve_data_length = kBtrieveDataBytes - 1;
    if (btrieve_call(kBtrvGetDirect) != kBtrvOk) ch.forward_key_saved = 0;
  }
  std::memcpy(g_cur_key_buf, key, sizeof key);
  ch.position = position;
  ch.byte_position = physical;
  if (mode == 1 && s == kBtrvOk && (g_io_status & kStatusFailed) == 0) {
    f.file_locked = 1;
    f.lock_channel = g_channel_number;
  }
  if (mode == 2) f.file_locked = 0;
}

void erase_request() {
  FileDescriptor& f = fdt();
  if (btrieve_position_block() != nullptr) close_request();
  const std::string path = f.full_path;
  if (unlink(path.c_str()) != 0) {
    g_os_error = errno;
    fail(errno == ENOENT ? kStatusNotFound : kStatusOsError);
    return;
  }
  unlink((path + ".kbd").c_str());
  std::string sort_path;
  if (f.file_type == kTypeMsort && f.open_mode != kKeysModeCharacter && btrieve_sort_file_path(path, &sort_path))
    unlink(sort_path.c_str());
}

// ---- Creation ---------------------------------------------------------------------

// The page size for records of r bytes whose largest key entry is e bytes.
uint16_t page_size_for(uint32_t r, uint32_t e, bool msort) {
  uint32_t best = 0;
  double best_waste = 1e9;
  for (uint32_t p = 512; p <= 4096; p += 512) {
    const double waste = r > p - 6 ? 100.0 : static_cast<double>(((p - 6) % r) + 6) / p;
    if (waste <= best_waste) {
      best_waste = waste;
      best = p;
    }
  }
  if (msort && best < 1024) best = 1024;
  uint32_t need = 512;
  while (need < 4096 && need < 8 * e + 12) need += 512;
  return static_cast<uint16_t>(std::max(best, need));
}

void put_file_layout(std::vector<uint8_t>* b, uint16_t record, uint16_t page, uint16_t keys) {
  b->assign(kBtrvFileBlock, 0);
  put_le16(b->data(), record);
  put_le16(b->data() + 2, page);
  put_le16(b->data() + 4, keys);
}

void put_key_layout(std::vector<uint8_t>* b, uint16_t position, uint16_t length, uint16_t flags, uint8_t type) {
  uint8_t s[kBtrvKeyBlock] = {};
  put_le16(s, position);
  put_le16(s + 2, length);
  put_le16(s + 4, flags);
  s[10] = type;
  b->insert(b->end(), s, s + kBtrvKeyBlock);
}

int16_t create_with(const std::string& path, const std::vector<uint8_t>& layout, int8_t mode) {
  uint8_t saved[kBtrvKeyBuffer];
  std::memcpy(saved, g_cur_key_buf, sizeof saved);
  const int8_t saved_key = key_number();
  set_key_buffer(path.c_str(), static_cast<uint32_t>(path.size()));
  std::memcpy(g_btrieve_data, layout.data(), layout.size());
  g_btrieve_data_length = static_cast<uint16_t>(layout.size());
  set_key_number(mode);
  const int16_t s = btrieve_call(kBtrvCreate);
  set_key_number(saved_key);
  std::memcpy(g_cur_key_buf, saved, sizeof saved);
  return s;
}

void create_natively() {
  FileDescriptor& f = fdt();
  f.access_kind = kAccessNative;
  g_cur_access = type2() ? native_access : isam_access;
  g_cur_access();
}

bool msort_fits(const std::vector<IsamKeyDescription>& sorts, uint32_t record) {
  uint32_t parts = 0;
  for (const IsamKeyDescription& d : sorts) {
    for (int16_t i = 0; i < d.part_count; ++i)
      if (d.parts[i].field != 0) return false;
    parts += static_cast<uint32_t>(d.part_count);
  }
  return !sorts.empty() && parts < 25 && record <= kMaxBtrieveRecord && sorts.size() <= kIsamMaxKeys;
}

// Adds sort d as a supplemental index of the open file. The status.
int16_t add_index(const IsamKeyDescription& d) {
  std::vector<uint8_t> segs;
  const uint16_t flags = static_cast<uint16_t>(kSupplementalFlags | ((d.flags & kIsamDuplicates) ? kBtrvKeyDuplicates : 0));
  btrieve_sort_segments(d, flags, &segs);
  std::memcpy(g_btrieve_data, segs.data(), segs.size());
  g_btrieve_data_length = static_cast<uint16_t>(segs.size());
  return btrieve_call(kBtrvCreateIndex);
}

void create_request() {
  FileDescriptor& f = fdt();
  char built[kBtrvKeyBuffer];
  const bool t2 = f.file_type == kTypeSortDirect;
  if (t2) {
    const uint32_t K = f.key_length, L = f.record_length;
    if (K + L > kMaxBtrieveRecord || K == 0) {
      create_natively();
      return;
    }
    if (!btrieve_build_path(f, built)) return;
    std::vector<uint8_t> layout;
    const uint16_t page = page_size_for(K + L + 6, K + 8, false);
    put_file_layout(&layout, static_cast<uint16_t>(K + L + 4), page, 2);
    put_key_layout(&layout, 1, static_cast<uint16_t>(K), kBtrvKeyExtended, kBtrvTypeString);
    put_key_layout(&layout, static_cast<uint16_t>(K + L + 1), 4, kBtrvKeyExtended, kBtrvTypeAutoIncrement);
    const int16_t s = create_with(built, layout, -1);
    if (s == kBtrvRecordManagerInactive) {
      create_natively();
      return;
    }
    if (s != kBtrvOk) btrieve_status_flags(s);
    f.file_kind = kKindRegular;
    return;
  }
  const std::vector<IsamKeyDescription> sorts(g_sort_table, g_sort_table + std::max(0, g_sort_count));
  const uint32_t L = g_isam_create_block.record_length;
  if (!msort_fits(sorts, L)) {
    create_natively();
    return;
  }
  for (size_t i = 0; i < sorts.size(); ++i)
    for (size_t j = i + 1; j < sorts.size(); ++j)
      if (std::memcmp(sorts[i].name, sorts[j].name, sizeof sorts[i].name) == 0) {
        fail(kStatusInvalidParameter);
        return;
      }
  if (!btrieve_build_path(f, built)) return;
  const std::string path = built;
  uint32_t e = 0;
  for (const IsamKeyDescription& d : sorts)
    e = std::max<uint32_t>(e, d.key_length + 8u + ((d.flags & kIsamDuplicates) ? 4u : 0u));
  std::vector<uint8_t> layout;
  put_file_layout(&layout, static_cast<uint16_t>(L), page_size_for(L + 2, e, true), 1);
  btrieve_sort_segments(sorts[0], kBtrvKeyExtended, &layout);
  int16_t s = create_with(path, layout, -1);
  if (s == kBtrvRecordManagerInactive) {
    create_natively();
    return;
  }
  if (s != kBtrvOk) {
    btrieve_status_flags(s);
    return;
  }
  bool made = btrieve_new_position_block();
  s = made ? open_path(path, 1) : kBtrvIoError;
  for (size_t i = 1; s == kBtrvOk && i < sorts.size(); ++i) s = add_index(sorts[i]);
  if (made) {
    if (btrieve_position_block() != nullptr) call_data(kBtrvClose, 0);
    btrieve_free_position_block();
  }
  g_io_status = 0;
  std::string sort_path;
  if (s == kBtrvOk && btrieve_sort_file_path(path, &sort_path) && !btrieve_write_sort_file(sort_path, sorts)) {
    g_os_error = errno;
    s = kBtrvIoError;
  }
  if (s != kBtrvOk) {
    // A failed create leaves nothing behind.
    unlink(path.c_str());
    unlink((path + ".kbd").c_str());
    if (!sort_path.empty()) unlink(sort_path.c_str());
    btrieve_status_flags(s);
  }
  f.file_kind = kKindRegular;
}

// ---- Sorts ------------------------------------------------------------------------

void rewrite_sort_file() {
  FileDescriptor& f = fdt();
  std::string sort_path;
  if (f.open_mode == kKeysModeCharacter || !btrieve_sort_file_path(f.full_path, &sort_path)) return;
  if (!btrieve_write_sort_file(sort_path, sorts_of()->sorts)) {
    g_os_error = errno;
    fail(kStatusOsError);
  }
}

void addsort_request() {
  FileDescriptor& f = fdt();
  BtrieveSorts* s = sorts_of();
  if (type2() || s == nullptr || g_sort_count < 1) {
    fail(kStatusInvalidParameter);
    return;
  }
  IsamKeyDescription d = g_sort_table[0];
  uint32_t parts = static_cast<uint32_t>(d.part_count);
  for (const IsamKeyDescription& k : s->sorts) parts += static_cast<uint32_t>(k.part_count);
  bool fits = parts < 25 && s->sorts.size() < kIsamMaxKeys;
  for (int16_t i = 0; i < d.part_count; ++i) fits = fits && d.parts[i].field == 0;
  if (f.open_mode == kKeysModeCharacter) fits = fits && d.name[0] == 0 && s->sorts.size() < 24;
  for (const IsamKeyDescription& k : s->sorts)
    if (d.name[0] != 0 && std::memcmp(k.name, d.name, sizeof d.name) == 0) fits = false;
  if (!fits) {
    fail(kStatusInvalidParameter);
    return;
  }
  if (d.name[0] == 0) {
    // The first number no sort is named by.
    for (int n = 0;; ++n) {
      char name[20] = {};
      std::snprintf(name, sizeof name, "%d", n);
      bool used = false;
      for (const IsamKeyDescription& k : s->sorts) used = used || std::memcmp(k.name, name, sizeof name) == 0;
      if (!used) {
        std::memcpy(d.name, name, sizeof name);
        break;
      }
    }
  }
  const int16_t st = add_index(d);
  if (st != kBtrvOk) {
    btrieve_status_flags(st);
    return;
  }
  s->sorts.push_back(d);
  g_cur_channel.index_slot = static_cast<uint8_t>(s->sorts.size());
  rewrite_sort_file();
}

void remsort_request() {
  FileDescriptor& f = fdt();
  BtrieveSorts* s = sorts_of();
  if (type2() || s == nullptr) {
    fail(kStatusInvalidParameter);
    return;
  }
  size_t k = s->sorts.size();
  for (size_t i = 0; i < s->sorts.size(); ++i)
    if (std::memcmp(s->sorts[i].name, g_opt_srt, sizeof s->sorts[i].name) == 0) k = i;
  if (k == s->sorts.size()) {
    fail(kStatusInvalidParameter);
    return;
  }
  if (k == 0) {
    fail(f.open_mode == kKeysModeCharacter ? kStatusMissingKey : kStatusPrimarySort);
    return;
  }
  const int8_t saved = key_number();
  set_key_number(static_cast<int8_t>(k));
  g_btrieve_data_length = 0;
  const int16_t st = btrieve_call(kBtrvDropIndex);
  set_key_number(saved == static_cast<int8_t>(k) ? 0 : saved > static_cast<int8_t>(k) ? static_cast<int8_t>(saved - 1) : saved);
  if (st != kBtrvOk) {
    btrieve_status_flags(st);
    return;
  }
  s->sorts.erase(s->sorts.begin() + static_cast<std::ptrdiff_t>(k));
  g_cur_channel.index_slot = static_cast<uint8_t>(s->sorts.size());
  rewrite_sort_file();
}

// The journal's before-image of a type-6 write: the record the key of
// the first sort names (the key area's key when the journal writer marked
// KEY= with 175, else the key built from the record in the buffer)
// delivered after the key area; the key buffer and key area are kept.
void before_image_request() {
  ChannelBlock& ch = g_cur_channel;
  BtrieveSorts* sorts = sorts_of();
  if (type2() || sorts == nullptr || sorts->sorts.empty()) {
    fail(kStatusInvalidParameter);
    return;
  }
  constexpr uint8_t kJournalKey = 175;
  const uint32_t K = ch.key_length, L = ch.record_length;
  if (grow_io_buffer(K + 2 + L) != 0) {
    fail(kStatusRecordTooLarge);
    return;
  }
  uint8_t saved_buf[kBtrvKeyBuffer], saved_area[kKeyAreaBytes];
  std::memcpy(saved_buf, g_cur_key_buf, sizeof saved_buf);
  std::memcpy(saved_area, g_io_buffer, std::min<uint32_t>(K, kKeyAreaBytes));
  const IsamKeyDescription& first = sorts->sorts[0];
  uint8_t key[kIsamMaxKeyLength] = {};
  // The record to be written (its key's source) before the read replaces it.
  const std::vector<uint8_t> record_copy = [&] {
    std::vector<uint8_t> r(L, 0);
    std::memcpy(r.data(), g_io_buffer + K + 2, std::min<uint32_t>(L, load_le16(g_io_buffer + K)));
    return r;
  }();
  const uint32_t n = g_opt_key == kJournalKey
                         ? static_cast<uint32_t>(first.key_length)
                         : stored_key(first, record_copy.data(), key);
  if (g_opt_key == kJournalKey) std::memcpy(key, g_io_buffer, n);
  const int8_t saved = key_number();
  set_key_number(0);
  set_key_buffer(key, n);
  const int16_t s = get(kBtrvGetEqual, true);
  set_key_number(saved);
  if (s == kBtrvOk) {
    put_le16(g_io_buffer + K, static_cast<uint16_t>(L));
    std::memcpy(g_io_buffer + K + 2, g_btrieve_data, L);
    unlock_unless_held(static_cast<uint32_t>(ch.byte_position));
  }
  std::memcpy(g_cur_key_buf, saved_buf, sizeof saved_buf);
  // The change capture takes the record's key from the key area: the key
  // of the first sort as a read gives it.
  if (g_opt_key == kJournalKey) {
    std::memcpy(g_io_buffer, saved_area, std::min<uint32_t>(K, kKeyAreaBytes));
  } else {
    uint8_t built[kIsamMaxKeyLength] = {};
    btrieve_sort_key(first, record_copy.data(), L, separator(), built);
    std::memset(g_io_buffer, 0, std::min<uint32_t>(K, kKeyAreaBytes));
    std::memcpy(g_io_buffer, built, std::min<uint32_t>(K, kIsamMaxKeyLength));
  }
  if (s != kBtrvOk) btrieve_status_flags(s);
}

// IND( of a type-2 file: the record number of the record the key buffer
// leads to, the channel's place kept.
void record_index_request() {
  ChannelBlock& ch = g_cur_channel;
  if (!type2()) {
    fail(kStatusOsError);
    return;
  }
  uint8_t saved[kBtrvKeyBuffer];
  std::memcpy(saved, g_cur_key_buf, sizeof saved);
  const int16_t s = get(ch.key_unpositioned ? kBtrvGetFirst : kBtrvGetGreater, false);
  if (s == kBtrvOk) {
    ch.position = load_le32(g_btrieve_data + ch.key_length + ch.record_length) - 1u;
    unlock_unless_held(static_cast<uint32_t>(ch.byte_position));
  }
  std::memcpy(g_cur_key_buf, saved, sizeof saved);
  ch.forward_key_saved = 0;
  if (s != kBtrvOk) btrieve_status_flags(s);
}

// RENAME: the file, its data file and its sort-definition file take the
// new name; none replaces a file that exists, and a failure puts back
// what was renamed.
void rename_request() {
  FileDescriptor& f = fdt();
  if (btrieve_position_block() != nullptr) {
    call_data(kBtrvClose, 0);
    drop_channel_state();
    if (f.reopen_count > 0) --f.reopen_count;
  }
  g_io_status = 0;
  const std::string from = f.full_path;
  char saved[kFdtNameBytes];
  std::memcpy(saved, f.name, kFdtNameBytes);
  const uint8_t saved_length = f.name_length;
  std::memcpy(f.name, f.new_name, kFdtNameBytes);
  f.name[kFdtNameBytes - 1] = 0;
  f.name_length = static_cast<uint8_t>(std::strlen(f.name));
  char built[kBtrvKeyBuffer];
  const bool ok = btrieve_build_path(f, built);
  std::memcpy(f.name, saved, kFdtNameBytes);
  f.name_length = saved_length;
  if (!ok) return;
  const std::string to = built;
  std::vector<std::pair<std::string, std::string>> moves = {{from, to}, {from + ".kbd", to + ".kbd"}};
  std::string sort_from, sort_to;
  if (f.file_type == kTypeMsort && f.open_mode != kKeysModeCharacter && btrieve_sort_file_path(from, &sort_from) &&
      btrieve_sort_file_path(to, &sort_to) && access(sort_from.c_str(), F_OK) == 0)
    moves.emplace_back(sort_from, sort_to);
  for (size_t i = 0; i < moves.size(); ++i) {
    if (renameat2(AT_FDCWD, moves[i].first.c_str(), AT_FDCWD, moves[i].second.c_str(), RENAME_NOREPLACE) != 0) {
      g_os_error = errno;
      const uint32_t bits = errno == EEXIST ? kStatusNotFound : kStatusOsError;
      while (i-- > 0) rename(moves[i].second.c_str(), moves[i].first.c_str());
      fail(bits);
      return;
    }
  }
}

void initfile_request() {
  FileDescriptor& f = fdt();
  if (!type2() && f.open_mode == kKeysModeCharacter) {
    fail(kStatusNotValidFile);
    return;
  }
  // The description of the file as it is, then the file made again
  // under a temporary name and renamed over it, so that a failure keeps
  // the file as it was.
  const bool open_here = btrieve_position_block() != nullptr;
  if (!open_here && !btrieve_new_position_block()) {
    fail(kStatusResource);
    return;
  }
  const std::string path = f.full_path;
  int16_t s = kBtrvOk;
  if (open_here) {
    call_data(kBtrvClose, 0);
    g_io_status = 0;
  }
  s = open_path(path, 1);
  std::vector<uint8_t> layout;
  if (s == kBtrvOk) {
    g_btrieve_data_length = kBtrieveDataBytes - 1;
    const int8_t saved = key_number();
    set_key_number(0);
    s = btrieve_call(kBtrvStat);
    set_key_number(saved);
    if (s == kBtrvOk) layout.assign(g_btrieve_data, g_btrieve_data + g_btrieve_data_length);
  }
  if (s == kBtrvOk) {
    // The record count of a stat is no part of a create.
    std::memset(layout.data() + 6, 0, 4);
    for (size_t at = kBtrvFileBlock; at + kBtrvKeyBlock <= layout.size(); at += kBtrvKeyBlock)
      std::memset(layout.data() + at + 6, 0, 4);
    const std::string temp = path + ".new";
    s = create_with(temp, layout, 0);
    if (s == kBtrvOk) {
      if (rename((temp + ".kbd").c_str(), (path + ".kbd").c_str()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        g_os_error = errno;
        s = kBtrvIoError;
      }
    }
    unlink(temp.c_str());
    unlink((temp + ".kbd").c_str());
  }
  // The file statements open a file for INITFILE on their scratch
  // channel only: it is closed again here.
  call_data(kBtrvClose, 0);
  g_io_status = 0;
  drop_channel_state();
  if (open_here && f.reopen_count > 0) --f.reopen_count;
  if (s != kBtrvOk) btrieve_status_flags(s);
  g_cur_channel.forward_key_saved = 0;
  g_cur_channel.key_unpositioned = 1;
}

}  // namespace

void btrieve_access() {
  g_io_status = 0;
  if (g_cur_fdt == nullptr) {
    fail(kStatusOsError);
    return;
  }
  const uint32_t op = g_io_op;
  const bool open_op = op == kOpOpen || op == kOpReopen;
  // A file-server disk keeps its files itself: the record manager never
  // sees them. An open there makes the channel the server's, as without
  // PRM BTRIEVE; a failed one leaves the device search to the next disk.
  DeviceRecord* device = g_cur_device;
  if (device != nullptr && device->device_class == kClassRemoteServer && device->driver != nullptr &&
      device->driver != btrieve_access) {
    device->driver();
    if (open_op && (g_io_status & kStatusFailed) == 0) {
      fdt().access_kind = kAccessNative;
      g_cur_access = device->driver;
    }
    return;
  }
  // The open gives the channel the native pair afterwards: held records
  // are let go through this routine's own.
  if (btrieve_position_block() != nullptr) use_btrieve_lock_pair();
  if (!open_op && op != kOpCreate && btrieve_position_block() == nullptr && op != kOpErase && op != kOpInitfile &&
      op != kOpClose && op != kOpCloseKeep && op != kOpRename) {
    fail(kStatusNotValidFile);
    return;
  }
  if ((g_opt_ind && fdt().file_type == kTypeMsort) || g_opt_lock) {
    g_opt_lock = 0;
    fail(kStatusInvalidParameter);
    return;
  }
  switch (op) {
    case kOpOpen:
    case kOpReopen:
      open_request();
      return;
    case kOpClose:
    case kOpCloseKeep:
      close_request();
      return;
    case kOpWrite:
      write_request();
      return;
    case kOpRead:
    case kOpReadRecord:
      read_request();
      return;
    case kOpRemove:
      remove_request();
      return;
    case kOpCreate:
      create_request();
      return;
    case kOpErase:
      erase_request();
      return;
    case kOpKeyStep:
    case kOpKeyStepBack:
    case kOpLastKey:
    case kOpFirstKey:
      key_request(op);
      return;
    case kOpTransferRead:
    case kOpSaveProgram:
      fail(kStatusOsError);
      return;
    case kOpLock:
      reopen_request(1);
      return;
    case kOpUnlock:
      reopen_request(2);
      return;
    case kOpInitfile:
      initfile_request();
      return;
    case kOpAddsort:
      addsort_request();
      return;
    case kOpRemsort:
      remsort_request();
      return;
    case kOpRecordIndex:
      record_index_request();
      return;
    case kOpRename:
      rename_request();
      return;
    case kOpBeforeImage:
      before_image_request();
      return;
    default:
      return;
  }
}
