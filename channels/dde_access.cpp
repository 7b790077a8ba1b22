// DDE channels: OPEN (OPT="DDE") on "application|topic", the access
// routine that turns WRITE and READ into transactions, and the channel's
// FIN record. A channel holds its conversation (the exchange's descriptor)
// in its file descriptor, whose name keeps application and topic apart by
// a zero byte once connected.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/channel_table.h"
#include "channels/dde_channel.h"
#include "channels/file_info.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/main_loop.h"
#include "platform/dde_link.h"
#include "startup/device_table.h"

namespace {

// Also the offset of the record in the I/O buffer: two length bytes, low byte first, then the
// text.
constexpr uint32_t kDdeKeyLength = kKeyAreaBytes;  // item names travel in the key area
constexpr uint8_t kDdeFileType = kTypeMsort;      // file type 6 of the access table

// Every DDE channel's device record; only its address is used.
DeviceRecord s_dde_device{};

// Adds the condition to the status bits already set instead of replacing them. errno is left alone
// when os_error is 0, though g_os_error is cleared.
void fail(uint32_t condition, int32_t os_error) {
  g_io_status |= kStatusFailed | condition;
  g_os_error = os_error;
  if (os_error != 0) errno = os_error;
}

// Only the word's own bytes are compared; whatever follows them in g_opt_srt is ignored.
bool srt_is(const char* word) {
  const size_t n = std::strlen(word);
  return g_opt_srt_set && std::memcmp(g_opt_srt, word, n) == 0;
}

// The key area as a zero-terminated text.
std::string key_item() {
  // A name that fills the whole key area has no zero byte, so the scan also stops at
  // kDdeKeyLength.
  const uint8_t* k = g_io_buffer;
  size_t n = 0;
  while (n < kDdeKeyLength && k[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(k), n);
}

// Tries the exchange first and starts the program only when nobody holds the conversation; after a
// successful start it tries once more. Every other error goes back at once, so a fault of the
// exchange never launches anything.
int32_t dde_connect(const std::string& application, const std::string& topic, int& fd) {
  int32_t error = 0;
  fd = dde_link_connect(application, topic, error);
  if (fd >= 0) return 0;
  if (error != kDdeErrNoConversation) return error;
  if (const int32_t e = start_program_wait_idle(application)) return e;
  fd = dde_link_connect(application, topic, error);
  return fd >= 0 ? 0 : error;
}

void open_conversation(FileDescriptor& f) {
  if (f.os_file_open != 0) return;  // a re-open keeps its conversation
  // The first bar divides the name: "CALC|A|B" gives application "CALC" and topic "A|B". A name
  // without a bar, or one that ends in it, is refused before any connection is tried.
  char* bar = static_cast<char*>(std::memchr(f.name, '|', f.name_length));
  if (bar == nullptr || bar + 1 == f.name + f.name_length) {
    fail(kStatusKeyUsage, 0);
    g_os_error = 0;
    return;
  }
  const std::string application(f.name, static_cast<size_t>(bar - f.name));
  const std::string topic(bar + 1, static_cast<size_t>(f.name + f.name_length - bar - 1));
  int fd = -1;
  if (const int32_t r = dde_connect(application, topic, fd)) {
    fail(kStatusOsError, r);
    return;
  }
  *bar = '\0';
  // Reached only with a live conversation. After a failed connect os_file_open is still 0, so a
  // close finds nothing to disconnect and a later open tries again.
  f.fd = fd;
  f.os_file_open = kOsShared;
  f.access_kind = kAccessDde;
  g_cur_channel.position = 0;
  g_cur_channel.record_length = 0;
  // WRITE finds its record at this offset, and an answer is stored at the same one, so the two
  // must stay equal.
  g_cur_channel.key_length = kDdeKeyLength;
}

void close_conversation(FileDescriptor& f) {
  // A second close does nothing, which keeps a descriptor number from being disconnected twice.
  if (f.os_file_open == 0) return;
  dde_link_disconnect(f.fd);
  f.fd = -1;
  f.os_file_open = 0;
  // A closed conversation's descriptor must never be taken for a file.
  f.name_length = 0;
  std::memset(f.name, 0, sizeof f.name);
}

// Runs one exchange and keeps its result in g_dde_last_result. Only a request passes a place for
// an answer; the other verbs return with the I/O buffer unchanged.
void transact(FileDescriptor& f, uint8_t verb, const std::string& item, const std::string& data) {
  std::string answer;
  g_dde_last_result = dde_link_transaction(f.fd, verb, item, data, verb == kDdeVerbRequest ? &answer : nullptr);
  if (g_dde_last_result != 0) {
    fail(kStatusOsError, g_dde_last_result);
    return;
  }
  if (verb != kDdeVerbRequest) return;
  // The answer is a text: it ends at its first zero byte.
  if (const size_t nul = answer.find('\0'); nul != std::string::npos) answer.resize(nul);
  // The length field before the text has 16 bits, so 65535 bytes are the most it can describe; the
  // rest is cut off.
  if (answer.size() > 0xFFFF) answer.resize(0xFFFF);
  // The buffer must have room before anything is stored. A 5-byte answer needs kDdeKeyLength + 7
  // bytes: the key area, the length bytes 05 00 and the text.
  if (grow_io_buffer(kDdeKeyLength + 2 + static_cast<uint32_t>(answer.size())) != 0) {
    fail(kStatusRecordTooLarge, 0);
    return;
  }
  put_le16(g_io_buffer + kDdeKeyLength, static_cast<uint16_t>(answer.size()));
  std::memcpy(g_io_buffer + kDdeKeyLength + 2, answer.data(), answer.size());
}

}  // namespace

// Serves the request in g_io_op on the descriptor in g_cur_fdt. Nothing is returned: callers learn
// of a failure from g_io_status.
void dde_access() {
  FileDescriptor* f = g_cur_fdt;
  if (f == nullptr) {
    g_io_status |= kStatusFailOs;
    return;
  }
  switch (g_io_op) {
    case kOpOpen:
    case kOpReopen:
      open_conversation(*f);
      return;
    case kOpClose:
    case kOpCloseKeep:
      close_conversation(*f);
      return;
    case kOpWrite: {
      uint8_t verb = 0;
      if (srt_is("EXECUTE"))
        verb = kDdeVerbExecute;
      else if (srt_is("POKE"))
        verb = kDdeVerbPoke;
      // SRT= must name one of the two verbs; without one nothing is sent.
      if (verb == 0) {
        g_io_status |= kStatusFailMissingKey;
        return;
      }
      const uint8_t* rec = g_io_buffer + g_cur_channel.key_length;
      std::string data(reinterpret_cast<const char*>(rec + 2), load_le16(rec));
      data.push_back('\0');  // sent with the text, as the receiver expects
      // KEY= is optional here: without it the item name is empty. A READ insists on it, since a
      // request has to name its item.
      transact(*f, verb, g_opt_key ? key_item() : std::string(), data);
      return;
    }
    case kOpRead:
    case kOpReadRecord:
      if (!g_opt_key) {
        g_io_status |= kStatusFailMissingKey;
        return;
      }
      transact(*f, kDdeVerbRequest, key_item(), {});
      return;
    case kOpRecordIndex:
      return;
    default:
      g_io_status |= kStatusFailOs;
      return;
  }
}

int32_t open_dde_channel(const uint8_t* name, uint32_t length) {
  // A zero byte is refused because it takes the bar's place once the conversation is made; a
  // second one would blur where the application ends.
  if (length == 0 || length >= kFdtNameBytes || std::memchr(name, 0, length) != nullptr) return kErrFileId;
  FileDescriptor* f = take_free_fdt();
  if (f == nullptr) return kErrDirectoryCapacity;
  std::memcpy(f->name, name, length);
  f->name_length = static_cast<uint8_t>(length);
  f->users = 1;
  f->device_owned = 1;
  f->device = &s_dde_device;
  f->file_type = kDdeFileType;
  f->access_kind = kAccessDde;
  g_cur_channel = ChannelBlock{};
  g_cur_channel.fdt = f;
  g_cur_channel.device = &s_dde_device;
  g_cur_channel.file_type = kDdeFileType;
  g_cur_channel.access = dde_access;
  g_io_op = kOpOpen;
  // The access routine only adds status bits, so an old failure left here would be taken for one
  // of this open.
  g_io_status = 0;
  issue_channel_request();
  if (g_io_status & kStatusFailed) {
    // The error number is taken from the status before the cleanup. The name is wiped as at a
    // close, then the descriptor and the channel block are given back.
    const int32_t err = status_to_error(g_io_status);
    f->name_length = 0;
    std::memset(f->name, 0, sizeof f->name);
    claim_release_fdt(0, f);
    g_cur_channel = ChannelBlock{};
    return err;
  }
  return channel_table_op(2);
}

// Needs room in out for kFinRecordBytes plus the name, which follows the fixed part without a
// terminator. The zero byte of a connected name is shown as the bar again, so the program sees the
// name it opened.
int32_t build_dde_file_info(const FileDescriptor& fdt, uint8_t* out) {
  std::memset(out, 0, kFinRecordBytes);
  out[0] = fdt.access_kind;
  out[2] = 'D';
  out[3] = 'D';
  out[4] = 'E';
  // A conversation has no file dates, so the three timestamps all get the present moment.
  const time_t now = time(nullptr);
  encode_file_timestamp(out + 53, now);
  encode_file_timestamp(out + 59, now);
  encode_file_timestamp(out + 65, now);
  for (uint32_t i = 0; i < fdt.name_length; ++i)
    out[kFinRecordBytes + i] = fdt.name[i] == 0 ? '|' : static_cast<uint8_t>(fdt.name[i]);
  return static_cast<int32_t>(kFinRecordBytes + fdt.name_length);
}
