// XFD(channel, selector): one of eleven information records about an open
// channel, chosen from a table by the selector:
//   0 the FIN record of a file           1 the description of its device
//   3 the ISAM file information          4 link and format information
//   5 the file id record and a NUL       6 kind, key and record sizes, name
//   7 the file id's first 32 bytes and the absolute path
//   10 a 0 byte and the record count     2, 8, 9 refused (error 41)
// A record that does not apply to the channel is "". The selector is
// checked before the channel, the refused selectors after it.
#include <algorithm>
#include <cstring>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/file_info.h"
#include "channels/native_access.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "extdata/btrieve_file_info.h"
#include "extdata/ffs_tcp.h"
#include "extdata/odbc_layer.h"
#include "extdata/remote_access.h"
#include "extdata/remote_request.h"
#include "functions/channel_functions.h"
#include "formats/file_links.h"
#include "functions/channel_functions_internal.h"
#include "functions/string_result.h"
#include "startup/device_table.h"

namespace {

// Both the bound on the selector and the size of kXfdRoutines, so the check in fn_xfd keeps the
// table index in range.
constexpr int32_t kSelectors = 11;
// The room constants say how much string area must be free before a record is built, not how long
// it gets: link information asks for 915 bytes, yet an unlinked channel yields 83.
constexpr uint32_t kFinRoom = 277;
constexpr uint32_t kDskRoom = 173;
constexpr uint32_t kLinkRoom = 915;
constexpr uint32_t kLinkRecordBytes = 83;
constexpr uint32_t kLinkBlankBytes = 68;
constexpr uint32_t kFidFinRoom = 143;
constexpr uint32_t kSummaryRoom = 137;
constexpr uint32_t kExtendedRoom = 288;
constexpr uint32_t kExtendedIdBytes = 32;
constexpr uint32_t kCountBytes = 5;
constexpr uint32_t kFileIdRoom = 142;
constexpr uint32_t kPrinterNameGap = 30;
// The largest FinRecord: 16 keys of 16 parts.
constexpr uint32_t kIsamFinRoom = 44 + 16 * (39 + 16 * 8);
// One byte more per key than the ISAM bound: 44 + 16 * 168 = 2732 against 44 + 16 * 167 = 2716.
constexpr uint32_t kOdbcFinRoom = 44 + 16 * (40 + 16 * 8);

// What a routine made of the request: the record's length, or an error
// (raised at once, or after the previous channel is current again).
struct XfdResult {
  // Length 0 with error 0 is a valid answer, the empty string. Routines return {} for it when the
  // record does not apply to the channel.
  uint32_t length = 0;
  int32_t error = 0;
  // When set, fn_xfd raises the error without first making the previous channel current again.
  bool at_once = false;
};

// Used for lack of string space.
XfdResult fail_at_once(int32_t error) { return XfdResult{0, error, true}; }
// Used where the previous channel must be current again before the error is raised: refused
// selectors and failed channel requests.
XfdResult fail_after(int32_t error) { return XfdResult{0, error, false}; }

// This is a check and reserves nothing. The routines write at g_string_top, which stays put until
// fn_xfd leaves the result.
bool room_for(uint32_t n) { return string_area_free() >= n; }

bool is_file_channel() { return g_cur_fdt != nullptr && g_cur_fdt->device_class == kClassDisk; }

// Falls back to the device of the file descriptor, and can still be null when there is neither.
const DeviceRecord* channel_device() {
  if (g_cur_device != nullptr) return g_cur_device;
  return g_cur_fdt != nullptr ? g_cur_fdt->device : nullptr;
}

// Copies the name without a terminator and checks no room; the caller must have done so.
uint32_t name_of(const FileDescriptor& fdt, uint8_t* out) {
  std::memcpy(out, fdt.name, fdt.name_length);
  return fdt.name_length;
}

// The file id record, in a scratch area as large as any can be.
uint32_t file_id_into(uint8_t* out) {
  // The room asked for is 14 plus the larger of the name length and 128: a name of 20 bytes needs
  // 142, one of 200 needs 214. UINT32_MAX reports a lack of room, as it cannot be mistaken for a
  // record length.
  const uint32_t n = g_cur_fdt != nullptr ? g_cur_fdt->name_length : 0;
  if (!room_for(14 + (n > kFileIdRoom - 14 ? n : kFileIdRoom - 14))) return UINT32_MAX;
  return build_file_id(out);
}

// The record ends with the path, so the room grows with it once the path is long. strnlen keeps
// the count inside the field if it has no NUL.
XfdResult xfd_fin_record(uint8_t* at) {
  if (!is_file_channel()) return {};
  const uint32_t path = static_cast<uint32_t>(strnlen(g_cur_fdt->full_path, kFdtPathBytes));
  if (!room_for(std::max(kFinRoom, kFinRecordBytes + path))) return fail_at_once(kErrMemory);
  return XfdResult{static_cast<uint32_t>(build_fin_record(*g_cur_fdt, at))};
}

// Unlike the file records, this one is built for channels of every kind; the descriptor and the
// device may each be null.
XfdResult xfd_dsk_record(uint8_t* at) {
  if (!room_for(kDskRoom + kFdtPathBytes)) return fail_at_once(kErrMemory);
  return XfdResult{static_cast<uint32_t>(build_dsk_record(g_cur_fdt, channel_device(), at))};
}

XfdResult xfd_not_supported(uint8_t*) { return fail_after(kErrRange); }

// ISAM file information: MSORT and KISAM channels only, whose layer
// answers it; every other channel gives "".
// A channel on an open MSORT or KISAM pair.
bool is_isam_channel() {
  const uint8_t type = g_cur_channel.file_type;
  return is_file_channel() && (type == kTypeMsort || type == kTypeKisam) && g_cur_fdt->fd2 >= 0 &&
         g_cur_channel.isam_file != nullptr;
}

// An ODBC channel: its own layer answers.
bool is_odbc_channel() { return is_file_channel() && g_cur_fdt->access_kind == kAccessForeignOdbc; }

// Gateway and ODBC channels are recognised before the ISAM test, so their own layers answer even
// if the file type is MSORT or KISAM. Each branch checks room for the largest record its layer is
// expected to build.
XfdResult xfd_index_fin_record(uint8_t* at) {
  if (is_file_channel() && gateway_table_channel()) {
    if (!room_for(kIsamFinRoom)) return fail_at_once(kErrMemory);
    return XfdResult{gateway_build_fin(*g_cur_fdt, at)};
  }
  const bool btrieve = is_file_channel() && btrieve_msort_channel();
  if (is_odbc_channel()) {
    if (!room_for(kOdbcFinRoom)) return fail_at_once(kErrMemory);
    return XfdResult{odbc_build_fin(*g_cur_fdt, at)};
  }
  if (!is_isam_channel() && !btrieve) return {};
  if (!room_for(kIsamFinRoom)) return fail_at_once(kErrMemory);
  return XfdResult{btrieve ? btrieve_build_fin(*g_cur_fdt, at) : isam_build_fin(*g_cur_fdt, at)};
}

// A channel without a dictionary link: a blank, 67 blanks, 15 zero bytes.
XfdResult xfd_link_info(uint8_t* at) {
  if (!is_file_channel()) return {};
  if (!room_for(kLinkRoom)) return fail_at_once(kErrMemory);
  LinkChannelNode* node = nullptr;
  // link_of_channel also fills in node, which is used below only when a link was found.
  const FileLink* link = g_cur_channel.linked ? link_of_channel(g_channel_number, &node) : nullptr;
  if (link == nullptr) {
    std::memset(at, ' ', kLinkBlankBytes);
    std::memset(at + kLinkBlankBytes, 0, kLinkRecordBytes - kLinkBlankBytes);
    return XfdResult{kLinkRecordBytes};
  }
  // A linked channel: its link, format and the name its file was opened by.
  std::memset(at, ' ', kLinkRoom);
  // Each open option has its own fixed position, and the blanks set above show through where an
  // option is off.
  at[0] = g_cur_channel.open_dlink ? 'D' : 'L';
  if (g_cur_channel.open_text) at[1] = 'T';
  if (g_cur_channel.open_create) at[2] = 'C';
  if (g_cur_channel.open_alias) at[3] = 'A';
  if (g_cur_channel.open_data_file) at[4] = 'D';
  if (g_cur_channel.open_sort_file) at[5] = 'S';
  if (g_cur_channel.open_text_file) at[6] = 'T';
  std::memcpy(at + 16, link->name, 8);
  // The percent view is tested first and wins if both are set; '#' means neither.
  at[24] = g_cur_channel.view_percent ? '%' : g_cur_channel.view_ampersand ? '&' : '#';
  std::memcpy(at + 25, node->format_name, 8);
  std::memcpy(at + 65, link->codes, 2);
  at[67] = link->kind;
  // The link's layout: key lengths, key counts and the record length.
  std::memset(at + 68, 0, 11);
  // One-byte fields hold at most 255, so a length of 300 is stored as 255 instead of wrapping to
  // 44.
  auto byte_of = [](uint32_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); };
  at[68] = byte_of(link->primary_key_length);
  at[69] = byte_of(link->sort_key_length);
  at[70] = byte_of(link->longest_secondary_key);
  at[71] = byte_of(link->key_count);
  at[72] = byte_of(link->most_key_parts);
  put_be16(at + 73, static_cast<uint16_t>(link->record_length));
  at[75] = byte_of(link->key_length);
  std::memcpy(at + 76, link->options, 3);
  // The length goes into one byte, so the name is cut at 255. With both file names and the text at
  // their limits the record ends at byte 657, within the 915 checked above.
  const size_t n = node->os_name.size() < 255 ? node->os_name.size() : 255;
  at[79] = static_cast<uint8_t>(n);
  std::memcpy(at + 80, node->os_name.data(), n);
  uint32_t p = 80 + static_cast<uint32_t>(n);
  const std::string* second = second_file_name(link, node);
  // Two counted strings follow in every case, and a 0 byte stands for an empty one. For a second
  // file "S1", kind "I" gives 2, 'S', '1', 0, while another kind gives 0, 2, 'S', '1'. The
  // position thus tells the sort file from the text file.
  if (g_cur_channel.open_dlink && g_cur_channel_ext.ext_active && second != nullptr) {
    // The channel's second file: the sort file of a kind "I" link comes
    // first, the text file of a kind "M" or "T" link second.
    const bool text_file = link->kind != 'I';
    const size_t m = second->size() < 255 ? second->size() : 255;
    if (text_file) at[p++] = 0;
    at[p++] = static_cast<uint8_t>(m);
    std::memcpy(at + p, second->data(), m);
    p += static_cast<uint32_t>(m);
    if (!text_file) at[p++] = 0;
  } else {
    at[p++] = 0;
    at[p++] = 0;
  }
  const size_t t = node->text.size() < 64 ? node->text.size() : 64;
  at[p++] = static_cast<uint8_t>(t);
  std::memcpy(at + p, node->text.data(), t);
  return XfdResult{p + static_cast<uint32_t>(t)};
}

// Puts the file id and a NUL first, then the same key information that selector 3 gives. A file
// without such information ends after the NUL.
XfdResult xfd_fid_and_fin(uint8_t* at) {
  if (!is_file_channel()) return {};
  if (!room_for(kFidFinRoom)) return fail_at_once(kErrMemory);
  const uint32_t n = file_id_into(at);
  if (n == UINT32_MAX) return fail_at_once(kErrMemory);
  at[n] = 0;
  if (gateway_table_channel()) {
    // g_string_top has not moved, so the n + 1 bytes already written must be counted in again.
    if (!room_for(n + 1 + kIsamFinRoom)) return fail_at_once(kErrMemory);
    return XfdResult{n + 1 + gateway_build_fin(*g_cur_fdt, at + n + 1)};
  }
  if (is_odbc_channel()) {
    if (!room_for(n + 1 + kOdbcFinRoom)) return fail_at_once(kErrMemory);
    return XfdResult{n + 1 + odbc_build_fin(*g_cur_fdt, at + n + 1)};
  }
  if (is_isam_channel() || btrieve_msort_channel()) {
    if (!room_for(n + 1 + kIsamFinRoom)) return fail_at_once(kErrMemory);
    const bool btrieve = btrieve_msort_channel();
    return XfdResult{n + 1 + (btrieve ? btrieve_build_fin(*g_cur_fdt, at + n + 1) : isam_build_fin(*g_cur_fdt, at + n + 1))};
  }
  return XfdResult{n + 1};
}

// For a file the layout is one type byte, one key length byte, four bytes of record count, two of
// record length, then the name. Other channels give their plain file id.
XfdResult xfd_channel_summary(uint8_t* at) {
  if (!is_file_channel()) {
    if (!room_for(4)) return fail_at_once(kErrMemory);
    return XfdResult{build_file_id(at)};
  }
  const FileDescriptor& fdt = *g_cur_fdt;
  if (!room_for(kSummaryRoom + fdt.name_length)) return fail_at_once(kErrMemory);
  const uint8_t type = g_cur_channel.file_type;
  at[0] = type;
  const bool unsized = type == kTypeText || type == kTypeSerial;
  const bool isam = type == kTypeMsort || type == kTypeKisam;
  // 0xFF marks a type without keys or fixed records, and its count and record length are filled
  // with 0xFF too. MSORT and KISAM files report 0 here.
  at[1] = unsized ? 0xFF : isam ? 0 : fdt.key_length;
  if (unsized) {
    std::memset(at + 2, 0xFF, 6);
  } else if (type == kTypeProgram) {
    // A program counts as one record, as long as the data behind the native header. A file shorter
    // than the header gives 0, and a length above 65535 is stored as 65535.
    int64_t size = file_size(*g_cur_fdt);
    if (size < static_cast<int64_t>(kNativeHeaderBytes)) size = kNativeHeaderBytes;
    const uint64_t data = static_cast<uint64_t>(size) - kNativeHeaderBytes;
    put_be32(at + 2, 1);
    put_be16(at + 6, static_cast<uint16_t>(data > 65535 ? 65535 : data));
  } else {
    // A capacity of 0 means no fixed limit is recorded, so the records in use are reported:
    // capacity 0 with 12 in use gives 12.
    const uint32_t count = fdt.record_capacity != 0 ? fdt.record_capacity : fdt.records_in_use;
    put_be32(at + 2, count);
    put_be16(at + 6, static_cast<uint16_t>(fdt.record_length));
  }
  return XfdResult{8 + name_of(fdt, at + 8)};
}

XfdResult xfd_extended_id(uint8_t* at) {
  if (!is_file_channel()) {
    const DeviceRecord* d = channel_device();
    if (!room_for(4 + kPrinterNameGap + kFdtNameBytes)) return fail_at_once(kErrMemory);
    uint32_t n = build_file_id(at);
    // Printers with these two spool types also have a file. Its name follows the id after 30 zero
    // bytes, so an id of n bytes puts the name at n + 30.
    if (d != nullptr && d->device_class == kClassPrinter && (d->spool_type == 2 || d->spool_type == 3) &&
        g_cur_fdt != nullptr) {
      std::memset(at + n, 0, kPrinterNameGap);
      n += kPrinterNameGap;
      n += name_of(*g_cur_fdt, at + n);
    }
    return XfdResult{n};
  }
  FileDescriptor& fdt = *g_cur_fdt;
  if (!room_for(kExtendedRoom + kFdtNameBytes)) return fail_at_once(kErrMemory);
  if (g_cur_channel.file_type == kTypeDirectory) {
    // A listing has no file id of its own: the disk's name and the
    // directory's stand in.
    std::memset(at, 0, kExtendedIdBytes);
    const DeviceRecord* d = channel_device();
    if (d != nullptr) {
      at[3] = static_cast<uint8_t>(d->name[0]);
      at[4] = static_cast<uint8_t>(d->name[1]);
    }
    at[9] = kTypeDirectory;
    at[10] = 'O';
    at[14] = 1;
    at[15] = 19;
    // The id is built in a scratch area because only its byte 19 is wanted in this record.
    uint8_t fid[kFileIdRoom + kFdtNameBytes];
    build_file_id(fid);
    at[19] = fid[19];
    uint32_t n = kExtendedIdBytes;
    // The directory name ends at its first blank or at its full length.
    for (uint32_t i = 0; i < fdt.name_length && fdt.name[i] != ' '; ++i) at[n++] = static_cast<uint8_t>(fdt.name[i]);
    return XfdResult{n};
  }
  // The id can be longer than the 32 bytes kept here, so it is built aside and cut. A shorter one
  // is padded with blanks.
  uint8_t fid[kFileIdRoom + kFdtNameBytes];
  const uint32_t fid_length = build_file_id(fid);
  std::memset(at, ' ', kExtendedIdBytes);
  std::memcpy(at, fid, fid_length < kExtendedIdBytes ? fid_length : kExtendedIdBytes);
  // This must follow the copy, which would otherwise bring the id's own first three bytes back.
  at[0] = at[1] = at[2] = 0;
  // The finished record is needed just for its tail: whatever lies beyond kFinRecordBytes is the
  // path. A length at or below that, including a negative one, gives an empty path.
  uint8_t fin[kFinRecordBytes + kFdtPathBytes];
  const int32_t fin_length = build_fin_record(fdt, fin);
  const uint32_t path_length = fin_length > static_cast<int32_t>(kFinRecordBytes) ? fin_length - kFinRecordBytes : 0;
  std::memcpy(at + kExtendedIdBytes, fin + kFinRecordBytes, path_length);
  return XfdResult{kExtendedIdBytes + path_length};
}

// The answer is five bytes: a 0 and the count, most significant byte first, so 300 is 0, 0, 0, 1,
// 44. Where no count applies, the last four bytes or all five are 0xFF, depending on the type.
XfdResult xfd_record_count(uint8_t* at) {
  if (!room_for(kCountBytes)) return fail_at_once(kErrMemory);
  at[0] = 0;
  const uint8_t type = g_cur_channel.file_type;
  FileDescriptor* fdt = g_cur_fdt;
  if (fdt == nullptr || !is_file_channel()) {
    std::memset(at + 1, 0xFF, 4);
    return XfdResult{kCountBytes};
  }
  switch (type) {
    case kTypeIndexed:
    case kTypeSerial:
    case kTypeDirectory:
      put_be32(at + 1, fdt->record_capacity);
      break;
    case kTypeProgram:
      put_be32(at + 1, 1);
      break;
    case kTypeKisam:
      std::memset(at, 0xFF, kCountBytes);
      break;
    case kTypeMsort:
      // Without a capacity the answer is five 0xFF bytes and no request is made. Otherwise the
      // case runs on into the refresh below and reports the records in use, not the capacity.
      if (fdt->record_capacity == 0) {
        std::memset(at, 0xFF, kCountBytes);
        break;
      }
      [[fallthrough]];
    case kTypeSortDirect: {
      // The counters another task may have moved are read afresh.
      g_io_status = 0;
      g_io_op = kOpRefreshCounters;
      issue_channel_request();
      if (g_io_status & kStatusFailed) return fail_after(status_to_error(g_io_status));
      put_be32(at + 1, g_cur_fdt->records_in_use);
      break;
    }
    default:
      std::memset(at + 1, 0xFF, 4);
      break;
  }
  return XfdResult{kCountBytes};
}

using XfdRoutine = XfdResult (*)(uint8_t* at);

// The selector is the index, so the order of the entries is the meaning of the numbers. Refused
// selectors keep an entry, which lets fn_xfd call through the table without a special case.
constexpr XfdRoutine kXfdRoutines[kSelectors] = {
    xfd_fin_record,      // 0
    xfd_dsk_record,      // 1
    xfd_not_supported,   // 2
    xfd_index_fin_record,  // 3
    xfd_link_info,       // 4
    xfd_fid_and_fin,     // 5
    xfd_channel_summary,  // 6
    xfd_extended_id,     // 7
    xfd_not_supported,   // 8
    xfd_not_supported,   // 9
    xfd_record_count,    // 10
};

}  // namespace

// The selector is on top with the channel below it, and the result replaces the channel's cell.
// After the checks the work goes either to the remote server or to a table routine that writes its
// record at g_string_top.
ValueCell* fn_xfd(ValueCell* top) {
  ValueCell* result = top + 1;
  if (top->kind() != kCellInteger || top->int_value() < 0 || top->int_value() >= kSelectors) {
    raise_error(kErrRange);
    return leave_string(result, g_string_top, 0);
  }
  const int32_t selector = top->int_value();
  int32_t previous = 0;
  // A failed selection has already raised its error, and previous is not used, so there is nothing
  // to restore.
  if (!select_function_channel(*result, &previous)) return leave_string(result, g_string_top, 0);
  uint8_t* at = g_string_top;
  if (device_is_remote(g_cur_device)) {
    // The server describes its own file.
    g_server_request.value2 = static_cast<uint32_t>(selector);
    // The status is kept so that the request can be cleared and the previous channel made current
    // before an error is raised.
    const uint32_t status = remote_request(g_cur_fdt, remote::kReqXfd);
    clear_server_request();
    const uint32_t n = g_remote_result_length;
    restore_function_channel(previous);
    // The length is known only once the server has answered, so the room is checked here instead
    // of before the request.
    if (status != 0 || string_area_free() < n) {
      raise_error(status != 0 ? status_to_error(status) : kErrMemory);
      return leave_string(result, g_string_top, 0);
    }
    std::memcpy(at, g_remote_file_record, n);
    g_opt_fn_err = 0;
    return leave_string(result, at, n);
  }
  const XfdResult r = kXfdRoutines[selector](at);
  // The order matters: a delayed error is raised with the previous channel current again, an
  // immediate one with the function's channel still current.
  if (r.error != 0) {
    if (!r.at_once) restore_function_channel(previous);
    raise_error(r.error);
    return leave_string(result, g_string_top, 0);
  }
  restore_function_channel(previous);
  g_opt_fn_err = 0;
  return leave_string(result, at, r.length);
}
