// Field value conversions between a field's bytes and BASIC values.
#include "formats/field_values.h"

#include <cstring>

#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "formats/data_names.h"
#include "formats/field_display_width.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "functions/day_numbers.h"
#include "functions/field_codec.h"
#include "startup/prm_options.h"

// Converts record fields between their stored bytes and value cells, steered by the descriptor's
// precision code, storage type and date kind. push_field_value reads, value_to_field_bytes checks
// a value and writes it, and initial_field_bytes supplies starting contents, partly by way of the
// store path. A descriptor with precision code 0 and storage type 0 takes the character branch,
// the rest are numeric. Numbers pass through Decimal, where they are rounded and scaled exactly.
// Two globals change the checks on storing: g_fields_initialising lets blanks and zeros past the
// entry rules, and g_field_finput forbids losing decimals.
uint8_t g_field_direction = 0;
uint8_t g_fields_initialising = 0;
uint8_t g_field_finput = 0;

namespace {

// The position of a character is the number of decades since the base year. The first ten are
// digits, so the first hundred years keep a plain two-digit look and letters start after that. The
// 36 characters cover 360 years, which is the limit store_date_text tests.
constexpr char kDecadeDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int32_t kDay1900Base = 693597;  // day number of 31 December 1899
constexpr int64_t kPow10[19] = {1LL, 10LL, 100LL, 1000LL, 10000LL, 100000LL, 1000000LL, 10000000LL,
                                100000000LL, 1000000000LL, 10000000000LL, 100000000000LL, 1000000000000LL,
                                10000000000000LL, 100000000000000LL, 1000000000000000LL,
                                10000000000000000LL, 100000000000000000LL, 1000000000000000000LL};

// The value is m x 10^e, so a hundredths cell holding 1250 becomes {1250, -2}, that is 12.50.
struct Decimal {
  int64_t m = 0;
  int e = 0;
};

Decimal to_decimal(const ValueCell& c) {
  switch (c.kind()) {
    case kCellInteger: return {c.int_value(), 0};
    case kCellHundredths: return {c.int_value(), -2};
    default: return {c.mantissa(), c.exponent()};
  }
}

ValueCell from_decimal(Decimal d) {
  ValueCell c{};
  store_normalised_decimal(&c, d.m, d.e);
  return c;
}

// Rounds to `places` decimals, half away from zero.
Decimal round_places(Decimal d, int places) {
  // A number with few enough decimals keeps its own exponent, so the result may have fewer
  // decimals than `places`: {5, 0} stays {5, 0}.
  if (d.e >= -places) return d;
  const int drop = -places - d.e;
  if (drop > 18) return {0, -places};
  const int64_t p = kPow10[drop];
  int64_t q = d.m / p;
  const int64_t r = d.m % p;
  // The remainder takes the sign of the mantissa, hence one test for each sign. Rounding 1.25 to
  // one place gives p 10, q 12 and r 5, which becomes 13; for -1.25, q is -12 and r is -5, which
  // becomes -13.
  if (r >= p / 2 + (p % 2)) ++q;
  if (-r >= p / 2 + (p % 2)) --q;
  return {q, -places};
}

// The integer value of d x 10^shift (d already rounded so that it is one).
bool to_integer(Decimal d, int shift, int64_t* out) {
  int e = d.e + shift;
  int64_t m = d.m;
  while (e > 0) {
    if (m > INT64_MAX / 10 || m < INT64_MIN / 10) return false;
    m *= 10;
    --e;
  }
  while (e < 0) {
    // Digits behind the point are cut off, not rounded. Callers with shift 0 use this to get the
    // whole part: {1250, -2} gives 12. Only the multiplying loop can fail, when the result would
    // leave 64 bits.
    m /= 10;
    ++e;
  }
  *out = m;
  return true;
}

// An integer cell holds 32 bits, so a larger value goes into a decimal cell instead.
ValueCell integer_cell(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return make_integer_cell(static_cast<int32_t>(v));
  return from_decimal({v, 0});
}

bool scaled_type(uint32_t s) { return (s >= 3 && s <= 6) || s >= 10; }

[[noreturn]] void refuse(int32_t code) {
  raise_format_error(code);
  throw_error(code);
}

// An empty text counts as blank, too.
bool all_blank(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

// On failure *v keeps its earlier value.
bool two_digits(const uint8_t* p, int32_t* v) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  *v = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

// The month is tested first, so month_length is asked only about months 1 to 12.
bool valid_day(int32_t year, int32_t month, int32_t day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= month_length(year, month);
}

// Checks a date text of kinds 1, 2, 3, 4, 6 and 7 in its value form.
bool valid_date_text(uint32_t k, const std::string& t) {
  const auto* p = reinterpret_cast<const uint8_t*>(t.data());
  int32_t a = 0, b = 0, c = 0, d = 0;
  if (k == 4) {
    if (t.size() != 5 || !two_digits(p, &a) || !two_digits(p + 2, &b) || p[4] < '0' || p[4] > '9') return false;
    // The last three of the five digits are the day of the year, the first two the year in the
    // 1900s: 24366 is split into 24, 36 and 6, which makes day 366 of 1924, a leap year.
    const int32_t doy = b * 10 + (p[4] - '0');
    return doy >= 1 && doy <= (is_leap_year(1900 + a) ? 366 : 365);
  }
  // The letter's year is not worked out here. Month and day are checked against the leap year
  // 2000, so 29 February passes for whatever decade the letter means.
  if (k == 2 && t.size() == 6 && p[0] >= 'A' && p[0] <= 'Z' && p[1] >= '0' && p[1] <= '9') {
    // The stored form: a decade letter counted from the base year.
    return two_digits(p + 2, &b) && two_digits(p + 4, &c) && valid_day(2000, b, c);
  }
  if (t.size() == 6) {
    if (!two_digits(p, &a) || !two_digits(p + 2, &b) || !two_digits(p + 4, &c)) return false;
    // Kind 2 has the order YYMMDD and kind 3 DDMMYY. Two-digit years are checked as 2000 to 2099.
    if (k == 2) return valid_day(2000 + a, b, c);
    if (k == 3) return valid_day(2000 + c, b, a);
    return valid_day(2000 + c, a, b);  // 1, 6 and 7: MMDDYY
  }
  if (t.size() == 8 && (k == 2 || k == 6 || k == 7)) {
    if (!two_digits(p, &a) || !two_digits(p + 2, &b) || !two_digits(p + 4, &c) || !two_digits(p + 6, &d)) return false;
    if (k == 2) return valid_day(a * 100 + b, c, d);
    return valid_day(c * 100 + d, a, b);  // MMDDYYYY
  }
  return false;
}

// The yes and no characters: the system format QDSV's YES-CHAR and
// NO-CHAR when it is included in the local view, else Y and N.
bool yes_no_accepts(uint8_t ch) {
  static const uint8_t kSystemFormat[kFormatNameBytes] = {'Q', 'D', 'S', 'V', ' ', ' ', ' ', ' '};
  // The first matching format decides alone. Once it is found, a character that neither field
  // holds is refused, even when both fields are absent or blank; Y and N count only when no such
  // format is included.
  for (auto& r : g_format_table) {
    FormatRecord* f = r.get();
    if (!(f->include_flags & kIncludedLocal) || !view_present(f, kViewLocal) ||
        std::memcmp(f->name, kSystemFormat, kFormatNameBytes) != 0)
      continue;
    const std::vector<uint8_t>& image = f->lists[kListImage + kViewLocal];
    for (const char* name : {"YES-CHAR", "NO-CHAR"}) {
      uint8_t key[kFieldNameBytes];
      std::memset(key, ' ', sizeof key);
      std::memcpy(key, name, std::strlen(name));
      const int n = find_format_field(f, key, kFieldNameBytes);
      const uint8_t* d = format_field(f, static_cast<uint32_t>(n));
      if (d == nullptr || field_length(d) == 0) continue;
      // The field offset is made relative to the start of the image. An offset below image_start
      // would wrap to a huge number, which the bounds test then skips.
      const uint32_t at = field_offset(d) - f->image_start;
      if (at >= image.size() || image[at] == ' ') continue;
      if (image[at] == ch) return true;
    }
    return false;
  }
  return ch == 'Y' || ch == 'N';
}

std::string cell_text(const ValueCell& v) {
  if (v.is_string()) return std::string(reinterpret_cast<const char*>(cell_string(v)), v.str_length());
  return number_text_of(v);
}

// Date kinds 2, 6 and 7: value form to stored bytes.
void store_date_text(uint32_t k, const std::string& t, uint8_t* dest, uint32_t length) {
  // The text must have passed valid_date_text or be blank, because the digit pairs are read
  // without looking at the results. Filling first means that a blank date leaves blanks.
  std::memset(dest, ' ', length);
  if (t.empty() || all_blank(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()))) return;
  const auto* p = reinterpret_cast<const uint8_t*>(t.data());
  int32_t a = 0, b = 0, c = 0, d = 0;
  two_digits(p, &a);
  two_digits(p + 2, &b);
  two_digits(p + 4, &c);
  if (t.size() == 8) two_digits(p + 6, &d);
  if (k == 2) {
    std::string out = t;
    // An eight-digit year is shortened to two characters. With base year 1900, 20240315 lies 124
    // years on, so decade 12 gives C and the stored text is C40315; 19850315 gives 850315. A
    // six-character text is stored as it stands.
    if (t.size() == 8) {
      const int32_t year = a * 100 + b;
      const int32_t from_base = year - static_cast<int32_t>(g_prm_base_year);
      if (from_base < 0 || from_base >= 360) refuse(kErrInvalidDataValue);
      out = std::string(1, kDecadeDigits[from_base / 10]) + static_cast<char>('0' + from_base % 10) + t.substr(4);
    }
    std::memcpy(dest, out.data(), out.size() < length ? out.size() : length);
    return;
  }
  const int32_t year = t.size() == 8 ? c * 100 + d : 1900 + c;
  // Kind 6 keeps century and year as two binary bytes followed by the month and day digits:
  // 03152024 becomes the bytes 20 and 24, then 0315.
  if (k == 6) {
    if (length < 6) return;
    dest[0] = static_cast<uint8_t>(year / 100);
    dest[1] = static_cast<uint8_t>(year % 100);
    std::memcpy(dest + 2, p, 4);
    return;
  }
  if (length < 3) return;
  // Kind 7 keeps year, month and day as one byte each, all one higher than their value: 031524 is
  // taken as 1924 and gives 25, 4 and 16. push_field_value takes the one off again.
  dest[0] = static_cast<uint8_t>(year - 1900 + 1);
  dest[1] = static_cast<uint8_t>(a + 1);
  dest[2] = static_cast<uint8_t>(b + 1);
}

}  // namespace

std::string number_text_of(const ValueCell& number) {
  ValueCell c = number;
  uint8_t buffer[32];
  // The text carries its own minus sign.
  uint8_t* last = format_number_text(&c, buffer);
  // The formatter returns the address of the last character, not one past it, hence the added one.
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(last - buffer + 1));
}

bool text_to_number(const uint8_t* text, uint32_t length, ValueCell* out) {
  uint32_t from = 0, to = length;
  while (from < to && text[from] == ' ') ++from;
  while (to > from && text[to - 1] == ' ') --to;
  // Empty or blank text counts as the number 0 and succeeds, so a blank stored into a numeric
  // field is then checked as a zero.
  if (from == to) {
    *out = make_integer_cell(0);
    return true;
  }
  return parse_number_text(text + from, static_cast<uint16_t>(to - from), out) == 0;
}

// Date kinds 5 and 8 in a character field push a number, its other kinds push text, and numeric
// fields push the decoded and scaled number. Null comes back on two paths: kind 8 text that is no
// number, and a failed decode.
ValueCell* push_field_value(const uint8_t* d, const uint8_t* bytes, uint32_t length) {
  const uint32_t P = field_precision(d), S = field_type(d), K = field_date_kind(d);
  if (P == 0 && S == 0) {
    // A character field: the text, or its date value form.
    if (K == 5 && length > 0) {
      if (all_blank(bytes, length)) {
        return push_cell(make_integer_cell(0));
      }
      int64_t v = 0;
      for (uint32_t i = 0; i < length; ++i) v = (v << 8) | bytes[i];
      // The bytes are a two's complement number, most significant first. Three bytes FF FF FF read
      // as 16777215, less 2^24 is -1. With eight bytes the sign is already in place, and a shift
      // by 64 would be undefined.
      if (length < 8 && (bytes[0] & 0x80)) v -= static_cast<int64_t>(1) << (8 * length);
      if (length == 4) {
        // Four bytes count days from 31 December 1899, so a stored 1 becomes 693598. Zero and 80
        // 00 00 00 both mean no date; the second is the form that storing writes.
        const bool none = v == 0 || (bytes[0] == 0x80 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0);
        return push_cell(none ? make_integer_cell(0) : integer_cell(v + kDay1900Base));
      }
      // Other lengths hold ten-thousandths of a day and so carry a time: 6935985000 reads as
      // 693598.5.
      return push_cell(from_decimal({v, -4}));
    }
    if (K == 8) {
      if (all_blank(bytes, length)) {
        return push_cell(make_integer_cell(0));
      }
      ValueCell n = make_integer_cell(0);
      if (!text_to_number(bytes, length, &n)) return nullptr;
      return push_cell(n);
    }
    std::string t(reinterpret_cast<const char*>(bytes), length);
    if (K == 2 && length >= 6 && !(bytes[0] >= '0' && bytes[0] <= '9') && !all_blank(bytes, length)) {
      const char* pos = std::strchr(kDecadeDigits, bytes[0]);
      // strchr also finds the terminating zero when the byte is 0, which the test of *pos rules
      // out. With base year 1900, C40315 becomes 20240315.
      if (pos != nullptr && *pos != 0 && bytes[1] >= '0' && bytes[1] <= '9') {
        const int32_t year = static_cast<int32_t>(g_prm_base_year) + 10 * static_cast<int32_t>(pos - kDecadeDigits) +
                             (bytes[1] - '0');
        char y[8];
        std::snprintf(y, sizeof y, "%04d", year % 10000);
        t = std::string(y, 4) + t.substr(2);
      }
    } else if (K == 6 && length >= 6) {
      if (all_blank(bytes, length)) {
        t.assign(8, ' ');
      } else {
        char y[8];
        // Years of century 19 give six characters, others eight: 19 and 85 before 0315 read as
        // 031585, while 20 and 24 read as 03152024. The value's length thus tells the century.
        if (bytes[0] == 19)
          std::snprintf(y, sizeof y, "%02u", bytes[1] % 100u);
        else
          std::snprintf(y, sizeof y, "%04u", (bytes[0] * 100u + bytes[1]) % 10000u);
        t = std::string(reinterpret_cast<const char*>(bytes + 2), 4) + y;
      }
    } else if (K == 7 && length >= 3) {
      // Three blanks cannot be mistaken for a date: the byte 32 would mean month 31.
      if (all_blank(bytes, 3)) {
        t.assign(6, ' ');
      } else {
        const int32_t year = 1900 + bytes[0] - 1, month = bytes[1] - 1, day = bytes[2] - 1;
        char out[16];
        if (year < 2000)
          std::snprintf(out, sizeof out, "%02d%02d%02d", month % 100, day % 100, year % 100);
        else
          std::snprintf(out, sizeof out, "%02d%02d%04d", month % 100, day % 100, year % 10000);
        t = out;
      }
    }
    return push_string(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()));
  }
  ValueCell number = make_integer_cell(0);
  if (decode_field_value(static_cast<int>(S), bytes, length, &number) != 0) return nullptr;
  const uint32_t p1 = P == 0 ? 0 : P - 1;
  if (scaled_type(S) && p1 > 0) {
    Decimal x = to_decimal(number);
    // Lowering the exponent puts the implied point back: a decoded 1234 with precision code 3
    // becomes 12.34.
    x.e -= static_cast<int>(p1);
    number = from_decimal(x);
  }
  return push_cell(number);
}

// The branches are tried in this order: yes/no fields, day counts, other character fields,
// numbers. A yes/no field therefore never reaches the date or entry rules further down.
void value_to_field_bytes(const uint8_t* d, const ValueCell& value, uint8_t* dest, uint32_t length) {
  const uint32_t P = field_precision(d), S = field_type(d), K = field_date_kind(d), E = field_rule(d),
                 C = field_class(d);
  const bool character = P == 0 && S == 0;
  if (character && field_yes_no(d)) {
    const std::string t = cell_text(value);
    if (!value.is_string() || t.size() != 1) refuse(kErrInvalidDataValue);
    // Entry rules 0 and 1 allow a blank as well; under higher rules only the yes and no characters
    // pass.
    if (!(E <= 1 && t[0] == ' ') && !yes_no_accepts(static_cast<uint8_t>(t[0]))) refuse(kErrInvalidDataValue);
    std::memset(dest, ' ', length);
    dest[0] = static_cast<uint8_t>(t[0]);
    return;
  }
  if (character && (K == 5 || K == 8)) {
    ValueCell n = value;
    if (value.is_string() && !text_to_number(cell_string(value), value.str_length(), &n)) refuse(kErrInvalidDataValue);
    // Four decimals is the resolution of the stored day fraction, so the value is rounded to that
    // before the branches for the two kinds.
    Decimal x = round_places(to_decimal(n), 4);
    if (K == 8) {
      const std::string t = number_text_of(from_decimal(x));
      // Kind 8 is text set to the right. A number that is too long is refused, since cutting it
      // would change the value.
      if (t.size() > length) refuse(kErrInvalidDataValue);
      std::memset(dest, ' ', length);
      std::memcpy(dest + length - t.size(), t.data(), t.size());
      return;
    }
    int64_t v = 0;
    if (length == 4) {
      to_integer(x, 0, &v);
      // Four bytes keep whole days, so 693598.75 loses its fraction and is stored as 1. Days
      // before 1 January 1900 are refused, except 0, which stands for no date.
      if (v != 0 && v < kDay1900Base + 1) refuse(kErrInvalidDataValue);
      if (v == 0) {
        const uint8_t none[4] = {0x80, 0, 0, 0};
        std::memcpy(dest, none, 4);
        return;
      }
      v -= kDay1900Base;
    } else if (!to_integer(x, 4, &v)) {
      refuse(kErrInvalidDataValue);
    }
    for (uint32_t i = length; i > 0; --i) {
      dest[i - 1] = static_cast<uint8_t>(v & 0xFF);
      v >>= 8;
    }
    return;
  }
  if (character) {
    std::string t = cell_text(value);
    if (K == 1 || K == 2 || K == 3 || K == 4 || K == 6 || K == 7) {
      const bool blank = all_blank(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()));
      if (!blank && !valid_date_text(K, t)) refuse(kErrInvalidDataValue);
      if (blank && E >= 2 && !g_fields_initialising) refuse(kErrInvalidDataValue);
      if (K == 2 || K == 6 || K == 7) {
        store_date_text(K, t, dest, length);
        return;
      }
    } else {
      const bool blank = all_blank(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()));
      if ((E == 2 || E == 3) && blank && !g_fields_initialising) refuse(kErrInvalidDataValue);
      // Rules 1 and 3 want the field filled completely, and rules 2 and 3 want it not blank. A
      // blank text under rule 1 passes whatever its length.
      if ((E == 1 || E == 3) && !t.empty() && !blank && t.size() != length) refuse(kErrInvalidDataValue);
    }
    std::memset(dest, (C == 2 || C == 3) ? '0' : ' ', length);
    const uint32_t n = static_cast<uint32_t>(t.size());
    // Classes 1, 3 and 4 set the text to the right and cut a long one at the front; the others cut
    // at the end. Classes 2 and 3 fill with zeros, so 12 in a five-byte class 3 field becomes
    // 00012.
    if (C == 1 || C == 3 || C == 4) {
      if (n >= length)
        std::memcpy(dest, t.data() + (n - length), length);
      else
        std::memcpy(dest + (length - n), t.data(), n);
    } else {
      std::memcpy(dest, t.data(), n < length ? n : length);
    }
    return;
  }
  // A numeric field.
  ValueCell n = value;
  if (value.is_string() && !text_to_number(cell_string(value), value.str_length(), &n)) refuse(kErrDataNameMismatch);
  const int sign = value_sign(&n);
  if (E >= 2 && sign == 0 && !g_fields_initialising) refuse(kErrInvalidDataValue);
  // Types 1, 4, 11 and 12 take no negative numbers, types 2 and 5 no positive ones; zero passes
  // for both groups.
  if ((sign < 0 && (S == 1 || S == 4 || S == 11 || S == 12)) || (sign > 0 && (S == 2 || S == 5)))
    refuse(kErrInvalidDataValue);
  const uint32_t p = P == 0 ? 1 : P;
  const int places = static_cast<int>(p - 1);
  Decimal x = to_decimal(n);
  const Decimal rounded = round_places(x, places);
  if (g_field_finput && (rounded.m != x.m || rounded.e != x.e)) {
    // More decimals than the field keeps: refused as typed.
    Decimal back = rounded;
    // The rounded number is brought back to the typed scale to see whether a digit was lost. With
    // two places, 1.255 rounds to 126, comes back as 1260 against 1255 and is refused, while 1.250
    // passes.
    while (back.e > x.e) {
      back.m *= 10;
      --back.e;
    }
    if (back.m != x.m) refuse(kErrInvalidDataValue);
  }
  x = rounded;
  int64_t integer_part = 0;
  to_integer(x, 0, &integer_part);
  if (integer_part < 0) integer_part = -integer_part;
  // A zero whole part counts as no digits, so .25 fits a field with no room before the point.
  const std::string digits = integer_part == 0 ? std::string() : std::to_string(integer_part);
  const bool signed_type = S == 0 || S == 2 || S == 3 || S == 5 || S == 6 || S == 7 || S == 8 || S == 9 || S == 10 ||
                           S == 13 || S == 14 || S == 15;
  // What remains of the display width without decimals, point and sign is the room before the
  // point. Type 3 with two bytes and code 3 shows 7 characters, less 2, 1 and 1 leaves 3 digits.
  // The encoder may still refuse a number that passes here.
  const int32_t room = field_display_width(length, S, 0, p) - places - (p > 1 ? 1 : 0) - (signed_type ? 1 : 0);
  if (static_cast<int32_t>(digits.size()) > room) refuse(kErrInvalidDataValue);
  // The binary codecs take whole numbers only as integers; a zero in
  // decimal form would count as a fraction there.
  ValueCell stored = x.m == 0 ? make_integer_cell(0) : from_decimal(x);
  if (scaled_type(S) && places > 0) {
    int64_t v = 0;
    if (!to_integer(x, places, &v)) refuse(kErrInvalidDataValue);
    stored = integer_cell(v);
  }
  std::vector<uint8_t> out;
  // The size test protects the copy below, which takes exactly `length` bytes. In the numeric
  // branch dest is written only here, so a refused number leaves the old contents.
  if (encode_field_value(stored, static_cast<int>(S), length, &out) != 0 || out.size() != length)
    refuse(kErrInvalidDataValue);
  std::memcpy(dest, out.data(), length);
}

void initial_field_bytes(const uint8_t* d, uint8_t* dest, uint32_t length) {
  const uint32_t P = field_precision(d), S = field_type(d), K = field_date_kind(d);
  if (P == 0 && S == 0) {
    if (K == 5 || K == 8) {
      // The flag goes back to its former value, not to 0, since this may run inside a wider
      // initialisation. Going through the store path gives a four-byte kind 5 field 80 00 00 00
      // instead of blanks.
      const uint8_t saved = g_fields_initialising;
      g_fields_initialising = 1;
      value_to_field_bytes(d, make_integer_cell(0), dest, length);
      g_fields_initialising = saved;
      return;
    }
    std::memset(dest, ' ', length);
    return;
  }
  switch (S) {
    case 0:
    case 1:
    case 2:
      std::memset(dest, ' ', length);
      if (length) dest[length - 1] = '0';
      return;
    case 6:
    case 7: {
      std::vector<uint8_t> out;
      const ValueCell v = make_integer_cell(S == 6 ? 1 : 0);
      // Should the encoder fail or give another length, the field falls back to zero bytes.
      if (encode_field_value(v, static_cast<int>(S), length, &out) == 0 && out.size() == length)
        std::memcpy(dest, out.data(), length);
      else
        std::memset(dest, 0, length);
      return;
    }
    case 10:
    case 11:
      std::memset(dest, 0, length);
      // Packed decimal keeps the sign in the low half of the last byte: C for plus in type 10, F
      // for unsigned in type 11.
      if (length) dest[length - 1] = S == 10 ? 0x0C : 0x0F;
      return;
    case 13: std::memset(dest, '0', length); return;
    case 14:
      std::memset(dest, '0', length);
      if (length) dest[0] = '+';
      return;
    case 15:
      std::memset(dest, '0', length);
      if (length) dest[length - 1] = '+';
      return;
    default: std::memset(dest, 0, length); return;
  }
}
