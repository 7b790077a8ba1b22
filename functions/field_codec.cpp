// The field number codec: STR( and NUM( with NTP= (layout in field_codec.h).
// Both work on number text where the field is text-like, and keep the
// caller's precision and NOROUND setting whatever happens.
#include "functions/field_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "engine/decimal.h"
#include "engine/decimal_series.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "formats/field_display_width.h"
#include "formats/format_services.h"
#include "functions/conversion_functions.h"
#include "functions/conversion_support.h"
#include "startup/prm_options.h"

namespace {

constexpr int32_t kNone = DeferredErrors::kNone;
constexpr uint32_t kMaxFieldSize = 65000;
constexpr int kMaxScale = 15;
// The largest value the int8_t g_precision can hold. It is in force while a field is worked on,
// and round_to puts it back after each rounding.
constexpr int kFloatPlaces = 127;
constexpr int kIeeeDigits = 14;
constexpr int kIeeeMaxExponent = 14;
constexpr uint8_t kFormatStateFmt = 7;
constexpr uint8_t kFormatStateOpenDisk = 11;
// The first byte of a type 7 field is this value plus the number of two-digit groups before the
// decimal point. Its top two bits are set, and the complement taken for a negative number clears
// them, which is how decode_floating finds the sign.
constexpr uint8_t kFloatingMarker = 0xC0;

// The precision and NOROUND in force when the codec was entered come back
// on every way out.
struct WorkSettings {
  // The member initialisers do the saving, so the object has to be declared before g_precision or
  // g_prm_noround is changed.
  int8_t precision = g_precision;
  uint8_t noround = g_prm_noround;
  WorkSettings() = default;
  ~WorkSettings() {
    g_precision = precision;
    g_prm_noround = noround;
  }
  // A copy would put the settings back a second time, at the end of its own life.
  WorkSettings(const WorkSettings&) = delete;
  WorkSettings& operator=(const WorkSettings&) = delete;
};

// Also tells encode_field whether one position of the field's width goes to a sign.
bool type_refuses_negative(int t) { return t == 1 || t == 4 || t == 11 || t == 12; }
bool type_refuses_positive(int t) { return t == 2 || t == 5; }
// Types whose scale moves the point instead of rounding.
bool scale_moves_point(int t) { return (t >= 3 && t <= 6) || (t >= 10 && t <= 15); }

// A whole number from 0 to 2^31 - 1 in hundredths, when the cell holds one.
bool as_hundredths(const ValueCell& c, int64_t* out) {
  // Negative values pass through here; both callers test the lower bound themselves.
  switch (c.kind()) {
    case kCellInteger:
      *out = static_cast<int64_t>(c.int_value()) * 100;
      return true;
    case kCellHundredths:
      *out = c.int_value();
      return true;
    case kCellDecimal: {
      int64_t m = c.mantissa();
      // Adding 2 to the exponent turns the value into hundredths: 8.03 is mantissa 803 with
      // exponent -2, so e is 0 and the result is 803.
      int e = c.exponent() + 2;
      if (m == 0) {
        *out = 0;
        return true;
      }
      for (; e > 0; --e) {
        // Testing before multiplying keeps the product within 64 bits. A mantissa this large would
        // fail the final range test anyway.
        if (m > (int64_t{1} << 40) || m < -(int64_t{1} << 40)) return false;
        m *= 10;
      }
      for (; e < 0; ++e) {
        // A nonzero digit beyond the hundredths is refused, not rounded: 8.035 gives 8035 with e =
        // -1 and fails, while 8.030 becomes 803.
        if (m % 10 != 0) return false;
        m /= 10;
      }
      *out = m;
      return m >= -(int64_t{1} << 31) && m < (int64_t{1} << 31);
    }
    default: return false;
  }
}

// The number's plain text (as STR( without a mask, decimal point ".").
std::string number_text(ValueCell c) {
  uint8_t buffer[32];
  // format_number_text returns a pointer to the last character, not one past it, hence the + 1 in
  // the length.
  const uint8_t* last = format_number_text(&c, buffer);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(last - buffer + 1));
}

// Multiplies by 10^k (k may be negative), exactly.
void shift_point(ValueCell* c, int k) {
  if (value_sign(c) == 0) return;
  // Mantissa and exponent are read next, so the cell must be in decimal form first. Only the
  // exponent changes: 12.34 shifted by 2 goes from 1234 with exponent -2 to 1234 with exponent 0.
  widen_to_decimal(c);
  store_normalised_decimal(c, c->mantissa(), c->exponent() + k);
  normalise_number(c);
}

// Rounds with NOROUND switched off, then returns to the working precision, not to the caller's.
// NOROUND stays off as well, so a WorkSettings object must be alive further up to bring both back.
void round_to(ValueCell* c, int places) {
  g_prm_noround = 0;
  g_precision = static_cast<int8_t>(places);
  round_to_precision(c);
  g_precision = kFloatPlaces;
}

// The integer part of |x| as text (the capacity check of a scaled field).
size_t integer_digits(ValueCell x) {
  abs_number_in_place(&x);
  integer_part_in_place(&x);
  std::string text = number_text(x);
  const size_t point = text.find('.');
  // Cutting at the point can leave nothing, as with ".5"; that still counts as one digit.
  if (point != std::string::npos) text.resize(point);
  return text.empty() ? 1 : text.size();
}

// Runs a byte-conversion handler (BIN(, PCK(, DEC(, UPK() on cells at top;
// its raise, if any, becomes the result code.
int32_t run_handler(ValueCell* (*handler)(ValueCell*), ValueCell* top) {
  // Must exist before the handler runs so that it can catch the raise. g_call_failed is cleared
  // for the same reason: decode_field reads it afterwards to see whether this call set it.
  DeferredErrors deferred;
  g_call_failed = 0;
  handler(top);
  if (deferred.stored() != kNone) return deferred.stored();
  return 0;
}

// ---- Encoding ----------------------------------------------------------------

// The digits of a number text without sign or point, or 40 when the text
// is in E form or (integral) holds a point.
int32_t integral_digits(const std::string& text, std::string* digits) {
  // These fields have no place for a point, so 12.5 without a scale is refused. With scale 3 it
  // arrives here already shifted to 1250.
  if (text.find('E') != std::string::npos || text.find('.') != std::string::npos) return kErrOverflow;
  *digits = text[0] == '-' ? text.substr(1) : text;
  return 0;
}

// Stores base-100 digits after the marker byte. For 123.4 in 5 bytes the whole part makes 2
// groups, so the bytes are C2, 1, 23, 40, 0 (the last four in decimal).
int32_t encode_floating(const ValueCell& x, uint32_t n, std::vector<uint8_t>* out) {
  const std::string text = number_text(x);
  if (text.find('E') != std::string::npos) return kErrOverflow;
  const bool negative = text[0] == '-';
  const std::string body = negative ? text.substr(1) : text;
  const size_t point = body.find('.');
  const std::string whole = body.substr(0, point);
  std::string fraction = point == std::string::npos ? std::string() : body.substr(point + 1);
  const uint32_t pairs = static_cast<uint32_t>((whole.size() + 1) / 2);
  // The marker and the whole part must fit. Fraction groups that find no room are dropped further
  // down, without rounding or an error.
  if (1 + pairs > n) return kErrRange;
  out->assign(n, 0);
  (*out)[0] = static_cast<uint8_t>(kFloatingMarker + pairs);
  uint32_t at = 1;
  size_t i = 0;
  // With an odd count the first digit forms a group alone, so that the groups line up on the
  // decimal point.
  if (whole.size() % 2 == 1) (*out)[at++] = static_cast<uint8_t>(whole[i++] - '0');
  for (; i < whole.size(); i += 2) (*out)[at++] = static_cast<uint8_t>((whole[i] - '0') * 10 + (whole[i + 1] - '0'));
  // A last single fraction digit stands for tenths: .4 has to be stored as 40, not 4.
  if (fraction.size() % 2 == 1) fraction += '0';
  for (i = 0; i < fraction.size() && at < n; i += 2)
    (*out)[at++] = static_cast<uint8_t>((fraction[i] - '0') * 10 + (fraction[i + 1] - '0'));
  if (negative) {
    // A negative number has 100 taken from each digit byte written, then the whole field is
    // negated as one two's complement number. For -1 in 3 bytes: C1 01 00 becomes C1 9D 00, then
    // 3E 63 00. Padding bytes are left at zero before the negation, which lets decode_floating
    // tell them from digit bytes.
    for (uint32_t k = 1; k < at; ++k) (*out)[k] = static_cast<uint8_t>((*out)[k] - 100);
    uint32_t carry = 1;
    for (uint32_t k = n; k-- > 0;) {
      const uint32_t v = static_cast<uint8_t>(~(*out)[k]) + carry;
      (*out)[k] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
  }
  return 0;
}

// Converts by way of the decimal text, which must be consumed entirely; a value beyond the range
// of Float gives kErrRange. The output is 4 or 8 bytes according to Bits, and the size the caller
// asked for is not consulted.
template <typename Float, typename Bits>
int32_t encode_ieee(const ValueCell& x, std::vector<uint8_t>* out) {
  const std::string text = number_text(x);
  Float value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return kErrRange;
  Bits bits = std::bit_cast<Bits>(value);
  out->resize(sizeof(Bits));
  // Shifting writes the lowest byte first on every host: 1.0 as a float is 00 00 80 3F, or 3F 80
  // 00 00 after the swap.
  for (size_t k = 0; k < sizeof(Bits); ++k) (*out)[k] = static_cast<uint8_t>(bits >> (8 * k));
  if (g_prm_switches[kPrmIeeeswap]) std::reverse(out->begin(), out->end());
  return 0;
}

// Fills the field from its right end, two digits to a byte, with zeros left over in front. For
// type 10, -123 in 3 bytes collects the nibbles D, 3, 2, 1 and gives 00 12 3D; type 12 has no sign
// nibble and gives 00 01 23 for 123.
int32_t encode_packed(const ValueCell& x, int t, uint32_t n, std::vector<uint8_t>* out) {
  std::string digits;
  const std::string text = number_text(x);
  if (int32_t e = integral_digits(text, &digits)) return e;
  std::vector<uint8_t> nibbles;  // from the last one backwards
  if (t == 10) nibbles.push_back(text[0] == '-' ? 0x0D : 0x0C);
  if (t == 11) nibbles.push_back(0x0F);
  for (size_t i = digits.size(); i-- > 0;) nibbles.push_back(static_cast<uint8_t>(digits[i] - '0'));
  if ((nibbles.size() + 1) / 2 > n) return kErrRange;
  out->assign(n, 0);
  for (size_t k = 0; k < nibbles.size(); ++k) {
    uint8_t& byte = (*out)[n - 1 - k / 2];
    byte = static_cast<uint8_t>(byte | (k % 2 == 0 ? nibbles[k] : nibbles[k] << 4));
  }
  return 0;
}

// Pads with zeros on the left and places the sign by type. For -42 in 5 bytes, type 13 gives
// "0004r" (the last digit 0x32 with bit 0x40 set), type 14 gives "-0042" and type 15 gives
// "0042-".
int32_t encode_zoned(const ValueCell& x, int t, uint32_t n, std::vector<uint8_t>* out) {
  std::string digits;
  const std::string text = number_text(x);
  if (int32_t e = integral_digits(text, &digits)) return e;
  const bool negative = text[0] == '-';
  // Signed on purpose: a size of 0 makes the width -1 for types 14 and 15, and the comparison
  // below must then refuse it before the padding length is computed.
  const int64_t width = t == 13 ? n : static_cast<int64_t>(n) - 1;
  if (static_cast<int64_t>(digits.size()) > width) return kErrFormatMask;
  digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  if (t == 14) digits.insert(digits.begin(), negative ? '-' : '+');
  if (t == 15) digits.push_back(negative ? '-' : '+');
  out->assign(digits.begin(), digits.end());
  if (t == 13 && negative && !out->empty()) out->back() = static_cast<uint8_t>(out->back() | 0x40);
  return 0;
}

int32_t encode_field(ValueCell* top, std::vector<uint8_t>* out) {
  // The operands are copied out first because types 3 to 6 reuse top[0] and top[1] for the
  // handler's arguments.
  const ValueCell size = top[0], type = top[1];
  ValueCell x = top[2];
  if (type.kind() != kCellInteger || type.int_value() < 0 || type.int_value() > 15) return kErrRange;
  const int t = type.int_value();
  int64_t hundredths = 0;
  if (!size.is_numeric() || !as_hundredths(size, &hundredths) || hundredths < 0) return kErrRange;
  const auto n = static_cast<uint32_t>(hundredths / 100);
  // The size carries the scale in its hundredths: 8.03 means 8 bytes with scale 3. Scale s keeps s
  // - 1 decimals, so .01 asks for a whole number and 0 means no scaling.
  const int scale = static_cast<int>(hundredths % 100);
  if (n > kMaxFieldSize || scale > kMaxScale) return kErrRange;
  if (!x.is_numeric()) return kErrVariableUsage;
  const bool checks = g_prm_nostrerr == 0;
  g_precision = kFloatPlaces;
  if (scale > 0) {
    if (checks) {
      const bool is_signed = !type_refuses_negative(t);
      // The display width less the decimals, the point (present only when there are decimals) and
      // the sign leaves the room for integer digits. Scale 3 on a signed type takes off 2 + 1 + 1.
      // This is tested before the point moves, since shifting turns decimals into integer digits.
      const int32_t capacity = field_display_width(n, static_cast<uint32_t>(t), 0, static_cast<uint32_t>(scale)) -
                               (scale - 1) - (scale > 1 ? 1 : 0) - (is_signed ? 1 : 0);
      if (static_cast<int64_t>(integer_digits(x)) > capacity) return kErrFormatMask;
    }
    // With scale 3, 12.346 becomes 1234.6 and is stored as 1235 for these types; the others keep
    // the point and store 12.35.
    if (scale_moves_point(t)) {
      shift_point(&x, scale - 1);
      round_to(&x, 0);
    } else {
      round_to(&x, scale - 1);
    }
  }
  if (checks) {
    // The sign is taken after rounding, so -0.004 with scale 3 has become zero and is accepted by
    // a type that refuses negatives.
    const int sign = value_sign(&x);
    if ((sign < 0 && type_refuses_negative(t)) || (sign > 0 && type_refuses_positive(t))) return kErrRange;
  }
  switch (t) {
    case 0:
    case 1:
    case 2: {
      std::string text = number_text(x);
      const size_t point = text.find('.');
      if (point != std::string::npos) text[point] = static_cast<char>(g_decimal_char);
      // Has to come before the padding, whose length n - text.size() is unsigned and would wrap
      // for a longer text.
      if (text.size() > n) return kErrFormatMask;
      out->assign(n - text.size(), ' ');
      out->insert(out->end(), text.begin(), text.end());
      return 0;
    }
    case 3:
    case 4:
    case 5:
    case 6: {
      // BIN( and PCK( on the two cells below the size: x, then the length.
      top[1] = x;
      top[0] = make_integer_cell(static_cast<int32_t>(n));
      uint8_t* base = g_string_top;
      const int32_t e = run_handler(t == 6 ? fn_pck : fn_bin, top);
      // The bytes are copied out before the string top goes back, because the handler's result may
      // lie in the area being released.
      if (e == 0 && top[1].is_string()) out->assign(cell_string(top[1]), cell_string(top[1]) + top[1].str_length());
      g_string_top = base;
      return e;
    }
    case 7: return encode_floating(x, n, out);
    case 8: return encode_ieee<float, uint32_t>(x, out);
    case 9: return encode_ieee<double, uint64_t>(x, out);
    case 10:
    case 11:
    case 12: return encode_packed(x, t, n, out);
    // The type was limited to 0 to 15 above, so this is 13, 14 or 15.
    default: return encode_zoned(x, t, n, out);
  }
}

// ---- Decoding ----------------------------------------------------------------

// Parses sign and digits; leading zeros do not count against the digits a
// number may have.
int32_t parse_digits(bool negative, const std::string& digits, ValueCell* result) {
  // Stops one short of the end, so "000" still leaves a "0" to parse.
  size_t first = 0;
  while (first + 1 < digits.size() && digits[first] == '0') ++first;
  std::string text = negative ? "-" : "";
  text += digits.substr(first);
  return parse_number_text(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()), result);
}

// Takes the text by value because use_decimal_point works on the characters in place.
int32_t parse_text(std::string text, ValueCell* result) {
  use_decimal_point(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint16_t>(text.size()));
  return parse_number_text(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()), result);
}

// Reverses encode_floating, undoing the negation directly in b. The all-zero test comes first for
// two reasons: a zero first byte would otherwise read as negative, and an empty field leaves here
// as 0 before b[0] is touched.
int32_t decode_floating(std::vector<uint8_t>& b, ValueCell* result) {
  bool all_zero = true;
  for (uint8_t v : b) all_zero &= v == 0;
  if (all_zero) {
    *result = make_integer_cell(0);
    return 0;
  }
  const bool negative = (b[0] & 0xC0) == 0;
  if (negative) {
    uint32_t carry = 1;
    for (size_t k = b.size(); k-- > 0;) {
      const uint32_t v = static_cast<uint8_t>(~b[k]) + carry;
      b[k] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
  }
  bool rest_zero = true;
  for (size_t k = 1; k < b.size(); ++k) rest_zero &= b[k] == 0;
  if (b[0] == kFloatingMarker && rest_zero) {
    *result = make_integer_cell(0);
    return 0;
  }
  const size_t pairs = b[0] & 0x0F;
  if (pairs > b.size() - 1) return kErrRange;
  std::string whole, fraction;
  for (size_t k = 1; k < b.size(); ++k) {
    uint8_t v = b[k];
    // Reverses the 100 taken off when encoding: 9D plus 100 wraps to 1. A zero byte is padding and
    // is left alone; adding 100 to it would fail the test below.
    if (negative && v != 0) v = static_cast<uint8_t>(v + 100);
    if (v > 99) return kErrVariableUsage;
    std::string& part = k <= pairs ? whole : fraction;
    part += static_cast<char>('0' + v / 10);
    part += static_cast<char>('0' + v % 10);
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  size_t first = 0;
  while (first < whole.size() && whole[first] == '0') ++first;
  std::string text = negative ? "-" : "";
  text += whole.substr(first);
  if (!fraction.empty()) text += "." + fraction;
  // A whole part of zeros was stripped to nothing, so without a fraction one digit has to be put
  // back.
  if (text.empty() || text == "-") text += '0';
  return parse_number_text(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()), result);
}

template <typename Float, typename Bits>
int32_t decode_ieee(const std::vector<uint8_t>& b, ValueCell* result) {
  // Extra bytes after the first 4 or 8 are ignored; only a field that is too short is an error.
  if (b.size() < sizeof(Bits)) return kErrStringSize;
  Bits bits = 0;
  bool all_ones = true;
  for (size_t k = 0; k < sizeof(Bits); ++k) {
    const size_t at = g_prm_switches[kPrmIeeeswap] ? sizeof(Bits) - 1 - k : k;
    bits |= static_cast<Bits>(b[at]) << (8 * k);
    all_ones &= b[k] == 0xFF;
  }
  // A field of all FF bytes decodes as 0. Its bits form a NaN, so this must come before the finite
  // test, which would refuse it.
  if (all_ones) {
    *result = make_integer_cell(0);
    return 0;
  }
  const double value = static_cast<double>(std::bit_cast<Float>(bits));
  if (!std::isfinite(value)) return kErrRange;
  if (value == 0) {
    *result = make_integer_cell(0);
    return 0;
  }
  // Fourteen significant digits: d.ddddddddddddde+x.
  char text[40];
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, kIeeeDigits - 1);
  *r.ptr = 0;
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  // Fourteen digits fit easily in 64 bits. For 1.5 the text is 1.5000000000000e+00, so the
  // mantissa is 15000000000000 and the stored exponent is 0 - 13.
  int64_t mantissa = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') mantissa = mantissa * 10 + (*p - '0');
  const int exponent = static_cast<int>(std::strtol(p + 1, nullptr, 10));
  // Values outside the limits are an error in both directions: 1e14 is accepted, 1e15 is not, and
  // 1e-15 is refused instead of becoming 0.
  if (exponent < -kIeeeMaxExponent || exponent > kIeeeMaxExponent) return kErrRange;
  store_normalised_decimal(result, negative ? -mantissa : mantissa, exponent - (kIeeeDigits - 1));
  normalise_number(result);
  return 0;
}

int32_t decode_packed(const std::vector<uint8_t>& b, int t, ValueCell* result) {
  std::string digits;
  for (uint8_t v : b) {
    // A nibble above 9 turns into a character past '9', which the loop further down refuses. The
    // sign nibble of types 10 and 11 is removed before that loop, since it would fail there.
    digits += static_cast<char>('0' + (v >> 4));
    digits += static_cast<char>('0' + (v & 0x0F));
  }
  bool negative = false;
  if (t != 12 && !digits.empty()) {
    // For type 10 only the nibble C reads as positive. Type 11 drops its last nibble without
    // looking at it.
    negative = t == 10 && digits.back() != '0' + 0x0C;
    digits.pop_back();
  }
  for (char c : digits)
    if (c > '9') return kErrVariableUsage;
  return parse_digits(negative, digits, result);
}

// A string of `bytes` bytes at the string-area top, in a scratch cell.
bool scratch_string(const uint8_t* bytes, size_t n, ValueCell* cell) {
  // The string top itself is not advanced, so the bytes last only until something else is written
  // there.
  if (n > string_area_free()) return false;
  if (n > 0) std::memmove(g_string_top, bytes, n);
  cell->clear();
  cell->b[0] = kCellString;
  cell->set_str_length(static_cast<uint16_t>(n));
  cell->set_str_offset(partition_offset(g_string_top));
  return true;
}

int32_t decode_field(int t, std::vector<uint8_t> b, ValueCell* result) {
  switch (t) {
    case 0:
    case 1:
    case 2: return parse_text(std::string(b.begin(), b.end()), result);
    case 3:
    case 4:
    case 5:
    case 6: {
      // A zero byte in front keeps the field's own top bit from being taken as a sign by the
      // handler.
      if (t == 4) b.insert(b.begin(), 0);
      uint8_t* base = g_string_top;
      ValueCell cell{};
      if (!scratch_string(b.data(), b.size(), &cell)) return kErrMemory;
      int32_t e = run_handler(t == 6 ? fn_upk : fn_dec, &cell);
      if (e == 0 && g_call_failed) e = cell.int_value();  // UPK( reporting through its result
      // Cleared so that the failure travels only in the return code; op_field_to_number decides
      // later whether to set the flag again.
      g_call_failed = 0;
      g_string_top = base;
      *result = cell;
      return e;
    }
    case 7: return decode_floating(b, result);
    case 8: return decode_ieee<float, uint32_t>(b, result);
    case 9: return decode_ieee<double, uint64_t>(b, result);
    case 10:
    case 11:
    case 12: return decode_packed(b, t, result);
    case 13: {
      bool negative = false;
      if (!b.empty() && (b.back() & 0x40)) {
        // Drops the sign bit and the bit above it, turning 0x72 back into the digit 0x32.
        b.back() = static_cast<uint8_t>(b.back() & ~0xC0);
        negative = true;
      }
      return parse_digits(negative, std::string(b.begin(), b.end()), result);
    }
    default: {
      std::string text(b.begin(), b.end());
      bool negative = false;
      // Type 15 gives its last position to the sign and removes it whatever it holds, with only
      // '-' meaning negative. For type 14 the leading sign is optional.
      if (t == 15 && !text.empty()) {
        negative = text.back() == '-';
        text.pop_back();
      } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.erase(0, 1);
      }
      // With the sign gone, a second sign, a point or a blank is refused here and never reaches
      // the number parser.
      for (char c : text)
        if (c < '0' || c > '9') return kErrVariableUsage;
      return parse_digits(negative, text, result);
    }
  }
}

}  // namespace

// Takes size, type and number from top[0] to top[2] and leaves the string in the number's cell,
// which becomes the new top. The release point is worked out before encode_field, which may
// overwrite the two upper operands.
ValueCell* op_number_to_field(ValueCell* top) {
  WorkSettings settings;
  ValueCell* x = top + 2;
  uint8_t* base = lowest_release_point(top, 3);
  std::vector<uint8_t> out;
  const int32_t error = encode_field(top, &out);
  if (error != 0) {
    raise_error(error);
    conv_empty_string(x, base);
    return x;
  }
  if (!conv_place_string(x, base, out.data(), static_cast<uint32_t>(out.size()))) conv_empty_string(x, base);
  return x;
}

ValueCell* op_field_to_number(ValueCell* top) {
  WorkSettings settings;
  // A match means a scale was pushed above the type, which moves the type and the field one cell
  // further. The marker is cleared at once so that it cannot apply to a later call.
  const bool scaled = g_ntp_scale_cell == top;
  g_ntp_scale_cell = nullptr;
  ValueCell* field = scaled ? top + 2 : top + 1;
  const ValueCell type = scaled ? top[1] : top[0];
  uint8_t* base = lowest_release_point(top, scaled ? 3 : 2);
  int32_t error = 0;
  ValueCell result = make_integer_cell(0);
  int scale = 0;
  int64_t hundredths = 0;
  if (type.kind() != kCellInteger || type.int_value() < 0 || type.int_value() > 15) error = kErrRange;
  if (error == 0 && scaled) {
    // The scale is given in hundredths, .01 to .15, with the same meaning as in the size operand
    // of the encoder.
    if (!as_hundredths(top[0], &hundredths) || hundredths < 1 || hundredths > kMaxScale) error = kErrRange;
    scale = static_cast<int>(hundredths);
  }
  if (error == 0 && !field->is_string()) error = kErrSyntax;
  // Read even when the type was rejected, but used only while error is still 0.
  const int t = type.int_value();
  if (error == 0) {
    const uint8_t* p = cell_string(*field);
    // The field is copied before the string top drops to base, since decode_field may write its
    // scratch string over the original bytes.
    std::vector<uint8_t> bytes(p, p + field->str_length());
    g_string_top = base;
    g_precision = kFloatPlaces;
    error = decode_field(t, std::move(bytes), &result);
  }
  if (error == 0) {
    const int sign = value_sign(&result);
    // Types 11 and 12 need no test here: decode_packed produces a negative number only for type
    // 10.
    if ((sign < 0 && (t == 1 || t == 4)) || (sign > 0 && type_refuses_positive(t)))
      error = kErrRange;
  }
  // Undoes the encoder's shift: 1235 with scale 3 comes back as 12.35. The other types carry their
  // own point and are only rounded.
  if (error == 0 && scale > 0) {
    if (scale_moves_point(t))
      shift_point(&result, -(scale - 1));
    else
      round_to(&result, scale - 1);
  }
  g_string_top = base;
  if (error != 0) {
    // In these states the error number becomes the result and g_call_failed marks it, with nothing
    // raised.
    if (g_stmt_code == kStmtDump || g_format_state == kFormatStateFmt || g_format_state == kFormatStateOpenDisk) {
      *field = make_integer_cell(error);
      g_call_failed = 1;
      return field;
    }
    raise_error(error);
    result = make_integer_cell(0);
  }
  *field = result;
  return field;
}

// Builds the operand cells that encode_field expects, pushing the number first so that it ends up
// at top[2]. The length is an integer, so no scale applies. Both stack tops are put back
// afterwards; the result is already in out.
int32_t encode_field_value(const ValueCell& x, int type, uint32_t length, std::vector<uint8_t>* out) {
  WorkSettings settings;
  ValueCell* const saved = g_eval_top;
  uint8_t* const strings = g_string_top;
  push_cell(x);
  push_integer(type);
  ValueCell* top = push_integer(static_cast<int32_t>(length));
  const int32_t error = encode_field(top, out);
  g_eval_top = saved;
  g_string_top = strings;
  return error;
}

// Returns the plain decoded number: the scale and the sign rules belong to op_field_to_number and
// are not applied. The working precision is set here because decode_field relies on its caller for
// it.
int32_t decode_field_value(int type, const uint8_t* bytes, uint32_t length, ValueCell* result) {
  WorkSettings settings;
  g_precision = kFloatPlaces;
  uint8_t* const strings = g_string_top;
  const int32_t error = decode_field(type, std::vector<uint8_t>(bytes, bytes + length), result);
  g_string_top = strings;
  return error;
}
