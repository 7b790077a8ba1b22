// Loading formats (request 66) and file links (request 67) from a remote
// file server's dictionary; reply layouts in remote_dictionary.h.
#include "formats/remote_dictionary.h"

#include <cstring>
#include <vector>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "extdata/remote_request.h"
#include "formats/data_names.h"
#include "formats/file_links.h"
#include "formats/format_load.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "startup/device_table.h"

uint8_t g_dict_server = 0;

namespace {

constexpr size_t kFormatReplyHeader = 108;
constexpr size_t kLinkReplyHeader = 93;
constexpr size_t kLinkLists = 5;
constexpr size_t kMaxLinkName = 256;

// The name as the request carries it: the sigil (when given) and the name
// without its trailing blanks.
void put_name(DictionaryArguments& a, char sigil, const uint8_t* name8) {
  size_t n = 8;
  while (n > 0 && name8[n - 1] == ' ') --n;
  size_t at = 0;
  if (sigil != 0) a.name[at++] = static_cast<uint8_t>(sigil);
  std::memcpy(a.name + at, name8, n);
  a.name_length = static_cast<uint16_t>(at + n);
}

// Sends the request to the dictionary's disk and copies the reply body
// out of the shared reply buffer; a failure status is raised.
std::vector<uint8_t> ask_server(uint16_t code, const DictionaryArguments& a, uint32_t argument, bool format) {
  DeviceRecord* saved = g_cur_device;
  DeviceRecord* disk = find_disk_device(static_cast<int32_t>(g_dict_server) - 1);
  g_cur_device = disk;
  g_server_request.dictionary = &a;
  g_server_request.value = argument;
  const uint32_t status = disk != nullptr ? remote_request(nullptr, code) : kStatusFailed | kStatusOsError;
  clear_server_request();
  g_cur_device = saved;
  std::vector<uint8_t> body;
  if (status == 0 && g_server_request_data != nullptr)
    body.assign(g_server_request_data, g_server_request_data + g_remote_result_length);
  g_io_status = 0;
  if (status != 0) {
    const int32_t err = status_to_error(status);
    if (format) raise_format_error(-err);
    throw_error(err);
  }
  return body;
}

[[noreturn]] void bad_format_reply() { raise_format_error(-kErrUnexpectedOs); }

// The twelve lists behind the header; false when their sizes pass the end.
bool split_format_lists(const std::vector<uint8_t>& r, std::vector<uint8_t> (&lists)[kFormatLists]) {
  uint64_t at = kFormatReplyHeader;
  for (int k = 0; k < kFormatLists; ++k) {
    const uint32_t size = load_be32(r.data() + 36 + 4 * k);
    if (at + size > r.size()) return false;
    lists[k].assign(r.begin() + static_cast<std::ptrdiff_t>(at), r.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return true;
}

// The descriptors, names and attribute offsets of a full load hold
// together, as the local load requires of the dictionary's sub-records.
bool format_consistent(const FormatRecord& f) {
  if (f.descriptor_size < kMinDescriptorSize || f.field_count == 0 || f.name_size < kFieldNameBytes) return false;
  if (f.lists[kListDescriptors].size() != static_cast<size_t>(f.descriptor_size) * f.field_count) return false;
  if (f.lists[kListNames].size() < static_cast<size_t>(f.name_size) * f.field_count) return false;
  const std::vector<uint8_t>& attrs = f.lists[kListAttributes];
  if (attrs.empty()) return true;
  for (uint16_t off : f.attr_offsets)
    if (off + 2u > attrs.size() || off + 2u + load_be16(attrs.data() + off) > attrs.size()) return false;
  return true;
}

}  // namespace

void load_remote_format(const uint8_t* name8, int mode) {
  FormatRecord* f = g_cur_format;
  const int view = current_view();
  DictionaryArguments a;
  a.head[0] = static_cast<uint8_t>(wanted_language_letter());
  a.head[1] = f->include_flags;
  a.head[2] = f->field_count;
  a.head[3] = g_view_percent;
  a.head[4] = g_view_ampersand;
  a.head[5] = g_format_state;
  a.head[6] = g_format_refresh_pending;
  put_name(a, view == kViewGlobal ? '%' : view == kViewLink ? '&' : '#', name8);
  a.values[0] = f->stamp_day;
  a.values[1] = f->stamp_fraction;
  const std::vector<uint8_t> r = ask_server(remote::kReqLoadFormat, a, static_cast<uint32_t>(mode), true);
  std::vector<uint8_t> lists[kFormatLists];
  if (r.size() < kFormatReplyHeader || !split_format_lists(r, lists)) bad_format_reply();
  // A changed definition replaces the record; linked channels hold on to
  // the one they have.
  const bool changed = (r[5] & 0x80) != 0;
  if (changed && (f->link_count[0] | f->link_count[1] | f->link_count[2]) != 0)
    raise_format_error(-kErrFormatInUse);
  // A record already included elsewhere is reloaded as a local one is, the
  // values of its like-named fields kept; the refresh's own loads are of a
  // fresh record, with nothing included.
  if (changed && f->include_flags != 0 && g_format_refresh_pending == 0) {
    if (const int32_t err = refresh_format()) raise_format_error(err);
    f = g_cur_format;
    // The refresh loaded the definition and its texts; only another
    // view's image is still to come.
    if (mode != kLoadOtherView) return;
  }

  if (mode == kLoadOtherView) {
    // Only the view's image, as large as the view the record has already.
    size_t size = 0;
    for (int v = 0; v < 3; ++v)
      if (v != view && !f->lists[kListImage + v].empty()) size = f->lists[kListImage + v].size();
    f->lists[kListImage + view].assign(size, 0);
  } else if (mode == kLoadTextsOnly) {
    if (!lists[kListTexts + view].empty()) {
      f->text_size = r[9];
      f->language[view] = r[14 + view];
      f->lists[kListTexts + view] = std::move(lists[kListTexts + view]);
    }
  } else {
    FormatRecord loaded;
    loaded.field_count = r[6];
    loaded.descriptor_size = r[7];
    loaded.name_size = r[8];
    loaded.text_size = r[9];
    loaded.dict_class = r[11];
    loaded.position_count = r[13];
    loaded.y_flag = r[17];
    loaded.record_length = load_be16(r.data() + 26);
    for (int k = 0; k < 8; ++k) loaded.attr_offsets[k] = load_be16(r.data() + 84 + 2 * k);
    for (int k = 0; k < kFormatLists; ++k) loaded.lists[k] = std::move(lists[k]);
    if (!format_consistent(loaded) ||
        loaded.lists[kListPositions].size() < static_cast<size_t>(loaded.position_count) * 4)
      raise_format_error(-kErrFormatCorrupt);
    copy_format_shape(f, loaded);
    for (int v = 0; v < 3; ++v)
      if (!loaded.lists[kListTexts + v].empty()) f->language[v] = r[14 + v];
    std::memcpy(f->name, name8, kFormatNameBytes);
    f->stamp_day = load_be32(r.data() + 28);
    f->stamp_fraction = load_be32(r.data() + 32);
    for (int k = 0; k < kFormatLists; ++k)
      if (!loaded.lists[k].empty() || k == kListAttributes || k == kListPositions) f->lists[k] = std::move(loaded.lists[k]);
    renew_format_definition(f);
    // The image is the client's: its size follows from the descriptors
    // whatever the server sent for it.
    size_format_image(f, view);
  }
  f->kind[view] = kViewLoaded;
}

void load_remote_link(FileLink& link, const uint8_t* name8) {
  DictionaryArguments a;
  put_name(a, 0, name8);
  const std::vector<uint8_t> r = ask_server(remote::kReqLoadLink, a, 0, false);
  if (r.size() < kLinkReplyHeader) throw_error(kErrUnexpectedOs);
  uint64_t at = kLinkReplyHeader;
  auto take = [&](uint64_t n) {
    if (at + n > r.size()) throw_error(kErrUnexpectedOs);
    std::string s(reinterpret_cast<const char*>(r.data() + at), static_cast<size_t>(n));
    at += n;
    return s;
  };
  auto name = [&](size_t length_at) {
    std::string s = take(r[length_at]);
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    if (s.size() > kMaxLinkName) throw_error(kErrUnexpectedOs);
    return s;
  };
  std::memcpy(link.name, name8, 8);
  link.text_applies = r[6] != 0 ? 1 : 0;
  link.y_flag = r[8] != 0 ? 1 : 0;
  std::memcpy(link.options, r.data() + 17, 3);
  link.kind = r[20];
  link.record_limit = load_be32(r.data() + 47);
  std::memcpy(link.format_name, r.data() + 67, 8);
  std::memcpy(link.program, r.data() + 83, 8);
  std::memcpy(link.codes, r.data() + 91, 2);
  link.data_file = name(21);
  link.sort_file = name(22);
  link.text_file = name(23);
  link.text = name(24);
  std::string lists[kLinkLists];
  for (size_t k = 0; k < kLinkLists; ++k) lists[k] = take(load_be32(r.data() + 27 + 4 * k));
  // The client derives the name, field-size and position tables from the
  // format itself; the key description and key definitions it takes over.
  link.field_text = lists[0];
  if (!lists[1].empty()) {
    if (lists[1].size() < 2) throw_error(kErrLinkCorrupt);
    link.key_definitions.assign(lists[1].begin(), lists[1].end());
  }
  link.state = 2;
}

bool fetch_device_table(const DeviceRecord* device, uint8_t server, const std::string& name, uint8_t* name6,
                        std::vector<uint8_t>* text) {
  constexpr size_t kKeyBytes = 11;
  constexpr size_t kNameAt = 3;
  constexpr size_t kRecordHeader = 7;
  std::string asked = name;
  while (!asked.empty() && asked.back() == ' ') asked.pop_back();
  if (asked.empty()) asked = device->name;
  DeviceRecord* saved = g_cur_device;
  g_cur_device = find_disk_device(static_cast<int32_t>(server) - 1);
  g_server_request.value = name.empty() ? 0 : 1;
  g_server_request.data = reinterpret_cast<const uint8_t*>(asked.data());
  g_server_request.data_length = static_cast<uint32_t>(asked.size());
  const uint32_t status = g_cur_device != nullptr ? remote_request(nullptr, remote::kReqTable) : kStatusFailed;
  clear_server_request();
  g_cur_device = saved;
  g_io_status = 0;
  const uint32_t n = g_remote_result_length;
  if (status != 0 || n < kKeyBytes + kRecordHeader || n > g_io_buffer_size) return false;
  std::memcpy(name6, g_io_buffer + kNameAt, 6);
  text->assign(g_io_buffer + kKeyBytes + kRecordHeader, g_io_buffer + n);
  return true;
}
