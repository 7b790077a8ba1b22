// ERASE and INITFILE: delete or empty a file, found by searching the disks
// in table order, on the system channel with a descriptor of its own.
#include "statements/stmt_file_maint.h"

#include <cstring>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_file_create_internal.h"

namespace {

constexpr uint32_t kOpOpenFile = 1;
constexpr uint32_t kOpEraseFile = 8;
constexpr uint32_t kOpInitFile = 23;

bool name_is_blank(const ValueCell& name) {
  if (!name.is_string()) return true;
  const uint8_t* p = cell_string(name);
  for (uint32_t i = 0; i < name.str_length(); ++i)
    if (p[i] != ' ') return false;
  return true;
}

// Whether ERASE and INITFILE look for files on the device.
bool erase_searches(const DeviceRecord& d) {
  if (!d.in_use || d.disabled || d.reserved || d.not_connected) return false;
  if (d.device_class == kClassDisk) return true;
  return d.device_class == kClassRemoteServer && d.server_type == 0;
}

bool status_busy(uint32_t status) { return (status & (kStatusBusy | kStatusHeld)) != 0; }

// Tries the file on each searched disk in table order. The first disk that
// has it decides: the file is erased (or emptied) there, or the statement
// fails there; it never goes on to a same-named file on a later disk.
int32_t search_and_apply(FileDescriptor* fdt, const ValueCell& name, bool erase) {
  const bool path = name.is_string() && is_explicit_path_name(cell_string(name), name.str_length());
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord* d = &g_device_table[i];
    if (!erase_searches(*d)) continue;
    if (path && !d->prefix) continue;
    fdt->device = d;
    fdt->access_kind = kAccessNative;
    g_cur_device = d;
    g_cur_access = g_prm_btrieve ? access_routine_for(kAccessBtrieve, kTypeSortDirect) : access_routine_for(kAccessNative, 0);
    if (g_prm_btrieve) fdt->access_kind = kAccessBtrieve;
    g_io_status = 0;
    g_io_op = kOpOpenFile;
    if (d->prefix)
      open_with_prefixes(d);
    else
      issue_channel_request();
    uint32_t status = g_io_status;
    if ((status & kStatusFailed) && (status & kStatusNotFound) && !status_busy(status)) continue;
    if ((status & kStatusFailed) && status_busy(status)) return kErrZero;
    if (d->device_class == kClassRemoteServer) {
      g_io_status = 0;
      g_io_op = kOpClose;
      issue_channel_request();
    }
    g_io_status = 0;
    g_io_op = erase ? kOpEraseFile : kOpInitFile;
    issue_channel_request();
    status = g_io_status;
    if ((status & kStatusFailed) == 0) return 0;
    if (status_busy(status)) return kErrZero;
    return status_to_error(status);
  }
  return kErrNotFound;
}

// Resolves the name for ERASE, INITFILE or RENAME: a device, or a file that
// a channel has open, is refused; a file only kept for reuse is closed and
// the name resolved again. 0 with the new descriptor current, or the error.
int32_t resolve_unused_file(const ValueCell& name, int32_t disk, int32_t device_error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int32_t resolved = resolve_open_name(&name, disk);
    if (g_call_failed) return resolved;
    FileDescriptor* fdt = g_cur_fdt;
    if (resolved == kResolvedNewFile) return 0;
    if (resolved == kResolvedDevice) {
      claim_release_fdt(3, fdt);
      return device_error;
    }
    if (!fdt->reclaimed) {
      claim_release_fdt(3, fdt);
      return kErrZero;
    }
    // Nobody uses it: its kept file goes, and the name is looked up afresh.
    close_fdt_file(fdt);
    claim_release_fdt(0, fdt);
  }
  return kErrZero;
}

}  // namespace

int32_t resolve_file_for_change(const ValueCell& name, int32_t disk, int32_t device_error) {
  return resolve_unused_file(name, disk, device_error);
}

void give_back_descriptor(FileDescriptor* fdt) {
  if (fdt == nullptr) return;
  const uint32_t status = g_io_status;
  close_fdt_file(fdt);
  claim_release_fdt(0, fdt);
  g_io_status = status;
}

int32_t change_foreign_table(const ValueCell& name, uint32_t op, const char* new_name) {
  if (!name.is_string() ||
      foreign_table_device(reinterpret_cast<const char*>(cell_string(name)), name.str_length()) == nullptr)
    return kNotForeignTable;
  g_resolve_for_link = 1;
  const int32_t resolved = resolve_open_name(&name, -1);
  g_resolve_for_link = 0;
  if (g_call_failed) return resolved;
  FileDescriptor* fdt = g_cur_fdt;
  const bool foreign = resolved == kResolvedNewFile && fdt != nullptr && fdt->device != nullptr &&
                       (fdt->access_kind == kAccessForeignTcp || fdt->access_kind == kAccessForeignOdbc);
  if (!foreign) {
    if (fdt != nullptr) claim_release_fdt(resolved == kResolvedNewFile ? 0 : 3, fdt);
    g_cur_fdt = nullptr;
    return kErrNotFound;
  }
  if (new_name != nullptr) {
    std::strncpy(fdt->new_name, new_name, kFdtNameBytes - 1);
    fdt->new_name[kFdtNameBytes - 1] = 0;
  }
  g_io_status = 0;
  g_io_op = op;
  issue_channel_request();
  const uint32_t status = g_io_status;
  claim_release_fdt(0, fdt);
  g_cur_fdt = nullptr;
  if ((status & kStatusFailed) == 0) return 0;
  return status_to_error(status);
}

namespace {

// ERASE or INITFILE of one named file.
int32_t change_one_file(const ValueCell& name, bool erase) {
  SystemChannelScope scope;
  if (const int32_t e = change_foreign_table(name, erase ? kOpEraseFile : kOpInitFile, nullptr);
      e != kNotForeignTable)
    return e;
  int32_t error = resolve_unused_file(name, -1, kErrNotFound);
  if (error == 0) {
    FileDescriptor* fdt = g_cur_fdt;
    const uint16_t saved_siz = g_opt_siz;
    if (erase) g_opt_siz = 1;
    error = search_and_apply(fdt, name, erase);
    g_opt_siz = saved_siz;
    give_back_descriptor(fdt);
  }
  return error;
}

}  // namespace

ValueCell* stmt_erase(ValueCell* top) {
  const bool erase = g_stmt_code != kStmtInitfile;
  const ValueCell name = *top;
  ValueCell* result = top + 1;
  if (name_is_blank(name)) {
    raise_error(kErrFileId);
    return result;
  }
  std::vector<std::string> linked;
  int32_t error = erase_options(name, erase, &linked);
  if (error == kOptionsHandled) {
    g_opt_fn_err = 0;
    return result;
  }
  if (error == 0 && !linked.empty()) {
    // A linked ERASE takes each of the link's files that exists, INITFILE
    // the link's own file; 12 only when none was there.
    if (!erase) linked.resize(1);
    bool found = false;
    for (const std::string& file : linked) {
      const ValueCell cell = *push_string(reinterpret_cast<const uint8_t*>(file.data()),
                                          static_cast<uint32_t>(file.size()));
      g_eval_top = top;
      error = change_one_file(cell, erase);
      if (error == kErrNotFound) continue;
      if (error != 0) break;
      found = true;
    }
    if (error == kErrNotFound && found) error = 0;
  } else if (error == 0) {
    error = change_one_file(name, erase);
  }
  if (name.is_string()) g_string_top = cell_string(name);
  if (error != 0) {
    raise_error(error);
    return result;
  }
  g_opt_fn_err = 0;
  return result;
}
