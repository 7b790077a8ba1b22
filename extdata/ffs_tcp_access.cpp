// The access routine of gateway tables (access kind 5, file type 6): BASIC's
// keyed requests on a table of a database gateway, each one request on the
// device's gateway link (extdata/gateway_protocol.h). The record and row
// forms and the sorts are in extdata/ffs_tcp.h.
//
// Requests built here, after the 6-byte header (length, code, handle =
// the channel):
//   46  u8 length, table name                   (open a described table)
//   0   open data; 14 the same (OPEN with CREATE): gateway_open_data
//   1   none                                    (close)
//   2/3 the packed row                          (insert / update)
//   4   key 0 in server form                    (delete)
//   reads: u32 sort, then the key in server form for base codes 5, 8, 9,
//       10 and 22 (and 62); 105 carries the record index as 12 hex digits;
//       108 the key, answered with the record index as 12 hex digits
//   28  none (a locked read that found nothing to delete ends)
//   27/37 none (UNLOCK / LOCK)
//   36/40 name, NUL, second name (ERASE / INITFILE)
//   41  u16 length, old name, u16 length, new name (RENAME)
//   43, 44, 45/145 and the rows of text tables: see gateway_protocol.h
//
// A reply that cannot be the table's (a row cut short, a key-description
// block this channel cannot hold) leaves the stream unframed for the
// channel's sake: the link is closed and the request fails with 103.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channels/access_methods.h"
#include "channels/file_descriptor.h"
#include "channels/native_access.h"
#include "channels/record_locks.h"
#include "engine/big_endian.h"
#include "engine/byte_primitives.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "extdata/ffs_tcp.h"
#include "extdata/foreign_row_locks.h"
#include "extdata/gateway_client.h"
#include "extdata/gateway_protocol.h"
#include "extdata/text_tables.h"
#include "formats/file_links.h"
#include "formats/format_table.h"
#include "formats/link_keys.h"
#include "startup/prm_options.h"
#include "statements/stmt_io.h"
#include "statements/stmt_open.h"

using namespace gateway;

namespace {

constexpr uint8_t kGatewayOpenMode = 131;
constexpr uint32_t kStatusRecordConversion = 0x80000;
constexpr size_t kSecondNameMax = 32;
constexpr uint32_t kOpenReplyRoom = 4096;
constexpr uint32_t kTextBufferRoom = 100000;
constexpr size_t kTextRowHead = 2 * kGwTextDateWidth + kGwTextWidthDigits;

// The last keyed read did not find its exact key (forward, backward).
bool s_failed_exact_forward = false;
bool s_failed_exact_backward = false;

void fail(uint32_t bits) { g_io_status |= kStatusFailed | bits; }
bool failed() { return (g_io_status & kStatusFailed) != 0; }

ChannelBlock& ch() { return g_cur_channel; }
uint32_t current_sort() { return ch().row_cursor; }

// The table's name: the descriptor's name after its ':'.
std::string table_name() {
  const std::string name(g_cur_fdt->name, g_cur_fdt->name_length);
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Table and companion names reach the gateway's SQL: only the characters
// of a plain identifier.
bool plain_identifier(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
          c == '#'))
      return false;
  return true;
}

// The link closed: the stream cannot be framed after a reply like this one.
void drop_link(uint32_t status) {
  if (GatewayLink* link = gateway_link(g_cur_device); link != nullptr && link->socket >= 0) {
    ::shutdown(link->socket, SHUT_RDWR);
    ::close(link->socket);
    link->socket = -1;
  }
  g_io_status = kStatusFailed | status;
}

// ---- Requests ---------------------------------------------------------------------

// The request's header in g_io_buffer with room for `data` bytes after it;
// null when memory runs out (status set).
uint8_t* begin_request(uint16_t code, size_t data, uint16_t handle) {
  const size_t need = std::max(kGwRequestHeaderSize + data, kGwMinimumSend);
  if (need > 0xFFFF || grow_io_buffer(static_cast<uint32_t>(need)) != 0) {
    fail(kStatusResource);
    return nullptr;
  }
  std::memset(g_io_buffer, 0, kGwMinimumSend);
  put_be16(g_io_buffer + 2, code);
  put_be16(g_io_buffer + 4, handle);
  return g_io_buffer + kGwRequestHeaderSize;
}

int send_request(size_t data) {
  put_be16(g_io_buffer, static_cast<uint16_t>(kGwRequestHeaderSize + data));
  return gateway_transact();
}

int bare_request(uint16_t code) {
  if (begin_request(code, 0, g_channel_number) == nullptr) return 0;
  return send_request(0);
}

// The reply's data and its length (after a successful transact).
const uint8_t* reply_data(size_t* n) {
  const size_t length = load_be16(g_io_buffer);
  *n = length > kGwHeaderSize ? length - kGwHeaderSize : 0;
  return g_io_buffer + kGwHeaderSize;
}

// A read of `code` on `sort` carrying `key` (server form) when the code
// takes one. 1 on success.
int read_request(uint16_t code, uint32_t sort, const uint8_t* key, uint32_t key_length) {
  uint16_t base = code;
  if (base >= kGwReadLocked) base -= kGwReadLocked;
  if (base >= kGwReadIndexed) base -= kGwReadIndexed;
  const bool keep_first = base == kGwReadFirst + kGwReadKeep;
  if (base >= kGwReadKeep) base -= kGwReadKeep;
  const bool with_key = base == kGwReadKey || base == kGwReadAtOrAfter || base == kGwReadAfter ||
                        base == kGwReadAtOrBefore || base == kGwReadExact || keep_first;
  const std::vector<uint8_t> k(key, key + (with_key ? key_length : 0));
  uint8_t* d = begin_request(code, 4 + k.size(), g_channel_number);
  if (d == nullptr) return 0;
  put_be32(d, sort);
  if (!k.empty()) std::memcpy(d + 4, k.data(), k.size());
  return send_request(4 + k.size());
}

// Sort `sort`'s key (record form) in server form; false (status set) when
// it does not convert.
bool server_key(const FfsChannel& c, uint32_t sort, const uint8_t* key, std::vector<uint8_t>* out) {
  out->resize(kKeyAreaBytes);
  const uint32_t n = ffs_row_convert(c, sort, key, out->data(), kKeyAreaBytes);
  if (n == 0) {
    fail(kStatusMissingKey);
    return false;
  }
  out->resize(n);
  return true;
}

int keyed_read(const FfsChannel& c, uint16_t code, uint32_t sort, const uint8_t* key) {
  std::vector<uint8_t> k;
  if (!server_key(c, sort, key, &k)) return 0;
  return read_request(code, sort, k.data(), static_cast<uint32_t>(k.size()));
}

// The lines still to come after a text read's first (request 44 until a
// bare reply, and one 44 after it), behind *lines; false with the status
// set when a request fails or the text outgrows a record.
bool gather_text_lines(std::vector<std::string>* lines) {
  size_t total = lines->empty() ? 0 : lines->front().size() + 1;
  bool ended = false;
  for (;;) {
    if (!bare_request(kGwTextChunkRead)) {
      if (!failed()) fail(kStatusOsError);
      return false;
    }
    if (ended) return true;
    size_t n = 0;
    const uint8_t* d = reply_data(&n);
    if (n == 0) {
      ended = true;
      continue;
    }
    total += n + 1;
    if (total > kMaxStringLength) {
      fail(kStatusRecordTooLarge);
      return false;
    }
    lines->emplace_back(reinterpret_cast<const char*>(d), n);
  }
}

// The row of a read reply unpacked and converted into *record, and into
// *keys the record form its keys are taken from (the record itself but on
// a text table, whose record is its lines: `lines` false leaves them
// unread). False with the link closed when the reply holds no row of this
// table, or with 0x40080000 when a column does not convert.
bool reply_record(const FfsChannel& c, std::vector<uint8_t>* record, std::vector<uint8_t>* keys, bool lines = true) {
  size_t n = 0;
  const uint8_t* data = reply_data(&n);
  std::vector<uint8_t> row;
  if (c.text) {
    if (n < c.row_width + kTextRowHead) {
      drop_link(kStatusOsError);
      return false;
    }
    keys->assign(c.record_length, ' ');
    if (!gateway_read_row_to_record(c, data, keys->data())) {
      fail(kStatusRecordConversion);
      return false;
    }
    record->clear();
    if (!lines) return true;
    const size_t at = c.row_width + kTextRowHead;
    std::vector<std::string> text{std::string(reinterpret_cast<const char*>(data + at), n - at)};
    if (!gather_text_lines(&text)) return false;
    const std::string r = text_record_of_lines(text, ch().separator);
    record->assign(r.begin(), r.end());
    return true;
  }
  if (!gateway_unpack_row(c, data, n, c.columns.size(), &row)) {
    drop_link(kStatusOsError);
    return false;
  }
  record->assign(c.record_length, ' ');
  if (!gateway_read_row_to_record(c, row.data(), record->data())) {
    fail(kStatusRecordConversion);
    return false;
  }
  *keys = *record;
  return true;
}

// ---- Open and close -------------------------------------------------------------

int open_request(uint16_t code, const std::vector<uint8_t>& data) {
  uint8_t* d = begin_request(code, data.size(), g_channel_number);
  if (d == nullptr) return 0;
  std::memcpy(d, data.data(), data.size());
  return send_request(data.size());
}

// The transport closes the link when a request could not be carried.
bool transport_failed() {
  const GatewayLink* link = gateway_link(g_cur_device);
  return link == nullptr || link->socket < 0;
}

// The channel's key length follows its current sort (a text table's key
// area holds two bytes more).
void ffs_set_sort_key_length(const FfsChannel& c) {
  const uint32_t s = current_sort();
  ch().key_length = s < c.sorts.size() ? c.sorts[s].key_length + (c.text ? kTextKeyExtra : 0) : 0;
}

void apply_geometry(const FfsChannel& c) {
  ChannelBlock& b = ch();
  b.file_type = kTypeMsort;
  // A text table's records are its lines, of any length.
  b.record_length = c.text ? 0 : c.record_length;
  if (c.text) b.open_text = 1;
  ffs_set_sort_key_length(c);
  b.lock_pair = const_cast<RecordLockPair*>(&g_foreign_row_lock_pair);
}

// ---- Held rows ----------------------------------------------------------------------

uint64_t row_of_key0(const FfsChannel& c, const uint8_t* key0) {
  return foreign_row_identity(std::string(reinterpret_cast<const char*>(key0), c.sorts[0].key_length));
}

// The row the channel holds by a locking read is let go.
void let_go_of_held(FfsChannel& c) {
  ChannelBlock& b = ch();
  if (b.extract_held && c.held_key.size() == c.sorts[0].key_length)
    foreign_row_let_go(row_of_key0(c, c.held_key.data()), kHeldByRead);
  b.extract_held = 0;
}

// Another channel of the task holds the row: busy (error 0).
bool busy_elsewhere(const FfsChannel& c, const uint8_t* key0) {
  if (!foreign_row_held_elsewhere(row_of_key0(c, key0))) return false;
  fail(kStatusBusy);
  return true;
}

void ffs_tcp_open() {
  FileDescriptor& f = *g_cur_fdt;
  if (FfsChannel* c = ffs_channel(); c != nullptr && g_io_op == kOpReopen) {
    // The channel layer's reopen after the open: the table is open already.
    apply_geometry(*c);
    return;
  }
  if (f.file_locked != 0) {
    fail(kStatusBusy);
    return;
  }
  LinkChannelNode* node = nullptr;
  const FileLink* link = link_of_channel(g_channel_number, &node);
  const FormatRecord* format = node != nullptr ? format_by_number(node->format_number) : nullptr;
  auto c = std::make_unique<FfsChannel>();
  // OPEN with LINK and TEXT names the link's text table (its companion).
  const bool text = g_open_text != 0;
  if (link == nullptr || format == nullptr ||
      !(text ? ffs_text_columns(format, c.get()) : ffs_columns_of_format(format, c.get()))) {
    fail(kStatusNotValidFile);
    return;
  }
  const std::string table = table_name();
  const std::string companion = text ? std::string() : foreign_companion_name(*node);
  if (!plain_identifier(table) || (!companion.empty() && !plain_identifier(companion))) {
    fail(kStatusInvalidParameter);
    return;
  }
  if (grow_io_buffer(kOpenReplyRoom) != 0) {
    fail(kStatusRecordTooLarge);
    return;
  }
  std::vector<uint8_t> by_name;
  gateway_put_name(by_name, table);
  if (text) {
    if (!open_request(kGwOpenText, gateway_text_open_data(table, *format, *c))) return;
  } else if (!open_request(kGwOpenDescribed, by_name)) {
    if (transport_failed()) return;
    const std::vector<uint8_t> full = gateway_open_data(table, companion, *link, *format);
    if (!open_request(kGwOpen, full)) {
      if (transport_failed() || !g_open_create || (g_io_status & kStatusNotFound) == 0) return;
      g_io_status = 0;
      if (!open_request(kGwCreate, full)) return;
    }
  }
  size_t n = 0;
  const uint8_t* block = reply_data(&n);
  std::vector<uint8_t> text_block;
  if (text) {
    if (!gateway_text_sort_block(*c, block, n, &text_block)) {
      drop_link(kStatusOsError);
      return;
    }
    block = text_block.data();
  }
  uint8_t sorts = 0;
  if (!ffs_load_sort_table(*c, block, n, &sorts)) {
    drop_link(kStatusOsError);
    return;
  }
  f.file_type = kTypeMsort;
  f.open_mode = kGatewayOpenMode;
  f.access_kind = kAccessForeignTcp;
  f.record_length = text ? 0 : c->record_length;
  f.key_length = static_cast<uint8_t>(c->sorts[0].key_length + (text ? kTextKeyExtra : 0));
  f.os_file_open = kOsShared;
  ChannelBlock& b = ch();
  b.raw_records = 0;
  b.position_by_index = 0;
  b.extract_held = 0;
  b.forward_key_saved = 0;
  b.method_flag = 0;
  b.key_unpositioned = 1;
  b.position = UINT64_MAX;
  std::memset(b.key_area1, 0, sizeof b.key_area1);
  b.index_slot = sorts;
  b.row_cursor = 0;
  apply_geometry(*c);
  const uint32_t room = text ? kTextBufferRoom
                            : std::max<uint32_t>(b.key_length + c->record_length + 2,
                                                 static_cast<uint32_t>(kGwHeaderSize + c->row_width + c->columns.size()));
  b.aux_block = c.release();
  g_cur_access = ffs_tcp_access;
  if (grow_io_buffer(room) != 0) fail(kStatusRecordTooLarge);
}

void free_channel_state() {
  delete static_cast<FfsChannel*>(ch().aux_block);
  ch().aux_block = nullptr;
}

void ffs_tcp_close() {
  if (ffs_channel() == nullptr) return;
  bare_request(kGwClose);
  release_channel_record_locks(kHeldByRead | kHeldByTransaction | kHeldForRemove);
  ch().extract_held = 0;
  ch().lock_entry = nullptr;
  // The table is gone for this channel whatever the gateway answered.
  free_channel_state();
  g_cur_fdt->os_file_open = 0;
}

// ---- Reads ---------------------------------------------------------------------

// The record behind the key area of g_io_buffer, with its u16 count.
bool deliver(const std::vector<uint8_t>& record) {
  const uint32_t K = ch().key_length;
  if (grow_io_buffer(K + 2 + static_cast<uint32_t>(record.size())) != 0) {
    fail(kStatusRecordTooLarge);
    return false;
  }
  put_le16(g_io_buffer + K, static_cast<uint16_t>(record.size()));
  std::memcpy(g_io_buffer + K + 2, record.data(), record.size());
  return true;
}

// KEY=: the key the statement put in the buffer, blank to the sort's key
// length (the gateway keeps keys blank-filled).
// A text table's key may come as KEY( gives it, behind 0xFF.
void given_key(const FfsChannel& c, uint32_t sort, uint8_t* out) {
  const uint32_t K = c.sorts[sort].key_length;
  const uint32_t skip = c.text && g_key_length > 0 && g_io_buffer[0] == kTextKeyMark ? 1 : 0;
  const uint32_t n = std::min<uint32_t>(g_key_length - skip, K);
  std::memcpy(out, g_io_buffer + skip, n);
  std::memset(out + n, ' ', K - n);
}

void hex12(uint64_t v, uint8_t* out) {
  char text[16];
  std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(v & 0xFFFFFFFFFFFFull));
  std::memcpy(out, text, kGwIndexDigits);
}

void ffs_tcp_read() {
  FfsChannel& c = *ffs_channel();
  ChannelBlock& b = ch();
  ffs_set_sort_key_length(c);
  const bool lock = is_extract_statement(g_stmt_code);
  const bool backward = is_backward_statement(g_stmt_code);
  const bool find = is_find_statement(g_stmt_code);
  uint8_t saved[kKeyAreaBytes];
  std::memcpy(saved, b.key_area1, sizeof saved);
  bool sort_changed = false;
  if (g_opt_srt_set) {
    const int32_t s = ffs_resolve_sort(c, g_opt_srt);
    if (s < 0) {
      fail(kStatusInvalidParameter);
      return;
    }
    if (static_cast<uint32_t>(s) != current_sort()) {
      b.row_cursor = static_cast<uint32_t>(s);
      b.key_unpositioned = 1;
      b.forward_key_saved = 0;
      sort_changed = true;
      ffs_set_sort_key_length(c);
    }
  }
  const uint32_t sort = current_sort();
  const bool held = b.extract_held != 0;
  let_go_of_held(c);
  uint16_t code = 0;
  bool by_key = false;
  std::vector<uint8_t> wire;  // the key or index the read carries
  if (g_opt_ind) {
    g_opt_ind = 0;
    wire.resize(kGwIndexDigits);
    hex12(b.position, wire.data());
    code = kGwReadKey + kGwReadIndexed;
  } else if (g_opt_key) {
    given_key(c, sort, b.key_area1);
    code = kGwReadKey;
    by_key = true;
  } else if (held && !sort_changed) {
    code = kGwReadKey;
  } else if (backward) {
    if (b.method_flag) code = kGwReadLast;
    else if (b.key_unpositioned) {
      fail(kStatusEndOfFile);
      return;
    } else if (s_failed_exact_backward) code = kGwReadBefore;
    else code = b.forward_key_saved ? kGwReadPrevious : kGwReadAtOrBefore;
  } else if (b.key_unpositioned) {
    std::memset(b.key_area1, ' ', c.sorts[sort].key_length);
    code = sort != 0 ? kGwReadFirst : kGwReadAtOrAfter;
  } else if (s_failed_exact_forward) {
    code = kGwReadAfter;
  } else if (b.forward_key_saved) {
    code = lock ? kGwReadAtOrAfter : kGwReadNext;
  } else {
    code = kGwReadAtOrAfter;
  }
  if (lock) code = static_cast<uint16_t>(code + kGwReadLocked);
  int ok = 0;
  if (!wire.empty()) ok = read_request(code, sort, wire.data(), static_cast<uint32_t>(wire.size()));
  else ok = keyed_read(c, code, sort, b.key_area1);
  std::vector<uint8_t> record, keys;
  if (ok && reply_record(c, &record, &keys)) {
    uint8_t key[kKeyAreaBytes];
    ffs_key_from_record(c, keys.data(), sort, key);
    if (by_key && std::memcmp(key, b.key_area1, c.sorts[sort].key_length) != 0) {
      s_failed_exact_forward = s_failed_exact_backward = true;
      b.forward_key_saved = 0;
      b.key_unpositioned = 0;
      b.method_flag = 0;
      fail(kStatusMissingKey);
      return;
    }
    std::vector<uint8_t> key0(c.sorts[0].key_length);
    ffs_key_from_record(c, keys.data(), 0, key0.data());
    // A row another channel of the task holds is busy to every read, as a
    // native record is.
    if (busy_elsewhere(c, key0.data())) {
      if (lock) {
        // The gateway's hold of the row goes too: the row is not this
        // channel's to hold.
        const uint32_t status = g_io_status;
        bare_request(kGwEndLockedRead);
        if (!transport_failed()) g_io_status = status;
      }
      b.forward_key_saved = 0;
      return;
    }
    if (!deliver(record)) return;
    std::memcpy(b.key_area1, key, c.sorts[sort].key_length);
    b.forward_key_saved = 1;
    b.key_unpositioned = 0;
    b.method_flag = 0;
    s_failed_exact_forward = s_failed_exact_backward = false;
    if (lock) {
      c.held_key = key0;
      if (!foreign_row_hold(row_of_key0(c, key0.data()), kHeldByRead)) return;
      b.extract_held = 1;
    }
    return;
  }
  if (!failed()) fail(kStatusOsError);
  b.forward_key_saved = 0;
  if (find) std::memcpy(b.key_area1, saved, sizeof saved);
  // A key not found: the next read goes on after it, in either direction.
  if (by_key && (g_io_status & kStatusMissingKey)) s_failed_exact_forward = s_failed_exact_backward = true;
  if (g_io_status & kStatusEndOfFile) {
    if (backward) b.key_unpositioned = 1;
    else b.method_flag = 1;
  } else if (!find) {
    b.key_unpositioned = 0;
    b.method_flag = 0;
  }
}

// ---- Writes and removes ------------------------------------------------------------

// The existence check of a WRITE without DOM=, a locked exact read on sort
// 0: 1 the row is there, 0 it is not (nothing or a missing key answered),
// -1 the check failed. Any other answer stands as the WRITE's status, as a
// failure even when the gateway left bit 30 out of it: a WRITE that sent
// nothing must not report success.
int row_exists(const std::vector<uint8_t>& wire_key) {
  if (read_request(kGwReadExact + kGwReadLocked, 0, wire_key.data(), static_cast<uint32_t>(wire_key.size())))
    return 1;
  if (g_io_status == 0 || g_io_status == (kStatusFailed | kStatusMissingKey)) {
    g_io_status = 0;
    return 0;
  }
  g_io_status |= kStatusFailed;
  return -1;
}

// A text table's WRITE: the record's lines as the text of KEY= (or of the
// row held), the first batch with the insert or update, the others after
// it. A text that no batch can carry is refused before anything is sent.
void ffs_tcp_write_text(FfsChannel& c, bool held) {
  ChannelBlock& b = ch();
  const uint32_t W = c.sorts[0].key_length;
  uint8_t key[kKeyAreaBytes];
  if (g_opt_key) {
    given_key(c, 0, key);
  } else if (held && c.held_key.size() == W) {
    std::memcpy(key, c.held_key.data(), W);
  } else {
    fail(kStatusMissingKey);
    return;
  }
  const uint32_t K = b.key_length;
  const uint32_t given = load_le16(g_io_buffer + K);
  if (K + 2ull + given > g_io_buffer_size) {
    fail(kStatusRecordTooLarge);
    return;
  }
  const std::vector<std::string> lines = text_lines_of_record(g_io_buffer + K + 2, given, b.separator);
  std::vector<std::vector<uint8_t>> batches;
  if (!gateway_text_batches(lines, &batches)) {
    fail(kStatusRecordTooLarge);
    return;
  }
  std::vector<uint8_t> wire_key;
  if (!server_key(c, 0, key, &wire_key)) return;
  auto put_row = [&](bool insert) {
    std::vector<uint8_t> row = gateway_text_row(c, wire_key.data(), insert, lines);
    row.insert(row.end(), batches[0].begin(), batches[0].end());
    const bool more = batches.size() > 1;
    const uint16_t code = insert ? (more ? kGwInsertMore : kGwInsert) : (more ? kGwUpdateMore : kGwUpdate);
    uint8_t* d = begin_request(code, row.size(), g_channel_number);
    if (d == nullptr) return 0;
    std::memcpy(d, row.data(), row.size());
    return send_request(row.size());
  };
  int ok = 0;
  if (g_opt_dom != 0) {
    ok = put_row(true);
    if (!ok && !transport_failed()) g_io_status = kStatusFailed | kStatusMissingKey;
  } else {
    const int exists = row_exists(wire_key);
    if (exists >= 0) ok = put_row(exists == 0);
  }
  for (size_t i = 1; ok && i < batches.size(); ++i) {
    const uint16_t code = i + 1 < batches.size() ? kGwTextChunkWriteMore : kGwTextChunkWrite;
    uint8_t* d = begin_request(code, batches[i].size(), g_channel_number);
    if (d == nullptr) return;
    std::memcpy(d, batches[i].data(), batches[i].size());
    ok = send_request(batches[i].size());
  }
  if (failed()) return;
  std::memcpy(b.key_area1, key, W);
  b.key_unpositioned = 0;
  b.forward_key_saved = 0;
  b.method_flag = 0;
}

void ffs_tcp_write() {
  FfsChannel& c = *ffs_channel();
  ChannelBlock& b = ch();
  const bool held = b.extract_held != 0;
  let_go_of_held(c);
  if (g_opt_ind) {
    g_opt_ind = 0;
    fail(kStatusInvalidParameter);
    return;
  }
  if (c.text) {
    ffs_tcp_write_text(c, held);
    return;
  }
  const uint32_t K = b.key_length;
  const uint32_t given = load_le16(g_io_buffer + K);
  if (given > c.record_length) {
    fail(kStatusRecordTooLarge);
    return;
  }
  std::vector<uint8_t> record(c.record_length, ' ');
  std::memcpy(record.data(), g_io_buffer + K + 2, given);
  uint8_t key0[kKeyAreaBytes];
  ffs_key_from_record(c, record.data(), 0, key0);
  if (busy_elsewhere(c, key0)) return;
  std::vector<uint8_t> wire_key;
  if (!server_key(c, 0, key0, &wire_key)) return;
  std::vector<uint8_t> row;
  if (!ffs_record_to_row(c, record.data(), &row)) {
    fail(kStatusRecordConversion);
    return;
  }
  std::vector<uint8_t> packed(row.size() + c.columns.size());
  packed.resize(gateway_pack_row(c, row.data(), packed.data()));
  auto put_row = [&](uint16_t code) {
    uint8_t* d = begin_request(code, packed.size(), g_channel_number);
    if (d == nullptr) return 0;
    std::memcpy(d, packed.data(), packed.size());
    return send_request(packed.size());
  };
  if (g_opt_dom != 0) {
    if (!put_row(kGwInsert) && !transport_failed()) g_io_status = kStatusFailed | kStatusMissingKey;
  } else {
    const int exists = row_exists(wire_key);
    if (exists >= 0) put_row(exists ? kGwUpdate : kGwInsert);
  }
  if (failed()) return;
  // Changed inside a transaction: the row stays the channel's until it ends.
  if (foreign_rows_in_transaction() && !foreign_row_hold(row_of_key0(c, key0), kHeldByTransaction)) return;
  ffs_key_from_record(c, record.data(), current_sort(), b.key_area1);
  b.key_unpositioned = 0;
  b.forward_key_saved = 0;
  b.method_flag = 0;
}

int delete_request(const std::vector<uint8_t>& key0) {
  uint8_t* d = begin_request(kGwDelete, key0.size(), g_channel_number);
  if (d == nullptr) return 0;
  std::memcpy(d, key0.data(), key0.size());
  return send_request(key0.size());
}

void ffs_tcp_remove() {
  FfsChannel& c = *ffs_channel();
  ChannelBlock& b = ch();
  if (g_opt_ind || g_opt_srt_set) {
    g_opt_ind = 0;
    fail(kStatusInvalidParameter);
    return;
  }
  const uint32_t K0 = c.sorts[0].key_length;
  uint8_t key[kKeyAreaBytes];
  if (g_opt_key) given_key(c, 0, key);
  const bool held = b.extract_held != 0 && c.held_key.size() == K0;
  std::vector<uint8_t> wire;
  if (held && (!g_opt_key || std::memcmp(key, c.held_key.data(), K0) == 0)) {
    if (server_key(c, 0, c.held_key.data(), &wire)) delete_request(wire);
  } else if (g_opt_key) {
    let_go_of_held(c);
    if (!busy_elsewhere(c, key) && server_key(c, 0, key, &wire)) {
      if (read_request(kGwReadExact + kGwReadLocked, 0, wire.data(), static_cast<uint32_t>(wire.size()))) {
        delete_request(wire);
      } else if (!transport_failed()) {
        const uint32_t status = g_io_status;
        bare_request(kGwEndLockedRead);
        if (!transport_failed()) g_io_status = status;
      }
    }
  } else {
    fail(kStatusMissingKey);
  }
  let_go_of_held(c);
  b.forward_key_saved = 0;
  b.key_unpositioned = 0;
  s_failed_exact_forward = s_failed_exact_backward = false;
}

// ---- Key functions and IND( ---------------------------------------------------------

// A text table's key is answered behind 0xFF, as its key area holds it.
void answer_key(const FfsChannel& c, const uint8_t* key, uint32_t n) {
  uint8_t k[kKeyAreaBytes + 1];
  const uint32_t mark = c.text ? 1 : 0;
  k[0] = kTextKeyMark;
  std::memcpy(k + mark, key, n);
  if (answer_channel_key(k, n + mark)) g_key_length = static_cast<uint16_t>(n + mark);
}

void ffs_tcp_key(uint32_t op) {
  FfsChannel& c = *ffs_channel();
  ChannelBlock& b = ch();
  uint32_t sort = current_sort();
  if (g_opt_srt_set) {
    const int32_t s = ffs_resolve_sort(c, g_opt_srt);
    if (s < 0) {
      fail(kStatusInvalidParameter);
      return;
    }
    sort = static_cast<uint32_t>(s);
  }
  const bool changed = sort != current_sort();
  const uint32_t K = c.sorts[sort].key_length;
  std::memcpy(b.key_area3, b.key_area1, sizeof b.key_area3);
  uint8_t key[kKeyAreaBytes];
  std::memcpy(key, b.key_area1, sizeof key);
  const bool step = op == kOpKeyStep || op == kOpKeyStepBack;
  if (step && b.extract_held && !changed) {
    answer_key(c, b.key_area1, K);
    return;
  }
  uint16_t code = 0;
  if (step && b.extract_held) {
    code = kGwReadKey;
  } else if (op == kOpKeyStep) {
    if (b.key_unpositioned || changed) {
      std::memset(key, ' ', K);
      code = kGwReadAtOrAfter;
    } else if (s_failed_exact_forward) code = kGwReadAfter;
    else code = b.forward_key_saved && sort == 0 ? kGwReadNext : kGwReadAtOrAfter;
  } else if (op == kOpKeyStepBack) {
    if (b.method_flag && !changed) code = kGwReadLast;
    else if (b.key_unpositioned || changed) {
      fail(kStatusEndOfFile);
      return;
    } else if (s_failed_exact_backward) code = kGwReadBefore;
    else code = b.forward_key_saved ? kGwReadPrevious : kGwReadAtOrBefore;
  } else if (op == kOpLastKey) {
    code = kGwReadLast;
  } else {
    std::memset(key, ' ', K);
    code = kGwReadFirst;
  }
  code = static_cast<uint16_t>(code + kGwReadKeep);
  std::vector<uint8_t> record, keys;
  if (!keyed_read(c, code, sort, key) || !reply_record(c, &record, &keys, false)) {
    if (!failed()) fail(kStatusOsError);
    return;
  }
  uint8_t found[kKeyAreaBytes];
  ffs_key_from_record(c, keys.data(), sort, found);
  answer_key(c, found, K);
  // The gateway kept its cursor where it was: so does the channel.
  if (b.key_unpositioned && !changed) std::memcpy(b.key_area1, found, K);
}

void ffs_tcp_index() {
  FfsChannel& c = *ffs_channel();
  ChannelBlock& b = ch();
  if (!keyed_read(c, kGwReadAtOrAfter + kGwReadIndexed, current_sort(), b.key_area1)) return;
  size_t n = 0;
  const uint8_t* d = reply_data(&n);
  uint64_t v = 0;
  for (size_t i = 0; i < kGwIndexDigits; ++i) {
    const int digit = i < n ? hex_digit_value(d[i]) : -1;
    if (digit < 0) {
      drop_link(kStatusOsError);
      return;
    }
    v = v * 16 + static_cast<uint64_t>(digit);
  }
  b.position = v;
}

// ---- Whole tables -------------------------------------------------------------------

// ERASE (36) and INITFILE (40): the name, a NUL and the second name ERASE
// left in the descriptor.
void erase_or_clear(uint16_t code) {
  const std::string name = table_name();
  const std::string second(g_cur_fdt->new_name, strnlen(g_cur_fdt->new_name, kSecondNameMax));
  if (!plain_identifier(name) || (!second.empty() && !plain_identifier(second))) {
    fail(kStatusInvalidParameter);
    return;
  }
  uint8_t* d = begin_request(code, name.size() + 1 + second.size(), 0);
  if (d == nullptr) return;
  std::memcpy(d, name.data(), name.size());
  d[name.size()] = 0;
  std::memcpy(d + name.size() + 1, second.data(), second.size());
  send_request(name.size() + 1 + second.size());
}

void rename_table() {
  const std::string from = table_name();
  std::string to(g_cur_fdt->new_name, strnlen(g_cur_fdt->new_name, kFdtNameBytes));
  if (const size_t colon = to.find(':'); colon != std::string::npos) to = to.substr(colon + 1);
  if (to.size() > kGwRenameNameMax || !plain_identifier(to)) {
    fail(kStatusInvalidParameter);
    return;
  }
  uint8_t* d = begin_request(kGwRename, 4 + from.size() + to.size(), 0);
  if (d == nullptr) return;
  put_be16(d, static_cast<uint16_t>(from.size()));
  std::memcpy(d + 2, from.data(), from.size());
  put_be16(d + 2 + from.size(), static_cast<uint16_t>(to.size()));
  std::memcpy(d + 4 + from.size(), to.data(), to.size());
  send_request(4 + from.size() + to.size());
}

bool needs_open_table(uint32_t op) {
  return op != kOpOpen && op != kOpReopen && op != kOpErase && op != kOpRename && op != kOpInitfile &&
         op != kOpClose && op != kOpCloseKeep;
}

}  // namespace

void ffs_tcp_access() {
  g_io_status = 0;
  if (g_cur_fdt == nullptr) {
    fail(kStatusOsError);
    return;
  }
  // The table's device is the one its name gave; its link carries every request.
  if (g_cur_fdt->device != nullptr) g_cur_device = g_cur_fdt->device;
  if (g_opt_lock) {
    g_opt_lock = 0;
    fail(kStatusInvalidParameter);
    return;
  }
  const uint32_t op = g_io_op;
  if (needs_open_table(op) && ffs_channel() == nullptr) {
    fail(kStatusNotValidFile);
    return;
  }
  switch (op) {
    case kOpOpen:
    case kOpReopen:
      ffs_tcp_open();
      return;
    case kOpClose:
    case kOpCloseKeep:
      ffs_tcp_close();
      return;
    case kOpWrite:
      ffs_tcp_write();
      return;
    case kOpRead:
    case kOpReadRecord:
      ffs_tcp_read();
      return;
    case kOpRemove:
      ffs_tcp_remove();
      return;
    case kOpErase:
      erase_or_clear(kGwErase);
      return;
    case kOpInitfile:
      erase_or_clear(kGwClear);
      return;
    case kOpRename:
      rename_table();
      return;
    case kOpLock:
      bare_request(kGwLockTable);
      return;
    case kOpUnlock:
      bare_request(kGwUnlockTable);
      return;
    case kOpKeyStep:
    case kOpKeyStepBack:
    case kOpLastKey:
    case kOpFirstKey:
      ffs_tcp_key(op);
      return;
    case kOpRecordIndex:
      ffs_tcp_index();
      return;
    case kOpTransferRead:
    case kOpSaveProgram:
      fail(kStatusOsError);
      return;
    default:
      return;
  }
}
