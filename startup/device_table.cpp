/*
 * Owns the device records and the buffers they point to, and answers lookups in them.
 * allocate_device_table must get the final count, since the DEV line handler keeps addresses
 * inside the table. prepare_disk_defaults has to run before a disk line copies the shared buffer's
 * address, and reset_device_table releases the storage and puts the defaults back.
 */
#include "startup/device_table.h"

#include <cstring>
#include <memory>

#include "channels/os_file.h"
#include "terminals/printer_driver.h"
#include "terminals/term_driver.h"
#include "terminals/wterm_driver.h"

// Indexed by kind. Disks have no driver here; disk_line sets one for some server types.
const DeviceKindEntry g_device_kinds[8] = {
    {nullptr, 0, 0},
    {nullptr, 1024, kClassDisk},
    {nullptr, 1024, kClassDisk},
    {printer_driver, 136, kClassPrinter},
    {printer_driver, 136, kClassPrinter},
    {wterm_driver, 2048, kClassWindowTerminal},
    {nullptr, 512, kClassUnusedKind6},
    {term_driver, 512, kClassTerminal},
};

DeviceRecord* g_device_table = nullptr;
uint32_t g_device_table_size = 0;
DeviceRecord* g_task_terminal = nullptr;
uint8_t* g_disk_buffer = nullptr;
uint64_t g_default_lock_base = kDefaultLockBase;
uint8_t g_default_lock_letter = 1;
uint8_t g_default_lock_direction = 1;
uint8_t g_default_no_caching = 1;
uint8_t g_default_no_share = 0;
uint8_t g_spooling_printer = 0;
uint8_t g_window_terminal_config = 0;

namespace {
std::vector<DeviceRecord> s_records;
// Each buffer is allocated by itself, so growing this list does not move the bytes that records
// point to.
std::vector<std::unique_ptr<uint8_t[]>> s_buffers;
}  // namespace

void reset_device_table() {
  s_records.clear();
  s_buffers.clear();
  g_device_table = nullptr;
  g_device_table_size = 0;
  g_task_terminal = nullptr;
  g_disk_buffer = nullptr;
  g_default_lock_base = kDefaultLockBase;
  g_default_lock_letter = 1;
  g_default_lock_direction = 1;
  g_default_no_caching = 1;
  g_default_no_share = 0;
  g_spooling_printer = 0;
  g_window_terminal_config = 0;
  g_device_file_rules = device_file_rules;
}

bool allocate_device_table(uint32_t count) {
  s_records.assign(count, DeviceRecord{});
  g_device_table = s_records.empty() ? nullptr : s_records.data();
  g_device_table_size = count;
  return true;
}

uint8_t* device_buffer(uint32_t bytes) {
  // Zero bytes still yield a valid one-byte buffer; the contents start as zeros.
  s_buffers.emplace_back(new uint8_t[bytes == 0 ? 1 : bytes]());
  return s_buffers.back().get();
}

bool prepare_disk_defaults() {
  g_disk_buffer = device_buffer(1024);
  g_default_lock_base = kDefaultLockBase;
  g_default_lock_letter = 1;
  g_default_lock_direction = 1;
  return true;
}

DeviceRecord* find_device(const char* name, uint32_t length) {
  if (length == 0 || length > 4) return nullptr;
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord& d = g_device_table[i];
    if (!d.in_use) continue;
    // A shorter name must end where the record's name ends: T1 does not find T12.
    if (std::memcmp(d.name, name, length) == 0 && (length == 4 || d.name[length] == 0)) return &d;
  }
  return nullptr;
}

void set_ntfs_file_limits(DeviceRecord* d) {
  if (d->prefix == 0 && volume_is_ntfs(d->argument, d->argument_length)) d->lock_base = kNtfsPrefixLockBase;
}

bool device_file_rules(const DeviceRecord* device, DeviceFileRules* out) {
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    const DeviceRecord& d = g_device_table[i];
    // Compared by address only, so a pointer from outside the table is not read and gives false.
    if (&d != device) continue;
    if (!d.in_use) return false;
    out->directory = d.argument;
    out->directory_length = d.argument_length;
    out->subdir_width = d.subdir_length;
    // Socket servers keep a gateway value in prefix, so only plain disks pass it on.
    out->prefix_search = d.device_class == kClassDisk ? d.prefix : 0;
    out->range_lock = d.no_share;
    out->printer = d.device_class == kClassPrinter;
    out->lock_option = d.lock_letter ? 'T' : 'R';
    out->lock_base = d.lock_base;
    return true;
  }
  return false;
}
