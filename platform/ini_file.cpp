#include "platform/ini_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/file_lookup.h"

static std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

static bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The section name of a "[name]" line, or false for any other line.
static bool section_line(const std::string& line, std::string* name) {
  std::string t = trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = trim(t.substr(1, close - 1));
  return true;
}

// The key and value of a "key=value" line, or false.
static bool key_line(const std::string& line, std::string* key, std::string* value) {
  std::string t = trim(line);
  if (t.empty() || t[0] == ';') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = trim(t.substr(0, eq));
  *value = trim(t.substr(eq + 1));
  return true;
}

static std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string ini_read_string(const std::string& path, const std::string& section, const std::string& key,
                            const std::string& fallback, size_t max_len) {
  std::string file = find_host_file("", path);
  if (file.empty()) return fallback;
  bool in_section = false;
  for (const std::string& line : read_lines(file)) {
    std::string name, k, v;
    if (section_line(line, &name)) {
      in_section = same_name(name, section);
      continue;
    }
    if (in_section && key_line(line, &k, &v) && same_name(k, key)) {
      if (v.size() > max_len) v.resize(max_len);
      return v;
    }
  }
  return fallback;
}

bool ini_section_exists(const std::string& path, const std::string& section) {
  std::string file = find_host_file("", path);
  if (file.empty()) return false;
  for (const std::string& line : read_lines(file)) {
    std::string name;
    if (section_line(line, &name) && same_name(name, section)) return true;
  }
  return false;
}

bool ini_write_string(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& value) {
  std::string file = resolve_host_file("", path);
  std::vector<std::string> lines = read_lines(file);
  std::string entry = key + "=" + value;

  bool in_section = false, done = false;
  size_t section_end = std::string::npos;  // index after the section's last line
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string name, k, v;
    if (section_line(lines[i], &name)) {
      if (in_section) break;
      in_section = same_name(name, section);
      if (in_section) section_end = i + 1;
      continue;
    }
    if (!in_section) continue;
    if (key_line(lines[i], &k, &v) && same_name(k, key)) {
      lines[i] = entry;
      done = true;
    } else if (!trim(lines[i]).empty()) {
      section_end = i + 1;
    }
  }
  if (!done) {
    if (section_end == std::string::npos) {
      if (!lines.empty() && !trim(lines.back()).empty()) lines.push_back(std::string());
      lines.push_back("[" + section + "]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), entry);
    }
  }

  std::string tmp = file + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const std::string& l : lines) out << l << "\n";
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}
