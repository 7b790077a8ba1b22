// CVT( conversions by flag bits, and SDX( Soundex codes built on them.
#include <cstring>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "functions/string_functions.h"
#include "functions/string_result.h"

namespace {

// The byte as the character tests see it.
inline uint8_t tested(uint8_t b) { return g_prm_cvtstrip ? static_cast<uint8_t>(b & 0x7F) : b; }
inline bool is_blank_or_tab(uint8_t c) { return c == ' ' || c == '\t'; }
inline bool is_upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(uint8_t c) { return c >= 'a' && c <= 'z'; }
inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

void reverse_bytes(uint8_t* s, uint32_t n) {
  // j is one past the right-hand byte, so lengths 0 and 1 end at once without unsigned wrap.
  for (uint32_t i = 0, j = n; i + 1 < j; ++i, --j) {
    uint8_t t = s[i];
    s[i] = s[j - 1];
    s[j - 1] = t;
  }
}

// Strips any mix of trailing NULs, LF and CR LF, but a CR goes only when it stands directly before
// a removed LF. "A\r\n\0" becomes "A", while "A\r" stays whole.
uint32_t strip_line_ends(const uint8_t* s, uint32_t n) {
  for (;;) {
    while (n && tested(s[n - 1]) == 0) --n;
    if (n && tested(s[n - 1]) == '\n') {
      --n;
      if (n && tested(s[n - 1]) == '\r') --n;
      continue;
    }
    return n;
  }
}

// The one copying pass of the flags 0x1C76.
uint32_t copy_pass(uint8_t* s, uint32_t n, uint16_t flags) {
  // The write index w never passes the read index r, so the text can be rewritten in place.
  uint32_t w = 0;
  bool in_blank_run = false;
  for (uint32_t r = 0; r < n; ++r) {
    uint8_t b = s[r];
    const uint8_t c = tested(b);
    if ((flags & kCvtKeepQuoted) && (c == '"' || c == '\'')) {
      // Quoted text goes through untouched, both quotes included.
      s[w++] = b;
      // Only the same kind of quote closes the text; without one, everything up to the end is
      // copied untouched.
      for (++r; r < n; ++r) {
        s[w++] = s[r];
        if (tested(s[r]) == c) break;
      }
      in_blank_run = false;
      continue;
    }
    const bool blank = is_blank_or_tab(c);
    // Tab counts as a control here, so with this flag it is gone before blanks are collapsed.
    if ((flags & kCvtDropControls) && c < 0x20) continue;
    if ((flags & kCvtDropBlanks) && blank) continue;
    if ((flags & kCvtAlphanumeric) && !blank && !is_upper(c) && !is_lower(c) && !is_digit(c)) continue;
    // Characters dropped above do not end a blank run, so the blanks on both sides of them still
    // merge into one. A run made of tabs also comes out as a space.
    if (flags & kCvtCollapseBlanks) {
      if (blank) {
        if (in_blank_run) continue;
        in_blank_run = true;
        s[w++] = ' ';
        continue;
      }
      in_blank_run = false;
    }
    // Upper case wins when both case flags are set. The test uses c but the change is made to b,
    // which keeps its high bit.
    if (flags & kCvtUpper) {
      if (is_lower(c)) b = static_cast<uint8_t>(b - 0x20);
    } else if ((flags & kCvtLower) && is_upper(c)) {
      b = static_cast<uint8_t>(b + 0x20);
    }
    if (flags & kCvtBrackets) {
      if (c == '[') b = '(';
      else if (c == ']') b = ')';
    }
    if ((flags & kCvtClearBit7ButSep) && b != g_prm_sep) b &= 0x7F;
    s[w++] = b;
  }
  return w;
}

}  // namespace

// The steps run in a fixed order that shows in the result: line ends go before trailing blanks, so
// "A \r\n" becomes "A", but "A\n " becomes "A\n". No step lengthens the text.
uint32_t convert_string_bytes(uint8_t* s, uint32_t n, uint16_t flags) {
  if (flags & kCvtReverse) reverse_bytes(s, n);
  if (flags & kCvtStripLineEnds) n = strip_line_ends(s, n);
  if (flags & kCvtStripTrailing) {
    while (n && is_blank_or_tab(tested(s[n - 1]))) --n;
  }
  if (flags & kCvtStripLeading) {
    uint32_t k = 0;
    while (k < n && is_blank_or_tab(tested(s[k]))) ++k;
    if (k) {
      std::memmove(s, s + k, n - k);
      n -= k;
    }
  }
  if (flags & kCvtClearBit7) {
    for (uint32_t i = 0; i < n; ++i) s[i] &= 0x7F;
  }
  if (flags & kCvtSwapPairs) {
    // With an odd length the first byte stays put and pairs start at the second: "ABCDE" becomes
    // "ACBED".
    for (uint32_t i = n & 1; i + 1 < n; i += 2) {
      uint8_t t = s[i];
      s[i] = s[i + 1];
      s[i + 1] = t;
    }
  }
  if (flags & kCvtBlankControls) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t c = tested(s[i]);
      if (c < 0x20 || c >= 0x7F) s[i] = ' ';
    }
  }
  // Running last, this pass also sees the blanks that replaced controls above and can drop or
  // collapse them.
  if (flags & 0x1C76) n = copy_pass(s, n, flags);
  return n;
}

ValueCell* fn_cvt(ValueCell* top) {
  ValueCell* text = top + 1;
  const ValueCell* flags = top;
  uint8_t* base = consumed_strings_base(top, 2);
  // Checked before the text's type, and it makes the later cast to 16 bits lossless.
  if (!is_integer_cell(*flags) || flags->int_value() < 0 || flags->int_value() > 0xFFFF) {
    raise_error(kErrRange);
    return leave_string(text, base, text->is_string() ? text->str_length() : 0);
  }
  if (!text->is_string()) {
    raise_error(kErrSyntax);
    return leave_string(text, base, 0);
  }
  uint8_t* a = cell_string(*text);
  const uint32_t n = convert_string_bytes(a, text->str_length(), static_cast<uint16_t>(flags->int_value()));
  return leave_string(text, a, n);
}

namespace {

// Group digit of a converted character: letters by their Soundex group,
// anything else '0'.
uint8_t soundex_digit(uint8_t c) {
  static const char kGroups[26 + 1] = "01230120022455012623010202";  // A..Z
  return is_upper(c) ? static_cast<uint8_t>(kGroups[c - 'A']) : '0';
}

}  // namespace

ValueCell* fn_sdx(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    return leave_string(top, consumed_strings_base(top, 1), 0);
  }
  uint8_t* a = cell_string(*top);
  // kCvtAlphanumeric alone lets blanks through, so kCvtDropBlanks is needed as well.
  uint32_t n = convert_string_bytes(a, top->str_length(), kCvtDropBlanks | kCvtAlphanumeric | kCvtUpper);
  // The code takes four bytes, so a shorter text has to grow and needs room up to g_string_end.
  if (n < 4 && static_cast<uint32_t>(g_string_end - a) < 4) {
    raise_error(kErrMemory);
    return leave_string(top, a, 0);
  }
  if (n == 0) {
    std::memcpy(a, " 000", 4);
    return leave_string(top, a, 4);
  }
  const uint8_t first = a[0];
  // Starting from the first letter's own group drops a second letter of that group right after it:
  // "PFISTER" gives P236.
  uint8_t previous = soundex_digit(a[0]);
  uint32_t w = 1;
  for (uint32_t r = 1; r < n; ++r) {
    const uint8_t code = soundex_digit(a[r]);
    if (code != '0' && code != previous && w < 4) a[w++] = code;
    // Updated for '0' too, so a vowel separates equal groups. In "JACKSON" the C after A is coded
    // 2, K and S repeat it and are skipped, N adds 5, and padding gives J250.
    previous = code;
  }
  a[0] = first;
  while (w < 4) a[w++] = '0';
  return leave_string(top, a, 4);
}
