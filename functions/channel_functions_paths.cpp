// FST( and DSD(: the status record of a path and the description of a
// configured device or a drive (the records are built by the channel layer).
#include <cstring>
#include <string>

#include "channels/file_descriptor.h"
#include "channels/file_info.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "extdata/remote_request.h"
#include "functions/channel_functions.h"
#include "functions/string_result.h"
#include "startup/device_table.h"

namespace {

// Counted from the start of the path argument, which the record overwrites. It is also the longest
// answer accepted from a server.
constexpr uint32_t kFstRoom = 311;

// A path held by a remote file server: "\\host...", "//host..." or a
// server-map name "XX:...".
bool remote_path(const uint8_t* p, uint32_t n) {
  // The colon test looks at the third byte, so "AB:file" is remote while "C:\file" with its colon
  // in second place is local.
  if (n >= 2 && ((p[0] == '\\' && p[1] == '\\') || (p[0] == '/' && p[1] == '/'))) return true;
  return n >= 3 && p[2] == ':';
}

// The name field need not end in a NUL, so its size bounds the search.
uint32_t name_length(const DeviceRecord& d) {
  uint32_t n = 0;
  while (n < sizeof d.name && d.name[n] != 0) ++n;
  return n;
}

}  // namespace

// The mode is on top of the stack with the path below it, and the result replaces the path's cell.
// The record is built at the address of the path text itself, so the path must be used or copied
// before the record is written.
ValueCell* fn_fst(ValueCell* top) {
  ValueCell* path_cell = top + 1;
  uint8_t* base = consumed_strings_base(top, 2);
  if (top->kind() != kCellInteger || top->int_value() < 0 || top->int_value() > 1 || !path_cell->is_string() ||
      path_cell->str_length() < 1 || path_cell->str_length() > 192) {
    raise_error(kErrRange);
    return leave_string(path_cell, base, 0);
  }
  const int32_t mode = top->int_value();
  uint8_t* at = cell_string(*path_cell);
  const uint32_t n = path_cell->str_length();
  if (static_cast<uint32_t>(g_string_end - at) < kFstRoom) {
    raise_error(kErrMemory);
    return leave_string(path_cell, base, 0);
  }
  if (remote_path(at, n)) {
    // The server that holds the path answers; without one nothing names it.
    size_t rest = 0;
    DeviceRecord* d = remote_path_device(at, n, &rest);
    if (d == nullptr) {
      raise_error(kErrNotFound);
      return leave_string(path_cell, base, 0);
    }
    // The request carries no file descriptor, so the server is chosen through g_cur_device. The
    // previous device is current again before an error can be raised.
    DeviceRecord* const saved = g_cur_device;
    g_cur_device = d;
    g_server_request.value2 = static_cast<uint32_t>(mode);
    // The first rest bytes are left out of the request: with n = 20 and rest = 7, the server gets
    // 13 bytes.
    g_server_request.data = at + rest;
    g_server_request.data_length = n - static_cast<uint32_t>(rest);
    const uint32_t status = remote_request(nullptr, remote::kReqFst);
    clear_server_request();
    g_cur_device = saved;
    // An oversized answer is turned into a failure status here, which keeps the copy below within
    // the room checked above.
    if (status == 0 && g_remote_result_length > kFstRoom) g_io_status = kStatusFailed | kStatusOsError;
    if (g_io_status != 0) {
      raise_error(status_to_error(g_io_status));
      return leave_string(path_cell, base, 0);
    }
    const uint32_t length = g_remote_result_length;
    std::memmove(at, g_server_request_data, length);
    g_opt_fn_err = 0;
    return leave_string(path_cell, at, length);
  }
  char path[200];
  // build_path_info writes over the argument, and file_type_of_path needs the path again later.
  // The limit of 192 bytes leaves space for the NUL in path.
  std::memcpy(path, at, n);
  path[n] = 0;
  star_to_hash(path, n);
  if (build_path_info(path, at) < 0) {
    raise_error(kErrNotFound);
    return leave_string(path_cell, base, 0);
  }
  // Mode 1 differs from mode 0 for regular files alone: the kind in bytes 4 and 5 is replaced by
  // the file type, most significant byte first. This needs channel 0 to be current.
  if (mode == 1 && load_be16(at + 4) == kKindRegular) {
    if (g_channel_number != 0) {
      raise_error(kErrSyntax);
      return leave_string(path_cell, base, 0);
    }
    const int32_t type = file_type_of_path(path);
    // A negative type means the file could not be classified, and it is reported as kTypeOther.
    put_be16(at + 4, static_cast<uint16_t>(type < 0 ? kTypeOther : type));
  }
  g_opt_fn_err = 0;
  return leave_string(path_cell, at, kPathInfoBytes);
}

// A colon in second place selects a drive; any other argument of two to four bytes is looked up in
// the device table. Both kinds of record are written over the argument.
ValueCell* fn_dsd(ValueCell* top) {
  uint8_t* base = consumed_strings_base(top, 1);
  if (!top->is_string() || top->str_length() < 2 || top->str_length() > 4) {
    raise_error(kErrParameter);
    return leave_string(top, base, 0);
  }
  uint8_t* at = cell_string(*top);
  const uint32_t n = top->str_length();
  const uint32_t room = static_cast<uint32_t>(g_string_end - at);
  int32_t length = 0;
  if (at[1] == ':') {
    if (room < kDriveInfoBytes) {
      raise_error(kErrMemory);
      return leave_string(top, base, 0);
    }
    length = drive_info(at);
  } else {
    const DeviceRecord* found = nullptr;
    for (uint32_t i = 0; i < g_device_table_size && found == nullptr; ++i) {
      const DeviceRecord& d = g_device_table[i];
      // The argument may be a leading part of the name, so "D1" also finds "D10" if that entry
      // comes first in the table.
      if (d.in_use && name_length(d) >= n && std::memcmp(d.name, at, n) == 0) found = &d;
    }
    if (found == nullptr) {
      raise_error(kErrParameter);
      return leave_string(top, base, 0);
    }
    const bool disk = found->device_class == kClassDisk || found->device_class == kClassRemoteServer;
    // The room needed depends on the device class, so it can be checked only after the search.
    if (room < (disk ? kDiskInfoBytes : kDeviceInfoBytes)) {
      raise_error(kErrMemory);
      return leave_string(top, base, 0);
    }
    // The name is overwritten here, which is harmless because found points into the device table.
    length = build_device_info(at, found);
  }
  if (length <= 0) {
    raise_error(kErrParameter);
    return leave_string(top, base, 0);
  }
  g_opt_fn_err = 0;
  return leave_string(top, at, static_cast<uint32_t>(length));
}
