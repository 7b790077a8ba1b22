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
  if (fdt->name_length > 0 && (fdt->name[0] == '/' || fdt->name[0] == '\\')) {
    path.assign(fdt->name, fdt->name_length);
  } else if (fdt->device_owned || fdt->device_directory) {
    path = dir;
  } else {
    const std::string name = after_colon(fdt->name, fdt->name_length);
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
