// The requests of DLINK channels: the data file's block is current, the sort
// file's rides in the extension block and is swapped in for the requests
// made on it. The data file and the sort file are kept consistent by the
// order of the steps (the data record read first, its keys next, the data
// record written last), not by a transaction.
#include "formats/dlink_io.h"

#include <cstring>
#include <string>
#include <utility>

#include "channels/channel_layer.h"
#include "channels/channel_table.h"
#include "channels/file_descriptor.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "formats/file_links.h"
#include "formats/key_program.h"
#include "formats/saved_request.h"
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
  if (had_old) {
    SavedRequest saved;
    maintain_secondary_keys(c, &old, identity, nullptr);
  }
  SavedRequest saved;
  send(kOpRemove, kStmtRemove, &identity, nullptr);
}

// The SRT= number: 0..255, or -1 after error 41.
int32_t selected_sort() {
  if (!g_opt_srt_set) return 0;
  g_opt_srt_set = 0;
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

// READ through a secondary key: the next entry of the sort, then the data
// record it names. An entry of another sort ends the sort (end of file)
// and leaves the sort file where it was.
void dlink_read(const Context& c, int32_t sort, bool given) {
  ChannelBlock& ch = g_cur_channel;
  const bool reversed = ch.reversed != 0;
  if (given && sort != ch.format_code_a) {
    if (sort != 0 && sort != kOwnEntriesSort) {
      const uint32_t length = key_block_length(*c.program, static_cast<uint32_t>(sort));
      if (!c.has_sort_file || length == 0) return fail_with(kErrParameter);
      ch.format_code_b = static_cast<uint8_t>(length);
      ch.format_code_a = static_cast<uint8_t>(sort);
      SortFileHalf sort_half;
      SavedRequest saved;
      // To the start of the sort: the key of its number and zeros (0xFF
      // after it on a reversed channel); the read's own status does not
      // matter.
      std::string start(g_cur_channel.key_length, reversed ? '\xFF' : '\0');
      if (!start.empty()) start[0] = static_cast<char>(sort);
      send(kOpRead, kStmtReadRecord, &start, nullptr);
      g_io_status = 0;
    } else if (sort == kOwnEntriesSort) {
      return fail_with(kErrParameter);
    } else {
      ch.format_code_a = 0;
      ch.format_code_b = static_cast<uint8_t>(c.identity_length);
    }
  }
  if (!given || sort == 0) {
    issue_channel_request();
    return;
  }
  const uint8_t stmt = g_stmt_code;
  std::string entry;
  {
    SortFileHalf sort_half;
    const ChannelBlock before = g_cur_channel;
    SavedRequest saved;
    send(kOpRead, static_cast<uint8_t>(is_backward(stmt) ? kStmtPreadRecord : kStmtReadRecord), nullptr, nullptr);
    if (failed()) return;
    entry.assign(reinterpret_cast<const char*>(g_cur_channel.key_area1), g_cur_channel.key_length);
    if (entry.empty() || static_cast<uint8_t>(entry[0]) != sort) {
      g_cur_channel = before;
      g_io_status = kStatusFailEndOfFile;
      return;
    }
  }
  const uint32_t at = key_block_length(*c.program, static_cast<uint32_t>(sort));
  if (c.identity_length != 0) {
    const std::string identity = entry.substr(at < entry.size() ? at : entry.size(), c.identity_length);
    SavedRequest saved;
    send(kOpRead, static_cast<uint8_t>(is_extract(stmt) ? kStmtExtractRecord : kStmtReadRecord), &identity, nullptr);
  } else {
    g_cur_channel.position = identity_position(entry.substr(at, kPositionDigits));
    g_opt_ind = 1;
    SavedRequest saved;
    send_at_index(kOpRead, static_cast<uint8_t>(is_extract(stmt) ? kStmtExtractRecord : kStmtReadRecord));
  }
}

}  // namespace

void dlink_request() {
  Context c;
  if (!make_context(&c) || c.program->empty() || (*c.program)[0] != kKeyProgramCompiled) {
    g_io_status = kStatusFailAccess;
    return;
  }
  const bool given = g_opt_srt_set != 0;
  const int32_t sort = selected_sort();
  if (sort < 0) return fail_with(kErrRange);
  switch (g_io_op) {
    case kOpWrite:
      return dlink_write(c);
    case kOpRead:
    case kOpReadRecord:
      if (g_opt_key || g_opt_ind) {
        issue_channel_request();
        return;
      }
      return dlink_read(c, sort, given);
    case kOpRemove:
      return dlink_remove(c);
    default:
      issue_channel_request();
  }
}
