/*
 * Turns a directory and a file name into the path of a file that exists, trying the cheap checks
 * first. Both inputs are joined with "/" separators, then find_host_file probes with stat and
 * scans the directory only when both probes miss. Only the last component is matched without
 * regard to case; the directory part must exist as spelled. No state is kept between calls.
 */
#include "platform/file_lookup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

std::string to_host_separators(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string join_host_path(const std::string& dir, const std::string& name) {
  std::string n = to_host_separators(name);
  if (!n.empty() && n[0] == '/') return n;
  std::string d = to_host_separators(dir);
  if (d.empty()) return n;
  if (d.back() != '/') d += '/';
  return d + n;
}

static bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

static bool equal_ignoring_case(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size(); ++i) {
    uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    // The directory entry ended first; stopping here keeps b[i] from being read past its
    // terminator.
    if (y == 0) return false;
    if (x >= 'a' && x <= 'z') x = static_cast<uint8_t>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<uint8_t>(y - 32);
    if (x != y) return false;
  }
  return b[i] == 0;
}

std::string find_host_file(const std::string& dir, const std::string& name) {
  std::string full = join_host_path(dir, name);
  if (path_exists(full)) return full;
  size_t slash = full.rfind('/');
  // The slash stays on the parent, so "/x" gives "/" and a bare name gives an empty parent.
  std::string parent = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
  // A path ending in "/" that does not exist has no name to look for.
  if (base.empty()) return std::string();

  std::string upper = base;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (upper != base && path_exists(parent + upper)) return parent + upper;

  DIR* d = ::opendir(parent.empty() ? "." : parent.c_str());
  if (!d) return std::string();
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (equal_ignoring_case(base, e->d_name)) {
      // Takes the entry's own spelling; among several matches the first one readdir returns wins.
      found = parent + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string resolve_host_file(const std::string& dir, const std::string& name) {
  std::string found = find_host_file(dir, name);
  return found.empty() ? join_host_path(dir, name) : found;
}
