// ENABLE, DISABLE, RESERVE and IGNORE: the state of a disk or device. A
// disabled disk is never searched for files, a reserved one is only
// reported; the LOCAL forms mark a device as not connected and back.
//
// An ENABLE with a description (23 to 172 characters) also sets the disk:
//   byte 5   sub-directory name length (0-9; 1 stands for 3)
//   byte 6   kept in the device's first further byte
//   byte 9   kept in the device's second further byte
//   byte 11  0: no caching
//   20-21    a big-endian word, kept
//   23-      the path (trailing blanks dropped; beyond 128 characters only
//            blanks may follow)
#include <cstring>
#include <string>

#include "channels/access_methods.h"
#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "extdata/gateway_client.h"
#include "extdata/server_slots.h"
#include "startup/device_table.h"
#include "startup/ipl_lines.h"
#include "startup/prm_options.h"
#include "statements/stmt_settings.h"

namespace {

constexpr int32_t kHighestDisk = 61;
constexpr uint32_t kShortestDescription = 23;
constexpr uint32_t kLongestDescription = 172;
constexpr uint32_t kDescriptionPath = 23;
constexpr uint32_t kHighestSubdirLength = 9;
constexpr char kReconnect[] = "RECONNECT";

bool holds_files(const DeviceRecord* d) {
  return d->device_class == kClassDisk || d->device_class == kClassSocketServer ||
         d->device_class == kClassOdbcServer || d->device_class == kClassRemoteServer;
}

// The device a string (its path or two-character name) or a disk number
// names; null with the error in *error.
DeviceRecord* find_device(const ValueCell& cell, int32_t* error) {
  *error = kErrParameter;
  if (cell.is_string()) {
    const uint8_t* p = cell_string(cell);
    const uint32_t n = cell.str_length();
    for (uint32_t i = 0; i < g_device_table_size; ++i) {
      DeviceRecord& d = g_device_table[i];
      if (!d.in_use) continue;
      const bool by_path = n == d.argument_length && std::memcmp(p, d.argument, n) == 0;
      const bool by_name = n == 2 && std::memcmp(p, d.name, 2) == 0 && d.name[2] == 0;
      if (by_path || by_name) return &d;
    }
    return nullptr;
  }
  if (cell.kind() != kCellInteger || cell.int_value() < 0 || cell.int_value() > kHighestDisk) {
    *error = kErrRange;
    return nullptr;
  }
  const char c = static_cast<char>(disk_character(cell.int_value()));
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord& d = g_device_table[i];
    if (d.in_use && holds_files(&d) && d.name[1] == c) return &d;
  }
  return nullptr;
}

// Every descriptor kept open for reuse on the disk is closed: a disabled
// disk must not hold files open.
void close_kept_files(uint8_t disk) {
  for (uint32_t i = 0; i < g_fdt_count; ++i) {
    FileDescriptor* f = &g_fdt_table[i];
    const DeviceRecord* d = f->device;
    if (!f->kept_open || d == nullptr || static_cast<uint8_t>(d->name[1]) != disk) continue;
    if (d->device_class != kClassDisk && d->device_class != kClassSocketServer && d->device_class != kClassOdbcServer)
      continue;
    claim_release_fdt(4, f);
    close_fdt_file(f);
  }
}

// A descriptor that a channel holds open (open count above 0) on the disk.
bool disk_in_use(uint8_t disk) {
  for (uint32_t i = 0; i < g_fdt_count; ++i) {
    const FileDescriptor& f = g_fdt_table[i];
    if (!f.in_use || f.users <= 0 || f.device == nullptr) continue;
    if (holds_files(f.device) && static_cast<uint8_t>(f.device->name[1]) == disk) return true;
  }
  return false;
}

int32_t apply_description(DeviceRecord* d, const uint8_t* text, uint32_t n) {
  if (d->device_class != kClassDisk || d->prefix != 0 || text[5] > kHighestSubdirLength) return kErrUsage;
  uint32_t path_length = n - kDescriptionPath;
  while (path_length > 0 && text[kDescriptionPath + path_length - 1] == ' ') --path_length;
  if (path_length > kDeviceArgumentMax) return kErrStringSize;
  d->subdir_length = static_cast<uint8_t>(text[5] == 1 ? 3 : text[5]);
  if (text[11] == 0) d->no_caching = 1;
  d->described_byte6 = text[6];
  d->described_byte9 = text[9];
  d->described_word = load_be16(text + 20);
  // The path keeps its case: file names on this system are case-sensitive.
  std::memset(d->argument, 0, sizeof d->argument);
  std::memcpy(d->argument, text + kDescriptionPath, path_length);
  d->argument_length = static_cast<uint8_t>(path_length);
  return 0;
}

int32_t change_state(ValueCell* top) {
  const int count = static_cast<int>(g_eval_base - top);
  if (count < 1) return kErrSyntax;
  const ValueCell& device_cell = top[count - 1];
  const ValueCell* option = count >= 2 ? &top[0] : nullptr;
  const bool local = option != nullptr && option->kind() == kCellMarker;
  const bool reconnect = option != nullptr && option->is_string() && option->str_length() == sizeof kReconnect - 1 &&
                         std::memcmp(cell_string(*option), kReconnect, sizeof kReconnect - 1) == 0;
  const bool described = option != nullptr && option->is_string() && !reconnect;
  if (option != nullptr && !local && !option->is_string()) return kErrSyntax;
  if (described && (option->str_length() < kShortestDescription || option->str_length() > kLongestDescription))
    return kErrStringSize;
  int32_t error = 0;
  DeviceRecord* d = find_device(device_cell, &error);
  if (d == nullptr) return error;
  const auto disk = static_cast<uint8_t>(d->name[1]);
  if (reconnect) {
    if (d->device_class != kClassSocketServer && d->device_class != kClassRemoteServer) return kErrParameter;
    if (disk_in_use(disk)) return kErrZero;
    if (d->device_class == kClassRemoteServer && d->driver != nullptr) return remote_reconnect(d) ? 0 : kErrAccess;
    gateway_disconnect(d);
    return gateway_connect_login(d, 1) == kGwConnected ? 0 : kErrAccess;
  }
  switch (g_stmt_code) {
    case kStmtEnable:
      if (local) {
        if (!d->not_connected) return kErrUsage;
        d->not_connected = 0;
        break;
      }
      if (!d->disabled && !d->reserved) return kErrUsage;
      if (described)
        if (int32_t e = apply_description(d, cell_string(*option), option->str_length())) return e;
      d->disabled = 0;
      d->reserved = 0;
      break;
    case kStmtDisable:
      if (local) {
        if (d->not_connected) return kErrUsage;
        if (!g_prm_switches[kPrmDisable] && disk_in_use(disk)) return kErrZero;
        d->not_connected = 1;
        break;
      }
      if (d->disabled) return kErrUsage;
      if (disk_in_use(disk)) return kErrZero;
      d->disabled = 1;
      d->reserved = 0;
      close_kept_files(disk);
      break;
    case kStmtReserve:
      if (d->reserved) return kErrUsage;
      d->reserved = 1;
      d->disabled = 0;
      break;
    default:  // IGNORE: finding the device is all
      break;
  }
  g_opt_err = 0;
  return 0;
}

}  // namespace

void check_disk_not_in_use(uint8_t disk) {
  if (disk_in_use(disk)) raise_error(kErrZero);
}

ValueCell* stmt_enable(ValueCell* top) {
  const int32_t error = change_state(top);
  if (error != 0) raise_error(error);
  return g_eval_base;
}
