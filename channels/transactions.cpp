// Transactions: TRANSACTION BEGIN, COMMIT and ROLLBACK over the task's
// transaction log. Every write or remove inside a transaction leaves one
// entry in the transaction list (where its before-image record lies in the
// log, and which channel holds the record); ROLLBACK undoes the entries
// newest first from the records, COMMIT performs the removes held back and
// makes the changes durable (the log's rewind past the transaction, synced
// after the files are written, is its commit); both give the transaction's
// record locks back and close the channels CLOSE marked meanwhile.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channels/access_methods.h"
#include "channels/byte_locks.h"
#include "channels/channel_open.h"
#include "channels/channel_table.h"
#include "channels/commit_sync.h"
#include "channels/journal.h"
#include "channels/kept_op_locks.h"
#include "channels/log_file_io.h"
#include "channels/os_error_map.h"
#include "channels/os_file_host.h"
#include "channels/native_access.h"
#include "channels/os_file.h"
#include "channels/record_locks.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "isam/isam_access.h"
#include "platform/mapped_file.h"
#include "startup/prm_options.h"
#include "statements/stmt_io.h"

void (*g_remote_transaction_locks_hook)(uint16_t channel, DeviceRecord* device) = nullptr;

namespace {

struct TransactionFileEntry {
  uint32_t position;  // of the WR, IN or RM record in the transaction log
  uint32_t length;
  uint16_t channel;
  FileDescriptor* fdt;
};

struct HeldBackRemove {
  uint16_t channel;
  FileDescriptor* fdt;
  std::vector<uint8_t> key;  // without the zeros that pad it to the key area
  bool active;
};

std::vector<TransactionFileEntry> s_entries;
// In the order they were made: COMMIT performs them newest first.
std::vector<HeldBackRemove> s_removes;
// The active removes of s_removes (their places in it) by file and key:
// every keyed write of the transaction asks whether it brings a removed key
// back, and a transaction can hold tens of thousands of removes.
std::unordered_map<std::string, std::vector<size_t>> s_removes_by_key;

std::string held_remove_key(const FileDescriptor* fdt, const uint8_t* key, size_t length) {
  std::string k(sizeof fdt + length, '\0');
  std::memcpy(k.data(), &fdt, sizeof fdt);
  if (length != 0) std::memcpy(k.data() + sizeof fdt, key, length);
  return k;
}

void forget_held_removes() {
  s_removes.clear();
  s_removes_by_key.clear();
}

// The remove at place i in s_removes is performed, or cancelled.
void retire_held_remove(size_t i) {
  HeldBackRemove& r = s_removes[i];
  r.active = false;
  const auto it = s_removes_by_key.find(held_remove_key(r.fdt, r.key.data(), r.key.size()));
  if (it == s_removes_by_key.end()) return;
  std::vector<size_t>& places = it->second;
  places.erase(std::remove(places.begin(), places.end(), i), places.end());
  if (places.empty()) s_removes_by_key.erase(it);
}

std::set<int> s_written_fds;
// The descriptor of the last change noted, which the next change mostly
// shares.
int s_last_written_fd = -1;

struct OpenRecord {
  uint32_t position;
  uint32_t length;
};
// The OP records of OPENs inside the transaction.
std::vector<OpenRecord> s_opens;
// g_log_records_lost as the transaction began: a record of the
// transaction that the journal or the log lost moves it.
uint32_t s_lost_at_begin = 0;

bool transaction_lost_a_record() { return g_log_records_lost != s_lost_at_begin; }

// The error of a failed sync, as the OS layer gives it (15 for a full disk).
int32_t sync_failure_error(int sync_errno) {
  g_io_status = 0;
  return status_to_error(os_error_to_status(os_error_from_errno(sync_errno), nullptr));
}

bool notrans() { return g_prm_switches[kPrmNotrans] == 1; }
bool journal_on() { return g_journaling && (g_journal_state & kJournalingBit) && log_is_open(g_journal_context); }

void plain_call() {
  if (g_cur_access != nullptr)
    g_cur_access();
  else
    g_io_status |= kStatusFailed;
}

void write_tlog(const char* type) {
  LogContext* saved = g_log_context;
  g_log_context = &g_tlog_context;
  write_journal_record(0, type, nullptr, false);
  g_log_context = saved;
}

// The rewind: the next record goes where the transaction's first went, its
// end marker there and nothing of the transaction's behind it; the OP
// records of the channels the transaction opened go back in, for those
// channels stay open. False when the log could not be rewound (errno
// says why): its records are still there to be undone.
bool truncate_transaction_log() {
  LogContext& log = g_tlog_context;
  std::vector<uint8_t> opens;
  for (const OpenRecord& o : s_opens) {
    const size_t at = opens.size();
    opens.resize(at + o.length);
    if (!log_read_at(log, o.position, opens.data() + at, o.length)) opens.resize(at);
  }
  s_opens.clear();
  const uint64_t end = log.end_mark;
  log.end_mark = log.last_record = log.start_mark;
  if (!log_rewind(log, log.start_mark, end)) return false;
  if (opens.empty()) return true;
  const size_t records = opens.size();
  opens.insert(opens.end(), kEndMarkerBytes, 0xFF);
  // Without them a later recovery finds no file for the channels and
  // keeps the log as damaged rather than guess; the rewind stands.
  if (!log_write_at(log, log.start_mark, opens.data(), static_cast<uint32_t>(opens.size()))) {
    log_cut(log, log.start_mark);
    return true;
  }
  log.end_mark = log.start_mark = log.start_mark + static_cast<uint32_t>(records);
  return true;
}

// The caller's channel is put back in the table and loaded again at the
// end, so that changes made through other selections are not lost.
struct ChannelSave {
  uint16_t number = g_channel_number;
  bool had = g_cur_channel.device != nullptr;
  ChannelSave() {
    if (had) channel_table_op(7);
  }
  void restore() const {
    g_channel_number = number;
    // The extension block of the last channel worked on is not this one's.
    g_cur_channel_ext = ChannelBlock{};
    if (had && find_channel_entry() != nullptr && channel_table_op(6) == 0) return;
    g_cur_channel = ChannelBlock{};
    g_cur_channel_ext = ChannelBlock{};
  }
};

// The statement's option flags, which the undo requests borrow.
struct OptionSave {
  uint8_t key = g_opt_key, ind = g_opt_ind;
  int32_t dom = g_opt_dom;
  ~OptionSave() {
    g_opt_key = key;
    g_opt_ind = ind;
    g_opt_dom = dom;
  }
  OptionSave() = default;
  OptionSave(const OptionSave&) = delete;
  OptionSave& operator=(const OptionSave&) = delete;
};

// Makes channel n current without saving the working area first.
bool load_channel(uint16_t n) {
  g_channel_number = n;
  // Loading a channel without a second file does not touch the extension
  // block: what the last channel left there must not pass for its own.
  g_cur_channel_ext = ChannelBlock{};
  return channel_table_op(6) == 0 && g_cur_fdt != nullptr;
}

// A DLINK channel's second file (its sort or text file) rides in the
// extension block: a change made there is undone, completed and unlocked
// there, not on the data file. The data file's block goes back before the
// channel is saved.
class FileHalf {
 public:
  explicit FileHalf(const FileDescriptor* f)
      : swapped_(f != nullptr && g_cur_fdt != f && g_cur_channel_ext.fdt == f) {
    if (swapped_) std::swap(g_cur_channel, g_cur_channel_ext);
  }
  ~FileHalf() {
    if (swapped_) std::swap(g_cur_channel, g_cur_channel_ext);
  }
  FileHalf(const FileHalf&) = delete;
  FileHalf& operator=(const FileHalf&) = delete;

 private:
  bool swapped_;
};

void release_locks_of_current(uint16_t n) {
  std::vector<RecordLockEntry*> held;
  for (RecordLockEntry* e = g_cur_fdt->lock_list; e != nullptr; e = e->next)
    if (e->channel == n && (e->bits & (kHeldByTransaction | kHeldForRemove))) held.push_back(e);
  release_record_lock_entries(held, kHeldByTransaction | kHeldForRemove | kHeldByRead);
  g_cur_channel.lock_entry = nullptr;
  g_cur_channel.extract_held = 0;
}

void release_transaction_locks() {
  // A transaction's changes mostly go through one channel after another:
  // a run of them names its channel once.
  std::vector<uint16_t> channels;
  const auto add = [&channels](uint16_t n) {
    if (channels.empty() || channels.back() != n) channels.push_back(n);
  };
  for (const TransactionFileEntry& e : s_entries) add(e.channel);
  for (const HeldBackRemove& r : s_removes) add(r.channel);
  // Gateway tables pass the gate uncaptured: the rows their channels
  // changed are on the lock list alone.
  for (ChannelTableEntry* e = g_channel_table; e != nullptr && e < g_channel_table_end; ++e)
    if (e->block != nullptr && e->block->access == ffs_tcp_access && e->block->fdt != nullptr &&
        e->block->fdt->lock_list != nullptr)
      add(e->number);
  std::sort(channels.begin(), channels.end());
  channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
  forget_held_removes();
  const ChannelSave saved;
  for (const uint16_t n : channels) {
    if (!load_channel(n)) continue;
    release_locks_of_current(n);
    if (g_cur_channel_ext.fdt != nullptr && g_cur_channel_ext.fdt != g_cur_fdt) {
      const FileHalf second(g_cur_channel_ext.fdt);
      release_locks_of_current(n);
    }
    channel_table_op(7);
  }
  // The servers hold the locks of their own channels.
  if (g_remote_transaction_locks_hook != nullptr) {
    for (ChannelTableEntry* e = g_channel_table; e != nullptr && e < g_channel_table_end; ++e) {
      if (e->block == nullptr || e->number == kConsoleChannel || e->number == kTransactionLogChannel ||
          e->number == kSystemChannel || e->number == kUnusedChannelSlot)
        continue;
      g_remote_transaction_locks_hook(e->number, e->block->device);
    }
  }
  saved.restore();
}

void close_transaction_channels() {
  const ChannelSave saved;
  bool again = true;
  while (again) {
    again = false;
    for (ChannelTableEntry* e = g_channel_table; e != nullptr && e < g_channel_table_end; ++e) {
      if (e->block == nullptr || !e->block->close_pending) continue;
      g_channel_number = e->number;
      if (channel_table_op(6) != 0) continue;
      g_cur_channel.close_pending = 0;
      g_cur_channel.closing = 1;
      close_channel();
      again = true;
      break;
    }
  }
  g_io_status = 0;
  saved.restore();
}

// Skips the OPT= text after a locator whose kind has bit 7; the body
// offset after it, or 0 when the text has no end.
uint32_t after_locator(const uint8_t* body, uint32_t n) {
  uint32_t p = kLocatorBytes;
  if (body[0] & 0x80) {
    const uint32_t limit = p + 128 < n ? p + 128 : n;
    while (p < limit && body[p] != 0) ++p;
    if (p >= limit) return 0;
    ++p;
  }
  return p;
}

struct ParsedImage {
  uint8_t kind;
  uint64_t address;
  uint32_t key_length;
  const uint8_t* first;
  uint32_t first_length;
  const uint8_t* second;
  uint32_t second_length;
  uint32_t images_at;
};

bool parse_image_body(const uint8_t* body, uint32_t n, ParsedImage* out) {
  if (n < kLocatorBytes + 2) return false;
  const uint32_t p = after_locator(body, n);
  if (p == 0 || p + 2 > n) return false;
  out->kind = body[0] & 0x7F;
  out->address = load_be48(body + 1);
  out->key_length = body[6];
  out->images_at = p;
  const uint32_t a = load_be16(body + p);
  if (a < 2 || p + a > n) return false;
  out->first = body + p + 2;
  out->first_length = a - 2;
  out->second = nullptr;
  out->second_length = 0;
  if (p + a + 2 <= n) {
    const uint32_t b = load_be16(body + p + a);
    if (b < 2 || p + a + b > n) return false;
    out->second = body + p + a + 2;
    out->second_length = b - 2;
  }
  const bool keyed = out->kind == 'T' || out->kind == 'W';
  return !keyed || out->key_length <= out->first_length;
}

void write_journal_body(const char* type, const std::vector<uint8_t>& body) {
  if (!journal_on()) return;
  LogContext* saved = g_log_context;
  g_log_context = &g_journal_context;
  const uint32_t keep = g_io_status;
  const bool linked_index = g_cur_channel.link_index_file && !g_cur_channel.open_dlink;
  if (linked_index) {
    g_record_requesting_channel = g_channel_number;
    g_record_channel_override = kSystemChannel;
  }
  write_journal_record(static_cast<uint32_t>(body.size()), type, body.data(), false);
  g_record_requesting_channel = 0;
  g_record_channel_override = 0;
  g_io_status = keep;
  g_log_context = saved;
}

void put_key(const uint8_t* key, uint32_t n) {
  const uint32_t K = g_cur_channel.key_length;
  std::memset(g_io_buffer, 0, K);
  std::memcpy(g_io_buffer, key, n < K ? n : K);
  g_opt_key = 1;
  // The key's own length, as KEY= gives it: an MSORT key on a remote disk
  // or an ODBC row key is sent at this length, not at the longest key's;
  // left from the statement before, a zero length names no record.
  g_key_length = static_cast<uint16_t>(n < K ? n : K);
}

struct OpLock {
  FileDescriptor* f;
  int32_t held = 0;
  explicit OpLock(bool take) : f(take ? g_cur_fdt : nullptr) {
    if (f != nullptr) held = hold_op_lock_across(*f);
    if (held == 0) f = nullptr;
    if (f != nullptr) g_journal_holds_locks = 1;
  }
  ~OpLock() {
    if (f == nullptr) return;
    g_journal_holds_locks = 0;
    let_go_op_lock_across(*f, held);
  }
  OpLock(const OpLock&) = delete;
  OpLock& operator=(const OpLock&) = delete;
};

// The kept per-operation locks of the open files with record locks
// deferred under them, held on from COMMIT's last request (or from the
// start of ROLLBACK) until it gives the transaction's record locks back
// (pin_kept_op_lock): those are then forgotten, never having reached the
// kernel.
class KeptLocksHeld {
 public:
  KeptLocksHeld() {
    const auto pin = [this](ChannelBlock* b) {
      if (b == nullptr || b->fdt == nullptr || !pin_kept_op_lock(*b->fdt)) return;
      try {
        held_.push_back(b->fdt);
      } catch (const std::bad_alloc&) {
        unpin_kept_op_lock(*b->fdt);
      }
    };
    for (ChannelTableEntry* e = g_channel_table; e != nullptr && e < g_channel_table_end; ++e) {
      if (e->number == kUnusedChannelSlot) continue;
      pin(e->block);
      pin(e->ext);
    }
  }
  ~KeptLocksHeld() { end(); }
  void end() {
    for (FileDescriptor* f : held_) unpin_kept_op_lock(*f);
    held_.clear();
  }
  KeptLocksHeld(const KeptLocksHeld&) = delete;
  KeptLocksHeld& operator=(const KeptLocksHeld&) = delete;

 private:
  std::vector<FileDescriptor*> held_;
};

}  // namespace

// Puts back the before-image of a WR record on the current channel.
uint32_t undo_write(const uint8_t* body, uint32_t n) {
  ChannelBlock& ch = g_cur_channel;
  if (ch.record_length == 0 && ch.file_type == kTypeSortDirect) return 0;
  ParsedImage im{};
  if (!parse_image_body(body, n, &im)) return 0;
  const uint32_t K = ch.key_length;
  const bool keyed = im.kind == 'T' || im.kind == 'W';
  if (grow_io_buffer(K + 2 + im.second_length) != 0) return kStatusFailed | kStatusRecordTooLarge;
  g_opt_key = 0;
  g_opt_ind = 0;
  ch.extract_held = 0;
  if (keyed) {
    put_key(im.first, im.key_length);
  } else {
    std::memset(g_io_buffer, 0, K);
    ch.position = im.address;
    g_opt_ind = 1;
  }
  put_le16(g_io_buffer + K, static_cast<uint16_t>(im.second_length));
  if (im.second_length) std::memcpy(g_io_buffer + K + 2, im.second, im.second_length);
  const bool journal = journal_on();
  const OpLock lock(journal);
  g_io_status = 0;
  g_io_op = kOpWrite;
  plain_call();
  const uint32_t status = g_io_status;
  if (journal && (status & kStatusFailed) == 0) {
    // The before-image is now what was written, the undone image what it
    // replaced.
    std::vector<uint8_t> rebuilt(body, body + im.images_at);
    const uint32_t kl = keyed ? im.key_length : 0;
    const size_t at = rebuilt.size();
    rebuilt.resize(at + 2 + kl + im.second_length);
    put_be16(rebuilt.data() + at, static_cast<uint16_t>(kl + im.second_length + 2));
    std::memcpy(rebuilt.data() + at + 2, im.first, kl);
    if (im.second_length) std::memcpy(rebuilt.data() + at + 2 + kl, im.second, im.second_length);
    const size_t at2 = rebuilt.size();
    rebuilt.resize(at2 + 2 + im.first_length - kl);
    put_be16(rebuilt.data() + at2, static_cast<uint16_t>(im.first_length - kl + 2));
    std::memcpy(rebuilt.data() + at2 + 2, im.first + kl, im.first_length - kl);
    write_journal_body("WR", rebuilt);
  }
  return status;
}

// Removes the record an IN record inserted. A key already gone is done.
uint32_t undo_insert(const uint8_t* body, uint32_t n) {
  ParsedImage im{};
  if (!parse_image_body(body, n, &im)) return 0;
  const uint32_t K = g_cur_channel.key_length;
  if (K == 0 || grow_io_buffer(K + 2) != 0) return 0;
  g_opt_ind = 0;
  g_cur_channel.extract_held = 0;
  put_key(im.first, im.key_length);
  put_le16(g_io_buffer + K, 0);
  const bool journal = journal_on();
  const OpLock lock(journal);
  g_io_status = 0;
  g_io_op = kOpRemove;
  plain_call();
  uint32_t status = g_io_status;
  if ((status & kStatusFailed) && (status & kStatusMissingKey)) status = 0;
  if (journal && g_io_status == 0) {
    std::vector<uint8_t> rm(body, body + im.images_at);
    const size_t at = rm.size();
    rm.resize(at + 2 + im.key_length);
    put_be16(rm.data() + at, static_cast<uint16_t>(im.key_length + 2));
    std::memcpy(rm.data() + at + 2, im.first, im.key_length);
    write_journal_body("RM", rm);
  }
  return status;
}

int32_t alloc_transaction_tables() {
  try {
    s_entries.reserve(64);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int32_t note_transaction_change() {
  try {
    s_entries.push_back(
        TransactionFileEntry{g_tlog_context.last_record, g_tlog_context.record_length, g_channel_number, g_cur_fdt});
  } catch (const std::bad_alloc&) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return 1;
  }
  return 0;
}

int32_t hold_back_remove(const uint8_t* key, uint32_t length) {
  try {
    s_removes.push_back(HeldBackRemove{g_channel_number, g_cur_fdt, std::vector<uint8_t>(key, key + length), true});
    const std::string k = held_remove_key(g_cur_fdt, key, length);
    try {
      s_removes_by_key[k].push_back(s_removes.size() - 1);
    } catch (const std::bad_alloc&) {
      // No key left listed with no remove behind it.
      const auto it = s_removes_by_key.find(k);
      if (it != s_removes_by_key.end() && it->second.empty()) s_removes_by_key.erase(it);
      s_removes.pop_back();
      throw;
    }
  } catch (const std::bad_alloc&) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return 1;
  }
  return 0;
}

void cancel_held_back_remove(const uint8_t* key, uint32_t length) {
  if (s_removes_by_key.empty()) return;
  const auto it = s_removes_by_key.find(held_remove_key(g_cur_fdt, key, length));
  if (it == s_removes_by_key.end()) return;
  for (const size_t i : it->second) s_removes[i].active = false;
  s_removes_by_key.erase(it);
}

bool key_removed_by_this_transaction(const FileDescriptor* fdt, const uint8_t* key, uint32_t length) {
  if ((g_journal_state & kTransactionBit) == 0 || s_removes_by_key.empty()) return false;
  // The key is held without the zeros that pad it to the key area.
  while (length > 0 && key[length - 1] == 0) --length;
  return s_removes_by_key.count(held_remove_key(fdt, key, length)) != 0;
}

void note_transaction_file(const FileDescriptor& f) {
  // A transaction's writes mostly go to the file of the write before.
  if (f.fd == s_last_written_fd) return;
  s_last_written_fd = f.fd;
  if (f.fd >= 0 && s_written_fds.insert(f.fd).second) {
    // Synced at COMMIT, the file's pages are written back whole: a record
    // changed in a large page would cost 2 MiB of writes at every COMMIT.
    use_small_pages_for(f.fd);
  }
  // The two files of an ISAM pair (index, then data) are both written.
  if (f.fd2 >= 0 && f.fd2 != f.fd && s_written_fds.insert(f.fd2).second) use_small_pages_for(f.fd2);
}

void note_transaction_open() {
  try {
    s_opens.push_back(OpenRecord{g_tlog_context.last_record, g_tlog_context.record_length});
  } catch (const std::bad_alloc&) {
    // Lost, a later recovery finds no file for the channel and keeps the
    // log as damaged rather than guess.
  }
}

void transaction_begin() {
  if (notrans()) return;
  if (!(g_journal_state & kLogOpenBit)) open_default_transaction_log();
  if (g_journal_state & kTransactionBit) {
    raise_error(kErrInTransaction);
    return;
  }
  g_tlog_context.start_mark = g_tlog_context.end_mark;
  s_lost_at_begin = g_log_records_lost;
  write_tlog("TB");
  g_journal_state |= kTransactionBit;
  g_tlog_context.active = 1;
  log_state_notice(g_tlog_context);
  s_entries.clear();
  forget_held_removes();
  s_written_fds.clear();
  s_last_written_fd = -1;
  s_opens.clear();
}

void transaction_commit() {
  if (notrans()) return;
  if (!(g_journal_state & kLogOpenBit)) {
    raise_error(kErrTlogNotOpen);
    return;
  }
  if (!(g_journal_state & kTransactionBit)) {
    raise_error(kErrNoTransaction);
    return;
  }
  if (transaction_lost_a_record()) {
    // Not all of the transaction is in the logs: nothing is committed, and
    // the transaction stays in progress for ROLLBACK to undo.
    raise_error(g_log_lost_error);
    return;
  }
  uint32_t status = 0;
  // The removes held back, newest first.
  {
    const OptionSave options;
    g_opt_dom = 0;
    const ChannelSave saved;
    for (size_t i = s_removes.size(); i-- > 0;) {
      const HeldBackRemove& r = s_removes[i];
      if (!r.active || !load_channel(r.channel)) continue;
      {
        const FileHalf half(r.fdt);
        const uint32_t K = g_cur_channel.key_length;
        if (K != 0 && grow_io_buffer(K + 2) == 0) {
          put_key(r.key.data(), static_cast<uint32_t>(r.key.size()));
          put_le16(g_io_buffer + K, 0);
          g_opt_ind = 0;
          g_io_status = 0;
          g_io_op = kOpRemove;
          // Locks of this record are the transaction's; the remove may go on.
          if (journal_on())
            remove_with_before_image();
          else
            plain_call();
          if ((g_io_status & kStatusFailed) && !(g_io_status & kStatusMissingKey)) status |= g_io_status;
          note_transaction_file(*g_cur_fdt);
        }
      }
      retire_held_remove(i);
      channel_table_op(7);
    }
    saved.restore();
  }
  // Durable before it is reported: the files and the journal, then the log
  // rewound to where the transaction began. The rewind is the commit: with
  // the transaction's records gone nothing is left to undo, and until the
  // rewind is on disk the transaction lies in the log, to be undone after
  // a crash. The files are written first, so that a commit never reaches
  // the disk ahead of its changes; a file that needs nothing on disk but
  // its bytes is written and waited for without a flush of the disk's
  // cache, and the log's sync flushes it with the rewind (a system stopping
  // in that flush may keep the one and not the other, as it may keep part
  // of a transaction under way). The rewind needs no TC record and no sync
  // of its own.
  KeptLocksHeld kept;
  int32_t sync_error =
      sync_transaction_files(s_written_fds, log_is_remote(g_tlog_context) ? -1 : g_tlog_context.fd);
  if (journal_on() && !log_sync(g_journal_context) && sync_error == 0) sync_error = errno;
  // The removes' records lost: reported, as a failed sync is.
  const bool lost = transaction_lost_a_record();
  if (!truncate_transaction_log() && sync_error == 0) sync_error = errno != 0 ? errno : EIO;
  // The rewind is the commit itself: the marker where the transaction's
  // records began, or, for a log cut, its size, which a data sync covers
  // as what reading the data needs.
  if (!log_sync(g_tlog_context) && sync_error == 0) sync_error = errno;
  release_transaction_locks();
  kept.end();
  // The transaction is over before the marked channels close, so that a
  // TEXT channel closed in it closes.
  g_journal_state = static_cast<uint8_t>(g_journal_state & ~kTransactionBit);
  g_tlog_context.active = 0;
  log_state_notice(g_tlog_context);
  close_transaction_channels();
  s_entries.clear();
  s_written_fds.clear();
  s_last_written_fd = -1;
  if (sync_error != 0) {
    raise_error(sync_failure_error(sync_error));
    return;
  }
  if (lost) {
    raise_error(g_log_lost_error);
    return;
  }
  if (status != 0) raise_error(status_to_error(status));
}

void transaction_rollback(bool raise_at_end) {
  if (notrans()) return;
  if (!(g_journal_state & kLogOpenBit)) {
    if (raise_at_end) raise_error(kErrTlogNotOpen);
    return;
  }
  if (!(g_journal_state & kTransactionBit)) {
    if (raise_at_end) raise_error(kErrNoTransaction);
    return;
  }
  g_journal_state = static_cast<uint8_t>(g_journal_state & ~kTransactionBit);
  log_state_notice(g_tlog_context);
  uint32_t status = 0;
  // As at COMMIT: reading the log back makes no request for a while, and
  // the deferred record locks would otherwise reach the kernel one by one.
  KeptLocksHeld kept;
  {
    const OptionSave options;
    g_opt_dom = 0;
    const ChannelSave saved;
    std::vector<uint8_t> record;
    for (auto it = s_entries.rbegin(); it != s_entries.rend(); ++it) {
      if (it->length < kRecordHeaderBytes + 3 || !log_is_open(g_tlog_context)) {
        status |= kStatusFailCorrupt;
        continue;
      }
      record.resize(it->length);
      // A record that is not the one listed is skipped: the others are
      // still undone.
      if (!log_read_at(g_tlog_context, it->position, record.data(), it->length) ||
          load_be32(record.data()) != it->length) {
        status |= kStatusFailCorrupt;
        continue;
      }
      const uint32_t trailer = record[it->length - 1] + 3u;
      if (trailer + kRecordHeaderBytes > it->length) {
        status |= kStatusFailCorrupt;
        continue;
      }
      const uint32_t body_length = it->length - trailer - kRecordHeaderBytes;
      const uint8_t* body = record.data() + kRecordHeaderBytes;
      const char t0 = static_cast<char>(record[6]), t1 = static_cast<char>(record[7]);
      const bool wr = t0 == 'W' && t1 == 'R', in = t0 == 'I' && t1 == 'N';
      if (!wr && !in) {
        const bool known = (t0 == 'R' && t1 == 'M') || (t0 == 'L' && t1 == 'O') || (t0 == 'T' && t1 == 'B');
        if (!known) status |= kStatusFailOs;
        continue;
      }
      if (!load_channel(load_be16(record.data() + 4))) continue;
      g_opt_key = 0;
      g_opt_ind = 0;
      {
        const FileHalf half(it->fdt);
        status |= wr ? undo_write(body, body_length) : undo_insert(body, body_length);
      }
      channel_table_op(7);
    }
    saved.restore();
  }
  release_transaction_locks();
  kept.end();
  {
    // The TR record only tells a reader what the rewind says anyway: a log
    // too full to take it (a full disk) fails nothing of the ROLLBACK.
    const DeferredErrors lost;
    write_tlog("TR");
  }
  // The files undone are on disk before the rewind is: the transaction's
  // changes may have been written back while it ran, and a system stopping
  // with the rewind on disk and not the undo would keep them with nothing
  // left to undo them. The rewind goes on disk at once, for the undone
  // records' pages must not outlast their zeros into the next transaction's
  // records either.
  if (sync_transaction_files(s_written_fds, log_is_remote(g_tlog_context) ? -1 : g_tlog_context.fd) != 0)
    status |= kStatusFailOs;
  if (!truncate_transaction_log())
    status |= kStatusFailOs;  // undone, but its records are still in the log
  else if (!log_sync(g_tlog_context))
    status |= kStatusFailOs;
  close_transaction_channels();
  g_tlog_context.active = 0;
  s_entries.clear();
  s_written_fds.clear();
  s_last_written_fd = -1;
  g_io_status = status;
  if (raise_at_end && status != 0) {
    g_io_status = 0;
    raise_error(status_to_error(status));
  }
}
