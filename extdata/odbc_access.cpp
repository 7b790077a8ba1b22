// The access routine of files that are tables of an ODBC data source: the
// channel's BASIC requests become the requests of the SQL generator on the
// channel's table, keyed over the table's keys (sorts), both ways, with
// EXTRACT holding its row for update.
//
// Channel state: key_unpositioned "at start" (the next forward read takes
// the first row), method_flag "at end" (the next backward read takes the
// last), forward_key_saved "positioned" (a current row exists),
// extract_held (the row read is held), index_slot the number of sorts,
// index_node the current sort. Keys live with the channel's ODBC slot.
//
// A text channel (OPEN with LINK and TEXT) reads and writes the link's
// text table (extdata/text_tables.h): its one sort is the key, and inside
// this file its records are the key followed by the text's lines; the
// program sees the lines alone.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/native_access.h"
#include "channels/record_locks.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "extdata/foreign_row_locks.h"
#include "extdata/odbc_layer.h"
#include "extdata/odbc_records.h"
#include "extdata/sql_generator.h"
#include "extdata/text_tables.h"
#include "formats/file_links.h"
#include "formats/format_table.h"
#include "statements/stmt_io.h"
#include "statements/stmt_open.h"

uint8_t g_ffs_missed_forward = 0;
uint8_t g_ffs_missed_backward = 0;

namespace {

constexpr uint8_t kOdbcModeByte = 131;
// A table is an MSORT-like keyed file.
constexpr uint8_t kFileTypeOdbc = kTypeMsort;
constexpr uint8_t kStmtRenameSlot = 45;
// The lines of a text travel as one batch: as the entries of a gateway
// batch (a length and the line) they take at most this much.
constexpr size_t kTextBatchMax = 64000;
constexpr char kTextLineEnd = '\n';

bool text_channel() { return g_cur_channel.open_text != 0; }

void fail(uint32_t bits) { g_io_status |= kStatusFailed | bits; }
bool failed() { return (g_io_status & kStatusFailed) != 0; }

ChannelBlock& ch() { return g_cur_channel; }
uint32_t sort_number() { return static_cast<uint32_t>(ch().index_node); }

const FormatRecord* channel_format() {
  LinkChannelNode* node = nullptr;
  if (link_of_channel(g_channel_number, &node) == nullptr || node == nullptr) return nullptr;
  return format_by_number(node->format_number);
}

const OdbcSortEntry* sort_entry(uint32_t n) {
  const OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr || n >= slot->sorts.size() || slot->sorts[n].part_count == 0) return nullptr;
  return &slot->sorts[n];
}

// SRT= as a sort number: a sort's name, else the text as a number; -1 none.
int32_t odbc_resolve_sort() {
  const OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr) return -1;
  for (uint32_t i = 0; i < slot->sorts.size(); ++i)
    if (slot->sorts[i].part_count != 0 && std::memcmp(slot->sorts[i].name, g_opt_srt, 20) == 0) return static_cast<int32_t>(i);
  uint32_t v = 0;
  size_t i = 0;
  for (; i < 20 && g_opt_srt[i] != 0 && g_opt_srt[i] != ' '; ++i) {
    if (g_opt_srt[i] < '0' || g_opt_srt[i] > '9') return -1;
    v = v * 10 + static_cast<uint32_t>(g_opt_srt[i] - '0');
    if (v > 15) return -1;
  }
  if (i == 0 || sort_entry(v) == nullptr) return -1;
  return static_cast<int32_t>(v);
}

void set_sort_key_length() {
  if (const OdbcSortEntry* s = sort_entry(sort_number()))
    ch().key_length = s->key_length + (text_channel() ? kTextKeyExtra : 0);
}

// The key given with KEY= (the buffer's key area) for a sort: one shorter
// than the sort's is taken as padded with blanks where what it leaves out
// lies in columns of varying length (its value is then that text), and
// left short elsewhere, naming no row. *whole tells which.
std::string given_key(const OdbcSortEntry* s, bool* whole = nullptr) {
  const uint32_t n = s != nullptr ? s->key_length : ch().key_length;
  std::string key(reinterpret_cast<const char*>(g_io_buffer), std::min<uint32_t>(g_key_length, n));
  const bool padded = key.size() >= n || (s != nullptr && ffs_odbc_pad_short_key(*s, &key));
  if (whole != nullptr) *whole = padded;
  return key;
}

// The key given with KEY= on the channel's sort. A text channel's key may
// come as KEY( gives it, behind 0xFF, and is blank to the key's width.
std::string request_key() {
  const OdbcSortEntry* s = sort_entry(sort_number());
  uint32_t n = s != nullptr ? s->key_length : ch().key_length;
  if (!text_channel()) return given_key(s);
  const uint32_t skip = g_key_length > 0 && g_io_buffer[0] == kTextKeyMark ? 1 : 0;
  std::string key(reinterpret_cast<const char*>(g_io_buffer + skip), std::min<uint32_t>(g_key_length - skip, n));
  key.resize(n, ' ');
  return key;
}

// A text channel's record inside this file: the key, then the lines.
bool text_row_record(const std::string& row, std::string* record) {
  const OdbcSortEntry* s = sort_entry(0);
  if (s == nullptr || row.size() < s->key_length + kSqlTextRowHead) return false;
  const std::string text = row.substr(s->key_length + kSqlTextRowHead);
  const std::vector<std::string> lines = text.empty() ? std::vector<std::string>{}
                                                      : text_lines_of_record(reinterpret_cast<const uint8_t*>(text.data()),
                                                                             text.size(), kTextLineEnd);
  *record = row.substr(0, s->key_length) + text_record_of_lines(lines, ch().separator);
  return true;
}

// Sends a request on the current sort with the key (record form) as text.
bool send(uint32_t code, uint32_t sort, const std::string& key, std::string* reply, const std::string& row = "") {
  SqlRequest rq;
  rq.code = code;
  rq.handle = g_channel_number;
  rq.key_number = sort;
  rq.row = row;
  const FormatRecord* f = channel_format();
  const OdbcSortEntry* s = sort_entry(sort);
  if (f == nullptr || s == nullptr) {
    fail(kStatusMissingKey);
    return false;
  }
  if (!ffs_odbc_key_to_text(*f, *s, key, &rq.key)) {
    fail(kStatusMissingKey);
    return false;
  }
  g_io_status = 0;
  sql_request(rq, reply);
  return !failed();
}

uint64_t row_of_key0(const std::string& key0) { return foreign_row_identity(key0); }

// SQLite and PostgreSQL count the rows an UPDATE or DELETE found; another
// data source may count only the rows whose values changed, or none.
bool counts_found_rows() {
  const OdbcChannelSlot* slot = odbc_channel_slot();
  return slot != nullptr && (slot->dbms == "SQLite" || slot->dbms == "PostgreSQL");
}

// Rows are held between tasks by the lock file where the data source
// takes no FOR UPDATE.
bool task_locking() { return odbc_for_update_state() == kForUpdateNone; }

std::string table_name() {
  const SqlTableState* t = find_sql_table(g_channel_number);
  return t != nullptr ? t->table : std::string();
}

void unlock_row_for_tasks() {
  OdbcChannelSlot& slot = *odbc_channel_slot();
  if (!slot.task_lock_held) return;
  foreign_task_unlock(slot.lock_fd, table_name(), slot.task_lock_key0);
  slot.task_lock_held = false;
}

// The row held against the other tasks for this channel (the one it holds
// already stays); false, busy, when another task held it past WAITLOCK.
bool lock_row_for_tasks(const std::string& key0) {
  OdbcChannelSlot& slot = *odbc_channel_slot();
  if (!task_locking()) return true;
  if (slot.task_lock_held && slot.task_lock_key0 == key0) return true;
  unlock_row_for_tasks();
  if (slot.lock_fd < 0) slot.lock_fd = foreign_lock_file_open(slot.lock_path);
  if (!foreign_task_lock(slot.lock_fd, table_name(), key0, false)) {
    fail(kStatusBusy);
    return false;
  }
  slot.task_lock_held = true;
  slot.task_lock_key0 = key0;
  return true;
}

// A plain read of a row another task holds waits until it is let go:
// 0 free, 1 free after a wait (the row is to be read again), -1 busy.
int wait_row_free(const std::string& key0) {
  OdbcChannelSlot& slot = *odbc_channel_slot();
  if (!task_locking()) return 0;
  if (slot.lock_fd < 0) slot.lock_fd = foreign_lock_file_open(slot.lock_path);
  const std::string table = table_name();
  if (!foreign_task_locked_elsewhere(slot.lock_fd, table, key0)) return 0;
  if (!foreign_task_lock(slot.lock_fd, table, key0, true)) {
    fail(kStatusBusy);
    return -1;
  }
  foreign_task_unlock(slot.lock_fd, table, key0);
  return 1;
}

void release_held() {
  if (!ch().extract_held) return;
  ch().extract_held = 0;
  foreign_row_let_go(row_of_key0(odbc_channel_slot()->held_key0), kHeldByRead);
  unlock_row_for_tasks();
  odbc_end_hold();
}

// Another channel of the task holds the row: busy (error 0).
bool busy_elsewhere(const std::string& key0) {
  if (!foreign_row_held_elsewhere(row_of_key0(key0))) return false;
  fail(kStatusBusy);
  return true;
}

// The record of a reply's row; false when a column does not fit its field.
bool row_record(const std::string& row, std::string* record) {
  if (text_channel()) return text_row_record(row, record);
  const FormatRecord* f = channel_format();
  return f != nullptr && odbc_reply_to_record(*f, row, ch().record_length, record);
}

std::string sort_key(uint32_t sort, const std::string& record) {
  const OdbcSortEntry* s = sort_entry(sort);
  if (s == nullptr) return "";
  return ffs_odbc_key_from_record(*s, reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size()));
}

std::string record_key(uint32_t sort, const std::string& row) {
  std::string record;
  return row_record(row, &record) ? sort_key(sort, record) : std::string();
}

// The record placed behind the key area (a text channel's without its key).
bool deliver(const std::string& whole) {
  const uint32_t K = ch().key_length;
  const OdbcSortEntry* s0 = sort_entry(0);
  const size_t skip = text_channel() && s0 != nullptr ? std::min<size_t>(s0->key_length, whole.size()) : 0;
  const size_t n = whole.size() - skip;
  if (grow_io_buffer(K + 2 + static_cast<uint32_t>(n)) != 0) {
    fail(kStatusRecordTooLarge);
    return false;
  }
  std::memset(g_io_buffer, 0, K);
  put_le16(g_io_buffer + K, static_cast<uint16_t>(n));
  std::memcpy(g_io_buffer + K + 2, whole.data() + skip, n);
  return true;
}

void ffs_odbc_open() {
  FileDescriptor* fdt = g_cur_fdt;
  if (fdt->file_locked != 0 && fdt->lock_channel != g_channel_number) {
    fail(kStatusBusy);
    return;
  }
  if (g_io_op == kOpReopen && g_odbc_env == SQL_NULL_HENV && odbc_connect_server(g_cur_device) != 0) {
    fail(kStatusNotFound);
    return;
  }
  if (odbc_channel_slot() != nullptr) return;  // the open's second request
  const bool file_statement = g_stmt_code == kStmtErase || g_stmt_code == kStmtInitfile || g_stmt_code == kStmtRenameSlot;
  if (file_statement && link_of_channel(g_channel_number, nullptr) == nullptr) {
    // ERASE, INITFILE and RENAME name the table alone.
    odbc_open_table(fdt, 4);
    return;
  }
  if (odbc_open_table(fdt, 2) == 0) {
    if (!g_open_create || (g_io_status & kStatusNotFound) == 0) return;
    g_io_status = 0;
    if (odbc_open_table(fdt, 3) == 0) return;
  }
  g_cur_access = ffs_odbc_access;
  fdt->file_type = kFileTypeOdbc;
  fdt->open_mode = kOdbcModeByte;
  fdt->access_kind = kAccessForeignOdbc;
  fdt->os_file_open = 1;
  ChannelBlock& c = ch();
  c.file_type = kFileTypeOdbc;
  c.lock_pair = const_cast<RecordLockPair*>(&g_foreign_row_lock_pair);
  c.key_length &= 0xFF;
  c.extract_held = 0;
  c.key_unpositioned = 1;
  c.method_flag = 0;
  c.forward_key_saved = 0;
  c.raw_records = 0;
  c.position_by_index = 0;
  c.position = ~0ull;
  c.index_node = 0;
  OdbcChannelSlot* slot = odbc_channel_slot();
  SqlTableState* t = find_sql_table(g_channel_number);
  const FormatRecord* f = channel_format();
  uint32_t count = 0;
  if (slot != nullptr && t != nullptr && t->text) {
    // One sort, the key: no sort of its own for SRT= or FIN(.
    c.open_text = 1;
    slot->sorts.assign(1, OdbcSortEntry{});
    OdbcSortEntry& key = slot->sorts[0];
    key.part_count = 1;
    key.name[0] = '0';
    key.parts[0].length = key.key_length = static_cast<uint16_t>(t->key_width);
    key.parts[0].field = 1;
  } else if (slot == nullptr || t == nullptr || f == nullptr || !ffs_odbc_build_sorts(*f, *t, &slot->sorts, &count)) {
    fail(kStatusOsError);
    return;
  }
  c.index_slot = static_cast<uint8_t>(count);
  set_sort_key_length();
  fdt->key_length = static_cast<uint8_t>(c.key_length);
  if (grow_io_buffer(c.record_length + c.key_length + 2) != 0) fail(kStatusRecordTooLarge);
}

void ffs_odbc_close() {
  unlock_row_for_tasks();
  release_channel_record_locks(kHeldByRead | kHeldByTransaction | kHeldForRemove);
  ch().extract_held = 0;
  ch().lock_entry = nullptr;
  if (!odbc_close()) return;
  FileDescriptor* fdt = g_cur_fdt;
  if (fdt != nullptr) fdt->os_file_open = 0;
}

void ffs_odbc_read() {
  ChannelBlock& c = ch();
  OdbcChannelSlot& slot = *odbc_channel_slot();
  const bool lock = is_extract_statement(g_stmt_code);
  const bool backward = is_backward_statement(g_stmt_code);
  const bool find = is_find_statement(g_stmt_code);
  bool sort_changed = false;
  if (g_opt_srt_set) {
    const int32_t s = odbc_resolve_sort();
    if (s < 0) {
      fail(kStatusInvalidParameter);
      return;
    }
    if (static_cast<uint32_t>(s) != sort_number()) {
      c.index_node = static_cast<uint32_t>(s);
      c.key_unpositioned = 1;
      sort_changed = true;
      set_sort_key_length();
    }
  }
  if (g_opt_ind) {
    // A read by record number has no meaning on a table.
    fail(kStatusInvalidParameter);
    return;
  }
  const std::string copy = slot.current_key;
  const bool held = c.extract_held != 0;
  if (held) {
    if (g_opt_key) slot.current_key = request_key();
    release_held();
  }
  if (find) slot.saved_key = slot.current_key;
  uint32_t code = 0;
  bool at_end_of_file = false;
  if (g_opt_key) {
    code = kSqlReadKey;
    slot.current_key = slot.last_key = request_key();
  } else if (held && !sort_changed) {
    code = kSqlReadKey;
  } else if (backward) {
    if (c.method_flag) code = kSqlLast;
    else if (c.key_unpositioned) at_end_of_file = true;
    else if (c.forward_key_saved) code = g_ffs_missed_backward ? kSqlAtOrBefore : kSqlPrevious;
    else code = g_ffs_missed_backward ? kSqlAtOrBefore : kSqlBefore;
  } else if (c.key_unpositioned) {
    const OdbcSortEntry* s = sort_entry(sort_number());
    slot.current_key.assign(s != nullptr ? s->key_length : c.key_length, ' ');
    code = sort_number() != 0 || sort_changed ? kSqlFirst : kSqlAfter;
  } else if (c.forward_key_saved) {
    code = g_ffs_missed_forward ? kSqlAtOrAfter : kSqlNext;
  } else {
    code = g_ffs_missed_forward ? kSqlAtOrAfter : kSqlAfter;
  }
  g_ffs_missed_forward = g_ffs_missed_backward = 0;
  // An EXTRACT by key 0 holds the row against the other tasks before it
  // reads it; any other finds the row first and reads it again once held.
  const bool prelock = lock && task_locking() && g_opt_key && sort_number() == 0;
  std::string row;
  bool ok = false;
  if (at_end_of_file) {
    fail(kStatusEndOfFile);
  } else if (!prelock || (!busy_elsewhere(slot.current_key) && lock_row_for_tasks(slot.current_key))) {
    ok = send(code + (lock ? kSqlLockOffset : 0), sort_number(), slot.current_key, &row);
  }
  std::string record;
  if (ok && !row_record(row, &record)) {
    fail(kStatusDataNameValue);
    ok = false;
  }
  if (ok) {
    if (code == kSqlReadKey && !g_opt_key) slot.last_key = copy;
    std::string key = sort_key(sort_number(), record);
    if (code == kSqlReadKey && g_opt_key && key != slot.last_key) {
      g_ffs_missed_forward = g_ffs_missed_backward = 1;
      fail(kStatusMissingKey);
      ok = false;
    }
    const std::string key0 = sort_key(0, record);
    // A row another channel of the task holds is busy to every read, as a
    // native record is.
    if (ok && busy_elsewhere(key0)) ok = false;
    // One another task holds is waited for. A locking read the data source
    // held by its lock clause has its row as locked already; one held by
    // the lock file only now reads it again.
    const int wait = !ok || prelock        ? 0
                     : lock && !task_locking() ? 0
                     : lock                    ? (lock_row_for_tasks(key0) ? 1 : -1)
                                               : wait_row_free(key0);
    if (wait < 0) ok = false;
    if (ok && wait == 1) {
      std::string fresh;
      ok = send(kSqlReadKey + (lock ? kSqlLockOffset : 0), 0, key0, &fresh) && row_record(fresh, &record);
      if (ok) key = sort_key(sort_number(), record);
    }
    if (ok && deliver(record) && (!lock || foreign_row_hold(row_of_key0(key0), kHeldByRead))) {
      slot.current_key = key;
      if (lock) {
        c.extract_held = 1;
        slot.held_key0 = key0;
      }
      c.forward_key_saved = 1;
      c.key_unpositioned = 0;
      c.method_flag = 0;
      c.position_by_index = 0;
      return;
    }
  }
  if (lock) {
    unlock_row_for_tasks();
    odbc_end_hold();
  }
  // Failure: the key of the channel's position is what the error sees.
  if (find) slot.current_key = slot.saved_key;
  slot.last_key = slot.current_key;
  const uint32_t K = c.key_length;
  if (grow_io_buffer(K + 2) == 0) {
    std::memset(g_io_buffer, 0, K);
    std::memcpy(g_io_buffer, slot.last_key.data(), slot.last_key.size() < K ? slot.last_key.size() : K);
  }
  c.extract_held = 0;
  c.forward_key_saved = 0;
  if (g_io_status & kStatusEndOfFile) {
    if (backward) c.key_unpositioned = 1;
    else c.method_flag = 1;
  } else if (!find) {
    c.key_unpositioned = 0;
    c.method_flag = 0;
  }
}

// A text channel's row to write: the key of KEY= or of the row held, the
// dates (now), the width and the lines, one a line end. A text whose lines
// would need a second batch is refused (150) before anything is asked.
bool text_take_row(bool held, std::string* row, std::string* key0) {
  const OdbcChannelSlot& slot = *odbc_channel_slot();
  if (g_opt_key) {
    *key0 = request_key();
  } else if (held && !slot.held_key0.empty()) {
    *key0 = slot.held_key0;
  } else {
    fail(kStatusMissingKey);
    return false;
  }
  const uint32_t K = ch().key_length;
  uint32_t n = load_le16(g_io_buffer + K);
  if (K + 2ull + n > g_io_buffer_size) n = 0;
  const std::vector<std::string> lines = text_lines_of_record(g_io_buffer + K + 2, n, ch().separator);
  size_t entries = 0;
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    entries += 2 + lines[i].size();
    if (i != 0) text += kTextLineEnd;
    text += lines[i];
  }
  if (entries > kTextBatchMax) {
    fail(kStatusForeignServer);
    return false;
  }
  const std::string stamp = text_time_now();
  char width[8];
  std::snprintf(width, sizeof width, "%3u", text_width_of(lines));
  *row = *key0 + stamp + stamp + width + text;
  return true;
}

// The record behind the key area, padded with blanks to the record length,
// as the row to send; *record the record itself (a text channel's: none).
bool take_row(bool held, std::string* row, std::string* key0, std::string* record_out) {
  if (text_channel()) return text_take_row(held, row, key0);
  const uint32_t K = ch().key_length;
  uint32_t n = load_le16(g_io_buffer + K);
  if (K + 2ull + n > g_io_buffer_size) n = 0;
  std::string record(reinterpret_cast<const char*>(g_io_buffer + K + 2), n);
  if (record.size() < ch().record_length) record.resize(ch().record_length, ' ');
  const FormatRecord* f = channel_format();
  const OdbcSortEntry* s0 = sort_entry(0);
  if (f == nullptr || s0 == nullptr) {
    fail(kStatusMissingKey);
    return false;
  }
  *key0 = ffs_odbc_key_from_record(*s0, reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size()));
  *record_out = record;
  if (!ffs_odbc_record_to_row(*f, reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size()), row)) {
    fail(kStatusDataNameValue);
    return false;
  }
  return true;
}

void ffs_odbc_write() {
  ChannelBlock& c = ch();
  OdbcChannelSlot& slot = *odbc_channel_slot();
  const bool held = c.extract_held != 0;
  c.extract_held = 0;
  if (g_opt_ind) {
    if (held) odbc_end_hold();
    fail(kStatusInvalidParameter);
    return;
  }
  std::string row, key0, record;
  if (held) foreign_row_let_go(row_of_key0(slot.held_key0), kHeldByRead);
  bool taken = take_row(held, &row, &key0, &record) && !busy_elsewhere(key0);
  // The row is held against the other tasks for the write: a held row
  // keeps its lock, any other is let go.
  if (taken && !(held && slot.held_key0 == key0)) unlock_row_for_tasks();
  if (taken) taken = lock_row_for_tasks(key0);
  if (!taken) {
    unlock_row_for_tasks();
    if (held) odbc_end_hold();
    return;
  }
  std::string reply;
  if (g_opt_dom != 0) {
    // DOM= writes no row that exists: asked first. (A lock would hold
    // nothing here: a key that names no row has no row to lock, and the
    // data source's unique key refuses a second insert of it.)
    if (send(kSqlExists, 0, key0, &reply)) {
      g_io_status = 0;
      fail(kStatusMissingKey);
    } else if ((g_io_status & kStatusBusy) == 0 && (g_io_status & kStatusMissingKey) != 0) {
      send(kSqlInsert, 0, key0, &reply, row);
    }
  } else {
    // One UPDATE by key 0 changes the row where it exists (the data
    // source's own lock on the row serving the change); an INSERT is made
    // where no row changed. Where the count may leave out an unchanged row,
    // whether the row exists is asked first.
    g_sql_key_parts = 0;
    if (send(kSqlUpdate, 0, key0, &reply, row) && g_sql_rows_changed <= 0) {
      if (counts_found_rows() && g_sql_rows_changed == 0) {
        send(kSqlInsert, 0, key0, &reply, row);
      } else if (!send(kSqlExists, 0, key0, &reply) && (g_io_status & kStatusBusy) == 0 &&
                 (g_io_status & kStatusMissingKey) != 0) {
        g_io_status = 0;
        send(kSqlInsert, 0, key0, &reply, row);
      }
    }
  }
  if (!failed()) {
    // The channel goes on from the key written, in its own sort's order,
    // as a native file does.
    slot.current_key = text_channel() || sort_number() == 0 ? key0 : sort_key(sort_number(), record);
    c.key_unpositioned = 0;
    c.method_flag = 0;
    g_ffs_missed_forward = g_ffs_missed_backward = 0;
  }
  c.forward_key_saved = failed() ? 0 : 1;
  unlock_row_for_tasks();
  odbc_end_hold();
  // Changed inside a transaction: the row stays the channel's until it ends.
  if (!failed() && foreign_rows_in_transaction()) foreign_row_hold(row_of_key0(key0), kHeldByTransaction);
}

void ffs_odbc_remove() {
  ChannelBlock& c = ch();
  OdbcChannelSlot& slot = *odbc_channel_slot();
  if (g_opt_ind || g_opt_srt_set) {
    fail(kStatusInvalidParameter);
    return;
  }
  bool held = c.extract_held != 0;
  std::string key0;
  if (g_opt_key) {
    bool whole = true;
    key0 = text_channel() ? request_key() : given_key(sort_entry(0), &whole);
    // A short key names no row, as READ KEY= finds none for it (but on
    // columns of varying length, where it was made whole).
    if (!whole) {
      release_held();
      fail(kStatusMissingKey);
      return;
    }
    if (held && key0 != slot.held_key0) {
      release_held();
      held = false;
    }
  } else if (!held) {
    fail(kStatusMissingKey);
    return;
  } else {
    key0 = slot.held_key0;
  }
  if (!held && busy_elsewhere(key0)) return;
  if (!lock_row_for_tasks(key0)) {
    if (held) release_held();
    return;
  }
  std::string reply;
  // One DELETE by key 0, the data source's own lock on the row serving it;
  // a key that names no row deletes none and gives 11. Where the data
  // source does not count the rows, whether the row exists is asked first.
  g_sql_key_parts = 0;
  const bool counted = held || counts_found_rows();
  const bool ok = counted || send(kSqlExists, 0, key0, &reply);
  if (ok && send(kSqlDelete, 0, key0, &reply) && !held && g_sql_rows_changed == 0) fail(kStatusMissingKey);
  if (held) foreign_row_let_go(row_of_key0(key0), kHeldByRead);
  // The next read goes on after the key removed (on key 0's order; another
  // sort keeps its own place). A key that names no row moves nothing: a
  // channel that had run off an end stays there.
  c.extract_held = 0;
  if (!failed()) {
    if (text_channel() || sort_number() == 0) slot.current_key = key0;
    g_ffs_missed_forward = g_ffs_missed_backward = 0;
    c.forward_key_saved = 0;
    c.key_unpositioned = 0;
    c.method_flag = 0;
  }
  unlock_row_for_tasks();
  odbc_end_hold();
}

// The before-image of a change the journal or a transaction records: the
// row of key 0 as the table holds it, behind the key area (which holds the
// key) with its length. The key is the statement's (a REMOVE's KEY=), else
// the record's; the channel's keys and sort stay as they were.
void ffs_odbc_before_image() {
  ChannelBlock& c = ch();
  OdbcChannelSlot& slot = *odbc_channel_slot();
  const OdbcSortEntry* s0 = sort_entry(0);
  if (s0 == nullptr) {
    fail(kStatusMissingKey);
    return;
  }
  const uint32_t K = c.key_length;
  std::string key0;
  if (g_opt_key == kIsamKeyGiven) {
    key0 = given_key(s0);
    if (K < key0.size()) key0.resize(K);
  } else {
    uint32_t n = load_le16(g_io_buffer + K);
    if (K + 2ull + n > g_io_buffer_size) n = 0;
    key0 = ffs_odbc_key_from_record(*s0, g_io_buffer + K + 2, n);
  }
  const std::string current = slot.current_key, last = slot.last_key;
  const uint64_t sort = c.index_node;
  std::string row, record;
  if (send(kSqlReadKey, 0, key0, &row) && !row_record(row, &record)) fail(kStatusDataNameValue);
  if (!failed()) deliver(record);
  if (grow_io_buffer(K + 2) == 0) {
    std::memset(g_io_buffer, 0, K);
    std::memcpy(g_io_buffer, key0.data(), key0.size() < K ? key0.size() : K);
  }
  foreign_row_prepare(row_of_key0(key0));
  slot.current_key = current;
  slot.last_key = last;
  c.index_node = sort;
}

// The answer of a key function: the key behind the key area with its
// length (a text channel's behind 0xFF, as its key area holds it).
bool answer_key(const std::string& key) {
  const uint32_t K = ch().key_length;
  const std::string answer = text_channel() ? std::string(1, static_cast<char>(kTextKeyMark)) + key : key;
  if (grow_io_buffer(K + 2 + static_cast<uint32_t>(answer.size()) + kKeyAreaBytes) != 0) {
    fail(kStatusRecordTooLarge);
    return false;
  }
  put_le16(g_io_buffer + K, static_cast<uint16_t>(answer.size()));
  std::memcpy(g_io_buffer + K + 2, answer.data(), answer.size());
  return true;
}

void ffs_odbc_key(int which) {
  ChannelBlock& c = ch();
  OdbcChannelSlot& slot = *odbc_channel_slot();
  const uint32_t K = c.key_length;
  uint32_t sort = sort_number();
  if (g_opt_srt_set) {
    const int32_t s = odbc_resolve_sort();
    if (s < 0) {
      fail(kStatusInvalidParameter);
      return;
    }
    sort = static_cast<uint32_t>(s);
  }
  slot.saved_key = slot.current_key;
  const bool other_sort = sort != sort_number();
  if (c.extract_held && !other_sort && (which == 0 || which == 1)) {
    // KEY( and PKY( of a held record: its own key, at once.
    answer_key(slot.current_key);
    return;
  }
  uint32_t code = 0;
  std::string key = slot.current_key;
  if (other_sort) key = record_key(sort, std::string());
  switch (which) {
    case 0:
      if (c.key_unpositioned || other_sort) {
        key.assign(sort_entry(sort) != nullptr ? sort_entry(sort)->key_length : K, ' ');
        code = kSqlAfter;
      } else if (g_ffs_missed_forward) {
        code = kSqlAtOrAfter;
      } else {
        code = c.forward_key_saved && sort == 0 ? kSqlNext : kSqlAfter;
      }
      break;
    case 1:
      if (c.method_flag) code = kSqlLast;
      else if (c.key_unpositioned) {
        fail(kStatusEndOfFile);
        return;
      } else if (g_ffs_missed_backward) code = kSqlAtOrBefore;
      else code = c.forward_key_saved ? kSqlPrevious : kSqlBefore;
      break;
    case 2:
      code = kSqlLast;
      break;
    default:
      key.assign(sort_entry(sort) != nullptr ? sort_entry(sort)->key_length : K, ' ');
      code = kSqlFirst;
  }
  c.forward_key_saved = 0;
  std::string row;
  if (!send(code + kSqlKeepOffset, sort, key, &row)) return;
  const std::string found = record_key(sort, row);
  if (!answer_key(found)) return;
  slot.last_key = found;
  if (!c.key_unpositioned) slot.current_key = slot.saved_key;
}

}  // namespace

void ffs_odbc_access() {
  g_io_status = 0;
  FileDescriptor* fdt = g_cur_fdt;
  if (fdt != nullptr && fdt->device_directory) {
    switch (g_io_op) {
      case kOpOpen:
      case kOpReopen: fdt->file_type = 10; return;
      case kOpClose:
      case kOpCloseKeep: return;
      case kOpRead:
      case kOpReadRecord: fail(kStatusEndOfFile); return;
      default: fail(kStatusOsError); return;
    }
  }
  if (g_opt_lock) {
    g_opt_lock = 0;
    fail(kStatusInvalidParameter);
    return;
  }
  const bool open = odbc_channel_slot() != nullptr;
  switch (g_io_op) {
    case kOpOpen:
    case kOpReopen:
      ffs_odbc_open();
      return;
    case kOpClose:
    case kOpCloseKeep:
      if (open) ffs_odbc_close();
      return;
    case kOpErase:
    case kOpInitfile:
    case kOpRename: {
      // The table is opened on the channel for the one request; its state
      // and connection go whatever the outcome.
      const uint32_t op = g_io_op;
      if (!open) ffs_odbc_open();
      const bool opened = odbc_channel_slot() != nullptr;
      if (opened) {
        SqlRequest rq;
        rq.code = op == kOpErase ? kSqlDropTable : op == kOpInitfile ? kSqlDeleteAll : kSqlRename;
        rq.handle = g_channel_number;
        g_io_status = 0;
        sql_request(rq, nullptr);
        const uint32_t status = g_io_status;
        odbc_close();
        g_io_status = status;
      }
      g_io_op = op;
      return;
    }
    default:
      break;
  }
  if (!open) {
    fail(kStatusNotFound);
    return;
  }
  switch (g_io_op) {
    case kOpWrite: ffs_odbc_write(); return;
    case kOpRead:
    case kOpReadRecord:
      set_sort_key_length();
      ffs_odbc_read();
      return;
    case kOpRemove:
      set_sort_key_length();
      ffs_odbc_remove();
      return;
    case kOpKeyStep: ffs_odbc_key(0); return;
    case kOpKeyStepBack: ffs_odbc_key(1); return;
    case kOpLastKey: ffs_odbc_key(2); return;
    case kOpFirstKey: ffs_odbc_key(3); return;
    case kOpTransferRead:
    case kOpSaveProgram: fail(kStatusOsError); return;
    case kOpBeforeImage: ffs_odbc_before_image(); return;
    case kOpRecordIndex:
      ch().position = 0;
      ch().forward_key_saved = 0;
      return;
    default:
      // ADDSORT, REMSORT, LOCK, UNLOCK and the rest succeed with no
      // statement.
      return;
  }
}
