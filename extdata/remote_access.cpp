// The remote access routine and the applying of replies (bodies in
// remote_access.h).
#include "extdata/remote_access.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "channels/journal.h"
#include "channels/native_access.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/record_locks.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "extdata/remote_messages.h"
#include "extdata/remote_request.h"
#include "extdata/remote_statement_codes.h"
#include "extdata/server_errors.h"
#include "extdata/server_slots.h"
#include "formats/format_services.h"
#include "isam/isam_engine.h"
#include "isam/isam_key_description.h"
#include "startup/device_table.h"
#include "statements/stmt_io.h"
#include "statements/stmt_open.h"

using namespace remote;

namespace {

constexpr uint32_t kStatusBadReply = kStatusFailed | kStatusOsError;  // 103
constexpr uint16_t kReopenMarker = 36;
constexpr uint32_t kXfdNameSelector = 5;

uint16_t create_request(const FileDescriptor& f) {
  switch (f.file_type) {
    case kTypeIndexed: return kReqCreateIndexed;
    case kTypeSerial: return kReqCreateSerial;
    case kTypeSortDirect: return statement_is_sort(g_stmt_code) ? kReqCreateSort : kReqCreateDirect;
    case kTypeText: return kReqCreateText;
    case kTypeProgram: return kReqCreateProgram;
    case kTypeMsort: return kReqCreateMsort;
    case kTypeKisam: return kReqCreateKisam;
    default: return 0xFFFF;
  }
}

// Stores `n` record bytes behind the key area with their u16 count.
void store_record(const uint8_t* body, uint32_t n) {
  const uint32_t k = g_cur_channel.key_length;
  if (k > kKeyAreaBytes) {
    g_io_status = kStatusBadReply;
    return;
  }
  if (k + 2 + n > g_io_buffer_size && grow_io_buffer(k + 2 + n) != 0) {
    remote_error_to_status(32);
    return;
  }
  put_le16(g_io_buffer + k, static_cast<uint16_t>(n));
  std::memcpy(g_io_buffer + k + 2, body, n);
}

// A key answer goes where the key functions read it: its length word behind
// the key area, then the key; the key area itself stays as it was.
void store_key_bytes(const uint8_t* body, uint32_t n) {
  if (n > kKeyAreaBytes) {
    g_io_status = kStatusBadReply;
    return;
  }
  store_record(body, n);
  if (g_io_status == 0) g_key_length = static_cast<uint16_t>(n);
}

// The key of a key function is as long as the file's; an MSORT or KISAM
// sort's key may be shorter than the longest one the channel knows of,
// never empty. Any other length is a server fault, not a key.
void store_file_key(const FileDescriptor* f, const uint8_t* body, uint32_t n) {
  const uint32_t k = g_cur_channel.key_length;
  const bool isam = f != nullptr && (f->file_type == kTypeMsort || f->file_type == kTypeKisam);
  if (isam ? n == 0 || n > k : n != k) {
    g_io_status = kStatusBadReply;
    return;
  }
  store_key_bytes(body, n);
}

// An MSORT or KISAM open ends with the file's key records: the server keeps
// the sorts, the client only needs room for the longest key.
constexpr size_t kFinHeaderSize = 44;
constexpr size_t kFinKeyCount = 2;
constexpr size_t kFinKeySize = 39;
constexpr size_t kFinPartSize = 8;

// The first key of each open remote MSORT or KISAM file: a record written
// without KEY= is named by it in the transaction log and the journal, and
// only the client can build it before the server has the record.
std::map<const FileDescriptor*, IsamKeyDescription> s_primary_keys;

// One key record of the FinRecord (0 key length, 1 part count; per part 0
// field number, 1-2 position from 1, 3 length, 4 "A"/"D").
IsamKeyDescription key_of_record(const uint8_t* r) {
  IsamKeyDescription d{};
  d.part_count = r[1];
  int16_t length = 0;
  for (int16_t p = 0; p < d.part_count; ++p) {
    const uint8_t* e = r + kFinKeySize + kFinPartSize * static_cast<uint32_t>(p);
    IsamKeyPart& part = d.parts[p];
    part.field = e[0];
    const uint16_t from_one = load_be16(e + 1);
    part.position = static_cast<uint16_t>(from_one > 0 ? from_one - 1 : 0);
    part.length = e[3];
    part.type = e[4] == 'D' ? kIsamDescending : kIsamTypeChar;
    length = static_cast<int16_t>(length + part.length);
  }
  d.key_length = length;
  return d;
}

void apply_isam_keys(FileDescriptor* f, const uint8_t* fin, uint32_t n) {
  s_primary_keys.erase(f);
  if (n < kFinHeaderSize) {
    g_io_status = kStatusBadReply;
    return;
  }
  const uint32_t keys = fin[kFinKeyCount];
  uint32_t at = kFinHeaderSize;
  uint32_t longest = 0;
  for (uint32_t k = 0; k < keys; ++k) {
    if (at + kFinKeySize > n || fin[at + 1] > kIsamMaxParts) {
      g_io_status = kStatusBadReply;
      return;
    }
    longest = std::max<uint32_t>(longest, fin[at]);
    at += kFinKeySize + kFinPartSize * fin[at + 1];
  }
  if (at > n || longest > kKeyAreaBytes || keys > kMaxKeys) {
    g_io_status = kStatusBadReply;
    return;
  }
  if (keys > 0) {
    const IsamKeyDescription primary = key_of_record(fin + kFinHeaderSize);
    if (primary.key_length > 0 && static_cast<uint32_t>(primary.key_length) <= longest) s_primary_keys[f] = primary;
  }
  g_cur_channel.index_node = 0;
  g_cur_channel.key_length = static_cast<uint8_t>(longest);
  f->key_length = static_cast<uint8_t>(longest);
}

// The before-image read of a record written without KEY= names it by its
// first key, built from the record into the whole key area (as the local
// files do): the log's insert record then removes this record at ROLLBACK.
void put_primary_key(const FileDescriptor* f) {
  const auto it = s_primary_keys.find(f);
  const uint32_t K = g_cur_channel.key_length;
  if (it == s_primary_keys.end() || g_io_buffer == nullptr || g_io_buffer_size < K + 2) return;
  const uint32_t n = std::min<uint32_t>(load_le16(g_io_buffer + K), g_io_buffer_size - K - 2);
  uint8_t key[kIsamMaxKeyLength + 1] = {};
  g_isam_field_separator = g_cur_channel.separator != 0 ? g_cur_channel.separator : g_sep_char;
  if (isam_build_key(it->second, g_io_buffer + K + 2, n, key) != 0) return;
  const uint32_t length = static_cast<uint32_t>(it->second.key_length);
  std::memcpy(g_io_buffer, key, length);
  if (K > length) std::memset(g_io_buffer + length, 0, K - length);
}

void apply_open(FileDescriptor* f, const uint8_t* body, uint32_t n) {
  if (f == nullptr || n < kOpenReplyFixedSize || body[5] > kKeyAreaBytes) {
    g_io_status = kStatusBadReply;
    return;
  }
  ChannelBlock& ch = g_cur_channel;
  f->file_type = body[0];
  f->open_mode = body[0];
  ch.file_type = body[0];
  f->record_capacity = load_be32(body + 1);
  f->key_length = body[5];
  ch.key_length = body[5];
  f->record_length = load_be16(body + 6);
  ch.record_length = f->record_length;
  f->block_size = load_be16(body + 8);
  f->data_blocks = load_be32(body + 10);
  if (f->file_type == kTypeMsort || f->file_type == kTypeKisam) apply_isam_keys(f, body + kOpenReplyFixedSize, n - kOpenReplyFixedSize);
}

// The reply of a device-search OPEN names the device that has the file and
// the file's path there: the channel moves to that device. A device the
// OPEN did not ask about is a bad field.
void apply_search_open(FileDescriptor* f, const uint8_t* body, uint32_t n) {
  if (f == nullptr || n < 2 || body[1] > kMaxRemotePath || 2u + body[1] > n) {
    g_io_status = kStatusBadReply;
    return;
  }
  const uint32_t number = body[0];
  DeviceRecord* device = number >= 1 && number <= g_device_table_size ? &g_device_table[number - 1] : nullptr;
  if (device == nullptr ||
      std::find(g_remote_search_run.begin(), g_remote_search_run.end(), device) == g_remote_search_run.end()) {
    g_io_status = kStatusBadReply;
    return;
  }
  const uint32_t length = body[1];
  apply_open(f, body + 2 + length, n - 2 - length);
  if (g_io_status != 0) return;
  g_cur_device = device;
  f->device = device;
  std::memset(f->full_path, 0, sizeof f->full_path);
  std::memcpy(f->full_path, body + 2, std::min<size_t>(length, sizeof f->full_path - 1));
}

void apply_error(const uint8_t* reply) {
  const uint8_t type = reply[kOffType];
  const uint32_t number = load_be24(reply + kOffLength);
  const uint8_t* body = reply + kHeaderSize;
  if (type == kTypeOsError) g_os_error = load_be16(body);
  if (number == 166 || number == 167 || number == 169) std::memcpy(g_format_error_detail, body, kErrorDetailSize);
  if (number == 107)
    for (int i = 0; i < 4; ++i) g_remote_error_values[i] = static_cast<int32_t>(load_be32(body + 4 * i));
  remote_error_to_status(number);
}

// The name and disk the client writes into FID( and XFD( records.
void insert_name(uint8_t* record, const FileDescriptor& f, const DeviceRecord* d) {
  char name[kFdtNameBytes + 1] = {};
  std::memcpy(name, f.name, f.name_length);
  const size_t len = f.name_length;
  for (size_t i = 0; i < 6; ++i) record[3 + i] = i < len ? static_cast<uint8_t>(name[i]) : ' ';
  const int32_t slot = remote_slot_index(d);
  record[19] = static_cast<uint8_t>(slot < 0 ? 0 : slot);
  for (size_t i = 0; i < 122; ++i) record[20 + i] = 6 + i < len ? static_cast<uint8_t>(name[6 + i]) : ' ';
}

uint32_t send_request(uint16_t code) { return remote_request(g_cur_fdt, code); }

// The current key of a SORT or DIRECT channel, which REMOVE and WRITE
// without KEY= act on: a request with KEY= leaves it at that key, as on a
// local disk (a missing key too: the place moves there). A read without
// KEY= lands on a record whose key the server did not send, so the channel
// has no current key until the next keyed request.
void track_current_key(const FileDescriptor& f, uint32_t status) {
  ChannelBlock& ch = g_cur_channel;
  if (f.file_type != kTypeSortDirect || ch.key_length == 0) return;
  const bool answered = status == 0 || (status & ~kStatusFailed) == kStatusMissingKey;
  if (g_opt_key && answered && g_io_buffer != nullptr) {
    const uint32_t n = std::min<uint32_t>({ch.key_length, kKeyAreaBytes, g_io_buffer_size});
    std::memset(ch.key_area1, 0, sizeof ch.key_area1);
    std::memcpy(ch.key_area1, g_io_buffer, n);
    ch.key_unpositioned = 0;
  } else if (!g_opt_key && status == 0 && g_io_op != kOpWrite) {
    ch.key_unpositioned = 1;
  }
}

}  // namespace

// Results of FID( and XFD(: the record the function returns.
uint8_t g_remote_file_record[142];

void remote_parse_reply(uint16_t code, FileDescriptor* fdt, const uint8_t* reply) {
  const uint8_t type = reply[kOffType];
  if (type != kTypeData) {
    apply_error(reply);
    return;
  }
  const uint32_t n = load_be24(reply + kOffLength);
  const uint8_t* body = reply + kHeaderSize;
  ChannelBlock& ch = g_cur_channel;
  switch (code) {
    case kReqOpen:
    case kReqAdd:
      if (g_remote_search_run.empty())
        apply_open(fdt, body, n);
      else
        apply_search_open(fdt, body, n);
      break;
    case kReqFky:
    case kReqPky:
    case kReqKey:
    case kReqLky:
      store_file_key(fdt, body, n);
      if (fdt != nullptr && (fdt->file_type == kTypeMsort || fdt->file_type == kTypeKisam)) g_opt_srt_set = 0;
      break;
    case kReqInd: {
      if (n < kIndexReplySize) {
        g_io_status = kStatusBadReply;
        break;
      }
      uint64_t index = load_be48(body);
      const bool text = fdt != nullptr && fdt->file_type == kTypeText;
      if (!text && !ch.extract_held && index > 0 &&
          (ch.key_length == 0 || ch.raw_records || ch.position_by_index))
        --index;
      ch.position = index;
      break;
    }
    case kReqFid: {
      std::memset(g_remote_file_record, ' ', sizeof g_remote_file_record);
      std::memcpy(g_remote_file_record, body, n < sizeof g_remote_file_record ? n : sizeof g_remote_file_record);
      if (fdt != nullptr) insert_name(g_remote_file_record, *fdt, fdt->device);
      uint32_t length;
      if (n < 9)
        length = 22;
      else if (fdt != nullptr && fdt->device_owned && fdt->device_directory && n <= 32)
        length = 46;
      else
        length = n + 14 > 142 ? 142 : n + 14;
      g_remote_result_length = length;
      break;
    }
    case kReqXfd: {
      constexpr size_t kRecord = sizeof g_remote_file_record;
      std::memset(g_remote_file_record, 0, kRecord);
      const size_t kept = n < kRecord ? n : kRecord;
      std::memcpy(g_remote_file_record, body, kept);
      g_remote_result_length = static_cast<uint32_t>(kept);
      if (g_server_request.value2 != kXfdNameSelector || fdt == nullptr || kept < 20) break;
      // The name goes in as FID( has it; the server's text behind byte 20
      // moves behind the name and ends with a NUL.
      const size_t rest = fdt->name_length > 6 ? fdt->name_length - 6u : 0u;
      const size_t text = kept - 20;
      uint8_t* r = g_remote_file_record;
      const size_t moved = 20 + rest + text < kRecord ? text : kRecord - 20 - rest - 1;
      insert_name(r, *fdt, fdt->device);
      std::memcpy(r + 20 + rest, body + 20, moved);
      r[20 + rest + moved] = 0;
      g_remote_result_length = static_cast<uint32_t>(20 + rest + moved + 1);
      break;
    }
    case kReqFst:
    case kReqLogReadBlock:
    case kReqServerCheck:
    case kReqLoadFormat:
    case kReqLoadLink:
      g_server_request_data = body;
      g_remote_result_length = n;
      break;
    case kReqFormatIo:
      if (g_io_op == kOpKeyStep || g_io_op == kOpKeyStepBack || g_io_op == kOpLastKey || g_io_op == kOpFirstKey)
        store_key_bytes(body, n);
      else if (n != 0 || g_io_op == kOpRead || g_io_op == kOpReadRecord)
        store_record(body, n);
      break;
    case kReqTable:
      if (n > g_io_buffer_size && grow_io_buffer(n) != 0) {
        remote_error_to_status(32);
        break;
      }
      g_io_status = 0;
      if (n != 0) std::memcpy(g_io_buffer, body, n);
      g_remote_result_length = n;
      break;
    case kReqBeforeImage: {
      // Parts, each led by a reply header: error parts are passed over,
      // the first data part is the record.
      uint32_t at = 0;
      while (at + kHeaderSize <= n) {
        const uint8_t* part = body + at;
        if (part[kOffType] != kTypeData) {
          g_io_status = 0;
          apply_error(part);
          at += kHeaderSize;
          continue;
        }
        const uint32_t length = load_be24(part + kOffLength);
        if (length > n - at - kHeaderSize) break;
        g_io_status = 0;
        store_record(part + kHeaderSize, length);
        g_remote_reply_done = 1;
        return;
      }
      if (g_io_status == 0) g_io_status = kStatusBadReply;
      break;
    }
    case kReqJournalWrite1:
    case kReqJournalWrite2:
    case kReqLogCutBack:
    case kReqLogWriteBlock:
    case kReqTaskNumber:
    case kReqReconnect:
    case kReqJournalAppend:
      if (n < 4) {
        g_io_status = kStatusBadReply;
        break;
      }
      if (code == kReqJournalAppend)
        g_remote_journal_value = load_be32(body);
      else
        g_remote_result_length = load_be32(body);
      break;
    case kReqSessionInfo:
      if (n < kSessionInfoSize) {
        g_io_status = kStatusBadReply;
        break;
      }
      std::memcpy(g_remote_session_info, body, kSessionInfoSize);
      break;
    case kReqReadWholeFile:
      if (n > g_transfer_size) {
        g_io_status = kStatusBadReply;
        break;
      }
      std::memcpy(g_transfer_area, body, n);
      g_remote_result_length = n;
      break;
    default:
      if (code >= kReqFind && code <= kReqExtractRecord) {
        // A SORT file's record is its key: the server's bytes past it are
        // not the file's.
        const bool keys_only = fdt != nullptr && fdt->file_type == kTypeSortDirect && fdt->record_length == 0 &&
                               ch.key_length != 0;
        store_record(body, keys_only ? std::min<uint32_t>(n, ch.key_length) : n);
        if (g_io_status != 0) break;
        if (fdt != nullptr && fdt->file_type == kTypeText) ch.position += g_opt_siz != 0 ? g_opt_siz : n;
        if (code == kReqExtract || code == kReqExtractRecord || code == kReqPextract || code == kReqPextractRecord)
          ch.extract_held = 1;
        g_access_flags &= ~0x100u;
        if (fdt != nullptr && (fdt->file_type == kTypeMsort || fdt->file_type == kTypeKisam)) g_opt_srt_set = 0;
      }
      break;
  }
}

void remote_access() {
  g_io_status = 0;
  ChannelBlock& ch = g_cur_channel;
  ch.extract_held = 0;
  FileDescriptor* f = g_cur_fdt;
  if (f == nullptr) {
    g_io_status = kStatusBadReply;
    return;
  }
  f->device = g_cur_device;
  const bool by_index = g_opt_ind != 0;
  switch (g_io_op) {
    case kOpOpen: {
      // A level-0 server knows nothing of links: a DLINK channel there
      // would look open and keep no sort file.
      const ServerSlot* slot = remote_slot_of(f->device);
      if (opening_dlink_channel() && (slot == nullptr || slot->server_level == 0)) {
        g_io_status = kStatusFailed | kStatusInvalidParameter;
        return;
      }
      g_remote_search_run = remote_search_run(f->device);
      const bool search = !g_remote_search_run.empty();
      g_search_devices_asked = search ? static_cast<uint32_t>(g_remote_search_run.size() - 1) : 0;
      const uint32_t status = send_request(remote_open_request(g_stmt_code));
      g_remote_search_run.clear();
      if (status != 0) return;
      f->os_file_open = 2;
      f->log_file = g_opening_log_file;
      ch.key_unpositioned = 1;
      ch.index_node = 0;
      char path[kMaxRemotePath + 1];
      if (!search && remote_build_path(f, f->device, path, sizeof path) >= 0) {
        std::memset(f->full_path, 0, sizeof f->full_path);
        std::memcpy(f->full_path, path, std::strlen(path));
      }
      break;
    }
    case kOpClose:
      if (send_request(kReqClose) != 0) return;
      if (f->users <= 1) {
        f->os_file_open = 0;
        f->log_file = 0;
        f->file_locked = 0;
        f->reopen_marker = 0;
      }
      break;
    case kOpRead:
    case kOpReadRecord:
      // A record this task's transaction removed is gone for its reads by
      // key, though the server keeps it (held) until COMMIT.
      if (g_opt_key && !g_opt_srt_set && g_io_buffer != nullptr && ch.key_length <= g_io_buffer_size &&
          key_removed_by_this_transaction(f, g_io_buffer, ch.key_length)) {
        g_read_met_removed = 1;
        g_io_status = kStatusFailed | kStatusMissingKey;
        return;
      }
      [[fallthrough]];
    case kOpWrite: {
      // An INDEXED file is read and written by record index, which the
      // client keeps: without IND= the request names the next record.
      const bool backward = g_io_op != kOpWrite && statement_reads_backward(g_stmt_code);
      const bool step = f->file_type == kTypeIndexed && !by_index && !backward;
      const uint64_t saved = ch.position;
      if (step) ch.position = saved + 1;
      if (backward) g_access_flags |= 0x100u;
      const uint32_t status = g_io_op == kOpWrite ? send_request(remote_write_request(g_stmt_code))
                                                  : send_request(remote_read_request(g_stmt_code, g_io_op));
      if (status != 0) ch.position = saved;
      ch.position_by_index = by_index;
      g_opt_ind = 0;
      track_current_key(*f, status);
      break;
    }
    case kOpRemove: send_request(kReqRemove); break;
    case kOpCreate: {
      const uint16_t code = create_request(*f);
      if (code == 0xFFFF) {
        g_io_status = kStatusFailed | kStatusNotValidFile;
        return;
      }
      if (send_request(code) != 0) return;
      if (f->file_type != kTypeText) f->kept_open = 1;
      break;
    }
    case kOpErase: send_request(kReqErase); break;
    case kOpKeyStep: send_request(kReqKey); break;
    case kOpKeyStepBack: send_request(kReqPky); break;
    case kOpLastKey: send_request(kReqLky); break;
    case kOpFirstKey: send_request(kReqFky); break;
    case kOpTransferRead: send_request(kReqReadWholeFile); break;
    case kOpReopen:
      if (f->file_type == kTypeText) {
        ch.position = 0;
        ch.byte_position = 0;
        ch.key_length = 0;
        ch.raw_records = 1;
        ch.record_length = g_opt_siz;
      } else {
        // The channel layer counts the descriptor's users itself.
        f->reopen_marker = kReopenMarker;
        ch.position = static_cast<uint64_t>(-1);
        ch.byte_position = 11;
        ensure_record_buffer();
      }
      break;
    case kOpRename: send_request(kReqRename); break;
    case kOpLock: send_request(kReqLock); break;
    case kOpUnlock: send_request(kReqUnlock); break;
    case kOpSaveProgram: remote_write_program(); break;
    case kOpRecordIndex: send_request(kReqInd); break;
    case kOpEncrypt: send_request(kReqPasswordCheck); break;
    case kOpCloseKeep:
      if (g_channel_number == kSystemChannel) break;
      if (f->users <= 1) f->reopen_marker = 0;
      break;
    case kOpInitfile: send_request(kReqInitfile); break;
    case kOpAddsort: send_request(kReqAddsort); break;
    case kOpBeforeImage:
      if (g_opt_key != kIsamKeyGiven) put_primary_key(f);
      send_request(kReqBeforeImage);
      break;
    case kOpRemsort: send_request(kReqRemsort); break;
    default: break;
  }
}

void remote_format_io() {
  g_io_status = 0;
  FileDescriptor* f = g_cur_fdt;
  if (f == nullptr) {
    g_io_status = kStatusBadReply;
    return;
  }
  if (g_cur_device == nullptr) g_cur_device = f->device;
  f->device = g_cur_device;
  const uint32_t op = g_io_op;
  const bool by_index = g_opt_ind != 0;
  g_cur_channel.extract_held = 0;
  if (send_request(kReqFormatIo) != 0) return;
  if (op == kOpRead || op == kOpReadRecord || op == kOpWrite) {
    g_cur_channel.position_by_index = by_index;
    if (statement_is_extract(g_stmt_code)) g_cur_channel.extract_held = 1;
  }
}

void remote_write_program() {
  FileDescriptor* f = g_cur_fdt;
  if (f == nullptr || f->file_type != kTypeProgram) {
    g_io_status = kStatusFailed | kStatusNotValidFile;
    return;
  }
  if (send_request(kReqLock) != 0) return;
  uint8_t rec[kSaveRecordBytes];
  build_program_save_record(rec);
  if (send_request(kReqBeginProgram) != 0) return;
  if (f->block_size == 0) f->block_size = kDefaultBlockSize;
  f->record_length = f->block_size;
  f->record_capacity = 1;
  const uint8_t* protection = g_program_save_values.protection;
  const uint32_t image_at = kNativeHeaderBytes + kSaveRecordBytes + (protection != nullptr ? kProtectionBlockBytes : 0);
  f->data_blocks = (image_at + g_transfer_size) / f->block_size + 1;
  uint8_t head[kNativeHeaderBytes];
  native_write_header(*f, head);
  // Each block goes with request 38 at its offset; the argument block is
  // cleared after every one.
  const struct {
    const uint8_t* bytes;
    uint32_t length;
    uint32_t offset;
  } blocks[] = {{head, kNativeHeaderBytes, 0},
                {rec, kSaveRecordBytes, kNativeHeaderBytes},
                {protection, protection != nullptr ? kProtectionBlockBytes : 0u, kNativeHeaderBytes + kSaveRecordBytes},
                {g_transfer_area, g_transfer_area != nullptr ? g_transfer_size : 0u, image_at}};
  for (const auto& b : blocks) {
    if (b.bytes == nullptr || b.length == 0) continue;
    g_server_request.value2 = b.offset;
    g_server_request.data = b.bytes;
    g_server_request.data_length = b.length;
    const uint32_t status = send_request(kReqWriteBlock);
    clear_server_request();
    if (status != 0) return;
    f->kept_open = 1;
  }
}
