// Program-defined device channels and their I/O-trigger program (the
// elements of _ZZIO$ are described in the header).
#include "channels/program_devices.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/olib_library_members.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/variables.h"
#include "formats/nested_program_run.h"
#include "statements/stmt_io.h"

uint16_t g_device_call_depth = 0;

namespace {

enum ZzioElement : uint32_t {
  kAnswer = 0,
  kRequest = 1,
  kDeviceChannels = 3,
  kInputKey = 4,
  kRecord = 5,
  kOutputKey = 6,
  kOutputRecord = 7,
};

const char kTriggerProgram[] = "ZZIO";
constexpr uint32_t kRequestBytes = 18;
constexpr uint32_t kRequestNameBytes = 14;
constexpr uint32_t kEntryBytes = 4;
constexpr uint32_t kIndexBytes = 6;
// The statement codes of the reads a device request makes of the record
// already in the file.
constexpr uint8_t kStmtOutputRead = 75;                   // READ RECORD
constexpr uint8_t kStmtRemoveRead = kStmtExtractRecord;   // held until removed
// CLOSE's statement code, for the device channels all channels' closing
// closes.
constexpr uint8_t kCloseStatement = 0x21;
constexpr uint8_t kAccessIndex = 2;
constexpr uint8_t kAccessKey = 1;
// Answers besides an error number.
constexpr int32_t kAnswerGoOn = -2;
constexpr int32_t kAnswerSkip = -1;
// The program left by STOP: nothing completes.
constexpr int32_t kAnswerStopped = -3;
// The largest number an "ERROR n" answer can name: 32767 is error 0 as it
// travels; 32766 would restart the top level, and the numbers above are no
// error's.
constexpr int32_t kHighestAnswerError = 32767;

// Channels whose closing of all channels has their program running: its
// own CLOSE of every channel must not start it again for them.
std::vector<uint16_t> s_closing;

std::string element(uint32_t index) { return string_element_value(kZzioStrings, index); }

void set_element(uint32_t index, const std::string& value) {
  assign_string_element(kZzioStrings, index, reinterpret_cast<const uint8_t*>(value.data()),
                        static_cast<uint32_t>(value.size()));
}

void put_be16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void register_device_channel(uint16_t channel, uint16_t ordinal) {
  std::string entry;
  put_be16(entry, channel);
  put_be16(entry, static_cast<uint16_t>(ordinal * kMemberListEntryBytes - (kMemberListEntryBytes - 1)));
  set_element(kDeviceChannels, entry + element(kDeviceChannels));
}

void unregister_device_channel(uint16_t channel) {
  const std::string old = element(kDeviceChannels);
  std::string kept;
  for (size_t at = 0; at + kEntryBytes <= old.size(); at += kEntryBytes)
    if (load_be16(reinterpret_cast<const uint8_t*>(old.data()) + at) != channel) kept.append(old, at, kEntryBytes);
  set_element(kDeviceChannels, kept);
}

bool is_registered(uint16_t channel) {
  for (const DeviceChannelEntry& e : registered_device_channels())
    if (e.channel == channel) return true;
  return false;
}

uint8_t access_mode() { return g_opt_ind ? kAccessIndex : (g_io_key_given || g_opt_key) ? kAccessKey : 0; }

// The key (without its trailing zero bytes) or the index of the request.
std::string key_or_index() {
  std::string out;
  if (g_opt_ind) {
    for (int shift = 8 * (kIndexBytes - 1); shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((g_cur_channel.position >> shift) & 0xFF));
  } else if (access_mode() == kAccessKey) {
    uint32_t n = g_cur_channel.key_length;
    while (n > 0 && g_io_buffer[n - 1] == 0) --n;
    out.assign(reinterpret_cast<const char*>(g_io_buffer), n);
  }
  return out;
}

// Elements 0 and 1 for the current statement on the current channel.
void pass_device_request() {
  std::string request;
  request.push_back(static_cast<char>(g_stmt_code));
  put_be16(request, g_channel_number);
  std::string name(kRequestNameBytes, ' ');
  if (const FileDescriptor* f = g_cur_fdt)
    name.replace(0, std::min<size_t>(f->name_length, kRequestNameBytes), f->name,
                 std::min<size_t>(f->name_length, kRequestNameBytes));
  request += name;
  request.push_back(static_cast<char>(access_mode()));
  set_element(kAnswer, "");
  set_element(kRequest, request);
}

int32_t device_program_answer() {
  const std::string answer = element(kAnswer);
  if (answer == "X") return kAnswerSkip;
  if (answer.size() <= 6 || answer.compare(0, 6, "ERROR ") != 0) return kAnswerGoOn;
  int32_t n = 0;
  bool too_large = false;
  for (size_t i = 6; i < answer.size(); ++i) {
    if (answer[i] < '0' || answer[i] > '9') return kAnswerGoOn;
    if (!too_large) n = n * 10 + (answer[i] - '0');
    too_large = too_large || n > kHighestAnswerError;
  }
  // A number that names no error still refuses the request.
  if (too_large || n == kErrRestart) return kErrRange;
  return n == 0 ? kErrZero : n;
}

struct DepthCount {
  DepthCount() { ++g_device_call_depth; }
  ~DepthCount() { --g_device_call_depth; }
  DepthCount(const DepthCount&) = delete;
  DepthCount& operator=(const DepthCount&) = delete;
};

// Runs "ZZIO" on the request set up in _ZZIO$; the statement (and the
// current channel, saved to its entry first so that the program sees it)
// is as it was afterwards. Its answer, or the error it ended with.
int32_t run_device_program() {
  if (g_cur_channel.device != nullptr) channel_table_op(7);
  int32_t result = 0;
  uint8_t left_by = 0;
  {
    DepthCount depth;
    StatementContext context;
    result = call_program_nested(kTriggerProgram, true, &left_by);
    if (!context.strings_fit()) result = kErrMemory;
  }
  if (result != 0) return result;
  return left_by == kStmtStop ? kAnswerStopped : device_program_answer();
}

// The channel of the request, current again as the program left it: 14
// when the program closed it.
int32_t take_channel_again() {
  if (!is_registered(g_channel_number) || channel_table_op(6) != 0) return kErrUsage;
  return 0;
}

// Reads the record now at the request's key or index into the I/O buffer:
// its bytes, or "" when there is none (or no key or index to read by).
std::string current_record(uint8_t stmt_code, bool* found) {
  *found = false;
  if (access_mode() == 0) return std::string();
  const uint32_t saved_op = g_io_op;
  const bool failed = (read_record_as(stmt_code) & kStatusFailed) != 0;
  g_io_op = saved_op;
  g_io_status = 0;
  if (failed) return std::string();
  *found = true;
  return std::string(reinterpret_cast<const char*>(io_record_bytes()), io_record_length());
}

// The key area from the program's key (KEY=) or index (IND=); without
// either the key area is `kept`.
int32_t place_request_key(const std::string& key, const std::string& kept) {
  const uint32_t key_length = g_cur_channel.key_length;
  if (grow_io_buffer(key_length + 2) != 0) return kErrRecordTooLarge;
  const uint8_t mode = access_mode();
  if (mode == kAccessIndex) {
    if (key.size() == kIndexBytes) {
      uint64_t position = 0;
      for (const char c : key) position = (position << 8) | static_cast<uint8_t>(c);
      g_cur_channel.position = position;
    }
    return 0;
  }
  const std::string& bytes = mode == kAccessKey ? key : kept;
  if (bytes.size() > key_length) return kErrStringSize;
  std::memset(g_io_buffer, 0, key_length);
  std::memcpy(g_io_buffer, bytes.data(), bytes.size());
  if (mode == kAccessKey) g_key_length = static_cast<uint16_t>(bytes.size());
  return 0;
}

int32_t place_record(const std::string& record) {
  const uint32_t key_length = g_cur_channel.key_length;
  if (g_cur_channel.record_length != 0 && record.size() > g_cur_channel.record_length) return kErrEndOfRecord;
  if (grow_io_buffer(key_length + 2 + static_cast<uint32_t>(record.size())) != 0) return kErrRecordTooLarge;
  put_le16(g_io_buffer + key_length, static_cast<uint16_t>(record.size()));
  if (!record.empty()) std::memcpy(g_io_buffer + key_length + 2, record.data(), record.size());
  return 0;
}

}  // namespace

std::vector<DeviceChannelEntry> registered_device_channels() {
  const std::string list = element(kDeviceChannels);
  std::vector<DeviceChannelEntry> out;
  const auto* p = reinterpret_cast<const uint8_t*>(list.data());
  for (size_t at = 0; at + kEntryBytes <= list.size(); at += kEntryBytes) {
    const uint16_t position = load_be16(p + at + 2);
    out.push_back({load_be16(p + at),
                   static_cast<uint16_t>((position + kMemberListEntryBytes - 1) / kMemberListEntryBytes)});
  }
  return out;
}

void progdev_open(const LibraryMember* member) {
  if (member == nullptr && library_member_at(1) == nullptr) return;  // no library loaded
  if (channel_table_op(6) != 0) return;
  if (member == nullptr) {
    // Only a file's descriptor (of a disk, not a device) names a program.
    const FileDescriptor* f = g_cur_fdt;
    if (f != nullptr && f->device_class == 0 && !f->device_owned)
      member = find_device_program(reinterpret_cast<const uint8_t*>(f->name), f->name_length);
    if (member == nullptr) {
      g_cur_channel = ChannelBlock{};
      g_cur_channel_ext = ChannelBlock{};
      return;
    }
  }
  g_cur_channel.program_device = 1;
  register_device_channel(g_channel_number, member->ordinal);
  pass_device_request();
  const int32_t answer = run_device_program();
  if (answer > 0) {
    if (take_channel_again() == 0) {
      unregister_device_channel(g_channel_number);
      g_cur_channel.closing = 1;
      close_channel();
    }
    g_io_status = 0;
    throw_error(answer);
  }
  g_cur_channel = ChannelBlock{};
  g_cur_channel_ext = ChannelBlock{};
}

int32_t progdev_output() {
  if (!g_cur_channel.program_device) return -1;
  const uint32_t key_length = g_cur_channel.key_length;
  const std::string key_area(reinterpret_cast<const char*>(g_io_buffer), key_length);
  const std::string key = key_or_index();
  const std::string record(reinterpret_cast<const char*>(io_record_bytes()), io_record_length());
  bool found = false;
  const std::string now = current_record(kStmtOutputRead, &found);
  if (found && g_opt_dom != 0 && g_io_key_given) {
    // The key exists: DOM= takes it, and no program is asked.
    g_io_status = kStatusFailed | kStatusMissingKey;
    return 0;
  }
  pass_device_request();
  set_element(kInputKey, "");
  set_element(kRecord, now);
  set_element(kOutputKey, key);
  set_element(kOutputRecord, record);
  const int32_t answer = run_device_program();
  if (answer > 0) return answer;
  if (answer == kAnswerSkip || answer == kAnswerStopped) return 0;
  if (const int32_t err = take_channel_again()) return err;
  if (const int32_t err = place_request_key(element(kOutputKey), key_area)) return err;
  if (const int32_t err = place_record(element(kOutputRecord))) return err;
  g_io_op = kOpWrite;
  io_issue_request();
  return 0;
}

int32_t progdev_input() {
  if (!g_cur_channel.program_device) return 0;
  const uint32_t key_length = g_cur_channel.key_length;
  const std::string key_area(reinterpret_cast<const char*>(g_io_buffer), key_length);
  const std::string read(reinterpret_cast<const char*>(io_record_bytes()), io_record_length());
  pass_device_request();
  set_element(kInputKey, key_or_index());
  set_element(kRecord, read);
  const int32_t answer = run_device_program();
  if (answer > 0) return answer;
  if (answer == kAnswerStopped) return kDeviceRequestDropped;
  if (const int32_t err = take_channel_again()) return err;
  // "X": the items after the current one take the record as it was read
  // (the program's own work used the buffer meanwhile).
  const bool skip = answer == kAnswerSkip;
  if (!skip) {
    if (const int32_t err = place_request_key(element(kInputKey), key_area)) return err;
  }
  const std::string record = skip ? read : element(kRecord);
  // The program may hand back a record longer than the channel's; a
  // shorter one leaves zeros, not the bytes of an earlier record, where
  // the statement's fields look past its end.
  const uint32_t room = std::max<uint32_t>(g_cur_channel.record_length, static_cast<uint32_t>(record.size()));
  if (grow_io_buffer(key_length + 2 + room) != 0) return kErrRecordTooLarge;
  if (skip) std::memcpy(g_io_buffer, key_area.data(), key_length);
  put_le16(g_io_buffer + key_length, static_cast<uint16_t>(record.size()));
  std::memset(g_io_buffer + key_length + 2, 0, room);
  if (!record.empty()) std::memcpy(g_io_buffer + key_length + 2, record.data(), record.size());
  return skip ? kDeviceItemSkipped : 0;
}

int32_t progdev_remove() {
  // The prepared request (a key, or an index with its record) comes back
  // whatever the read of the record leaves in the buffer.
  const std::string prepared(reinterpret_cast<const char*>(g_io_buffer),
                             std::min<uint32_t>(g_io_buffer_size, g_cur_channel.key_length + 2 + 0xFFFF));
  const auto put_back = [&prepared]() { std::memcpy(g_io_buffer, prepared.data(), prepared.size()); };
  const std::string key = key_or_index();
  bool found = false;
  const std::string now = current_record(kStmtRemoveRead, &found);
  put_back();
  if (!found) return -1;
  pass_device_request();
  set_element(kRecord, now);
  set_element(kOutputKey, key);
  set_element(kOutputRecord, "");
  const int32_t answer = run_device_program();
  if (answer > 0 || answer == kAnswerSkip || answer == kAnswerStopped) {
    if (take_channel_again() == 0) {
      // The read may have held the record.
      g_io_op = kOpReleaseLock;
      issue_channel_request();
      g_io_status = 0;
    }
    return answer > 0 ? answer : 0;
  }
  if (const int32_t err = take_channel_again()) return err;
  put_back();
  if (const int32_t err = place_request_key(element(kOutputKey), prepared.substr(0, g_cur_channel.key_length)))
    return err;
  return -1;
}

bool progdev_close() {
  pass_device_request();
  const int32_t answer = run_device_program();
  if (const int32_t err = take_channel_again()) throw_error(err);
  if (answer > 0) {
    channel_table_op(2);
    throw_error(answer);
  }
  if (answer == kAnswerStopped) {
    channel_table_op(2);
    return false;
  }
  unregister_device_channel(g_channel_number);
  g_cur_channel.program_device = 0;
  return true;
}

void close_program_device_channels() {
  std::vector<DeviceChannelEntry> entries = registered_device_channels();
  std::sort(entries.begin(), entries.end(),
            [](const DeviceChannelEntry& a, const DeviceChannelEntry& b) { return a.channel < b.channel; });
  const uint8_t saved_code = g_stmt_code;
  for (const DeviceChannelEntry& e : entries) {
    if (std::find(s_closing.begin(), s_closing.end(), e.channel) != s_closing.end()) continue;
    g_channel_number = e.channel;
    if (channel_table_op(6) != 0) {
      unregister_device_channel(e.channel);
      continue;
    }
    if (!g_escape_pending) {
      g_stmt_code = kCloseStatement;
      pass_device_request();
      s_closing.push_back(e.channel);
      run_device_program();
      s_closing.erase(std::find(s_closing.begin(), s_closing.end(), e.channel));
      g_stmt_code = saved_code;
      g_channel_number = e.channel;
      if (take_channel_again() != 0) {
        unregister_device_channel(e.channel);
        continue;
      }
    }
    unregister_device_channel(e.channel);
    g_cur_channel.program_device = 0;
    g_cur_channel.closing = 1;
    close_channel();
  }
  g_stmt_code = saved_code;
  g_io_status = 0;
}
