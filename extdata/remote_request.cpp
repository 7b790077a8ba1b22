// Building requests and driving one request to its reply (layouts in
// remote_protocol.h).
#include "extdata/remote_request.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/native_access.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "extdata/remote_access.h"
#include "extdata/remote_boxes.h"
#include "extdata/remote_messages.h"
#include "extdata/remote_statement_codes.h"
#include "extdata/server_slots.h"
#include "formats/file_links.h"
#include "formats/key_program.h"
#include "startup/device_table.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_io.h"
#include "statements/stmt_open.h"

using namespace remote;

// Turns one file operation into a message for a remote file server and carries it through to its
// parsed answer. A request is first laid out from the current channel, option and I/O-buffer
// globals, with a fixed part filled by offset and variable items appended behind it; the driver
// then packs, scrambles, sends, waits for the reply and has it parsed into the status word. Input
// travels mostly through shared globals rather than parameters, so the current device, the channel
// and the request arguments must be set before the call. The fallback flag and the rename counter
// link driver and builder: the driver advances them after a not-found answer, and the next build
// produces a different path.
ServerRequestArgs g_server_request;
const uint8_t* g_server_request_data = nullptr;
uint32_t g_remote_result_length = 0;
uint32_t g_remote_journal_value = 0;
uint8_t g_remote_session_info[kSessionInfoSize] = {};
uint8_t g_remote_reply_done = 0;
uint8_t g_remote_use_fallback = 0;
uint8_t g_remote_rename_tries = 0;
uint8_t g_remote_server_level = 0;
uint16_t g_remote_sequence = 0;
uint8_t g_remote_request_buf[kMessageBufferSize];
size_t g_remote_request_length = 0;
uint8_t g_remote_reply_buf[kMessageBufferSize];
const char* g_remote_second_name = nullptr;
uint8_t g_remote_report_lost = 0;

namespace {

constexpr uint32_t kStatusTransport = kStatusFailed | kStatusOsError;  // 103
constexpr int kRenameTries = 4;
constexpr int kMaxResends = 5;

// Reply storage for whole-file reads, sized before the send from g_transfer_size plus the header.
// It is reused from one such read to the next.
std::vector<uint8_t> s_transfer_reply;

// Connections whose loss the operator has been shown.
std::set<int> s_lost_shown;

// The request failed on the connection: the box names the server, its host
// and port and the reason, once per loss; every request meanwhile fails
// with 103 as before.
uint32_t connection_failed(const ServerSlot& slot, const DeviceRecord* device) {
  g_io_status = kStatusTransport;
  // The insert comes last on purpose: while reporting is off or no device is known, the socket is
  // not recorded, so a later loss can still produce its box. Once recorded, further failures on
  // that socket return the status silently until a reply arrives on it.
  if (!g_remote_report_lost || device == nullptr || !s_lost_shown.insert(slot.socket).second) return g_io_status;
  const std::string reason = g_os_error != 0 ? std::strerror(static_cast<int>(g_os_error))
                                             : std::string("the server closed the connection");
  const std::string detail = remote_server_detail(remote_server_name(device), slot.port, reason);
  remote_error_box(3, slot.host, detail.c_str());
  return g_io_status;
}

// Appends items in their order behind the fixed part.
struct Builder {
  uint8_t* m = g_remote_request_buf;
  size_t at = kOffItems;
  bool ok = true;

  // Writes the length at its own offset in the fixed part and the bytes at the running end, so the
  // order of calls is the order on the wire. Item 5 has a four-byte length, the others one byte,
  // which is why the default limit is 255. An item that does not fit writes nothing and clears ok;
  // later calls still run, so ok has to be tested before the message is used.
  void item(size_t length_offset, const void* bytes, size_t n, size_t limit = 255) {
    if (n > limit || at + n > kMessageBufferSize) {
      ok = false;
      return;
    }
    if (length_offset == kOffItem5Length)
      put_be32(m + kOffItem5Length, static_cast<uint32_t>(n));
    else
      m[length_offset] = static_cast<uint8_t>(n);
    if (n != 0) std::memcpy(m + at, bytes, n);
    at += n;
  }
  // Appends bytes without recording a length. The receiver has to know the size from elsewhere,
  // such as a fixed layout, a count field or a length inside the bytes.
  void raw(const void* bytes, size_t n) {
    if (at + n > kMessageBufferSize) {
      ok = false;
      return;
    }
    std::memcpy(m + at, bytes, n);
    at += n;
  }
};

DeviceRecord* request_device(FileDescriptor* fdt) {
  if (g_cur_device != nullptr) return g_cur_device;
  return fdt != nullptr ? fdt->device : nullptr;
}

// Without a descriptor or device the path goes out as an item of length 0 and counts as success. A
// path that cannot be built returns false but leaves b.ok true, so callers must keep this result
// as well as the builder's own flag.
bool add_path(Builder& b, size_t length_offset, const FileDescriptor* fdt, DeviceRecord* device) {
  char path[kMaxRemotePath + 1];
  const int n = fdt != nullptr && device != nullptr ? remote_build_path(fdt, device, path, sizeof path) : 0;
  if (n < 0) return false;
  b.item(length_offset, path, static_cast<size_t>(n));
  return b.ok;
}

// The key area of the I/O buffer: the descriptor's key, or the sort key.
// An MSORT or KISAM key is as long as the program gave it: its sorts' keys
// differ in length, and the descriptor only holds the longest.
void add_key(Builder& b, const FileDescriptor* fdt, bool by_sort) {
  const bool isam = fdt != nullptr && (fdt->file_type == kTypeMsort || fdt->file_type == kTypeKisam);
  uint32_t k = by_sort || isam ? g_key_length : (fdt != nullptr ? fdt->key_length : 0);
  // A key claimed to be longer than the I/O buffer is sent as empty instead of reading past the
  // buffer's end. The same path covers a missing buffer.
  if (g_io_buffer == nullptr || k > g_io_buffer_size) k = 0;
  b.item(kOffItem3Length, g_io_buffer, k);
}

// The name ends at the first blank or NUL, or after kMaxSortName bytes. With no SRT option nothing
// is appended and the length byte keeps the 0 from the initial clearing.
void add_sort_name(Builder& b) {
  if (!g_opt_srt_set) return;
  size_t n = 0;
  while (n < kMaxSortName && g_opt_srt[n] != 0 && g_opt_srt[n] != ' ') ++n;
  b.item(kOffItem4Length, g_opt_srt, n);
}

// The I/O buffer holds the key, a little-endian 16-bit record length, then the record. With a
// 10-byte key, a 100-byte buffer and a stored length of 50, bytes 12 to 61 are sent; a stored
// length of 200 is cut to 88, which is what remains behind the length word. A buffer too short for
// key and length word adds no item.
void add_record_data(Builder& b) {
  const uint32_t k = g_cur_channel.key_length;
  if (g_io_buffer == nullptr || g_io_buffer_size < k + 2) return;
  uint32_t n = load_le16(g_io_buffer + k);
  if (k + 2 + n > g_io_buffer_size) n = g_io_buffer_size - k - 2;
  b.item(kOffItem5Length, g_io_buffer + k + 2, n, kMessageBufferSize);
}

// The sorts MSORT and KISAM defined, behind the path (layout in
// remote_protocol.h); a KISAM sort travels without its name.
void add_sort_descriptions(Builder& b, uint8_t* m, bool kisam, uint16_t position_bias = 0) {
  const int count = std::clamp(g_sort_count, 0, kMaxSorts);
  put_be32(m + kOffCount, static_cast<uint32_t>(count));
  // Each sort takes one block of fixed size whatever its number of parts, so unused parts travel
  // as zeros. Part p starts at 32 + 8 * p, which puts the third part at byte 48. The number of
  // sorts and the number of parts are clamped first, since they index fixed tables here.
  for (int s = 0; s < count; ++s) {
    const IsamKeyDescription& sort = g_sort_table[s];
    uint8_t d[kSortDescriptionSize] = {};
    const int parts = std::clamp<int>(sort.part_count, 0, kIsamMaxParts);
    put_be16(d + 0, static_cast<uint16_t>(s));
    put_be16(d + 2, static_cast<uint16_t>(parts));
    put_be16(d + 4, sort.flags);
    if (!kisam) {
      const size_t n = strnlen(sort.name, sizeof sort.name);
      put_be16(d + 10, static_cast<uint16_t>(n));
      std::memcpy(d + 12, sort.name, n);
    }
    for (int p = 0; p < parts; ++p) {
      const IsamKeyPart& part = sort.parts[p];
      uint8_t* q = d + 32 + 8 * p;
      // The bias shifts the offset only in the message; the shared sort table keeps its own
      // counting. With a bias of 1, a part stored at position 0 is sent as 1.
      put_be16(q + 0, static_cast<uint16_t>(part.position + position_bias));
      put_be16(q + 2, part.length);
      put_be16(q + 4, part.field);
      put_be16(q + 6, part.type);
    }
    b.raw(d, sizeof d);
  }
}

uint8_t io_flags() {
  uint8_t f = 0;
  if (g_opt_ind) f |= kIoInd;
  if (g_opt_key) f |= kIoKey;
  if (g_opt_srt_set) f |= kIoSrt;
  if (g_opt_dom) f |= kIoDom;
  if (g_opt_lock) f |= kIoLock;
  if (g_server_request.has_value) f |= kIoArgument;
  if (g_opt_append) f |= kIoAppend;
  return f;
}

// Gives a special open mode only when SIZ is 65000 and an OPT text is present; otherwise the
// result is 0. TEXT, OLIB and INITTAB match as prefixes, while TABLE= must be the entire text.
uint8_t open_flags() {
  uint8_t f = 0;
  if (g_opt_siz == 65000 && g_opt_opt_set) {
    const char* o = reinterpret_cast<const char*>(g_opt_opt);
    if (std::strncmp(o, "TEXT", 4) == 0) f = kOpenText;
    else if (std::strncmp(o, "OLIB", 4) == 0) f = kOpenOlib;
    else if (std::strncmp(o, "INITTAB", 7) == 0) f = kOpenInittab;
    else if (std::strcmp(o, "TABLE=") == 0) f = kOpenTable;
  }
  return f;
}

// The link block of a DLINK channel's data file, in front of its path: u24
// length N, then the separator in force, u16 L and the L bytes of the
// format name the channel's node uses, and the link's key program (its
// constants big-endian for a server of level 2 or more); N = 3 + L + the
// program's length.
void add_link_block(Builder& b) {
  LinkChannelNode* node = nullptr;
  const FileLink* link = link_of_channel(g_channel_number, &node);
  // Three bytes are reserved for the length, which is known only after the name and program have
  // been added. With neither a node nor a program the block has 6 bytes and N is written as 3.
  std::vector<uint8_t> block(3, 0);
  block.push_back(g_sep_char);
  const size_t format_bytes = node != nullptr ? sizeof node->format_name : 0;
  block.push_back(static_cast<uint8_t>(format_bytes >> 8));
  block.push_back(static_cast<uint8_t>(format_bytes));
  if (node != nullptr) block.insert(block.end(), node->format_name, node->format_name + format_bytes);
  if (link != nullptr && !link->key_definitions.empty() && link->key_definitions[0] == kKeyProgramCompiled) {
    // The program is copied because the conversion to wire order works in place, and the link's
    // own definitions must stay in local order for later use.
    std::vector<uint8_t> program = link->key_definitions;
    if (g_remote_server_level >= 2) format_program_to_wire(&program);
    block.insert(block.end(), program.begin(), program.end());
  }
  put_be24(block.data(), static_cast<uint32_t>(block.size() - 3));
  b.raw(block.data(), block.size());
}

// The device path after its ':', the server's directory of the disk.
void add_device_directory(Builder& b, size_t length_offset, const DeviceRecord* device) {
  const char* path = device != nullptr ? device->argument : "";
  // Only the first colon separates the server name from the directory, so "SRV:C:\DATA" gives
  // "C:\DATA". An argument without a colon is used whole, and a missing device gives an empty
  // item.
  const char* colon = std::strchr(path, ':');
  const char* dir = colon != nullptr ? colon + 1 : path;
  b.item(length_offset, dir, std::strlen(dir));
}

// Requests 66 and 67: the dictionary arguments laid out behind the fixed
// part, the disk's server directory behind them.
void add_dictionary_arguments(Builder& b, uint8_t* m, const DictionaryArguments& a, const DeviceRecord* device) {
  std::memcpy(m + kDictHeadAt, a.head, 7);
  std::memcpy(m + kDictNameAt, a.name, 9);
  put_be16(m + kDictNameLengthAt, a.name_length);
  for (int i = 0; i < 3; ++i) put_be32(m + kDictValuesAt + 4 * i, a.values[i]);
  // The dictionary arguments occupy space where the builder would normally place its first item.
  // Moving the write position behind them before appending the directory keeps it from overwriting
  // them.
  b.at = kDictPathAt;
  add_device_directory(b, kOffItem1Length, device);
}

// Request 69: a DLINK channel's request as the channel layer has it; the
// server keeps the channel's sort file in step itself.
void add_format_io(Builder& b, uint8_t* m, const FileDescriptor* fdt) {
  const ChannelBlock& ch = g_cur_channel;
  put_be16(m + kOffChannel, g_channel_number);
  m[kOffFlags] = io_flags();
  m[kOffMode] = g_stmt_code;
  put_be32(m + kOffRecordLength, g_io_op);
  m[kOffRecordCount] = ch.link_has_sorts;
  m[kOffRecordCount + 1] = ch.link_index_file;
  put_be48(m + kOffPosition, ch.position & 0xFFFFFFFFFFFFULL);
  put_be16(m + kOffValue, g_opt_siz);
  if (g_opt_key) add_key(b, fdt, g_opt_srt_set != 0);
  add_sort_name(b);
  if (g_io_op == kOpWrite || (g_io_op == kOpRemove && g_opt_ind)) add_record_data(b);
}

// Relies on the read codes being numbered without gaps between kReqFind and kReqExtractRecord. A
// new code placed inside that range would be built as a read unless it gets its own case in the
// builder.
bool is_read_code(uint16_t code) { return code >= kReqFind && code <= kReqExtractRecord; }

}  // namespace

bool device_is_remote(const DeviceRecord* device) {
  return device != nullptr && device->device_class == kClassRemoteServer && device->driver == remote_access;
}

void clear_server_request() { g_server_request = ServerRequestArgs{}; }

// Clearing the fixed part first means that any field a case does not set is sent as 0. Each build
// takes a new 16-bit sequence number, wrapping from 65535 to 0, so a retry under another path is a
// new request to the server, whereas a resend in remote_request repeats the same bytes and number.
bool remote_build_request(uint16_t code, FileDescriptor* fdt) {
  uint8_t* m = g_remote_request_buf;
  std::memset(m, 0, kRequestFixedSize);
  DeviceRecord* device = request_device(fdt);
  Builder b;
  ++g_remote_sequence;
  put_be16(m + kOffSequence, g_remote_sequence);
  put_be16(m + kOffCode, code);
  const ChannelBlock& ch = g_cur_channel;
  const uint16_t channel = g_channel_number;
  bool path_ok = true;
  switch (code) {
    case kReqCreateDirect:
    case kReqCreateIndexed:
    case kReqCreateSerial:
    case kReqCreateSort:
    case kReqCreateText:
    case kReqCreateProgram:
      if (fdt != nullptr) {
        if (code == kReqCreateDirect || code == kReqCreateSort) m[kOffKeyLength] = fdt->key_length;
        if (code != kReqCreateText) {
          put_be32(m + kOffRecordCount, fdt->record_capacity);
          if (code != kReqCreateSort) put_be32(m + kOffRecordLength, fdt->record_length);
        }
      }
      path_ok = add_path(b, kOffItem1Length, fdt, device);
      break;
    case kReqCreateMsort:
    case kReqCreateKisam:
      if (fdt != nullptr) {
        put_be32(m + kOffRecordCount, fdt->record_capacity);
        put_be32(m + kOffRecordLength, fdt->record_length);
      }
      // The create request has no channel to name, so KISAM uses that field for the node size.
      if (code == kReqCreateKisam) put_be16(m + kOffChannel, g_isam_create_block.node_size);
      path_ok = add_path(b, kOffItem1Length, fdt, device);
      if (path_ok) add_sort_descriptions(b, m, code == kReqCreateKisam);
      break;
    case kReqOpen:
    case kReqAdd: {
      put_be16(m + kOffChannel, channel);
      uint8_t flags = open_flags();
      if (flags != kOpenText) put_be32(m + kOffRecordLength, g_opt_siz);
      const bool dlink = opening_dlink_channel();
      // The order of these tests matters. The two second-half opens of a DLINK channel only set a
      // flag, and any other DLINK open sends the link block, which has to be appended before the
      // path because the server meets the items in that order.
      if (dlink && g_open_second_half == kSecondHalfSortFile) {
        flags |= kOpenLinkIndex;
      } else if (dlink && g_open_second_half == kSecondHalfTextFile) {
        flags |= kOpenLinkSorts;
      } else if (dlink) {
        flags |= kOpenLinkBlock;
        add_link_block(b);
      }
      if (!g_remote_search_run.empty() && fdt != nullptr) {
        // One OPEN asks about the whole run; byte 35 counts its entries.
        flags |= kOpenDeviceSearch;
        std::string entries;
        const int count = remote_device_search_paths(fdt, g_remote_search_run, &entries);
        path_ok = count >= 0;
        if (path_ok) {
          b.raw(entries.data(), entries.size());
          m[kOffItem1Length] = static_cast<uint8_t>(count);
        }
      } else {
        path_ok = add_path(b, kOffItem1Length, fdt, device);
      }
      m[kOffFlags] = flags;
      path_ok = path_ok && b.ok;
      break;
    }
    case kReqClose:
    case kReqInd:
    case kReqLock:
    case kReqUnlock:
    case kReqFid:
    case kReqPasswordCheck:
    case kReqEncryptStep1:
    case kReqEncryptStep2:
    case kReqEncryptStep3:
    case kReqBeginProgram:
      put_be16(m + kOffChannel, channel);
      break;
    case kReqWriteRecord:
    case kReqWrite:
      put_be16(m + kOffChannel, channel);
      m[kOffFlags] = io_flags();
      // The record position is sent when IND selects it, or for an indexed file even without IND.
      // Otherwise the field stays 0.
      if (g_opt_ind || (fdt != nullptr && fdt->file_type == kTypeIndexed)) put_be48(m + kOffPosition, ch.position);
      if (g_opt_key) add_key(b, fdt, g_opt_srt_set != 0);
      add_record_data(b);
      break;
    case kReqFky:
    case kReqPky:
    case kReqKey:
    case kReqLky:
      put_be16(m + kOffChannel, channel);
      add_sort_name(b);
      break;
    case kReqErase:
    case kReqInitfile:
    case kReqDrop:
      path_ok = add_path(b, kOffItem1Length, fdt, device);
      break;
    case kReqAddsort:
      // ADDSORT counts its parts' record offsets from 1.
      path_ok = add_path(b, kOffItem1Length, fdt, device);
      if (path_ok) add_sort_descriptions(b, m, false, 1);
      break;
    case kReqRemsort:
      path_ok = add_path(b, kOffItem1Length, fdt, device);
      add_sort_name(b);
      break;
    case kReqRename: {
      const uint8_t tries = g_remote_rename_tries;
      // The two names may each live under the normal subdirectory or under "USR", and the try
      // number picks the pair: 0 uses neither fallback, 1 only for the target, 2 only for the
      // source, 3 for both. The flag is set before each add_path because path building depends on
      // it, and it is cleared afterwards so no other path inherits it.
      g_remote_use_fallback = tries >= 2;
      path_ok = add_path(b, kOffItem1Length, fdt, device);
      if (path_ok && fdt != nullptr) {
        // The target path is built from a copy of the descriptor that carries the new name. The
        // caller's descriptor keeps the old name, which a further try needs again for the source.
        FileDescriptor target = *fdt;
        const size_t n = strnlen(fdt->new_name, kFdtNameBytes - 1);
        std::memcpy(target.name, fdt->new_name, n);
        target.name[n] = 0;
        target.name_length = static_cast<uint8_t>(n);
        g_remote_use_fallback = tries == 1 || tries == 3;
        path_ok = add_path(b, kOffItem2Length, &target, device);
      }
      g_remote_use_fallback = 0;
      break;
    }
    case kReqBeforeImage: {
      // The key area, and the record behind it unless the key was given.
      put_be16(m + kOffChannel, channel);
      const uint8_t marker = g_opt_key;
      m[kOffFlags] = marker;
      const uint32_t k = fdt != nullptr ? fdt->key_length : 0;
      uint32_t n = k;
      // With an 8-byte key and a stored record length of 20, 30 bytes are sent: key, length word
      // and record. The total is cut at the end of the buffer. When the key was given, or the
      // buffer cannot hold the length word, only the key's length is used.
      if (marker != kIsamKeyGiven && g_io_buffer != nullptr && g_io_buffer_size >= k + 2)
        n = std::min<uint32_t>(k + 2 + load_le16(g_io_buffer + k), g_io_buffer_size);
      if (g_io_buffer == nullptr || n > g_io_buffer_size) n = 0;
      b.item(kOffItem5Length, g_io_buffer, n, kMessageBufferSize);
      break;
    }
    case kReqRemove:
      put_be16(m + kOffChannel, channel);
      if (g_opt_ind) {
        m[kOffFlags] = kIoInd;
        put_be48(m + kOffPosition, ch.position);
      }
      add_key(b, fdt, false);
      break;
    case kReqFst:
      m[kOffMode] = static_cast<uint8_t>(g_server_request.value2);
      b.item(kOffItem1Length, g_server_request.data, g_server_request.data_length);
      break;
    case kReqXfd:
      put_be16(m + kOffChannel, channel);
      m[kOffMode] = static_cast<uint8_t>(g_server_request.value2);
      break;
    case kReqWriteBlock:
      put_be16(m + kOffChannel, channel);
      // The 32-bit value is treated as signed and widened before the mask, so 0xFFFFFFFF becomes
      // 0xFFFFFFFFFFFF and remains -1 in the 48-bit field instead of turning into a large positive
      // offset.
      put_be48(m + kOffPosition, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(g_server_request.value2))) &
                                     0xFFFFFFFFFFFFULL);
      // Only the length is stored here. The block itself is not copied into the message buffer;
      // remote_request sends it straight from g_server_request.data after the message.
      put_be32(m + kOffItem5Length, g_server_request.data_length);
      break;
    case kReqReadWholeFile:
      put_be16(m + kOffChannel, channel);
      if (statement_is_symtab(g_stmt_code)) put_be32(m + kOffRecordLength, ch.record_length);
      if (g_server_request.has_value) m[kOffFlags] = kIoArgument;
      put_be32(m + kOffValue, g_transfer_size);
      break;
    case kReqEncryptPassword:
      // The number of bytes is fixed and data_length is not consulted, so the caller must supply
      // at least kPasswordSize bytes.
      b.raw(g_server_request.data, kPasswordSize);
      break;
    case kReqJournalWrite1:
    case kReqJournalWrite2:
    case kReqJournalAppend:
      // Which of the task's logs: the channel it is open on.
      put_be16(m + kOffChannel, g_server_request.channel);
      break;
    case kReqJournalState:
      put_be16(m + kOffChannel, g_server_request.channel);
      put_be32(m + kOffItem5Length, g_server_request.value);
      break;
    case kReqReleaseLocks:
      put_be16(m + kOffChannel, static_cast<uint16_t>(g_server_request.value));
      break;
    case kReqLogCutBack:
      put_be16(m + kOffChannel, g_server_request.channel);
      put_be32(m + kOffValue, g_server_request.value);
      break;
    case kReqLogReadBlock:
    case kReqLogWriteBlock:
      put_be16(m + kOffChannel, g_server_request.channel);
      // value2 holds the upper part and value the lower 32 bits: value2 = 1 with value = 0 gives
      // position 4294967296. The mask keeps the result within the 48-bit field.
      put_be48(m + kOffPosition, (static_cast<uint64_t>(g_server_request.value2) << 32 | g_server_request.value) &
                                     0xFFFFFFFFFFFFULL);
      // A read states how many bytes it wants back, while a write carries its bytes as item 5, so
      // the same field is either a wish or the size of attached data.
      if (code == kReqLogReadBlock)
        put_be32(m + kOffItem5Length, g_server_request.data_length);
      else
        b.item(kOffItem5Length, g_server_request.data, g_server_request.data_length, kMessageBufferSize);
      break;
    case kReqTaskNumber:
      put_be32(m + kOffItem5Length, g_server_request.value);
      break;
    case kReqPrmSettings:
      put_be32(m + kOffValue, g_server_request.value);
      b.raw(g_server_request.data, kPrmSwitchCount);
      break;
    case kReqServerCheck:
      m[kOffMode] = kClientLevel;
      break;
    case kReqHello:
      // The variable part is prepared by the caller in g_server_request.
      b.raw(g_server_request.data, g_server_request.data_length);
      break;
    case kReqLoadFormat:
    case kReqLoadLink:
      put_be32(m + kOffItem5Length, g_server_request.value);
      // A load without dictionary arguments is turned into a failed build, so the caller sees an
      // invalid-parameter status and nothing is sent.
      if (g_server_request.dictionary == nullptr) {
        b.ok = false;
        break;
      }
      add_dictionary_arguments(b, m, *g_server_request.dictionary, device);
      break;
    case kReqTable:
      m[kOffFlags] = static_cast<uint8_t>(g_server_request.value);
      b.item(kOffItem1Length, g_server_request.data, g_server_request.data_length);
      add_device_directory(b, kOffItem2Length, device);
      break;
    case kReqFormatIo:
      add_format_io(b, m, fdt);
      break;
    case kReqReconnect:
      put_be32(m + kOffValue, g_server_request.value);
      break;
    default:
      if (is_read_code(code)) {
        put_be16(m + kOffChannel, channel);
        m[kOffFlags] = io_flags();
        // Text and indexed files send the channel's position on each read, since their reads
        // depend on it even when the program gave no IND.
        const bool positioned = fdt != nullptr && (fdt->file_type == kTypeText || fdt->file_type == kTypeIndexed);
        if (g_opt_ind || positioned) put_be48(m + kOffPosition, ch.position);
        put_be16(m + kOffValue, g_opt_siz);
        if (g_opt_key) add_key(b, fdt, g_opt_srt_set != 0);
        add_sort_name(b);
      }
      break;
  }
  // Path failures and item overflows meet here. The request buffer may be partly filled at this
  // point, and the driver does not send it.
  if (!path_ok || !b.ok) {
    g_io_status = kStatusFailed | kStatusInvalidParameter;
    return false;
  }
  // Two lengths leave this function. The header counts a separately sent block, while
  // g_remote_request_length covers only the bytes in the buffer: 60 bytes built for a 512-byte
  // block give 572 in the header and 60 in the global.
  size_t length = b.at;
  if (code == kReqWriteBlock) length += g_server_request.data_length;
  put_be24(m + kOffLength, static_cast<uint32_t>(length));
  g_remote_request_length = b.at;
  return true;
}

uint32_t remote_request(FileDescriptor* fdt, uint16_t code) {
  g_remote_reply_done = 0;
  g_remote_use_fallback = 0;
  g_remote_rename_tries = 0;
  g_io_status = 0;
  DeviceRecord* device = request_device(fdt);
  const int32_t slot_index = remote_slot_index(device);
  // A device without an open connection fails before anything is built, so no sequence number is
  // used and no box is shown.
  if (slot_index < 0 || g_server_slots[slot_index].socket == kNoSocket) {
    g_io_status = kStatusTransport;
    return g_io_status;
  }
  ServerSlot& slot = g_server_slots[slot_index];
  // Must be set before the build, because the link block chooses its byte order by the server's
  // level.
  g_remote_server_level = slot.server_level;
  // A request with a separate block goes out exactly as built: both packing and scrambling are
  // skipped for it.
  const bool data_block = code == kReqWriteBlock && g_server_request.data_length != 0;
  bool retried = false;
  for (;;) {
    if (!remote_build_request(code, fdt)) return g_io_status;
    size_t length = g_remote_request_length;
    const uint16_t sequence = g_remote_sequence;
    // Saved now because scrambling changes the buffer in place, and the flags are needed again
    // after the reply to decide on a retry.
    const uint8_t flags = g_remote_request_buf[kOffFlags];
    if (!data_block) {
      // Packing has to come before scrambling, since a scrambled message no longer shows its
      // trailing zeros.
      if (slot.server_level >= 1) length = pack_trailing_zeros(g_remote_request_buf, length);
      if (slot.key_table != nullptr) scramble_message(g_remote_request_buf, length, slot.key_table, sequence, 0);
    }
    int got;
    // A whole-file read may be larger than the reply buffer: it gets a
    // buffer of its own, copied into the statement's transfer area.
    uint8_t* reply = g_remote_reply_buf;
    size_t capacity = kReplyCapacity;
    if (code == kReqReadWholeFile) {
      // The transfer size is widened before the header is added, so a size near the 32-bit limit
      // does not wrap to a small buffer.
      s_transfer_reply.resize(static_cast<size_t>(g_transfer_size) + kHeaderSize);
      reply = s_transfer_reply.data();
      capacity = s_transfer_reply.size();
    }
    // The password goes out as required and stays nowhere after.
    struct WipePassword {
      bool on;
      size_t n;
      // Runs whenever the loop body is left, by a return as well as by a continue, and so only
      // after all resends of the message are over.
      ~WipePassword() {
        if (on) std::memset(g_remote_request_buf, 0, n);
      }
    } wipe{code == kReqEncryptPassword, length};
    int resends = 0;
    do {
      // A server that answers every resynchronisation but never the request
      // would hold the task for ever: a few resends, then a failure.
      if (resends++ > kMaxResends) {
        g_io_status = kStatusTransport;
        return g_io_status;
      }
      // A send result of 0 means failure. The short-circuit keeps the data block from being sent
      // when the message in front of it did not go out.
      if (remote_send(slot_index, g_remote_request_buf, length) == 0 ||
          (data_block && remote_send(slot_index, g_server_request.data, g_server_request.data_length) == 0)) {
        // Ending the task expects no answer and shows no box: a failed send is only returned, and
        // a successful one leaves at once without reading.
        if (code == kReqTaskEnd) return kStatusTransport;
        return connection_failed(slot, device);
      }
      if (code == kReqTaskEnd) return 0;
      got = remote_read_reply(slot_index, reply, capacity, sequence);
    } while (got < 0);
    if (got == 0) return connection_failed(slot, device);
    // Any reply proves that the connection works, even one that reports an error, so the next loss
    // on this socket will be shown again.
    s_lost_shown.erase(slot.socket);
    remote_parse_reply(code, fdt, reply);
    if (g_io_status == 0) return 0;
    if ((g_io_status & kStatusNotFound) == 0) return g_io_status;
    // Not found: the name subdirectory may be "USR" instead.
    if (code == kReqFst || device == nullptr || device->subdir_length == 0 || (flags & 0x20))
      return g_io_status;
    if (code == kReqRename) {
      // Three further rounds are possible after the first, one for each remaining pair of names.
      // The counter is raised before the next build reads it.
      if (++g_remote_rename_tries >= kRenameTries) return g_io_status;
      continue;
    }
    // Requests other than RENAME get a single second try. Files that the device owns, and device
    // directories, are excluded from it.
    if (retried || fdt == nullptr || fdt->device_owned || fdt->device_directory) return g_io_status;
    char path[kMaxRemotePath + 1];
    const int n = remote_build_path(fdt, device, path, sizeof path);
    // The path is rebuilt while the fallback is still off. If it already contains "USR", a second
    // try is pointless and the not-found status stands.
    if (n <= 0 || std::strstr(path, "USR") != nullptr) return g_io_status;
    retried = true;
    // Read by the next build, which then uses the "USR" subdirectory. The next call of
    // remote_request clears it again.
    g_remote_use_fallback = 1;
  }
}
