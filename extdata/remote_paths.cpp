// Server-side paths: the device directory (the device path after its
// server name), the name subdirectory of devices that have one, and the
// server's own separator ('\' on a 'W' server, else '/').
#include <cstring>
#include <string>

#include "channels/file_descriptor.h"
#include "extdata/remote_request.h"
#include "extdata/server_slots.h"
#include "startup/device_table.h"

namespace {

std::string after_colon(const char* text, size_t length) {
  const void* colon = std::memchr(text, ':', length);
  if (colon == nullptr) return std::string(text, length);
  const char* c = static_cast<const char*>(colon);
  return std::string(c + 1, static_cast<size_t>(text + length - c - 1));
}

}  // namespace

void remote_convert_separators(char* path, char system_letter) {
  for (char* p = path; *p != 0; ++p) {
    if (system_letter == 'U' && *p == '\\') *p = '/';
    if (system_letter == 'W' && *p == '/') *p = '\\';
    if (system_letter == 'W' && *p == '*') *p = '#';
  }
}

int remote_build_path(const FileDescriptor* fdt, const DeviceRecord* device, char* out, size_t capacity) {
  const ServerSlot* slot = remote_slot_of(device);
  const char system = slot != nullptr ? static_cast<char>(slot->server_system[0]) : 0;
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
      const size_t last = name.find_last_of(sep);
      const std::string lead = last == std::string::npos ? std::string() : name.substr(0, last + 1);
      const std::string leaf = last == std::string::npos ? name : name.substr(last + 1);
      std::string sub;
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
    if (slot == nullptr || slot->socket == kNoSocket) continue;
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
