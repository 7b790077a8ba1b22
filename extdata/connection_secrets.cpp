// Masking of connection-string passwords. An attribute is "PWD=" at the
// start of the text or after ";", "{" or a blank; its value runs to the
// next ";" (or the line's end), or, when it begins with "{", to the "}"
// that is not doubled.
#include "extdata/connection_secrets.h"

#include <cctype>

namespace {

constexpr char kKey[] = "PWD=";
constexpr size_t kKeyLength = sizeof kKey - 1;
constexpr char kMask[] = "****";

bool key_at(const std::string& t, size_t i) {
  if (i + kKeyLength > t.size()) return false;
  if (i > 0 && t[i - 1] != ';' && t[i - 1] != '{' && t[i - 1] != ' ') return false;
  for (size_t k = 0; k < kKeyLength; ++k)
    if (std::toupper(static_cast<unsigned char>(t[i + k])) != kKey[k]) return false;
  return true;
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
    if (!key_at(text, i)) {
      out += text[i++];
      continue;
    }
    out.append(text, i, kKeyLength);
    out += kMask;
    i = value_end(text, i + kKeyLength);
  }
  return out;
}
