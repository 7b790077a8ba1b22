// FST( and DSD(: the status record of a path and the description of a
// configured device or a drive, with the record builders behind them.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>
#include <ctime>
#include <string>

#include "channels/file_descriptor.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "functions/channel_functions.h"
#include "functions/string_result.h"
#include "startup/device_table.h"

namespace {

constexpr uint32_t kFstRoom = 311;
constexpr uint32_t kPathInfoBytes = 118;
constexpr uint32_t kDiskInfoBytes = 172;
constexpr uint32_t kDeviceInfoBytes = 20;
constexpr uint32_t kDriveInfoBytes = 25;
constexpr uint32_t kDirectoryField = 150;

// Local date and time as year - 1900, month, day, hour, minute, second.
void encode_file_timestamp(uint8_t* out, time_t seconds) {
  struct tm t{};
  localtime_r(&seconds, &t);
  out[0] = static_cast<uint8_t>(t.tm_year);
  out[1] = static_cast<uint8_t>(t.tm_mon + 1);
  out[2] = static_cast<uint8_t>(t.tm_mday);
  out[3] = static_cast<uint8_t>(t.tm_hour);
  out[4] = static_cast<uint8_t>(t.tm_min);
  out[5] = static_cast<uint8_t>(t.tm_sec);
}

void put_be48(uint8_t* out, uint64_t v) {
  put_be16(out, static_cast<uint16_t>(v >> 32));
  put_be32(out + 2, static_cast<uint32_t>(v));
}

// A path held by a remote file server: "\\host...", "//host..." or a
// server-map name "XX:...".
bool remote_path(const uint8_t* p, uint32_t n) {
  if (n >= 2 && ((p[0] == '\\' && p[1] == '\\') || (p[0] == '/' && p[1] == '/'))) return true;
  return n >= 3 && p[2] == ':';
}

uint32_t name_length(const DeviceRecord& d) {
  uint32_t n = 0;
  while (n < sizeof d.name && d.name[n] != 0) ++n;
  return n;
}

void put_padded(uint8_t* out, const char* text, uint32_t n, uint32_t width) {
  std::memset(out, ' ', width);
  std::memcpy(out, text, n < width ? n : width);
}

}  // namespace

int32_t build_path_info(const char* path, uint8_t* out) {
  struct stat st{};
  if (stat(path, &st) != 0) return -1;
  std::memset(out, 0, kPathInfoBytes);
  out[1] = ' ';
  const uint16_t kind = S_ISDIR(st.st_mode) ? kKindDirectory : S_ISREG(st.st_mode) ? kKindRegular : 3;
  put_be16(out + 4, kind);
  put_be32(out + 10, static_cast<uint32_t>(st.st_dev));
  put_be32(out + 14, static_cast<uint32_t>(st.st_ino));
  put_be16(out + 18, static_cast<uint16_t>(st.st_mode & 07777));
  put_be16(out + 20, static_cast<uint16_t>(st.st_mode));
  put_be16(out + 22, static_cast<uint16_t>(st.st_nlink));
  put_be16(out + 24, static_cast<uint16_t>(st.st_uid));
  put_be16(out + 26, static_cast<uint16_t>(st.st_gid));
  put_be32(out + 28, static_cast<uint32_t>(st.st_rdev));
  put_be32(out + 32, static_cast<uint32_t>(st.st_size));
  // Linux keeps no creation time; the last status change stands in.
  encode_file_timestamp(out + 36, st.st_ctime);
  encode_file_timestamp(out + 42, st.st_atime);
  encode_file_timestamp(out + 48, st.st_mtime);
  put_be48(out + 54, static_cast<uint64_t>(st.st_size));
  return kPathInfoBytes;
}

int32_t drive_info(uint8_t* out) {
  struct statvfs fs{};
  const char* root = "/";
  const bool known = statvfs(root, &fs) == 0;
  out[2] = 'H';
  out[3] = 6;
  out[4] = 248;
  out[5] = 0;
  put_be16(out + 6, 1);
  put_be16(out + 8, static_cast<uint16_t>(known ? fs.f_bsize : 512));
  put_be32(out + 10, static_cast<uint32_t>(known ? fs.f_bavail : 0));
  put_padded(out + 14, root, 1, kDriveInfoBytes - 14);
  return kDriveInfoBytes;
}

int32_t build_device_info(uint8_t* out, const DeviceRecord* d) {
  std::memset(out + 2, 0, 18);
  if (d == nullptr) return 0;
  const uint32_t cls = d->device_class;
  if (cls == kClassDisk || cls == kClassRemoteServer) {
    out[3] = 'H';
    out[4] = 6;
    out[5] = d->prefix ? 3 : (d->subdir_length == 3 ? 1 : d->subdir_length);
    out[10] = d->disabled ? 'D' : d->reserved ? 'R' : d->not_connected ? 'L' : ' ';
    out[11] = d->no_caching ? 0 : 1;
    out[20] = 2;
    out[21] = 0;
    const std::string given(d->argument, d->argument_length);
    char absolute[kFdtPathBytes];
    const char* dir = given.c_str();
    uint32_t n = static_cast<uint32_t>(given.size());
    if (full_path(given.c_str(), n, absolute, sizeof absolute)) {
      dir = absolute;
      n = static_cast<uint32_t>(std::strlen(absolute));
    }
    put_padded(out + 22, dir, n, kDirectoryField);
    return d->prefix && given == "." ? kDiskInfoBytes - 2 : kDiskInfoBytes;
  }
  if (cls == kClassPrinter) {
    out[3] = 'P';
    out[4] = 9;
    out[5] = d->spool_type;
    put_padded(out + 6, d->argument, d->argument_length, 8);
  } else if (cls == kClassTerminal || cls == kClassWindowTerminal) {
    out[3] = 'T';
    out[4] = static_cast<uint8_t>(9 + (d->window_kind != 0 ? 1 : 0));
    put_padded(out + 6, d->argument, d->argument_length, 8);
    out[14] = static_cast<uint8_t>(d->window_kind);
  } else {
    out[3] = '?';
  }
  return kDeviceInfoBytes;
}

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
    // No remote file server is connected: neither a server-map entry nor a
    // connection can name the host.
    raise_error(kErrNotFound);
    return leave_string(path_cell, base, 0);
  }
  char path[200];
  std::memcpy(path, at, n);
  path[n] = 0;
  star_to_hash(path, n);
  if (build_path_info(path, at) < 0) {
    raise_error(kErrNotFound);
    return leave_string(path_cell, base, 0);
  }
  if (mode == 1 && load_be16(at + 4) == kKindRegular) {
    if (g_channel_number != 0) {
      raise_error(kErrSyntax);
      return leave_string(path_cell, base, 0);
    }
    const int32_t type = file_type_of_path(path);
    put_be16(at + 4, static_cast<uint16_t>(type < 0 ? kTypeOther : type));
  }
  g_opt_fn_err = 0;
  return leave_string(path_cell, at, kPathInfoBytes);
}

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
      if (d.in_use && name_length(d) >= n && std::memcmp(d.name, at, n) == 0) found = &d;
    }
    if (found == nullptr) {
      raise_error(kErrParameter);
      return leave_string(top, base, 0);
    }
    const bool disk = found->device_class == kClassDisk || found->device_class == kClassRemoteServer;
    if (room < (disk ? kDiskInfoBytes : kDeviceInfoBytes)) {
      raise_error(kErrMemory);
      return leave_string(top, base, 0);
    }
    length = build_device_info(at, found);
  }
  if (length <= 0) {
    raise_error(kErrParameter);
    return leave_string(top, base, 0);
  }
  g_opt_fn_err = 0;
  return leave_string(top, at, static_cast<uint32_t>(length));
}
