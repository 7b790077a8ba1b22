// The requests of DLINK channels: the data file's block is current, the sort
// file's rides in the extension block and is swapped in for the requests
// made on it. The data file and the sort file are kept consistent by the
// order of the steps (the data record read first, its keys next, the data
// record written last), not by a transaction.
#include "formats/dlink_io.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/channel_table.h"
#include "channels/file_descriptor.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "extdata/remote_access.h"
#include "extdata/remote_request.h"
#include "formats/file_links.h"
#include "formats/key_program.h"
#include "formats/saved_request.h"
#include "isam/isam_engine.h"
#include "statements/stmt_io.h"

namespace {

constexpr uint32_t kPositionDigits = 6;
constexpr uint64_t kHighestPosition = 999999;
constexpr uint32_t kHighestSort = 255;
constexpr uint8_t kOwnEntriesSort = 255;

// A BASIC error of the dispatcher, reported through the status word.
void fail_with(int32_t err) {
  g_status_error_number = err;
  g_io_status = kStatusFailed | kStatusSavedError0;
}

bool failed() { return (g_io_status & kStatusFailed) != 0; }

// The sort file's block in the working area for as long as the guard
// lives; the data file's goes back on every path.
class SortFileHalf {
 public:
  SortFileHalf() { std::swap(g_cur_channel, g_cur_channel_ext); }
  ~SortFileHalf() { std::swap(g_cur_channel, g_cur_channel_ext); }
  SortFileHalf(const SortFileHalf&) = delete;
  SortFileHalf& operator=(const SortFileHalf&) = delete;
};

// One request on the file whose block is current: the key (zero-filled to
// the file's key length) and a record; the record read is returned.
uint32_t send(uint32_t op, uint8_t stmt, const std::string* key, const std::string* record) {
  const uint32_t K = g_cur_channel.key_length;
  const uint32_t n = record != nullptr ? static_cast<uint32_t>(record->size()) : 0;
  if (grow_io_buffer(K + 2 + n) != 0) {
    g_io_status = kStatusFailed | kStatusRecordTooLarge;
    return g_io_status;
  }
  g_opt_key = 0;
  g_opt_ind = 0;
  if (key != nullptr) {
    std::memset(g_io_buffer, 0, K);
    std::memcpy(g_io_buffer, key->data(), key->size() < K ? key->size() : K);
    g_opt_key = 1;
    g_key_length = static_cast<uint16_t>(key->size() < K ? key->size() : K);
  }
  put_le16(g_io_buffer + K, static_cast<uint16_t>(n));
  if (n != 0) std::memcpy(g_io_buffer + K + 2, record->data(), n);
  g_io_op = op;
  g_stmt_code = stmt;
  g_io_status = 0;
  issue_channel_request();
  return g_io_status;
}

// One request on the record at the channel's position (IND=), with the
// record buffer as it stands.
uint32_t send_at_index(uint32_t op, uint8_t stmt) {
  g_opt_key = 0;
  g_opt_ind = 1;
  g_stmt_code = stmt;
  g_io_op = op;
  g_io_status = 0;
  issue_channel_request();
  return g_io_status;
}

std::string record_in_buffer() {
  const uint32_t K = g_cur_channel.key_length;
  const uint32_t n = load_le16(g_io_buffer + K);
  return std::string(reinterpret_cast<const char*>(g_io_buffer + K + 2), n);
}

std::string key_in_buffer() {
  return std::string(reinterpret_cast<const char*>(g_io_buffer), g_cur_channel.key_length);
}

// The key a key request answered on the block that is current.
std::string key_answer() {
  const uint32_t K = g_cur_channel.key_length;
  const uint32_t n = load_le16(g_io_buffer + K);
  return std::string(reinterpret_cast<const char*>(g_io_buffer + K + 2), n);
}

// A key step (KEY( forward, PKY( backward) on the block that is current:
// the key answered, "" after a failure.
std::string key_step(uint32_t op) {
  if (grow_io_buffer(2 * g_cur_channel.key_length + 2) != 0) {
    g_io_status = kStatusFailed | kStatusRecordTooLarge;
    return std::string();
  }
  g_io_op = op;
  g_io_status = 0;
  issue_channel_request();
  return failed() ? std::string() : key_answer();
}

// An answer (a key for the key functions, or a record) where the statement
// takes it: behind the key area of the block that is current.
void put_answer(const std::string& key) {
  const uint32_t K = g_cur_channel.key_length;
  if (grow_io_buffer(K + 2 + static_cast<uint32_t>(key.size())) != 0) {
    g_io_status = kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  put_le16(g_io_buffer + K, static_cast<uint16_t>(key.size()));
  std::memcpy(g_io_buffer + K + 2, key.data(), key.size());
  g_io_status = 0;
}

std::string position_identity(uint64_t position) {
  char digits[8];
  for (int i = kPositionDigits - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + position % 10);
    position /= 10;
  }
  return std::string(digits, kPositionDigits);
}

uint64_t identity_position(const std::string& id) {
  uint64_t v = 0;
  for (char c : id) v = c >= '0' && c <= '9' ? v * 10 + static_cast<uint64_t>(c - '0') : v * 10;
  return v;
}

struct Context {
  FileLink* link = nullptr;
  const std::vector<uint8_t>* program = nullptr;
  uint32_t identity_length = 0;  // 0: the data file has no key
  bool has_sort_file = false;
};

bool make_context(Context* c) {
  c->link = g_cur_channel.link_number != 0 && g_cur_channel.link_number <= g_link_table.size()
                ? &g_link_table[g_cur_channel.link_number - 1u]
                : nullptr;
  if (c->link == nullptr || c->link->state != 2) return false;
  c->program = &c->link->key_definitions;
  c->identity_length = g_cur_channel.key_length;
  c->has_sort_file = g_cur_channel_ext.ext_active != 0 && g_cur_channel_ext.fdt != nullptr;
  // A format's "Y" flag widens the data file's key by bytes the record's
  // own key leaves empty; its sort-file entries end in the primary key
  // alone, which is what the sort key length has room for.
  const uint32_t widened = c->link->key_length - c->link->primary_key_length;
  if (c->has_sort_file && c->link->primary_key_length != 0 && c->link->key_length > c->link->primary_key_length &&
      c->identity_length > widened)
    c->identity_length -= widened;
  return true;
}

// Brings the sort file in step for one record: for every secondary key the
// old entry goes and the new one comes, unless both are equal. False when
// an entry could not be written.
bool maintain_secondary_keys(const Context& c, const std::string* old_record, const std::string& identity,
                             const std::string* new_record) {
  if (!c.has_sort_file) return true;
  bool written = true;
  for (int32_t k = 1; secondary_key_number(*c.program, k) >= 0; ++k) {
    std::string old_key, new_key;
    const bool had = old_record != nullptr &&
                     run_format(*c.program, reinterpret_cast<const uint8_t*>(old_record->data()),
                                static_cast<uint32_t>(old_record->size()), -k, &old_key) == 0;
    const bool has = new_record != nullptr &&
                     run_format(*c.program, reinterpret_cast<const uint8_t*>(new_record->data()),
                                static_cast<uint32_t>(new_record->size()), -k, &new_key) == 0;
    old_key += identity;
    new_key += identity;
    if (had && has && old_key == new_key) continue;
    SortFileHalf sort_half;
    if (had) send(kOpRemove, kStmtRemove, &old_key, nullptr);
    if (has) {
      const uint32_t status = new_key.size() > g_cur_channel.key_length ? kStatusFailed
                                                                        : send(kOpWrite, kStmtWrite, &new_key, nullptr);
      if (status & kStatusFailed) written = false;
    }
  }
  g_io_status = 0;
  return written;
}

// The record's own entries of the sort file (0xFF and its identity, then
// whatever the program put behind) go with the record.
void remove_own_entries(const Context& c, const std::string& identity) {
  if (!c.has_sort_file) return;
  SortFileHalf sort_half;
  SavedRequest saved;
  const std::string own = std::string(1, static_cast<char>(kOwnEntriesSort)) + identity;
  // The entries are listed before any goes: inside a transaction a remove
  // is held back until COMMIT, so a removed entry is still found.
  std::vector<std::string> entries;
  // An entry of exactly the prefix is found by the positioning read itself.
  send(kOpRead, kStmtReadRecord, &own, nullptr);
  if (!failed()) entries.push_back(own);
  for (;;) {
    const std::string entry = key_step(kOpKeyStep);
    if (failed() || entry.compare(0, own.size(), own) != 0) break;
    entries.push_back(entry);
    if (send(kOpRead, kStmtReadRecord, &entry, nullptr) & kStatusFailed) break;
  }
  for (const std::string& entry : entries)
    if (send(kOpRemove, kStmtRemove, &entry, nullptr) & kStatusFailed) break;
  g_io_status = 0;
}

// WRITE: the old version of the record is read first, its secondary keys
// are brought in step, then the new record is written.
void dlink_write(const Context& c) {
  const std::string record = record_in_buffer();
  const uint32_t highest = key_program_highest_offset(*c.program);
  if (record.size() < highest) return fail_with(kErrEndOfRecord);
  std::string identity;
  std::string old;
  bool had_old = false;
  if (c.identity_length != 0) {
    if (g_opt_key) {
      identity = key_in_buffer().substr(0, g_key_length);
    } else if (run_format(*c.program, reinterpret_cast<const uint8_t*>(record.data()),
                          static_cast<uint32_t>(record.size()), 0, &identity) != 0 ||
               (!identity.empty() && static_cast<uint8_t>(identity[0]) == 0xFF)) {
      g_io_status = kStatusFailAccess;
      return;
    }
    if (identity.size() > c.identity_length) return fail_with(kErrStringSize);
    identity.resize(c.identity_length, '\0');
    SavedRequest saved;
    send(kOpRead, kStmtReadRecord, &identity, nullptr);
    if (!failed()) {
      old = record_in_buffer();
      had_old = true;
    } else if ((g_io_status & kStatusMissingKey) == 0) {
      return;
    }
  } else {
    const uint64_t position = g_opt_ind ? g_cur_channel.position : g_cur_channel.position + 1;
    if (position > kHighestPosition) return fail_with(kErrRange);
    identity = position_identity(position);
  }
  bool written = true;
  {
    SavedRequest saved;
    written = maintain_secondary_keys(c, had_old ? &old : nullptr, identity, &record);
  }
  if (c.identity_length != 0) {
    SavedRequest saved;
    send(kOpWrite, kStmtWriteRecord, &identity, &record);
  } else {
    // The statement's own write, at its own position.
    const uint32_t K = g_cur_channel.key_length;
    put_le16(g_io_buffer + K, static_cast<uint16_t>(record.size()));
    std::memcpy(g_io_buffer + K + 2, record.data(), record.size());
    g_io_status = 0;
    issue_channel_request();
  }
  if (!failed() && !written) fail_with(kErrSortOutOfSync);
}

// REMOVE by IND= of a file without key: its records stay where they are,
// so the record the statement brings is written over the old one at that
// index, after the old one's secondary keys went.
void dlink_remove_at_index(const Context& c) {
  const uint64_t position = g_cur_channel.position;
  if (position > kHighestPosition) return fail_with(kErrRange);
  const std::string record = record_in_buffer();
  std::string old;
  {
    SavedRequest saved;
    if (send_at_index(kOpRead, kStmtExtractRecord) & kStatusFailed) return;
    old = record_in_buffer();
  }
  g_cur_channel.position = position;
  {
    SavedRequest saved;
    remove_own_entries(c, position_identity(position));
    maintain_secondary_keys(c, &old, position_identity(position), nullptr);
  }
  SavedRequest saved;
  if (grow_io_buffer(static_cast<uint32_t>(record.size()) + 2) != 0) {
    g_io_status = kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  put_le16(g_io_buffer, static_cast<uint16_t>(record.size()));
  if (!record.empty()) std::memcpy(g_io_buffer + 2, record.data(), record.size());
  g_cur_channel.position = position;
  send_at_index(kOpWrite, kStmtWriteRecord);
}

// REMOVE: the record's secondary keys go, then the record.
void dlink_remove(const Context& c) {
  if (c.identity_length == 0) return dlink_remove_at_index(c);
  const std::string identity = key_in_buffer();
  std::string old;
  bool had_old = false;
  {
    SavedRequest saved;
    send(kOpRead, kStmtReadRecord, &identity, nullptr);
    if (!failed()) {
      old = record_in_buffer();
      had_old = true;
    }
  }
  {
    SavedRequest saved;
    remove_own_entries(c, identity);
    if (had_old) maintain_secondary_keys(c, &old, identity, nullptr);
  }
  SavedRequest saved;
  send(kOpRemove, kStmtRemove, &identity, nullptr);
}

// The SRT= text as a sort number: 0..255, or -1 (error 41).
int32_t valid_sort_number() {
  uint32_t v = 0;
  uint32_t n = 0;
  for (; n < sizeof g_opt_srt && g_opt_srt[n] != 0; ++n) {
    if (g_opt_srt[n] < '0' || g_opt_srt[n] > '9') return -1;
    v = v * 10 + (g_opt_srt[n] - '0');
    if (v > kHighestSort) return -1;
  }
  return n == 0 ? -1 : static_cast<int32_t>(v);
}

bool is_extract(uint8_t stmt) {
  return stmt == kStmtExtract || stmt == kStmtExtractRecord || stmt == kStmtPextract || stmt == kStmtPextractRecord;
}
bool is_backward(uint8_t stmt) {
  return stmt == kStmtPread || stmt == kStmtPreadRecord || stmt == kStmtPextract || stmt == kStmtPextractRecord;
}

// The key length of a sort: the identity's for sort 0, the key program
// block's for a secondary sort of a channel with a sort file; 0 when the
// sort has no key.
uint32_t sort_key_length(const Context& c, int32_t sort) {
  if (sort == 0) return c.identity_length;
  if (!c.has_sort_file) return 0;
  if (sort == kOwnEntriesSort) return g_cur_channel_ext.key_length;
  return key_block_length(*c.program, static_cast<uint32_t>(sort));
}

// SRT= selecting a sort other than the channel's: it becomes the channel's
// sort, positioned at its start (a key of the sort number and zeros, 0xFF
// after it on a reversed channel; the positioning read's own status does
// not matter). False after an error.
bool switch_sort(const Context& c, int32_t sort) {
  ChannelBlock& ch = g_cur_channel;
  if (sort == ch.format_code_a) return true;
  const uint32_t length = sort_key_length(c, sort);
  if (sort != 0 && length == 0) {
    fail_with(kErrParameter);
    return false;
  }
  const bool reversed = ch.reversed != 0;
  ch.format_code_b = static_cast<uint8_t>(length);
  ch.format_code_a = static_cast<uint8_t>(sort);
  SavedRequest saved;
  if (sort == 0) {
    if (c.identity_length == 0) {
      ch.position = UINT64_MAX;
      return true;
    }
    std::string start(c.identity_length, reversed ? '\xFF' : '\0');
    send(kOpRead, kStmtReadRecord, &start, nullptr);
  } else {
    SortFileHalf sort_half;
    std::string start(g_cur_channel.key_length, reversed ? '\xFF' : '\0');
    if (!start.empty()) start[0] = static_cast<char>(sort);
    send(kOpRead, kStmtReadRecord, &start, nullptr);
  }
  g_io_status = 0;
  return true;
}

// The identity a sort-file entry of a sort ends with (a record's own entry
// has it right behind its 0xFF).
std::string identity_of_entry(const Context& c, int32_t sort, const std::string& entry) {
  const uint32_t at = sort == kOwnEntriesSort ? 1 : key_block_length(*c.program, static_cast<uint32_t>(sort));
  const size_t from = at < entry.size() ? at : entry.size();
  return entry.substr(from, c.identity_length != 0 ? c.identity_length : kPositionDigits);
}

// Reads the data record of an identity, by key or by its position.
void read_identified_record(const Context& c, const std::string& identity, uint8_t stmt) {
  if (c.identity_length != 0) {
    SavedRequest saved;
    send(kOpRead, stmt, &identity, nullptr);
    return;
  }
  g_cur_channel.position = identity_position(identity);
  SavedRequest saved;
  send_at_index(kOpRead, stmt);
}

// The next entry of a sort in the file whose block is current (or the one
// a key names). An entry of another sort ends the sort (end of file) and
// leaves the file where it was. False when no entry of the sort came.
bool sort_entry(int32_t sort, uint8_t stmt, const std::string* key, std::string* entry) {
  const ChannelBlock before = g_cur_channel;
  SavedRequest saved;
  const bool backward = key == nullptr && is_backward(stmt);
  send(kOpRead, static_cast<uint8_t>(backward ? kStmtPreadRecord : kStmtReadRecord), key, nullptr);
  if (failed()) return false;
  entry->assign(reinterpret_cast<const char*>(g_cur_channel.key_area1), g_cur_channel.key_length);
  if (entry->empty() || static_cast<uint8_t>((*entry)[0]) != sort) {
    g_cur_channel = before;
    g_io_status = kStatusFailEndOfFile;
    return false;
  }
  return true;
}

// READ through a secondary key or a record's own entries: the next entry
// of the sort, then the data record it names. An entry of another sort ends the sort (end of file)
// and leaves the sort file where it was.
void dlink_read(const Context& c, int32_t selected, bool given) {
  if (given && !switch_sort(c, selected)) return;
  // Without SRT= the read goes on in the channel's sort.
  const int32_t sort = g_cur_channel.format_code_a;
  if (sort == 0) {
    issue_channel_request();
    return;
  }
  const uint8_t stmt = g_stmt_code;
  std::string entry;
  {
    SortFileHalf sort_half;
    if (!sort_entry(sort, stmt, nullptr, &entry)) return;
  }
  read_identified_record(c, identity_of_entry(c, sort, entry),
                         static_cast<uint8_t>(is_extract(stmt) ? kStmtExtractRecord : kStmtReadRecord));
}

// The key a secondary sort gives the data record a sort-file entry names,
// followed by the record's identity; the data file's position stays.
void answer_record_key(const Context& c, int32_t sort, const std::string& entry) {
  const std::string identity = identity_of_entry(c, sort, entry);
  std::string record;
  {
    const ChannelBlock data = g_cur_channel;
    SavedRequest saved;
    read_identified_record(c, identity, kStmtReadRecord);
    const bool ok = !failed();
    if (ok) record = record_in_buffer();
    g_cur_channel = data;
    if (!ok) return;
  }
  std::string key;
  if (run_format(*c.program, reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size()),
                 sort, &key) != 0)
    return fail_with(kErrAccess);
  put_answer(key + identity);
}

// The answer of a key request from a sort-file entry: end of file when the
// entry belongs to another sort; with SRT= the key the record gives.
void answer_entry(const Context& c, int32_t sort, const std::string& entry, bool given) {
  if (entry.empty() || static_cast<uint8_t>(entry[0]) != sort) {
    g_io_status = kStatusFailEndOfFile;
    return;
  }
  // A record's own entry is the key its sort gives the record.
  if (given && sort != kOwnEntriesSort) return answer_record_key(c, sort, entry);
  put_answer(entry);
}

// A key request of sort 0 goes to the data file, which must have a key.
void data_file_key_request(const Context& c) {
  if (c.identity_length == 0) return fail_with(kErrAccess);
  issue_channel_request();
}

// KEY( and PKY(: the next or previous key of the channel's sort (from the
// sort file for a secondary sort); with SRT= the key the selected sort
// gives the record its next entry names.
void dlink_key(const Context& c, int32_t sort, bool given) {
  const uint32_t op = g_io_op;
  if (given) {
    if (sort_key_length(c, sort) == 0) return fail_with(kErrParameter);
    if (!switch_sort(c, sort)) return;
  }
  const int32_t current = g_cur_channel.format_code_a;
  if (current == 0) return data_file_key_request(c);
  if (!c.has_sort_file) return fail_with(kErrAccess);
  std::string entry;
  {
    SortFileHalf sort_half;
    SavedRequest saved;
    entry = key_step(op);
    if (failed()) return;
  }
  answer_entry(c, current, entry, given);
}

// FKY( and LKY(: the first or last key of the sort (the channel's, or the
// one SRT= names); the channel's position stays.
void dlink_bound_key(const Context& c, int32_t sort, bool given) {
  const int32_t s = given ? sort : g_cur_channel.format_code_a;
  if (s == 0) return data_file_key_request(c);
  if (sort_key_length(c, s) == 0) return fail_with(kErrAccess);
  const bool first = g_io_op == kOpFirstKey;
  std::string entry;
  {
    SortFileHalf sort_half;
    const ChannelBlock before = g_cur_channel;
    SavedRequest saved;
    // Next to the bound of the sort: its number, then zeros for the first
    // key or 0xFF for the last.
    std::string bound(g_cur_channel.key_length, first ? '\0' : '\xFF');
    if (!bound.empty()) bound[0] = static_cast<char>(s);
    send(kOpRead, kStmtReadRecord, &bound, nullptr);
    entry = key_step(first ? kOpKeyStep : kOpKeyStepBack);
    const bool ok = !failed();
    g_cur_channel = before;
    if (!ok) return;
  }
  answer_entry(c, s, entry, given);
}

// READ with KEY= or IND=: through a secondary sort the KEY= value is a key
// of the sort file (the sort number first), whose entry names the record
// the statement's own request then reads.
void dlink_keyed_read(const Context& c, int32_t sort, bool given) {
  ChannelBlock& ch = g_cur_channel;
  const int32_t s = given ? sort : ch.format_code_a;
  const uint32_t length = sort_key_length(c, s);
  if (given && s != 0 && (g_opt_ind || length == 0)) return fail_with(kErrParameter);
  if (g_opt_key) {
    const uint32_t limit = s == 0 ? ch.key_length : g_cur_channel_ext.key_length;
    if (g_key_length > limit) return fail_with(kErrStringSize);
  }
  if (given) {
    ch.format_code_a = static_cast<uint8_t>(s);
    ch.format_code_b = static_cast<uint8_t>(length);
  }
  if (s == 0 || !g_opt_key) {
    issue_channel_request();
    return;
  }
  std::string key(reinterpret_cast<const char*>(g_io_buffer), g_key_length);
  if (key.empty()) key.assign(1, static_cast<char>(s));
  else if (static_cast<uint8_t>(key[0]) != s) return fail_with(kErrParameter);
  std::string entry;
  {
    SortFileHalf sort_half;
    SavedRequest saved;
    send(kOpRead, kStmtReadRecord, &key, nullptr);
    if (failed()) return;
    entry.assign(reinterpret_cast<const char*>(g_cur_channel.key_area1), g_cur_channel.key_length);
  }
  const std::string identity = identity_of_entry(c, s, entry);
  if (c.identity_length != 0) {
    std::memset(g_io_buffer, 0, ch.key_length);
    std::memcpy(g_io_buffer, identity.data(), identity.size() < ch.key_length ? identity.size() : ch.key_length);
    g_key_length = static_cast<uint16_t>(identity.size());
    g_opt_key = 1;
  } else {
    ch.position = identity_position(identity);
    g_opt_key = 0;
    g_opt_ind = 1;
  }
  g_io_status = 0;
  issue_channel_request();
}

bool is_read(uint32_t op) { return op == kOpRead || op == kOpReadRecord; }

// The statement's KEY= as it was given: a key longer than the data file's
// key area is kept whole apart.
std::string request_key() {
  const bool whole = g_key_length > g_cur_channel.key_length && g_long_request_key.size() == g_key_length;
  return whole ? g_long_request_key : std::string(reinterpret_cast<const char*>(g_io_buffer), g_key_length);
}

// A record of an MSORT or KISAM file is known by its primary key.
uint32_t isam_identity_length() {
  const auto* f = static_cast<const IsamOpenFile*>(g_cur_channel.isam_file);
  return f != nullptr && f->key_count > 0 ? static_cast<uint32_t>(f->keys[0].key_length) : g_cur_channel.key_length;
}

// The record of an MSORT or KISAM file an identity names, read by the
// primary key; the sort the file is in and its place there stay.
void read_isam_record(const std::string& identity, uint8_t stmt) {
  if (g_cur_channel.isam_file == nullptr) {
    g_io_status = kStatusFailAccess;
    return;
  }
  auto& f = *static_cast<IsamOpenFile*>(g_cur_channel.isam_file);
  const int16_t sort = f.current_index;
  const IsamCursor place = f.cursor;
  isam_select_index(f, 0);
  {
    SavedRequest saved;
    g_opt_srt_set = 0;
    send(kOpRead, stmt, &identity, nullptr);
  }
  isam_select_index(f, sort);
  f.cursor = place;
}

// READ through the records' own entries of the text file (sort 255): the
// next entry (or the one KEY= names), then the record it belongs to. An
// entry that is not an own entry ends the sort.
void isam_own_entries_read(bool given) {
  ChannelBlock& ch = g_cur_channel;
  const uint8_t stmt = g_stmt_code;
  if (g_opt_ind) return fail_with(kErrParameter);
  const bool keyed = g_opt_key != 0;
  std::string key;
  if (keyed) {
    key = request_key();
    if (key.empty()) key.assign(1, static_cast<char>(kOwnEntriesSort));
    if (static_cast<uint8_t>(key[0]) != kOwnEntriesSort) return fail_with(kErrParameter);
    if (key.size() > g_cur_channel_ext.key_length) return fail_with(kErrStringSize);
  }
  const bool starting = given && ch.format_code_a != kOwnEntriesSort;
  const bool reversed = ch.reversed != 0;
  ch.format_code_a = kOwnEntriesSort;
  ch.format_code_b = static_cast<uint8_t>(g_cur_channel_ext.key_length);
  std::string entry;
  {
    SortFileHalf text_half;
    if (!keyed && starting) {
      // The sort starts at its first entry.
      SavedRequest saved;
      std::string start(g_cur_channel.key_length, reversed ? '\xFF' : '\0');
      if (!start.empty()) start[0] = static_cast<char>(kOwnEntriesSort);
      send(kOpRead, kStmtReadRecord, &start, nullptr);
    }
    if (!sort_entry(kOwnEntriesSort, stmt, keyed ? &key : nullptr, &entry)) return;
  }
  read_isam_record(entry.substr(1, isam_identity_length()),
                   static_cast<uint8_t>(is_extract(stmt) ? kStmtExtractRecord : kStmtReadRecord));
}

bool is_key_request(uint32_t op) {
  return op == kOpKeyStep || op == kOpKeyStepBack || op == kOpFirstKey || op == kOpLastKey;
}

// KEY(, PKY(, FKY( and LKY( in the records' own entries of the text file
// (sort 255): the keys of the entries, as the reads through them take
// them. KEY( with SRT="255" starts the sort at its first entry; FKY( and
// LKY( leave the channel's place as it is.
void isam_own_entries_key(bool given) {
  ChannelBlock& ch = g_cur_channel;
  const uint32_t op = g_io_op;
  const bool bound = op == kOpFirstKey || op == kOpLastKey;
  const bool starting = !bound && given && ch.format_code_a != kOwnEntriesSort;
  if (!bound) {
    ch.format_code_a = kOwnEntriesSort;
    ch.format_code_b = static_cast<uint8_t>(g_cur_channel_ext.key_length);
  }
  std::string entry;
  bool ok = false;
  {
    SortFileHalf text_half;
    const ChannelBlock before = g_cur_channel;
    SavedRequest saved;
    if (bound || starting) {
      // Next to the first entry, or behind the last.
      const bool first = op != kOpLastKey && !(starting && ch.reversed);
      std::string edge(g_cur_channel.key_length, first ? '\0' : '\xFF');
      if (!edge.empty()) edge[0] = static_cast<char>(kOwnEntriesSort);
      send(kOpRead, kStmtReadRecord, &edge, nullptr);
      entry = key_step(bound ? (first ? kOpKeyStep : kOpKeyStepBack) : op);
    } else {
      entry = key_step(op);
    }
    ok = !failed();
    if (bound) g_cur_channel = before;
  }
  if (!ok) return;
  if (entry.empty() || static_cast<uint8_t>(entry[0]) != kOwnEntriesSort) {
    g_io_status = kStatusFailEndOfFile;
    return;
  }
  put_answer(entry);
}

// An MSORT or KISAM data file: its requests pass through, but for the
// reads through the records' own entries of the text file; a record that
// goes takes those entries with it.
void isam_dlink_request(int32_t sort, bool given) {
  ChannelBlock& ch = g_cur_channel;
  Context c;
  const bool text_file = ch.link_has_sorts && make_context(&c) && c.has_sort_file;
  const bool own_sort = given ? sort == kOwnEntriesSort : ch.format_code_a == kOwnEntriesSort;
  if (text_file && is_read(g_io_op) && own_sort) return isam_own_entries_read(given);
  if (text_file && is_key_request(g_io_op) && own_sort) return isam_own_entries_key(given);
  if (given && ch.format_code_a == kOwnEntriesSort) {
    // Back from the own entries, the sort SRT= names starts afresh.
    if (auto* f = static_cast<IsamOpenFile*>(ch.isam_file)) isam_select_index(*f, f->key_count);
    ch.format_code_a = 0;
  }
  if (g_io_op == kOpRemove && text_file) {
    const std::string key = key_in_buffer();
    {
      SavedRequest saved;
      remove_own_entries(c, key.substr(0, isam_identity_length()));
    }
    // The requests on the text file went through the same buffer.
    std::memcpy(g_io_buffer, key.data(), key.size());
  }
  issue_channel_request();
}

// KEY= beginning with 0xFF names one of a record's own entries of the sort
// file: the program writes, reads and removes them itself, as the request
// stands, on the sort file. Reads through the record's own entries (sort
// 255 selected) go the way of the other sorts instead.
bool own_entry_request(int32_t sort) {
  const ChannelBlock& ch = g_cur_channel;
  if (!ch.link_has_sorts || g_cur_channel_ext.ext_active == 0 || !g_opt_key || g_key_length < 2) return false;
  const std::string key = request_key();
  if (static_cast<uint8_t>(key[0]) != kOwnEntriesSort || sort == kOwnEntriesSort) return false;
  if (ch.format_code_a == kOwnEntriesSort && is_read(g_io_op)) return false;
  if (is_extract(g_stmt_code)) {
    fail_with(kErrParameter);
    return true;
  }
  if (g_key_length > g_cur_channel_ext.key_length) {
    fail_with(kErrStringSize);
    return true;
  }
  const uint32_t op = g_io_op;
  const uint8_t stmt = g_stmt_code;
  // A sort file's entries have no body: a record given whole would be
  // lost. A text file's entries are records of their own.
  const bool bodies = g_cur_channel_ext.record_length != 0;
  if (!bodies && stmt == kStmtWriteRecord && !record_in_buffer().empty()) {
    fail_with(kErrEndOfRecord);
    return true;
  }
  const std::string record = bodies && op == kOpWrite ? record_in_buffer() : std::string();
  std::string answer;
  {
    // The link format's image a WRITE of items made to a sort file is not
    // theirs either.
    SortFileHalf sort_half;
    send(op, stmt, &key, bodies && op == kOpWrite ? &record : nullptr);
    answer = record_in_buffer();
  }
  // What a read found goes where the statement takes it, behind the data
  // file's key area.
  const uint32_t status = g_io_status;
  if ((status & kStatusFailed) == 0 && is_read(op)) put_answer(answer);
  g_io_status = status;
  return true;
}

}  // namespace

void dlink_request() {
  const bool given = g_opt_srt_set != 0;
  const int32_t sort = given ? valid_sort_number() : 0;
  if (sort < 0) return fail_with(kErrRange);
  if (own_entry_request(sort)) return;
  // MSORT and KISAM files keep their secondary sorts themselves: their
  // requests pass through, SRT= naming the sort by its number.
  const uint8_t type = g_cur_channel.file_type;
  // A remote file server keeps a linked file's sort file in step itself.
  const bool isam = type == kTypeMsort || type == kTypeKisam;
  if (g_cur_fdt != nullptr && device_is_remote(g_cur_fdt->device) && (!isam || g_io_op == kOpRemove))
    return remote_format_io();
  if (type == kTypeMsort || type == kTypeKisam) return isam_dlink_request(sort, given);
  Context c;
  if (!make_context(&c) || c.program->empty() || (*c.program)[0] != kKeyProgramCompiled) {
    g_io_status = kStatusFailAccess;
    return;
  }
  g_opt_srt_set = 0;
  switch (g_io_op) {
    case kOpWrite:
      return dlink_write(c);
    case kOpRead:
    case kOpReadRecord:
      if (g_opt_key || g_opt_ind) return dlink_keyed_read(c, sort, given);
      return dlink_read(c, sort, given);
    case kOpRemove:
      return dlink_remove(c);
    case kOpKeyStep:
    case kOpKeyStepBack:
      return dlink_key(c, sort, given);
    case kOpFirstKey:
    case kOpLastKey:
      return dlink_bound_key(c, sort, given);
    default:
      issue_channel_request();
  }
}
