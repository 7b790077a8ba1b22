// The data dictionary file: opening it on the system channel, reading a
// record by key and joining the chunks of a long sub-record.
#include "formats/dictionary_file.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "channels/native_access.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "extdata/remote_request.h"
#include "formats/remote_dictionary.h"
#include "formats/saved_request.h"
#include "startup/device_table.h"
#include "statements/stmt_io.h"

uint8_t g_dictionary_open = 0;
uint8_t g_dict_key[kDictKeyBytes];
uint32_t g_dict_key_length = kDictKeyBytes;

namespace {

constexpr char kDictionaryName[] = "QDDBD";
// The channel that was current before the dictionary was opened, put back
// as it stood when it is closed (the statement may hold a channel that is
// not in the table yet, as OPEN does).
ChannelBlock s_saved_block{};
ChannelBlock s_saved_ext{};
uint16_t s_saved_number = 0;

void restore_previous_channel() {
  g_cur_channel = s_saved_block;
  g_cur_channel_ext = s_saved_ext;
  g_channel_number = s_saved_number;
}

// One keyed read of the current (dictionary) channel.
int32_t read_by_key(const uint8_t* key, std::vector<uint8_t>* data) {
  const uint32_t kl = g_cur_channel.key_length;
  if (kl < kDictKeyBytes) return kErrFileCorrupt;
  // The statement being executed keeps its own options.
  SavedRequest saved;
  g_stmt_code = 0;
  g_opt_ind = 0;
  g_opt_dom = 0;
  g_opt_lock = 0;
  std::memset(g_io_buffer, 0, kl);
  std::memcpy(g_io_buffer, key, kDictKeyBytes);
  g_opt_key = 1;
  g_key_length = static_cast<uint16_t>(kl);
  g_io_op = kOpRead;
  g_io_status = 0;
  issue_channel_request();
  if (g_io_status & kStatusFailed) {
    const uint32_t st = g_io_status;
    g_io_status = 0;
    return (st & (kStatusMissingKey | kStatusEndOfFile)) ? kDictMissingRecord : status_to_error(st);
  }
  const uint32_t n = load_le16(g_io_buffer + kl);
  const uint8_t* bytes = g_io_buffer + kl + 2;
  data->assign(bytes, bytes + n);
  return 0;
}

// The disk number of a disk device's character: 0-9, A-Z 10-35, a-z 36-61.
int32_t disk_number(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

}  // namespace

int32_t open_dictionary_file() {
  if (g_dictionary_open) return 0;
  s_saved_block = g_cur_channel;
  s_saved_ext = g_cur_channel_ext;
  s_saved_number = g_channel_number;
  g_cur_channel = ChannelBlock{};
  g_cur_channel_ext = ChannelBlock{};
  g_channel_number = kSystemChannel;
  // The file's own geometry, whatever SIZ= the statement carries.
  const uint16_t siz = g_opt_siz;
  g_opt_siz = 0;
  struct RestoreSiz {
    uint16_t v;
    ~RestoreSiz() { g_opt_siz = v; }
  } restore_siz{siz};
  const int32_t resolved = resolve_open_name_bytes(reinterpret_cast<const uint8_t*>(kDictionaryName),
                                                   sizeof kDictionaryName - 1, -1);
  int32_t err = 0;
  if (g_call_failed) {
    err = kErrNotFound;
  } else if (resolved == kResolvedDevice) {
    release_open_name();
    err = kErrNotFound;
  } else {
    err = open_resolved_name(resolved == kResolvedKnownFile ? kOpenKnown : kOpenNormal);
    // A new open leaves the block in the channel table: take it back.
    if (err == 0 && g_cur_channel.device == nullptr) err = channel_table_op(1);
  }
  if (err != 0) {
    g_call_failed = 0;
    if (g_cur_fdt != nullptr) release_open_name();
    g_cur_channel = ChannelBlock{};
    g_io_status = 0;
    restore_previous_channel();
    // The file missing from every disk, or a name that is a device.
    return err == kErrNotFound || err == kErrUsage || err == kErrAccess ? kErrUndefinedDictionary : err;
  }
  g_dictionary_open = 1;
  // A dictionary on a remote file server answers whole loads itself.
  const DeviceRecord* d = g_cur_fdt != nullptr ? g_cur_fdt->device : nullptr;
  g_dict_server = device_is_remote(d) ? static_cast<uint8_t>(1 + disk_number(d->name[1])) : 0;
  return 0;
}

void close_dictionary_file() {
  if (!g_dictionary_open) return;
  g_dictionary_open = 0;
  const uint32_t status = g_io_status;
  g_channel_number = kSystemChannel;
  close_channel();
  restore_previous_channel();
  g_io_status = status;
}

int32_t read_dictionary_record(std::vector<uint8_t>* data) {
  if (!g_dictionary_open) return kErrUndefinedDictionary;
  uint8_t key[kDictKeyBytes];
  std::memset(key, 0, sizeof key);
  std::memcpy(key, g_dict_key, g_dict_key_length < kDictKeyBytes ? g_dict_key_length : kDictKeyBytes);
  if (const int32_t err = read_by_key(key, data)) return err;
  if (data->size() < kDictSubHeaderBytes || (*data)[0] != 0xFF || (*data)[1] != 0xFF) return 0;
  const uint32_t total = load_be16(data->data() + 5);
  if (total < kDictSubHeaderBytes) return 0;  // the caller's header check refuses it
  if (total <= data->size()) {
    data->resize(total);
    return 0;
  }
  // The chunks under the following sequence characters.
  std::vector<uint8_t> whole(data->begin(), data->end());
  std::vector<uint8_t> chunk;
  while (whole.size() < total) {
    if (key[kDictKeyBytes - 1] == 0xFF) return kDictMissingRecord;
    ++key[kDictKeyBytes - 1];
    if (const int32_t err = read_by_key(key, &chunk)) return err;
    if (chunk.empty()) return kDictMissingRecord;
    const size_t take = chunk.size() < total - whole.size() ? chunk.size() : total - whole.size();
    whole.insert(whole.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
  }
  *data = std::move(whole);
  return 0;
}

int32_t read_dictionary_plain_record(const uint8_t* key, uint32_t length, std::vector<uint8_t>* data) {
  if (!g_dictionary_open) return kErrUndefinedDictionary;
  uint8_t whole[kDictKeyBytes];
  std::memset(whole, 0, sizeof whole);
  std::memcpy(whole, key, length < kDictKeyBytes ? length : kDictKeyBytes);
  return read_by_key(whole, data);
}

int32_t dictionary_lookup(char cls, const uint8_t* name8, std::vector<uint8_t>* data) {
  if (const int32_t err = open_dictionary_file()) return err;
  DictionarySession session;
  std::memset(g_dict_key, ' ', sizeof g_dict_key);
  g_dict_key[0] = static_cast<uint8_t>(cls);
  std::memcpy(g_dict_key + 1, name8, 8);
  g_dict_key_length = kDictMainKeyBytes;
  return read_dictionary_record(data);
}

int32_t read_dictionary_sub_record(char cls, const uint8_t* name8, char letter, int32_t corrupt,
                                   std::vector<uint8_t>* data) {
  std::memset(g_dict_key, ' ', sizeof g_dict_key);
  g_dict_key[0] = static_cast<uint8_t>(cls);
  std::memcpy(g_dict_key + 1, name8, 8);
  g_dict_key[9] = static_cast<uint8_t>(letter);
  g_dict_key[10] = '1';
  g_dict_key_length = kDictKeyBytes;
  const int32_t err = read_dictionary_record(data);
  if (err == kDictMissingRecord) return corrupt;
  if (err != 0) return err;
  const std::vector<uint8_t>& d = *data;
  if (d.size() < kDictSubHeaderBytes || d[0] != 0xFF || d[1] != 0xFF || d[2] != static_cast<uint8_t>(cls) ||
      d[3] != static_cast<uint8_t>(letter) || load_be16(d.data() + 5) != d.size())
    return corrupt;
  return 0;
}
