// Change capture: each file-changing request performed around the records
// that describe it. Inside a transaction the before-image goes into the
// transaction log ahead of the change (and a REMOVE is held back until
// COMMIT); with journaling on the after-image goes into the journal once
// the change has succeeded. Bodies follow the layout in journal.h.
#include <cstring>
#include <memory>
#include <vector>

#include "channels/access_methods.h"
#include "channels/byte_locks.h"
#include "channels/channel_table.h"
#include "channels/journal.h"
#include "channels/log_file_io.h"
#include "channels/os_file_host.h"
#include "channels/native_access.h"
#include "channels/native_header.h"
#include "channels/record_locks.h"
#include "channels/text_access.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "isam/isam_access.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_open.h"

namespace {

constexpr uint8_t kLocatorLockBit = 0x80;

void plain_call() {
  if (g_cur_access != nullptr)
    g_cur_access();
  else
    g_io_status |= kStatusFailed;
}

bool in_transaction() { return (g_journal_state & kTransactionBit) != 0; }
bool journal_on() { return g_journaling && (g_journal_state & kJournalingBit) && log_is_open(g_journal_context); }
bool transactions_allowed() { return g_prm_switches[kPrmNotrans] != 1; }

uint32_t stripped(const uint8_t* p, uint32_t n) {
  while (n > 0 && p[n - 1] == 0) --n;
  return n;
}

void put_image(std::vector<uint8_t>& body, const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  const size_t at = body.size();
  body.resize(at + 2 + an + bn);
  put_be16(body.data() + at, static_cast<uint16_t>(an + bn + 2));
  if (an) std::memcpy(body.data() + at + 2, a, an);
  if (bn) std::memcpy(body.data() + at + 2 + an, b, bn);
}

// Writes a record of the body into the given log.
void write_to(LogContext& log, const char* type, const std::vector<uint8_t>& body) {
  if (!log_is_open(log)) return;
  LogContext* saved = g_log_context;
  g_log_context = &log;
  const uint32_t keep = g_io_status;
  write_journal_record(static_cast<uint32_t>(body.size()), type, body.data(), false);
  g_io_status = keep;
  g_log_context = saved;
}

void write_name_record(const char* type, bool to_tlog) {
  std::vector<uint8_t> body(256);
  body.resize(journal_file_name(body.data()));
  if (to_tlog && in_transaction()) write_to(g_tlog_context, type, body);
  if (journal_on()) write_to(g_journal_context, type, body);
}

// The per-operation lock held across the before-image read and the change.
struct HeldOpLock {
  FileDescriptor* f;
  uint8_t saved;
  int32_t held = 0;
  explicit HeldOpLock(FileDescriptor* fdt, bool take) : f(take ? fdt : nullptr), saved(g_journal_holds_locks) {
    if (f == nullptr) return;
    held = hold_op_lock_across(*f);
    if (held == 0) {
      f = nullptr;
      return;
    }
    g_journal_holds_locks = 1;
  }
  ~HeldOpLock() {
    if (f == nullptr) return;
    g_journal_holds_locks = 0;
    let_go_op_lock_across(*f, held);
    g_journal_holds_locks = saved;
  }
  HeldOpLock(const HeldOpLock&) = delete;
  HeldOpLock& operator=(const HeldOpLock&) = delete;
};

// The request's options and position, put back after a capture's own read.
struct SavedRequest {
  uint8_t key = g_opt_key, ind = g_opt_ind, lock = g_opt_lock, stmt = g_stmt_code;
  uint8_t extract_held = g_cur_channel.extract_held;
  uint64_t position = g_cur_channel.position;
  uint16_t siz = g_opt_siz;
  void restore() const {
    g_opt_key = key;
    g_opt_ind = ind;
    g_opt_lock = lock;
    g_stmt_code = stmt;
    g_cur_channel.extract_held = extract_held;
    g_cur_channel.position = position;
    g_opt_siz = siz;
  }
};

bool is_keyed_file(uint8_t type) {
  return (type == kTypeSortDirect && g_cur_channel.key_length != 0 && !g_cur_channel.raw_records) ||
         type == kTypeMsort || type == kTypeKisam;
}

// Reads the record now at the request's address into the I/O buffer.
// Returns the status of the read.
uint32_t read_before_image(uint8_t type, bool lock) {
  g_io_status = 0;
  const bool isam = type == kTypeMsort || type == kTypeKisam;
  // ISAM files: the caller has set the key option (0: the key from the
  // record, kIsamKeyGiven: the key area's).
  // TEXT: the bytes the write will cover (SIZ= is its length), not the
  // line that starts there.
  g_io_op = isam ? kOpBeforeImage : type == kTypeText ? kOpReadRecord : kOpRead;
  if (lock) g_stmt_code = kStmtExtractRecord;
  g_before_image_read = 1;
  plain_call();
  g_before_image_read = 0;
  g_io_op = kOpWrite;
  return g_io_status;
}

// Whether two records, each its 16-bit little-endian length and its bytes,
// are the same but for trailing zeros.
bool same_record(const std::vector<uint8_t>& a, const uint8_t* b) {
  const uint32_t an = stripped(a.data() + 2, load_le16(a.data()));
  const uint32_t bn = stripped(b + 2, load_le16(b));
  return an == bn && std::memcmp(a.data() + 2, b + 2, an) == 0;
}

// Release of the record lock a failed capture took for the transaction.
void drop_capture_lock(bool took) {
  if (!took) return;
  release_current_record_lock();
}

// The request and record bodies a capture builds, one pair per capture
// running (a linked channel's write captures its second file's within its
// own): kept with their capacity, so that a capture allocates nothing once
// its records have been seen.
struct CaptureBuffers {
  std::vector<uint8_t> request;
  std::vector<uint8_t> body;
};
std::vector<std::unique_ptr<CaptureBuffers>> s_capture_buffers;
size_t s_captures_running = 0;

class CaptureScratch {
 public:
  CaptureScratch() {
    if (s_capture_buffers.size() <= s_captures_running) s_capture_buffers.push_back(std::make_unique<CaptureBuffers>());
    buffers_ = s_capture_buffers[s_captures_running++].get();
  }
  ~CaptureScratch() { --s_captures_running; }
  CaptureScratch(const CaptureScratch&) = delete;
  CaptureScratch& operator=(const CaptureScratch&) = delete;
  CaptureBuffers& buffers() const { return *buffers_; }

 private:
  CaptureBuffers* buffers_;
};

void capture_write(uint8_t type) {
  ChannelBlock& ch = g_cur_channel;
  FileDescriptor* f = g_cur_fdt;
  const bool tx = in_transaction();
  const bool journal = journal_on();
  const uint32_t K = ch.key_length;
  const uint32_t n = load_le16(g_io_buffer + K);
  if (K + 2ull + n > g_io_buffer_size) {
    plain_call();
    return;
  }
  const CaptureScratch scratch;
  std::vector<uint8_t>& request = scratch.buffers().request;
  request.assign(g_io_buffer, g_io_buffer + K + 2 + n);
  const SavedRequest saved;
  const bool keyed = is_keyed_file(type);

  // 1. The locator.
  std::vector<uint8_t>& body = scratch.buffers().body;
  body.assign(kLocatorBytes, 0);
  uint8_t kind = 0;
  uint64_t address = 0;
  const bool held = ch.extract_held && !g_opt_key && !g_opt_ind;
  if (type == kTypeSortDirect && keyed) {
    if (g_opt_ind || (held && ch.position_by_index)) {
      kind = 'V';
      address = ch.position;
    } else if (held) {
      kind = 'W';
      std::memcpy(request.data(), ch.key_area1, K < kKeyAreaBytes ? K : kKeyAreaBytes);
    } else {
      kind = 'T';
    }
  } else if (keyed) {
    kind = 'T';
  } else if (type == kTypeIndexed || type == kTypeSortDirect) {
    kind = (g_opt_ind || ch.extract_held) ? 'V' : 'U';
    address = kind == 'V' ? ch.position : ch.position + 1;
  } else {
    // TEXT: the byte position the write starts at; PROGRAM: the position
    // after the read, taken below.
    kind = g_opt_ind ? 'V' : 'U';
    address = ch.position;
  }
  const bool key_kind = kind == 'T' || kind == 'W';
  const bool isam = type == kTypeMsort || type == kTypeKisam;
  uint32_t key_bytes = key_kind ? stripped(request.data(), K) : 0;
  body[0] = kind;
  if (key_kind) body[6] = static_cast<uint8_t>(key_bytes);
  // OPT="LOCK" has been taken up by the transfer (g_opt_lock) by now; its
  // text is still there.
  if ((g_opt_lock || g_opt_opt_set) && g_opt_opt_len >= 4 && std::memcmp(g_opt_opt, "LOCK", 4) == 0) {
    body[0] |= kLocatorLockBit;
    const uint32_t len = stripped(g_opt_opt, g_opt_opt_len);
    body.insert(body.end(), g_opt_opt, g_opt_opt + len);
    body.push_back(0);
  }
  // 2. The first image.
  const uint8_t* record = request.data() + K + 2;
  // ISAM files take the key from the record: the before-image read builds
  // it, and the first image follows it.
  const size_t images_at = body.size();
  if (!isam) put_image(body, request.data(), key_bytes, record, stripped(record, n));

  // 3. What the write replaces, read under the lock the write will hold.
  if (tx) note_transaction_file(*f);
  HeldOpLock op_lock(f, true);
  if (isam) {
    g_opt_key = 0;
  } else if (key_kind) {
    std::memcpy(g_io_buffer, request.data(), K);
    g_opt_key = 1;
    g_opt_ind = 0;
  } else if (kind == 'V') {
    g_opt_ind = 1;
  }
  if (!isam) put_le16(g_io_buffer + K, 0);
  if (type == kTypeText || type == kTypeProgram) g_opt_siz = static_cast<uint16_t>(n);
  const bool lock_read = tx || (type == kTypeSortDirect && ch.extract_held);
  const uint32_t read_status = read_before_image(type, lock_read);
  if (type == kTypeProgram && kind == 'U') address = ch.position;
  if (isam) {
    key_bytes = stripped(g_io_buffer, K);
    std::memcpy(request.data(), g_io_buffer, K);
    body[6] = static_cast<uint8_t>(key_bytes);
    body.resize(images_at);
    put_image(body, request.data(), key_bytes, request.data() + K + 2, stripped(request.data() + K + 2, n));
  }
  const bool took_lock = lock_read && (read_status & kStatusFailed) == 0;
  bool insert = false;
  if (read_status & kStatusFailed) {
    const bool missing = (read_status & kStatusMissingKey) != 0;
    const bool eof = (read_status & kStatusEndOfFile) != 0;
    if (keyed && missing) {
      insert = true;
    } else if (!keyed && (missing || eof)) {
      put_image(body, nullptr, 0, nullptr, 0);
    } else {
      saved.restore();
      std::memcpy(g_io_buffer, request.data(), request.size());
      g_io_status = read_status;
      return;
    }
  } else {
    if (keyed && g_opt_dom != 0) {
      saved.restore();
      std::memcpy(g_io_buffer, request.data(), request.size());
      g_io_status = kStatusFailed | kStatusMissingKey;
      return;
    }
    if (!(type == kTypeSortDirect && ch.record_length == 0)) {
      const uint32_t old_n = load_le16(g_io_buffer + K);
      put_image(body, g_io_buffer + K + 2, stripped(g_io_buffer + K + 2, old_n), nullptr, 0);
    }
  }
  // 4. The address the read used.
  if (!key_kind) put_be48(body.data() + 1, address);
  const char* rtype = insert ? "IN" : "WR";
  // 5. The before-image goes out ahead of the change.
  uint32_t tlog_at = 0, tlog_length = 0;
  if (tx) {
    write_to(g_tlog_context, rtype, body);
    tlog_at = g_tlog_context.last_record;
    tlog_length = g_tlog_context.record_length;
  }
  // 6. The request as it came, then the write. A remote INDEXED file's
  // client steps its record index on every request: the write goes to the
  // index the locator recorded, not one past the before-image's.
  saved.restore();
  std::memcpy(g_io_buffer, request.data(), request.size());
  if (type == kTypeIndexed && !key_kind && f->device != nullptr && f->device->device_class == kClassRemoteServer) {
    g_opt_ind = 1;
    ch.position = address;
  }
  g_io_status = 0;
  g_io_op = kOpWrite;
  plain_call();
  const bool ok = (g_io_status & kStatusFailed) == 0;
  if (tx) {
    if (!ok && took_lock && ch.lock_entry != nullptr && !(ch.lock_entry->bits & kHeldByTransaction))
      drop_capture_lock(true);
    const uint32_t keep = g_io_status;
    g_tlog_context.last_record = tlog_at;
    g_tlog_context.record_length = tlog_length;
    note_transaction_change();
    if (ok && keyed) {
      cancel_held_back_remove(request.data(), key_bytes);
      // Written again after its REMOVE: the record is back for the
      // transaction's reads.
      RecordLockEntry* e = ch.lock_entry;
      if (e != nullptr && e->channel == g_channel_number)
        e->bits = static_cast<uint16_t>(e->bits & ~kHeldForRemove);
    }
    g_io_status |= keep;
  }
  // 8. The after-image, unless nothing changed.
  if (journal && ok) {
    bool unchanged = false;
    if (!insert) {
      // Locator, OPT= text, then the two images: equal images mean no change.
      size_t p = kLocatorBytes;
      if (body[0] & kLocatorLockBit)
        while (p < body.size() && body[p++] != 0) {
        }
      const uint32_t a = load_be16(body.data() + p);
      if (p + a + 2 <= body.size()) {
        const uint32_t b = load_be16(body.data() + p + a);
        const uint8_t* ia = body.data() + p + 2 + key_bytes;
        const uint8_t* ib = body.data() + p + a + 2;
        const uint32_t la = a - 2 - key_bytes;
        const uint32_t lb = b - 2;
        unchanged = la == lb && std::memcmp(ia, ib, la) == 0;
      }
    }
    if (!unchanged) {
      const uint32_t keep = g_io_status;
      const bool linked_index = ch.link_index_file && !ch.open_dlink;
      if (linked_index) {
        g_record_requesting_channel = g_channel_number;
        g_record_channel_override = kSystemChannel;
      }
      write_to(g_journal_context, rtype, body);
      g_record_requesting_channel = 0;
      g_record_channel_override = 0;
      g_io_status = keep;
    }
  }
}

bool is_linked_letter(uint8_t letter) {
  return letter == 'L' || letter == 'c' || letter == 't' || letter == 'D' || letter == 'd';
}

// The body of an OP record for the current channel, the mode letter given:
// linked letters carry the link's format name before the file name.
std::vector<uint8_t> open_body(uint8_t letter, uint16_t siz) {
  std::vector<uint8_t> body(3 + 8 + 256);
  body[0] = letter;
  put_be16(body.data() + 1, siz);
  size_t at = 3;
  if (is_linked_letter(letter)) {
    journal_link_format_name(body.data() + at);
    at += 8;
  }
  at += journal_file_name(body.data() + at);
  body.resize(at);
  return body;
}

// The OPEN marks the channel as linked only once its file is open: the
// letter of its OP record comes from the options OPEN is working on.
uint8_t open_letter_from_options() {
  const ChannelBlock& c = g_cur_channel;
  if (g_open_link) return g_open_dlink ? 'D' : g_open_create ? 'c' : g_open_text ? 't' : 'L';
  if (c.open_text || c.access == text_access) return 'T';
  if (c.image_owner) return 'O';
  if (c.raw_records) return 'I';
  return 0;
}

void refuse_in_transaction_or(void (*journal_it)()) {
  if (in_transaction()) {
    g_io_status |= kStatusFailed | kStatusTransaction;
    return;
  }
  plain_call();
  if ((g_io_status & kStatusFailed) == 0 && journal_on()) journal_it();
}

}  // namespace

void journal_write() {
  const ChannelBlock& ch = g_cur_channel;
  FileDescriptor* f = g_cur_fdt;
  const bool tx = in_transaction();
  if (tx && ch.raw_records) {
    plain_call();
    return;
  }
  const uint8_t type = f->file_type;
  const bool captured = type == kTypeIndexed || type == kTypeSortDirect || type == kTypeText ||
                        type == kTypeMsort || type == kTypeKisam || (type == kTypeProgram && ch.raw_records);
  if (!captured || !(transactions_allowed() || journal_on()) || (!tx && !journal_on())) {
    plain_call();
    return;
  }
  if (tx && !f->log_file) {
    raise_error(kErrNotForTransaction);
    return;
  }
  capture_write(type);
}

void journal_remove() {
  ChannelBlock& ch = g_cur_channel;
  FileDescriptor* f = g_cur_fdt;
  const bool tx = in_transaction();
  if (!tx && !journal_on()) {
    plain_call();
    return;
  }
  if (tx && !f->log_file) {
    raise_error(kErrNotForTransaction);
    return;
  }
  const uint8_t type = f->file_type;
  const uint32_t K = ch.key_length;
  if (K == 0 || g_io_buffer_size < K + 2) {
    plain_call();
    return;
  }
  std::vector<uint8_t> key(g_io_buffer, g_io_buffer + K);
  const uint32_t key_bytes = stripped(key.data(), K);
  std::vector<uint8_t> body(kLocatorBytes, 0);
  body[0] = 'T';
  body[6] = static_cast<uint8_t>(key_bytes);
  put_image(body, key.data(), key_bytes, nullptr, 0);

  const SavedRequest saved;
  HeldOpLock op_lock(f, true);
  const bool isam = type == kTypeMsort || type == kTypeKisam;
  g_opt_key = isam ? kIsamKeyGiven : 1;
  put_le16(g_io_buffer + K, 0);
  g_read_met_removed = 0;
  uint32_t status = read_before_image(type, tx);
  if (isam && tx && (status & kStatusFailed) == 0) {
    // The before-image read does not lock: a keyed read takes the record
    // for the transaction, by the key REMOVE names, that of the first sort,
    // whichever sort is current.
    std::vector<uint8_t> image(g_io_buffer + K, g_io_buffer + K + 2 + load_le16(g_io_buffer + K));
    std::memcpy(g_io_buffer, key.data(), K);
    g_opt_key = kIsamKeyGiven;
    g_io_status = 0;
    g_io_op = kOpRead;
    g_stmt_code = kStmtExtractRecord;
    plain_call();
    g_io_op = kOpRemove;
    status = g_io_status;
    // A read that took another record than the before-image's, or none,
    // looked the key up in the current sort: a remote server's keyed read
    // does, having no read by the first sort's key that leaves the current
    // sort and its cursor where they are. The record is not held for the
    // transaction, and removed at once it would be out of reach of
    // ROLLBACK: the REMOVE is refused, as changes a transaction cannot
    // take back are.
    const bool missed = (status & kStatusFailed) ? (status & kStatusMissingKey) != 0 : !same_record(image, g_io_buffer + K);
    if (missed && !g_read_met_removed) {
      saved.restore();
      std::memcpy(g_io_buffer, key.data(), K);
      g_io_status = kStatusFailed | kStatusTransaction;
      return;
    }
    std::memcpy(g_io_buffer + K, image.data(), image.size());
  }
  if (tx && g_read_met_removed) {
    // Removed already by this transaction: gone for it, as after COMMIT.
    g_read_met_removed = 0;
    let_go_of_removed_record();
    saved.restore();
    std::memcpy(g_io_buffer, key.data(), K);
    g_io_status = kStatusFailed | kStatusMissingKey;
    return;
  }
  if ((status & kStatusFailed) && !(status & kStatusMissingKey)) {
    saved.restore();
    std::memcpy(g_io_buffer, key.data(), K);
    g_io_status = status;
    return;
  }
  const bool found = (status & kStatusFailed) == 0;
  if (found && ch.record_length != 0) {
    const uint32_t n = load_le16(g_io_buffer + K);
    put_image(body, g_io_buffer + K + 2, stripped(g_io_buffer + K + 2, n), nullptr, 0);
  }
  saved.restore();
  std::memcpy(g_io_buffer, key.data(), K);
  put_le16(g_io_buffer + K, 0);
  if (tx && found) {
    // Held back until COMMIT: the record stays, locked for the transaction.
    RecordLockEntry* e = ch.lock_entry;
    if (e != nullptr && e->channel != kFreeEntryChannel) {
      e->bits = static_cast<uint16_t>((e->bits & ~kHeldByRead) | kHeldByTransaction | kHeldForRemove);
    } else {
      g_access_flags = kHeldByTransaction;
      add_record_lock_entry();
    }
    ch.extract_held = 0;
    write_to(g_tlog_context, "RM", body);
    g_io_status = 0;
    note_transaction_change();
    hold_back_remove(key.data(), key_bytes);
    return;
  }
  g_io_status = 0;
  g_io_op = kOpRemove;
  plain_call();
  if ((g_io_status & kStatusFailed) == 0 && journal_on()) {
    const uint32_t keep = g_io_status;
    const bool linked_index = ch.link_index_file && !ch.open_dlink;
    if (linked_index) {
      g_record_requesting_channel = g_channel_number;
      g_record_channel_override = kSystemChannel;
    }
    write_to(g_journal_context, "RM", body);
    g_record_requesting_channel = 0;
    g_record_channel_override = 0;
    g_io_status = keep;
  }
}

void remove_with_before_image() {
  const uint8_t saved = g_journal_state;
  g_journal_state = static_cast<uint8_t>(g_journal_state & ~kTransactionBit);
  journal_remove();
  g_journal_state = saved;
}

void journal_create() {
  if (in_transaction()) {
    g_io_status |= kStatusFailed | kStatusTransaction;
    return;
  }
  plain_call();
  if ((g_io_status & kStatusFailed) || !journal_on()) return;
  const FileDescriptor& f = *g_cur_fdt;
  std::vector<uint8_t> body(16 + 256, 0);
  size_t at = 0;
  const char* type = nullptr;
  switch (f.file_type) {
    case kTypeIndexed:
      type = "CI";
      put_be32(body.data(), f.record_capacity);
      put_be32(body.data() + 4, f.record_length);
      at = 10;
      break;
    case kTypeSortDirect:
      type = f.record_length != 0 ? "CD" : "CS";
      body[0] = f.key_length;
      put_be32(body.data() + 1, f.record_capacity);
      put_be32(body.data() + 5, f.record_length);
      at = 11;
      break;
    case kTypeText:
      type = "CX";
      at = 2;
      break;
    case kTypeProgram:
      // Only the PROGRAM statement's own file: SAVE and ENCRYPT borrow its
      // executor to create theirs.
      if (g_stmt_code != kStmtProgram || g_capture_error != 0) return;
      type = "CP";
      put_be32(body.data(), f.data_blocks * f.block_size);
      at = 6;
      break;
    case kTypeMsort:
    case kTypeKisam: {
      type = f.file_type == kTypeMsort ? "CM" : "CT";
      const IsamCreateBlock& c = g_isam_create_block;
      put_be32(body.data(), c.record_count);
      put_be32(body.data() + 4, c.node_size);
      put_be16(body.data() + 8, c.record_length);
      at = 10;
      at += journal_file_name(body.data() + at);
      body.resize(at);
      body.push_back(0);
      const int sorts = g_sort_count < kMaxSorts ? g_sort_count : kMaxSorts;
      for (int s = 0; s < sorts; ++s) encode_sort_definition(body, g_sort_table[s]);
      write_to(g_journal_context, type, body);
      return;
    }
    default:
      return;
  }
  at += journal_file_name(body.data() + at);
  body.resize(at);
  write_to(g_journal_context, type, body);
}

void journal_erase() {
  refuse_in_transaction_or([] { write_name_record("ER", false); });
}

void journal_initfile() {
  refuse_in_transaction_or([] { write_name_record("IF", false); });
}

void journal_rename() {
  if (in_transaction()) {
    g_io_status |= kStatusFailed | kStatusTransaction;
    return;
  }
  std::vector<uint8_t> body(256);
  body.resize(journal_file_name(body.data()));
  plain_call();
  if ((g_io_status & kStatusFailed) || !journal_on()) return;
  body.push_back(0);
  uint8_t after[256];
  const uint32_t n = journal_file_name(after);
  body.insert(body.end(), after, after + n);
  write_to(g_journal_context, "RN", body);
}

void journal_addsort() {
  refuse_in_transaction_or([] {
    std::vector<uint8_t> body(256);
    body.resize(journal_file_name(body.data()));
    body.push_back(0);
    encode_sort_definition(body, g_sort_table[0]);
    write_to(g_journal_context, "AS", body);
  });
}

void journal_remsort() {
  refuse_in_transaction_or([] {
    std::vector<uint8_t> body(256);
    body.resize(journal_file_name(body.data()));
    body.insert(body.end(), g_opt_srt, g_opt_srt + 20);
    write_to(g_journal_context, "RS", body);
  });
}

uint32_t encode_sort_definition(std::vector<uint8_t>& out, const IsamKeyDescription& sort) {
  const size_t at = out.size();
  const uint32_t segments = sort.part_count > 0 ? static_cast<uint32_t>(sort.part_count) : 0;
  const uint32_t n = 22 + 8 * (segments < kIsamMaxParts ? segments : kIsamMaxParts);
  out.resize(at + n, 0);
  uint8_t* p = out.data() + at;
  std::memcpy(p, sort.name, sizeof sort.name);
  p[20] = (sort.flags & kIsamDuplicates) ? 'D' : 'U';
  p[21] = static_cast<uint8_t>((n - 22) / 8);
  p += 22;
  for (uint32_t g = 0; g < (n - 22) / 8; ++g, p += 8) {
    const IsamKeyPart& part = sort.parts[g];
    put_be16(p, part.position);
    put_be16(p + 2, part.length);
    put_be16(p + 4, part.type);
    put_be16(p + 6, part.field);
  }
  return n;
}

void journal_fixup() { write_name_record("FX", true); }

void journal_encrypt() {
  FileDescriptor& f = *g_cur_fdt;
  std::vector<uint8_t> body(256);
  body.resize(journal_file_name(body.data()));
  body.push_back(0);
  const size_t n = strnlen(f.new_name, kFdtNameBytes);
  body.insert(body.end(), f.new_name, f.new_name + n);
  body.insert(body.end(), f.file_id, f.file_id + kFileIdBytes);
  std::memset(f.new_name, 0, sizeof f.new_name);
  if (in_transaction()) write_to(g_tlog_context, "EN", body);
  if (journal_on()) write_to(g_journal_context, "EN", body);
}

void journal_reopen() {
  plain_call();
  ChannelBlock& ch = g_cur_channel;
  FileDescriptor* f = g_cur_fdt;
  if (journal_on() && ch.link_has_sorts && ch.link_index_file && ch.open_dlink) {
    ch.journal_excluded = 1;
    return;
  }
  if (g_io_status & kStatusFailed) return;
  // Every file opened while the transaction log is open may be changed in
  // a transaction, also a descriptor kept open from before.
  if ((g_journal_state & kLogOpenBit) && f != nullptr && g_channel_number != kTransactionLogChannel &&
      g_channel_number != kJournalChannel)
    f->log_file = 1;
  if (g_stmt_code != kStmtOpen || !(transactions_allowed() || journal_on())) return;
  if (!(g_journal_state & kLogOpenBit) || !log_is_open(g_tlog_context)) return;
  const std::vector<uint8_t> body = open_body(open_letter_from_options(), g_opt_siz);
  const uint32_t keep = g_io_status;
  write_to(g_tlog_context, "OP", body);
  // Opening records survive the rewinds of COMMIT and ROLLBACK. One written
  // inside a transaction goes back in after the rewind: kept before the
  // start mark, it would hold the transaction's changes before it in the
  // log as if they were never finished.
  if (in_transaction())
    note_transaction_open();
  else
    g_tlog_context.start_mark = g_tlog_context.end_mark;
  g_io_status = keep;
}

void journal_open_channels() {
  LogContext* log = g_log_context;
  if (log == nullptr) return;
  const uint16_t saved = g_channel_number;
  const ChannelBlock saved_block = g_cur_channel;
  const ChannelBlock saved_ext = g_cur_channel_ext;
  std::vector<uint16_t> numbers;
  for (ChannelTableEntry* e = g_channel_table; e != nullptr && e < g_channel_table_end; ++e) {
    const uint16_t n = e->number;
    if (n == kConsoleChannel || n == kSystemChannel || n == kTransactionLogChannel || n == kJournalChannel) continue;
    numbers.push_back(n);
  }
  for (const uint16_t n : numbers) {
    g_channel_number = n;
    if (channel_table_op(1) != 0) continue;
    if (g_cur_fdt != nullptr && g_cur_fdt->device_class == 0) {
      const ChannelBlock& c = g_cur_channel;
      const std::vector<uint8_t> body =
          open_body(channel_mode_letter(), static_cast<uint16_t>(c.raw_records ? c.record_length : 0));
      write_to(*log, "OP", body);
      log->start_mark = log->end_mark;
    }
    channel_table_op(2);
  }
  g_channel_number = saved;
  g_cur_channel = saved_block;
  g_cur_channel_ext = saved_ext;
}
