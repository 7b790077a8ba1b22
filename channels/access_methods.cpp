// The access-method table, the lock pairs, the status-word mapping and the
// close of a descriptor's file through its own routine.
#include "channels/access_methods.h"

#include "channels/native_access.h"
#include "channels/os_file.h"
#include "channels/text_access.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "startup/device_table.h"

int32_t g_status_error_number = 0;

namespace {

constexpr AccessRoutine N = native_access;
constexpr AccessRoutine T = text_access;
constexpr AccessRoutine I = isam_access;
constexpr AccessRoutine C = compat_msort_access;
constexpr AccessRoutine B = btrieve_access;
constexpr AccessRoutine F = ffs_tcp_access;
constexpr AccessRoutine O = ffs_odbc_access;
constexpr AccessRoutine _ = nullptr;

struct StatusRow {
  uint32_t mask;
  int16_t error;
};
constexpr int16_t kSavedError = -32768;  // the number kept in g_status_error_number
constexpr int16_t kBusy = 32767;         // error 0 in its travelling form

// In table order: the first row sharing a bit with the status decides.
constexpr StatusRow kStatusRows[22] = {
    {0x3000, kBusy},       {0x800, 12},     {0x200, 32},          {0x20, 19},
    {0x4000, 7},           {0x40, 16},      {0x100, 11},          {0x8, 10},
    {0x10, 17},            {0x10000, 50},   {0x20000, 58},        {0x400, 2},
    {0x2, 13},             {0x40000, 61},   {0x80000, 167},       {0x100000, 15},
    {0x20000000, -1},      {0x200000, 150}, {0x2000000, kSavedError}, {0x400000, kSavedError},
    {0x800000, kSavedError}, {0x1000000, 179},
};


}  // namespace

// clang-format off
// Columns: file types 0 INDEXED, 1 SERIAL, 2 SORT/DIRECT, 3 TEXT, 4 PROGRAM,
// 5 -, 6 MSORT, 7 KISAM, 8 -, 9 -, 10 directory, 11 other.
const AccessRoutine g_access_methods[kAccessRows][kAccessColumns] = {
    {_, _, _, _, _, _, _, _, _, _, _, _},
    {N, N, N, T, N, _, I, I, _, _, N, N},  // 1 native
    {_, _, _, T, N, _, _, I, _, _, N, N},  // 2 never assigned
    {N, N, N, T, N, _, C, I, _, _, N, N},  // 3 compatible ISAM
    {N, N, B, T, N, _, B, I, _, _, N, N},  // 4 Btrieve
    {N, N, N, T, N, _, F, F, _, _, N, N},  // 5 foreign server over TCP
    {N, N, N, T, N, _, O, I, _, _, N, N},  // 6 foreign server over ODBC
};
// clang-format on

// 1: the ISAM pair (MSORT, KISAM and the ISAM-held type 9).
const uint8_t g_lock_pair_by_type[kAccessColumns] = {0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0};

const RecordLockPair g_isam_lock_pair = {isam_lock_current_record, isam_unlock_current_record};

AccessRoutine access_routine_for(uint32_t access_kind, uint32_t file_type) {
  if (access_kind >= kAccessRows || file_type >= kAccessColumns) return nullptr;
  return g_access_methods[access_kind][file_type];
}

AccessRoutine device_access_routine(const DeviceRecord* device, uint32_t access_kind, uint32_t file_type) {
  if (device != nullptr && device->device_class == kClassRemoteServer && device->driver != nullptr)
    return device->driver;
  return access_routine_for(access_kind, file_type);
}

const RecordLockPair* lock_pair_for_type(uint32_t file_type) {
  if (file_type < kAccessColumns && g_lock_pair_by_type[file_type] == 1) return &g_isam_lock_pair;
  return &g_native_lock_pair;
}

int32_t status_to_error(uint32_t status) {
  if ((status & kStatusFailed) == 0) return kErrUnexpectedOs;
  const uint32_t condition = status & ~kStatusFailed;
  for (const StatusRow& row : kStatusRows) {
    if ((row.mask & condition) == 0) continue;
    return row.error == kSavedError ? g_status_error_number : row.error;
  }
  return kErrUnexpectedOs;
}

void close_fdt_file(FileDescriptor* fdt) {
  if (fdt == nullptr) return;
  if (fdt->os_file_open != 0) {
    const AccessRoutine saved_access = g_cur_access;
    DeviceRecord* const saved_device = g_cur_device;
    FileDescriptor* const saved_fdt = g_cur_fdt;
    if (g_cur_access == nullptr) {
      g_cur_access = device_access_routine(fdt->device, fdt->access_kind, fdt->file_type);
      if (fdt->access_kind == kAccessBtrieve && g_cur_access == access_routine_for(kAccessBtrieve, fdt->file_type))
        g_cur_access = access_routine_for(kAccessNative, kTypeOther);
    }
    g_cur_fdt = fdt;
    if (g_cur_device == nullptr) g_cur_device = fdt->device;
    const uint32_t saved_op = g_io_op;
    g_io_op = kOpClose;
    g_io_status = 0;
    if (g_cur_access != nullptr || g_journal_state != 0) issue_channel_request();
    g_io_op = saved_op;
    // A file the routine left open goes too: the descriptor is free now.
    if (fdt->os_file_open != 0) close_os_file(*fdt);
    g_cur_fdt = saved_fdt;
    g_cur_device = saved_device;
    g_cur_access = saved_access;
  }
  fdt->reclaimed = 0;
  fdt->kept_open = 0;
  fdt->in_use = 0;
}
