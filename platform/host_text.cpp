/*
 * Converts between the system's one-byte characters and the host's UTF-8. Checking and converting
 * share one scan: the lead byte gives a length, the length is held against the end of the text,
 * and only then is the sequence decoded. The checker stops at the first malformed sequence, while
 * the converter lets its bytes through.
 */
#include "platform/host_text.h"

#include "platform/host_keys.h"
#include "platform/host_screen.h"

void append_system_char_as_utf8(std::string& out, uint8_t byte) {
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  const uint32_t cp = cp1252_to_unicode(byte);
  append_utf8(out, cp != 0 ? cp : byte);
}

// C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so these count as
// beginning nothing.
size_t utf8_sequence_length(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

namespace {

// The code point of the well-formed sequence at p (n bytes), or -1.
int64_t decode_sequence(const uint8_t* p, size_t n) {
  // The lead byte keeps 5, 4 or 3 payload bits. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  uint32_t cp = n == 2 ? (p[0] & 0x1Fu) : n == 3 ? (p[0] & 0x0Fu) : (p[0] & 0x07u);
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (p[k] & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no characters.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return -1;
  return cp;
}

}  // namespace

bool is_valid_utf8(const std::string& text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_length(p[i]);
    if (n == 1 || i + n > size || decode_sequence(p + i, n) < 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_to_system_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const size_t n = utf8_sequence_length(p[i]);
    const int64_t cp = n > 1 && i + n <= size ? decode_sequence(p + i, n) : -1;
    // ASCII also comes this way, its length being 1. After a bad sequence only one byte is passed,
    // so scanning resumes at the next.
    if (cp < 0) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    uint8_t byte = unicode_to_cp1252(static_cast<uint32_t>(cp));
    // The bytes the code page leaves undefined come back from their own
    // code points.
    if (byte == 0 && cp >= 0x80 && cp <= 0x9F && cp1252_to_unicode(static_cast<uint8_t>(cp)) == 0)
      byte = static_cast<uint8_t>(cp);
    out.push_back(byte != 0 ? static_cast<char>(byte) : '?');
    i += n;
  }
  return out;
}
