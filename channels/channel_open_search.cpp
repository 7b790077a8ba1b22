// The device search of an OPEN: which disk devices are tried, in which
// order, and the directory prefixes of a PREFIX-search device.
#include <cstring>

#include "channels/channel_open.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"

// Decides which device records an OPEN may try, and issues the request itself where directory
// prefixes apply. A record must first be usable by its state and class; then g_search_disk and
// g_search_order may narrow the choice, by place in g_device_table and not by disk letter. A zero
// g_search_disk means no narrowing. The prefix part works on g_cur_fdt, changes its name for each
// try and puts it back, and leaves the outcome in g_io_status.
uint8_t g_search_disk = 0;
uint8_t g_search_order = 0;
uint8_t g_open_device_search = 0;
uint32_t g_search_devices_asked = 0;
std::vector<std::string> g_set_prefixes;

namespace {

// Compares addresses, so a copy of a record, or one made outside the table, gives -1.
int32_t device_index(const DeviceRecord* device) {
  for (uint32_t i = 0; i < g_device_table_size; ++i)
    if (&g_device_table[i] == device) return static_cast<int32_t>(i);
  return -1;
}

bool is_prefix_device(const DeviceRecord* d) { return d->device_class == kClassDisk && d->prefix != 0; }

bool is_prefix_entry(const char* name, uint32_t length) {
  for (const std::string& prefix : g_set_prefixes)
    if (prefix.size() == length && std::memcmp(prefix.data(), name, length) == 0) return true;
  return false;
}

}  // namespace

// Maps 0-9 to digits, 10-35 to A-Z and 36-61 to a-z: 10 gives 'A', 61 gives 'z'. The range is not
// tested here; callers keep n within 0 to 61.
uint8_t disk_character(int32_t n) {
  if (n < 10) return static_cast<uint8_t>('0' + n);
  if (n < 36) return static_cast<uint8_t>('A' + (n - 10));
  return static_cast<uint8_t>('a' + (n - 36));
}

// Inverse of disk_character for names of exactly 'D' and one character: "DA" gives 10. A 0 means
// D0 or no disk name at all.
int32_t device_disk_number(const DeviceRecord* d) {
  if (d == nullptr || d->name[0] != 'D' || d->name[2] != 0) return 0;
  for (int32_t n = 0; n <= 61; ++n)
    if (disk_character(n) == static_cast<uint8_t>(d->name[1])) return n;
  return 0;
}

bool device_is_file_system(const DeviceRecord* d) {
  const uint32_t c = d->device_class;
  return c == kClassDisk || c == kClassSocketServer || c == kClassOdbcServer || c == kClassRemoteServer;
}

bool device_searchable(const DeviceRecord* d) {
  if (d == nullptr || !d->in_use || d->disabled || d->not_connected) return false;
  if (d->device_class == kClassDisk) return true;
  return (d->device_class == kClassOdbcServer || d->device_class == kClassRemoteServer) && d->server_type == 0;
}

// The system channel skips the disk limit, but its device must still be searchable.
bool device_in_open_search(const DeviceRecord* d) {
  if (!device_searchable(d)) return false;
  return g_search_disk == 0 || g_channel_number == kSystemChannel || !disk_excluded_by_search(d);
}

DeviceRecord* find_disk_device(int32_t n) {
  if (n < 0 || n > 61) return nullptr;
  const char c = static_cast<char>(disk_character(n));
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord& d = g_device_table[i];
    if (!d.in_use || d.name[0] != 'D' || d.name[1] != c || d.name[2] != 0) continue;
    return &d;
  }
  return nullptr;
}

DeviceRecord* find_prefix_device() {
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord& d = g_device_table[i];
    if (d.in_use && is_prefix_device(&d)) return &d;
  }
  return nullptr;
}

bool disk_excluded_by_search(const DeviceRecord* device) {
  if (g_search_disk == 0) return false;
  const bool is_given = device->name[0] == 'D' && static_cast<uint8_t>(device->name[1]) == g_search_disk &&
                        device->name[2] == 0;
  // With '=' the given disk alone stays in; with the other orders it is itself left out.
  if (g_search_order == '=') return !is_given;
  if (is_given) return true;
  int32_t given = -1;
  for (uint32_t i = 0; i < g_device_table_size && given < 0; ++i) {
    const DeviceRecord& d = g_device_table[i];
    if (d.in_use && d.name[0] == 'D' && static_cast<uint8_t>(d.name[1]) == g_search_disk && d.name[2] == 0)
      given = static_cast<int32_t>(i);
  }
  const int32_t here = device_index(device);
  if (given < 0 || here < 0) return true;
  // With the given disk at index 2, '>' leaves out index 1 and keeps index 3; otherwise it is the
  // reverse.
  return g_search_order == '>' ? here < given : here > given;
}

void open_with_prefixes(DeviceRecord* device) {
  (void)device;
  FileDescriptor* fdt = g_cur_fdt;
  const bool explicit_path =
      fdt->name_length > 0 && (fdt->name[0] == '\\' || (fdt->name_length > 1 && fdt->name[1] == ':') ||
                               (fdt->name_length > 4 && fdt->name[3] == ':' && fdt->name[4] == '\\'));
  g_io_status = 0;
  issue_channel_request();
  if (explicit_path || (g_io_status & kStatusNotFound) == 0) return;
  // A name that is itself a prefix entry, byte for byte, is not looked for below the prefixes.
  if (is_prefix_entry(fdt->name, fdt->name_length)) return;
  // The device's directory ("."), then each SET PREFIX entry in order: the
  // entry is put in front of the name for the one try.
  char saved[kFdtNameBytes];
  std::memcpy(saved, fdt->name, sizeof saved);
  const uint8_t saved_length = fdt->name_length;
  for (const std::string& prefix : g_set_prefixes) {
    std::string joined = prefix;
    if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined += '\\';
    joined.append(saved, saved_length);
    // A joined name must leave room for a closing zero; a longer one is skipped and the status of
    // the try before stands.
    if (joined.size() >= kFdtNameBytes) continue;
    // Clears what a longer name from an earlier try would leave behind the new one.
    std::memset(fdt->name, 0, sizeof fdt->name);
    std::memcpy(fdt->name, joined.data(), joined.size());
    fdt->name_length = static_cast<uint8_t>(joined.size());
    g_io_status = 0;
    issue_channel_request();
    // Any other outcome ends the search, a different failure included, and its status is kept.
    if ((g_io_status & kStatusNotFound) == 0) break;
  }
  // The descriptor keeps the name as given, so that a later OPEN of the
  // same name shares it.
  std::memcpy(fdt->name, saved, sizeof saved);
  fdt->name_length = saved_length;
  if (g_io_status & kStatusNotFound) g_io_status = kStatusFailNotFound;
}
