// Number text: reading numbers typed or stored as text, and writing a number
// as its shortest text (no leading zero before the point, exponent form
// beyond 14 digits).
#include <cstdint>
#include <cstring>

#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

namespace {
// Room for a sign, 14 digits, a point, "E", an exponent sign and three exponent digits; blanks are
// not counted.
constexpr uint32_t kMaxNumberChars = 21;
constexpr int kMaxMantissaDigits = 14;

// The order is that of the columns in kParseStates, which is indexed by these values; kNone has no
// column and is rejected before the lookup.
enum CharClass : uint8_t { kDigit, kPoint, kExpMark, kMinus, kPlus, kNone };

// What each state does with each class: the next state, or -1 for "not a
// number". Columns: digit, ".", "E", "-", "+".
constexpr int8_t kParseStates[10][5] = {
    {1, 3, -1, 2, 2},     // 0 start
    {1, 4, 5, -1, -1},    // 1 integer digits
    {1, 3, -1, -1, -1},   // 2 after sign
    {4, -1, -1, -1, -1},  // 3 after a lone point
    {4, -1, 5, -1, -1},   // 4 fraction digits
    {7, -1, -1, 6, 6},    // 5 after "E"
    {7, -1, -1, -1, -1},  // 6 after exponent sign
    {8, -1, -1, -1, -1},  // 7 one exponent digit
    {9, -1, -1, -1, -1},  // 8 two exponent digits
    {-1, -1, -1, -1, -1}, // 9 three exponent digits
};

inline CharClass classify(uint8_t ch) {
  if (ch >= '0' && ch <= '9') return kDigit;
  switch (ch) {
    case '.': return kPoint;
    case 'E': return kExpMark;
    case '-': return kMinus;
    case '+': return kPlus;
    default: return kNone;
  }
}

inline bool is_negative_number(const ValueCell* c) {
  switch (c->kind()) {
    case kCellInteger:
    case kCellHundredths: return c->int_value() < 0;
    case kCellDecimal: return c->mantissa() < 0;
    default: return false;
  }
}
}  // namespace

namespace {
// The common texts, an optional "-", at most 14 digits and an optional
// point, with no blank and no exponent, read in one pass. Returns false for
// anything else, which the general reader then takes.
inline bool parse_plain_number(const uint8_t* p, const uint8_t* end, ValueCell* result) {
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  uint64_t m = 0;
  int digits = 0, fraction = -1;  // fraction: digits after the point, -1 without one
  for (; p < end; ++p) {
    // The unsigned wrap sends characters below '0' far above 9 ('.' becomes 254), so one
    // comparison tests for a digit.
    uint8_t d = static_cast<uint8_t>(*p - '0');
    if (d <= 9) {
      if (++digits > kMaxMantissaDigits) return false;
      m = m * 10 + d;
      if (fraction >= 0) ++fraction;
    } else if (*p == '.' && fraction < 0) {
      fraction = 0;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  int64_t sm = negative ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
  if (fraction <= 0) {
    if (sm >= INT32_MIN && sm <= INT32_MAX) {
      *result = make_integer_cell(static_cast<int32_t>(sm));
      return true;
    }
  } else if (fraction <= 2 && m <= 2147483647) {
    // Held in hundredths, "1.5" is 15 * 10 = 150. A multiple of 100 becomes an integer instead, so
    // "2.00" reads as 2 and not as 200 hundredths.
    int64_t h = fraction == 1 ? sm * 10 : sm;
    if (h >= INT32_MIN && h <= INT32_MAX) {
      int32_t v = static_cast<int32_t>(h);
      *result = v % 100 == 0 ? make_integer_cell(v / 100) : make_hundredths_cell(v);
      return true;
    }
  }
  if (m == 0) {
    *result = make_integer_cell(0);
    return true;
  }
  ValueCell c = make_decimal_cell(sm, fraction > 0 ? -fraction : 0);
  normalise_decimal(&c);
  normalise_number(&c);
  *result = c;
  return true;
}
}  // namespace

// Returns 0, 26 for text that is not a number or 40 for one out of range, and raises nothing
// itself; *result is written only with a return of 0. Blanks are skipped even between digits, and
// empty or all-blank text reads as 0.
int parse_number_text(const uint8_t* text, uint16_t length, ValueCell* result) {
  if (parse_plain_number(text, text + length, result)) return 0;
  uint8_t chars[kMaxNumberChars];
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] == ' ') continue;
    if (n == kMaxNumberChars) return 26;
    chars[n++] = text[i];
  }
  if (n == 0) {
    *result = make_integer_cell(0);
    return 0;
  }
  // Leading zeros beyond 14 places are dropped before they count as digits.
  uint32_t sign_len = chars[0] == '-' ? 1 : 0;
  uint32_t skip = 0;
  while (n - sign_len - skip > 14 && chars[sign_len + skip] == '0') ++skip;

  int state = 0;
  bool negative = false, exp_negative = false, seen_digit = false, seen_nonzero = false;
  int digits = 0, scale = 0, exponent = 0;
  int64_t mantissa = 0;
  uint8_t last = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i >= sign_len && i < sign_len + skip) continue;
    uint8_t ch = chars[i];
    CharClass cls = classify(ch);
    if (cls == kNone) return 26;
    int next = kParseStates[state][cls];
    if (next < 0) return 26;
    if (cls == kDigit) {
      int d = ch - '0';
      // The test uses the state before the move: up to 4 a digit belongs to the mantissa, later to
      // the exponent. "12.5E3" gives mantissa 125, scale -1 and exponent 3, so b = 2 and the value
      // is 12500.
      if (state <= 4) {
        if (++digits > kMaxMantissaDigits) return 26;
        mantissa = mantissa * 10 + d;
        if (state == 3 || state == 4) --scale;
        seen_digit = true;
        if (d) seen_nonzero = true;
      } else {
        exponent = exponent * 10 + (exp_negative ? -d : d);
      }
    } else if (cls == kMinus) {
      if (state == 0) negative = true;
      else exp_negative = true;
    }
    state = next;
    last = ch;
  }
  if (last == 'E') return 26;
  // A zero is accepted whatever its exponent, ahead of the range checks, while a lone sign or
  // point has seen no digit and gives 26.
  if (!seen_nonzero) {
    if (!seen_digit) return 26;
    *result = make_integer_cell(0);
    return 0;
  }
  int b = exponent + scale;
  // Spare mantissa digits absorb an exponent that is too large: "1E130" becomes 1000 with exponent
  // 127. At the lower end there is no such help, and the text gives 40 instead of turning into 0.
  if (b > 127) {
    for (; b > 127; --b) {
      mantissa *= 10;
      if (mantissa > kMaxMantissa) return 40;
    }
  }
  if (b < -128) return 40;
  if (negative) mantissa = -mantissa;
  if (b == 0 && mantissa >= INT32_MIN && mantissa <= INT32_MAX) {
    *result = make_integer_cell(static_cast<int32_t>(mantissa));
    return 0;
  }
  ValueCell c = make_decimal_cell(mantissa, b);
  normalise_decimal(&c);
  normalise_number(&c);
  *result = c;
  return 0;
}

// Returns the address of the last character, not the one after it. The cell is used up: it loses
// its sign, and in exponent form it ends as an integer holding the printed exponent, which
// number_text_to_cell picks up.
uint8_t* format_number_text(ValueCell* cell, uint8_t* out) {
  uint8_t* p = out;
  if (is_negative_number(cell)) {
    *p++ = '-';
    abs_number_in_place(cell);
  }
  uint64_t v = 0;
  int e = 0;
  switch (cell->kind()) {
    case kCellInteger:
      v = cell->low_word();
      break;
    case kCellHundredths: {
      uint32_t h = cell->low_word();
      if (h % 10 == 0) {
        v = h / 10;
        e = -1;
      } else {
        v = h;
        e = -2;
      }
      break;
    }
    case kCellDecimal: {
      int64_t m = cell->mantissa();
      v = static_cast<uint64_t>(m < 0 ? 0 : m);
      if (v > static_cast<uint64_t>(kMaxMantissa)) v = static_cast<uint64_t>(kMaxMantissa);
      e = cell->exponent();
      break;
    }
    default:
      break;
  }
  if (v == 0) {
    *p = '0';
    return p;
  }
  uint8_t buf[16];
  const uint8_t* first = write_decimal_digits(v, buf + sizeof buf);
  int n = static_cast<int>(buf + sizeof buf - first);
  int ne = n + e;
  // ne is the number of digits before the point, and exponent form puts the point ahead of all
  // digits: 1 with e = 20 has ne = 21 and prints ".1E+21", while 125 with e = -16 prints
  // ".125E-13".
  if (e < -14 || (e > 0 && ne > 14)) {
    *p++ = '.';
    for (int i = 0; i < n; ++i) *p++ = first[i];
    *p++ = 'E';
    *p++ = ne > 0 ? '+' : '-';
    int mag = ne < 0 ? -ne : ne;
    if (mag >= 100) *p++ = static_cast<uint8_t>('0' + mag / 100);
    if (mag >= 10) *p++ = static_cast<uint8_t>('0' + mag / 10 % 10);
    *p++ = static_cast<uint8_t>('0' + mag % 10);
    *cell = make_integer_cell(ne);
    return p - 1;
  }
  // 12345 with e = -2 has ne = 3 and prints "123.45"; 5 with e = -3 has ne = -2, so two zeros
  // follow the point in ".005".
  if (e < 0) {
    int whole = ne > 0 ? ne : 0;
    for (int i = 0; i < whole; ++i) *p++ = first[i];
    *p++ = '.';
    for (int i = ne; i < 0; ++i) *p++ = '0';
    for (int i = whole; i < n; ++i) *p++ = first[i];
    return p - 1;
  }
  for (int i = 0; i < n; ++i) *p++ = first[i];
  for (int i = 0; i < e; ++i) *p++ = '0';
  return p - 1;
}

void number_text_to_cell(ValueCell* cell) {
  // The longest text is 21 bytes: a sign, a point, 14 digits, "E", a sign and three exponent
  // digits. It is written straight at the string top, which moves up only after the cell describes
  // it.
  if (string_area_free() < 22) {
    raise_error(kErrMemory);
    return;
  }
  uint8_t* at = g_string_top;
  uint8_t* last = format_number_text(cell, at);
  // Has to be read before the string descriptor replaces the cell, because the formatter leaves
  // the printed exponent there.
  g_number_text_exponent = static_cast<int16_t>(load_le16(cell->b + 4));
  uint32_t len = static_cast<uint32_t>(last - at + 1);
  ValueCell s{};
  s.b[0] = kCellString;
  s.set_str_length(static_cast<uint16_t>(len));
  s.set_str_offset(partition_offset(at));
  *cell = s;
  g_string_top += len;
}
