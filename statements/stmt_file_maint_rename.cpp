// RENAME: gives a file a new name, optionally on a given disk, through the
// access routine's rename operation on the system channel.
#include <cstring>
#include <string>
#include <vector>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "statements/stmt_file_create_internal.h"
#include "statements/stmt_file_maint.h"

namespace {

constexpr uint32_t kOpOpenFile = 1;
constexpr uint32_t kOpRenameFile = 12;

// The disk RENAME was given: 0 with *device set, or the error.
int32_t rename_disk(const ValueCell& cell, DeviceRecord** device) {
  if (cell.kind() != kCellInteger || cell.int_value() < 0 || cell.int_value() > 61) return kErrRange;
  DeviceRecord* d = find_disk_device(cell.int_value());
  if (d == nullptr) return kErrParameter;
  if (d->disabled || d->reserved || d->not_connected) return kErrNotFound;
  *device = d;
  return 0;
}

int32_t rename_file_on_disk(const ValueCell& old_name, const ValueCell& new_name, int32_t disk, DeviceRecord* device) {
  SystemChannelScope scope;
  if (disk < 0 && new_name.is_string()) {
    const std::string to(reinterpret_cast<const char*>(cell_string(new_name)), new_name.str_length());
    if (const int32_t e = change_foreign_table(old_name, kOpRenameFile, to.c_str()); e != kNotForeignTable) return e;
  }
  // The new name first: it must not be a device or a file in use.
  int32_t error = resolve_file_for_change(new_name, disk, kErrAccess);
  if (error != 0) return error;
  FileDescriptor* target = g_cur_fdt;
  char new_name_text[kFdtNameBytes];
  std::memcpy(new_name_text, target->name, kFdtNameBytes);
  claim_release_fdt(0, target);
  g_cur_channel = ChannelBlock{};

  error = resolve_file_for_change(old_name, disk, kErrAccess);
  if (error != 0) return error;
  FileDescriptor* fdt = g_cur_fdt;
  std::memcpy(fdt->new_name, new_name_text, kFdtNameBytes);
  fdt->new_name[kFdtNameBytes - 1] = 0;

  g_io_status = 0;
  if (device == nullptr) {
    const int32_t opened = open_resolved_name(kOpenOnly);
    (void)opened;  // the rename below decides
  } else {
    fdt->device = device;
    g_cur_device = device;
    fdt->access_kind = g_prm_btrieve ? kAccessBtrieve : kAccessNative;
    g_cur_access = g_prm_btrieve ? access_routine_for(kAccessBtrieve, kTypeSortDirect)
                                 : access_routine_for(kAccessNative, kTypeIndexed);
    g_io_op = kOpOpenFile;
    if (device->prefix)
      open_with_prefixes(device);
    else
      issue_channel_request();
  }
  const uint32_t opened_status = g_io_status;
  if ((opened_status & kStatusFailed) == 0) {
    if (fdt->file_type != kTypeMsort && fdt->file_type != kTypeKisam) {
      g_io_status = 0;
      g_io_op = kOpClose;
      issue_channel_request();
    }
  } else if (opened_status & kStatusNotFound) {
    fdt->os_file_open = 0;
  }
  // The rename is asked for in every case; its own status decides.
  if (g_cur_access == nullptr) g_cur_access = access_routine_for(kAccessNative, kTypeIndexed);
  g_io_status = 0;
  g_io_op = kOpRenameFile;
  issue_channel_request();
  const uint32_t status = g_io_status;
  give_back_descriptor(fdt);
  if ((status & kStatusFailed) == 0) return 0;
  return status_to_error(status);
}

std::string after_disk(const std::string& name) {
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// A linked table of a foreign disk renamed: its companions follow it. A
// further file of the link on the same disk whose name begins with the
// table's (the text table "CUSTTXT" of "CUST") takes the new name in front
// of the rest ("CUST2TXT"), so that no companion stays behind under the
// old name for a table made there again. A companion the server does not
// have is passed over.
int32_t rename_companions(const std::vector<std::string>& linked, const ValueCell& new_name) {
  if (linked.size() < 2 || !new_name.is_string()) return 0;
  const DeviceRecord* disk = foreign_table_device(linked[0].data(), static_cast<uint32_t>(linked[0].size()));
  if (disk == nullptr) return 0;
  // The names are pushed for the requests and given up again.
  struct Restore {
    ValueCell* top = g_eval_top;
    ~Restore() { g_eval_top = top; }
  } restore;
  const std::string table = after_disk(linked[0]);
  const std::string renamed =
      after_disk(std::string(reinterpret_cast<const char*>(cell_string(new_name)), new_name.str_length()));
  for (size_t i = 1; i < linked.size(); ++i) {
    const std::string& file = linked[i];
    if (foreign_table_device(file.data(), static_cast<uint32_t>(file.size())) != disk) continue;
    const std::string companion = after_disk(file);
    if (companion.size() <= table.size() || companion.compare(0, table.size(), table) != 0) continue;
    const std::string to = renamed + companion.substr(table.size());
    const ValueCell from_cell =
        *push_string(reinterpret_cast<const uint8_t*>(file.data()), static_cast<uint32_t>(file.size()));
    const ValueCell to_cell = *push_string(reinterpret_cast<const uint8_t*>(to.data()), static_cast<uint32_t>(to.size()));
    const int32_t error = rename_file_on_disk(from_cell, to_cell, -1, nullptr);
    if (error != 0 && error != kErrNotFound) return error;
  }
  return 0;
}

}  // namespace

ValueCell* stmt_rename(ValueCell* top) {
  // [disk,] old name, new name (on top).
  const bool with_disk = g_eval_base - top >= 3;
  const ValueCell new_name = top[0];
  const ValueCell old_name = top[1];
  ValueCell* result = top + (with_disk ? 3 : 2);
  uint8_t* strings = g_string_top;
  for (ValueCell* c = result - 1; c >= top; --c)
    if (c->is_string() && cell_string(*c) < strings) strings = cell_string(*c);

  std::vector<std::string> linked;
  int32_t error = rename_options(old_name, &linked);
  ValueCell linked_name = old_name;
  if (error == 0 && !linked.empty()) {
    // The link's own file is renamed.
    linked_name = *push_string(reinterpret_cast<const uint8_t*>(linked[0].data()),
                               static_cast<uint32_t>(linked[0].size()));
    g_eval_top = top;
  }
  DeviceRecord* device = nullptr;
  int32_t disk = -1;
  if (error == 0 && with_disk) {
    error = rename_disk(top[2], &device);
    if (error == 0) disk = top[2].int_value();
  }
  if (error == 0) error = rename_file_on_disk(linked_name, new_name, disk, device);
  if (error == 0 && disk < 0) error = rename_companions(linked, new_name);
  g_string_top = strings;
  if (error != 0) {
    raise_error(error);
    return result;
  }
  g_opt_fn_err = 0;
  return result;
}
