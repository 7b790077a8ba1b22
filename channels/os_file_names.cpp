// File names and paths: the checks a name must pass, the sub-directory
// scheme of devices, and the absolute path a descriptor records. Names were
// written with "\" between directories and an optional drive letter; on
// Linux the separator becomes "/" and the drive letter names the one root.
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "channels/os_error_map.h"
#include "channels/os_file.h"

// Turns program file names into paths the system can open. Names come in as a pointer and a
// length; host_form gives them "/" separators, full_path joins relative ones to the cached current
// directory and folds them, and build_native_path adds the device's directory and sub-directory.
// Building also leaves fdt.subdir_state and g_usr_position behind, which retry_in_usr_directory
// uses to rewrite g_os_path, so a build into that buffer must come before a retry.
char g_current_dir[kFdtPathBytes] = {};
// Zero means the cache is empty and the next current_directory call asks the system.
uint32_t g_current_dir_len = 0;
uint8_t g_assume_no_ntfs = 0;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_drive(const char* s, uint32_t n) {
  return n >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Folds "." and ".." components of an absolute "/" path in place.
std::string fold_components(const std::string& path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." cuts the last "/name": "/a/b/../c" shrinks to "/a", then becomes "/a/c". With nothing
      // left to cut, the path stays at the root.
      const size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else {
      out += '/';
      out += part;
    }
    i = j;
  }
  if (out.empty()) out = "/";
  if (!path.empty() && path.back() == '/' && out.back() != '/') out += '/';
  return out;
}

// A name in the host form: "\" becomes "/", a drive letter is dropped.
std::string host_form(const char* s, uint32_t n) {
  uint32_t from = has_drive(s, n) ? 2 : 0;
  std::string out(s + from, n - from);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace

// Returns the length without trailing blanks and zero bytes, 0 for a blank name, or -1 for a
// refused one. The name is rewritten in place with "\" separators.
int32_t check_file_name(char* name, int32_t length) {
  while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '\0')) --length;
  if (length <= 0) return length;
  // A device-qualified name ("D0:...") is taken as it stands.
  if (length >= 3 && name[2] == ':') return length;
  for (int32_t k = 0; k < length; ++k) {
    const uint8_t c = static_cast<uint8_t>(name[k]);
    // strchr also matches the terminator of its list, so the test for 0 keeps an embedded zero
    // byte from counting as a forbidden character.
    if (std::strchr("?\"[]<>+=;,", c) != nullptr && c != 0) return -1;
    if (c == ':' && k != 1) return -1;
  }
  for (int32_t k = 0; k < length; ++k)
    if (name[k] == '/') name[k] = '\\';
  int32_t k = has_drive(name, static_cast<uint32_t>(length)) ? 2 : 0;
  while (k <= length) {
    int32_t end = k;
    while (end < length && name[end] != '\\') ++end;
    const int32_t n = end - k;
    const char* part = name + k;
    if (n > 0 && !(n == 1 && part[0] == '.') && !(n == 2 && part[0] == '.' && part[1] == '.')) {
      if (part[0] == '.') return -1;
      int32_t dots = 0;
      for (int32_t p = 0; p < n; ++p) {
        // "A.B" passes; "A.B.C", "A..B" and "A." are refused. The end test comes before part[p +
        // 1], so the look ahead stays inside the part.
        if (part[p] != '.') continue;
        // A dot stands between two other characters, once.
        if (++dots > 1 || p == n - 1 || part[p + 1] == '.') return -1;
      }
    }
    k = end + 1;
  }
  return length;
}

// Takes the last component, cut or blank-padded to kFileIdBytes with no terminator: "C:\DIR\FILE"
// gives "FILE" and blanks.
void file_id_from_name(const char* name, uint32_t length, uint8_t* out) {
  uint32_t from = 0;
  for (uint32_t k = 0; k < length; ++k)
    if (is_separator(name[k]) || (k == 1 && name[k] == ':')) from = k + 1;
  uint32_t k = 0;
  for (; k < kFileIdBytes && from + k < length && name[from + k] != '\0'; ++k)
    out[k] = static_cast<uint8_t>(name[from + k]);
  for (; k < kFileIdBytes; ++k) out[k] = ' ';
}

const char* current_directory() {
  if (g_current_dir_len == 0) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) {
      g_os_error = os_error_from_errno(errno);
      return nullptr;
    }
    std::string dir = buf;
    // Callers append a name directly, so the cached text must end in "/".
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (dir.size() >= kFdtPathBytes) return nullptr;
    std::memcpy(g_current_dir, dir.c_str(), dir.size() + 1);
    g_current_dir_len = static_cast<uint32_t>(dir.size());
  }
  return g_current_dir;
}

int32_t change_directory(const char* name, uint32_t length) {
  if (length > 128) return -1;
  const std::string dir = host_form(name, length);
  // Emptied before the change, so a successful chdir cannot leave the old directory in use; a
  // failed one only costs another getcwd.
  g_current_dir_len = 0;
  if (chdir(dir.c_str()) != 0) {
    g_os_error = os_error_from_errno(errno);
    return -1;
  }
  return 0;
}

// One volume on Linux: it answers as drive C.
constexpr int32_t kOnlyDrive = 3;
// Drives count from 1 here, so 3 is accepted with 0, while 0 is answered with the zero-based
// number 2.
int32_t check_drive(int32_t n) {
  if (n == 0) return kOnlyDrive - 1;
  return n == kOnlyDrive ? 0 : -1;
}
// Counts from 0, unlike check_drive: 2 is the drive accepted.
int32_t select_drive(int32_t n) { return n + 1 == kOnlyDrive ? 0 : -1; }

// With current directory "/w/", "C:DATA\..\X" becomes "/w/DATA/../X" and then "/w/X". On failure
// out is left untouched.
bool full_path(const char* device_path, uint32_t length, char* out, uint32_t out_size) {
  std::string path = host_form(device_path, length);
  if (path.empty() || path[0] != '/') {
    const char* cwd = current_directory();
    if (cwd == nullptr) return false;
    path = std::string(cwd) + path;
  }
  path = fold_components(path);
  if (path.size() + 1 > out_size) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

void set_fdt_full_path(FileDescriptor& fdt, const char* path) {
  char buf[4096];
  // A path that does not fit is left empty: a cut one would name another file.
  if (!full_path(path, static_cast<uint32_t>(std::strlen(path)), buf, kFdtPathBytes)) buf[0] = '\0';
  std::memcpy(fdt.full_path, buf, std::strlen(buf) + 1);
}

bool volume_is_ntfs(const char* path, uint32_t length) {
  if (g_assume_no_ntfs || length < 2) return false;
  struct statfs fs{};
  const std::string p = host_form(path, length);
  // A path that cannot be queried, such as a file not yet created, is judged by the current
  // directory's volume.
  if (statfs(p.c_str(), &fs) != 0 && statfs(".", &fs) != 0) return false;
  constexpr long kNtfsMagic = 0x5346544e;
  constexpr long kNtfs3Magic = 0x7366746e;
  return static_cast<long>(fs.f_type) == kNtfsMagic || static_cast<long>(fs.f_type) == kNtfs3Magic;
}

uint8_t file_kind_code(uint32_t st_mode) {
  if (S_ISDIR(st_mode)) return kKindDirectory;
  if (S_ISREG(st_mode)) return kKindRegular;
  if (S_ISCHR(st_mode)) return kKindCharDevice;
  return kKindOther;
}

void star_to_hash(char* name, uint32_t length) {
  for (uint32_t k = 0; k < length; ++k)
    if (name[k] == '*') name[k] = '#';
}

// Not an exact inverse of star_to_hash: a "#" that was in the name from the start also becomes
// "*".
void hash_to_star_upper(char* name, uint32_t length) {
  for (uint32_t k = 0; k < length; ++k) {
    if (name[k] == '#')
      name[k] = '*';
    else if (name[k] >= 'a' && name[k] <= 'z')
      name[k] = static_cast<char>(name[k] - 'a' + 'A');
  }
}

// With directory "/data" and width 3, "CUSTFILE" gives "/data/CUS/CUSTFILE" (state 1,
// g_usr_position 6), and "AB", too short for a prefix, gives "/data/USR/AB" (state 2).
bool build_native_path(FileDescriptor& fdt, char* out) {
  const DeviceFileRules rules = device_rules_of(fdt);
  std::string path;
  const std::string name = host_form(fdt.name, fdt.name_length);
  // A leading "/" bypasses the device directory but not the sub-directory step.
  const bool explicit_name = !name.empty() && name[0] == '/';
  if (!explicit_name && rules.directory_length > 0) {
    char dir[kOsPathBytes];
    if (!full_path(rules.directory, rules.directory_length, dir, sizeof dir)) return false;
    path = dir;
    if (fdt.device_owned) {
      if (path.size() + 1 > kOsPathBytes) return false;
      std::memcpy(out, path.c_str(), path.size() + 1);
      return true;
    }
    if (path.empty() || path.back() != '/') path += '/';
  }
  std::string file = name;
  const uint32_t width = rules.subdir_width == 1 ? 3 : rules.subdir_width;
  fdt.subdir_state = 0;
  if (width > 0 && width <= 9) {
    const size_t cut = name.rfind('/');
    const std::string dir_part = cut == std::string::npos ? "" : name.substr(0, cut + 1);
    file = cut == std::string::npos ? name : name.substr(cut + 1);
    path += dir_part;
    g_usr_position = static_cast<uint32_t>(path.size());
    if (file.size() < width) {
      path += "USR";
      fdt.subdir_state = 2;
    } else {
      path += file.substr(0, width);
      fdt.subdir_state = 1;
    }
    path += '/';
  }
  path += file;
  // One character replaces another, so g_usr_position still points at the sub-directory.
  for (size_t k = 0; k < path.size(); ++k)
    if (path[k] == '*') path[k] = '#';
  if (path.size() + 1 > kOsPathBytes) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

bool retry_in_usr_directory(FileDescriptor& fdt) {
  const DeviceFileRules rules = device_rules_of(fdt);
  const uint32_t width = rules.subdir_width == 1 ? 3 : rules.subdir_width;
  // Only state 1, a prefix sub-directory, can be retried.
  if (width == 0 || fdt.device_directory || fdt.subdir_state == 2 || fdt.subdir_state == 0) return false;
  std::string path = g_os_path;
  if (g_usr_position + width > path.size()) return false;
  // The length changes unless width is 3: width 2 adds a character, so the size is checked again.
  path.replace(g_usr_position, width, "USR");
  if (path.size() + 1 > kOsPathBytes) return false;
  std::memcpy(g_os_path, path.c_str(), path.size() + 1);
  // State 2 makes a second retry return false, which ends a caller's retrying.
  fdt.subdir_state = 2;
  return true;
}
