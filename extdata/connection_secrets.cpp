// Masking of connection-string passwords. An attribute is "PWD" or
// "PASSWORD" (any case) at the start of the text or after ";", "{" or a
// blank, then "=" (blanks around it allowed, as drivers take them); its
// value runs to the next ";" (or the line's end), or, when it begins with
// "{", to the "}" that is not doubled.
#include "extdata/connection_secrets.h"

#include <cctype>
#include <string>

namespace {

constexpr const char* kKeys[] = {"PASSWORD", "PWD"};
constexpr char kMask[] = "****";

bool name_at(const std::string& t, size_t i, const char* name) {
  for (size_t k = 0; name[k] != 0; ++k)
    if (i + k >= t.size() || std::toupper(static_cast<unsigned char>(t[i + k])) != name[k]) return false;
  return true;
}

// Where the value of a password attribute at i starts (just past "=" and
// the blanks behind it), or 0 when none begins at i.
size_t key_at(const std::string& t, size_t i) {
  if (i > 0 && t[i - 1] != ';' && t[i - 1] != '{' && t[i - 1] != ' ') return 0;
  for (const char* name : kKeys) {
    if (!name_at(t, i, name)) continue;
    size_t k = i + std::char_traits<char>::length(name);
    while (k < t.size() && t[k] == ' ') ++k;
    if (k >= t.size() || t[k] != '=') return 0;
    return k + 1;
  }
  return 0;
}

// Where the value that starts at i ends.
size_t value_end(const std::string& t, size_t i) {
  if (i < t.size() && t[i] == '{') {
    for (size_t k = i + 1; k < t.size(); ++k) {
      if (t[k] != '}') continue;
      if (k + 1 < t.size() && t[k + 1] == '}') {
        ++k;
        continue;
      }
      return k + 1;
    }
    return t.size();
  }
  const size_t end = t.find_first_of(";\r\n", i);
  return end == std::string::npos ? t.size() : end;
}

}  // namespace

std::string mask_connection_passwords(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t value = key_at(text, i);
    if (value == 0) {
      out += text[i++];
      continue;
    }
    out.append(text, i, value - i);
    out += kMask;
    while (value < text.size() && text[value] == ' ') ++value;
    i = value_end(text, value);
  }
  return out;
}
