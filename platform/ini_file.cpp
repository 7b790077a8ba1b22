/*
 * Reads and changes settings by scanning the text line by line; nothing is cached, so each call
 * opens the file afresh. Both lookups and the writer sort lines with section_line and key_line,
 * which hand back views into the caller's text, so that text must outlive them. Reading stops at
 * the first match, while writing edits a list of copied lines and replaces the file through a
 * temporary one.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/file_lookup.h"

// Views throughout: a start reads a dozen and more settings of the user's
// settings file, each through the whole file, and a stream and a copy of
// every line and name cost some 45,000 instructions a setting.
static std::string_view trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

// Folds only ASCII a to z, by subtracting 32 ('k' 107 becomes 'K' 75); other bytes must match
// exactly, whatever the locale.
static bool same_name(std::string_view a, std::string_view b) {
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
static bool section_line(std::string_view line, std::string_view* name) {
  std::string_view t = trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  // Text after the first ']' is ignored, so "[ Main ] x" names the section "Main".
  if (close == std::string_view::npos) return false;
  *name = trim(t.substr(1, close - 1));
  return true;
}

// The key and value of a "key=value" line, or false.
static bool key_line(std::string_view line, std::string_view* key, std::string_view* value) {
  std::string_view t = trim(line);
  if (t.empty() || t[0] == ';') return false;
  // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  *key = trim(t.substr(0, eq));
  *value = trim(t.substr(eq + 1));
  return true;
}

// The whole file; empty when it cannot be read.
static std::string read_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat st;
  // The size only reserves memory; the loop below reads until the end whatever fstat said.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Calls f with each line of the text (no line end, a CR before it dropped)
// until f returns true.
template <typename F>
static void for_each_line(std::string_view text, F f) {
  // A final line end yields no extra empty line: "a\n" calls f once, "a\n\nb" three times, the
  // second with an empty line.
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    pos = end + 1;
  }
}

static std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  // The temporary text lives until this whole statement ends, so the views are good while each
  // line is copied.
  for_each_line(read_file(path), [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  return lines;
}

std::string ini_read_string(const std::string& path, const std::string& section, const std::string& key,
                            const std::string& fallback, size_t max_len) {
  std::string file = find_host_file("", path);
  if (file.empty()) return fallback;
  const std::string text = read_file(file);
  bool in_section = false, found = false;
  std::string_view value;
  for_each_line(text, [&](std::string_view line) {
    std::string_view name, k, v;
    if (section_line(line, &name)) {
      // A section of the same name further down opens again, so its keys are searched too.
      in_section = same_name(name, section);
      return false;
    }
    if (in_section && key_line(line, &k, &v) && same_name(k, key)) {
      // The key exists even with an empty value, which is then returned instead of the fallback.
      value = v.substr(0, max_len);
      found = true;
    }
    return found;
  });
  return found ? std::string(value) : fallback;
}

bool ini_section_exists(const std::string& path, const std::string& section) {
  std::string file = find_host_file("", path);
  if (file.empty()) return false;
  bool found = false;
  for_each_line(read_file(file), [&](std::string_view line) {
    std::string_view name;
    found = section_line(line, &name) && same_name(name, section);
    return found;
  });
  return found;
}

bool ini_write_string(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& value) {
  std::string file = resolve_host_file("", path);
  std::vector<std::string> lines = read_lines(file);
  std::string entry = key + "=" + value;

  bool in_section = false, done = false;
  size_t section_end = std::string::npos;  // index after the section's last line
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string_view name, k, v;
    if (section_line(lines[i], &name)) {
      // The first matching section ends at the next header, even one of the same name. A key added
      // here still wins, since reading takes the first match.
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
      // Blank lines don't move the end: for "[A]", "x=1", "", "[B]" it stays 2, and a new key goes
      // before the blank line.
      section_end = i + 1;
    }
  }
  if (!done) {
    if (section_end == std::string::npos) {
      // Keeps a blank line between the old text and the new section.
      if (!lines.empty() && !trim(lines.back()).empty()) lines.push_back(std::string());
      lines.push_back("[" + section + "]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), entry);
    }
  }

  // In the same directory, so the rename stays within one file system; the process id keeps two
  // processes from sharing a temporary file.
  std::string tmp = file + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const std::string& l : lines) out << l << "\n";
    // Buffered output may fail only here, so the check must follow the flush and precede the
    // rename.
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
