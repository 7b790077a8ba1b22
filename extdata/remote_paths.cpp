// Server-side paths: the device directory (the device path after its
// server name), the name subdirectory of devices that have one, and the
// server's own separator ('\' on a 'W' server, else '/').
#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "extdata/remote_request.h"
#include "extdata/server_slots.h"
#include "startup/device_table.h"

namespace {

// Cuts at the first colon, "D1:CUST" giving "CUST"; text without one is returned whole. The length
// bounds the search, so no terminator is needed.
std::string after_colon(const char* text, size_t length) {
  const void* colon = std::memchr(text, ':', length);
  if (colon == nullptr) return std::string(text, length);
  const char* c = static_cast<const char*>(colon);
  return std::string(c + 1, static_cast<size_t>(text + length - c - 1));
}

}  // namespace

// Replaces characters one for one, so the path length is unchanged. Any letter other than 'U' or
// 'W' leaves the path alone.
void remote_convert_separators(char* path, char system_letter) {
  for (char* p = path; *p != 0; ++p) {
    if (system_letter == 'U' && *p == '\\') *p = '/';
    if (system_letter == 'W' && *p == '/') *p = '\\';
    if (system_letter == 'W' && *p == '*') *p = '#';
  }
}

// Returns the path length without its NUL, or -1 with `out` untouched when the path is too long.
// With directory "/data", a subdirectory length of 3 and the name "CUST" the result is
// "/data/CUS/CUST"; with length 0 it is "/data/CUST".
int remote_build_path(const FileDescriptor* fdt, const DeviceRecord* device, char* out, size_t capacity) {
  const ServerSlot* slot = remote_slot_of(device);
  const char system = slot != nullptr ? static_cast<char>(slot->server_system[0]) : 0;
  // Without a server slot the system letter is 0, which selects '/' and converts nothing.
  const char sep = system == 'W' ? '\\' : '/';
  const std::string dir = after_colon(device->argument, std::strlen(device->argument));
  std::string path;
  // A name whose part after its disk is absolute is the server's path as
  // it stands ("D1:/srv/CUST", as the logs name a file on the server).
  const std::string name = after_colon(fdt->name, fdt->name_length);
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
    path = name;
  } else if (fdt->device_owned || fdt->device_directory) {
    path = dir;
  } else {
    const size_t n = device->subdir_length;
    if (n == 0) {
      path = dir + sep + name;
    } else {
      // The subdirectory goes in front of the last name part, not the whole name: "AR/CUST"
      // becomes "AR/CUS/CUST" under the device directory.
      const size_t last = name.find_last_of(sep);
      const std::string lead = last == std::string::npos ? std::string() : name.substr(0, last + 1);
      const std::string leaf = last == std::string::npos ? name : name.substr(last + 1);
      std::string sub;
      // The size test must come first: the branches below index and cut the leaf at n.
      if (leaf.size() < n || g_remote_use_fallback) {
        sub = "USR";
      } else if (system != 'U' && leaf[n - 1] == '.') {
        sub = "USR";
        g_remote_use_fallback = 1;
      } else {
        sub = leaf.substr(0, n);
      }
      path = dir + sep + lead + sub + sep + leaf;
    }
  }
  if (path.size() > remote::kMaxRemotePath || path.size() + 1 > capacity) return -1;
  std::memcpy(out, path.c_str(), path.size() + 1);
  remote_convert_separators(out, system);
  return static_cast<int>(path.size());
}

std::vector<DeviceRecord*> g_remote_search_run;

namespace {

std::string server_name_of(const DeviceRecord* d) {
  const char* colon = std::strchr(d->argument, ':');
  return colon == nullptr ? std::string() : std::string(d->argument, static_cast<size_t>(colon - d->argument));
}

// Gives -1 for a record outside the device table, which callers must test before using it as an
// index.
int32_t table_position(const DeviceRecord* d) {
  if (d < g_device_table || d >= g_device_table + g_device_table_size) return -1;
  return static_cast<int32_t>(d - g_device_table);
}

}  // namespace

// Collects the consecutive table entries one device-search OPEN can cover. The first entry that
// does not fit ends the run, so a later device of the same server is not picked up. The result is
// empty when the first device does not qualify.
std::vector<DeviceRecord*> remote_search_run(DeviceRecord* first) {
  std::vector<DeviceRecord*> run;
  const ServerSlot* slot = remote_slot_of(first);
  const int32_t at = table_position(first);
  if (!g_open_device_search || slot == nullptr || slot->server_level < 1 || at < 0 || first->prefix != 0) return run;
  // One server answers for the run: devices named by the same map entry.
  const std::string server = server_name_of(first);
  if (server.empty()) return run;
  run.push_back(first);
  // The cap of 255 matches the one-byte entry count in the request.
  for (uint32_t i = static_cast<uint32_t>(at) + 1; i < g_device_table_size && run.size() < 255; ++i) {
    DeviceRecord* d = &g_device_table[i];
    if (!device_is_remote(d) || d->driver != first->driver || d->prefix != 0 || !device_in_open_search(d) ||
        server_name_of(d) != server)
      break;
    run.push_back(d);
  }
  return run;
}

// Appends the entries to `out` without clearing it and returns their number. On -1, entries added
// earlier remain in `out`, so it must not be sent.
int remote_device_search_paths(const FileDescriptor* fdt, const std::vector<DeviceRecord*>& run, std::string* out) {
  int entries = 0;
  const bool named = !(fdt->device_owned || fdt->device_directory) &&
                     !(fdt->name_length > 0 && (fdt->name[0] == '/' || fdt->name[0] == '\\'));
  auto add = [&](const DeviceRecord* d, const char* path, int n) {
    out->push_back(static_cast<char>(table_position(d) + 1));
    out->push_back(static_cast<char>(n));
    out->append(path, static_cast<size_t>(n));
    ++entries;
  };
  for (const DeviceRecord* d : run) {
    char path[remote::kMaxRemotePath + 1];
    // Reset for each device, because building the previous path may have switched the fallback on.
    g_remote_use_fallback = 0;
    const int n = remote_build_path(fdt, d, path, sizeof path);
    if (n < 0 || entries >= 255) return -1;
    add(d, path, n);
    if (d->subdir_length == 0 || !named || std::strstr(path, "USR") != nullptr) continue;
    // The same device gets a second entry, now under USR: "/data/CUS/CUST" is followed by
    // "/data/USR/CUST", both with the same device number.
    g_remote_use_fallback = 1;
    const int m = remote_build_path(fdt, d, path, sizeof path);
    if (m < 0 || entries >= 255) return -1;
    add(d, path, m);
  }
  g_remote_use_fallback = 0;
  return entries;
}

// Finds the device a server path belongs to, either by host ("//host/x") or by server name
// ("S1:/x"). `rest_at` is written only on a match and points at the separator after the host, or
// just behind the colon. The first match in table order wins.
DeviceRecord* remote_path_device(const uint8_t* p, size_t n, size_t* rest_at) {
  const bool unc = n >= 2 && ((p[0] == '\\' && p[1] == '\\') || (p[0] == '/' && p[1] == '/'));
  std::string server;
  size_t rest = n;
  if (unc) {
    size_t end = 2;
    while (end < n && p[end] != '\\' && p[end] != '/') ++end;
    server.assign(reinterpret_cast<const char*>(p + 2), end - 2);
    rest = end;
  } else {
    const void* colon = std::memchr(p, ':', n);
    if (colon == nullptr) return nullptr;
    rest = static_cast<size_t>(static_cast<const uint8_t*>(colon) - p);
    server.assign(reinterpret_cast<const char*>(p), rest);
    ++rest;
  }
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord* d = &g_device_table[i];
    if (!d->in_use || d->not_connected || !device_is_remote(d)) continue;
    const ServerSlot* slot = remote_slot_of(d);
    // Only devices whose server has an open connection are considered.
    if (slot == nullptr || slot->socket == kNoSocket) continue;
    // The colon test rejects a mere prefix: "S1" must not match a device argument that begins with
    // "S10:".
    const bool match = unc ? server == slot->host
                           : std::strncmp(d->argument, server.c_str(), server.size()) == 0 &&
                                 d->argument[server.size()] == ':';
    if (match) {
      *rest_at = rest;
      return d;
    }
  }
  return nullptr;
}
