// DTN( and NTD(: date text read and written under date masks. A mask names
// date and time elements by letter groups ("YYYY", "MON", "DD", "HH" ...);
// every other character is literal text.
#include <cstring>
#include <string>

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "functions/conversion_support.h"
#include "functions/date_functions.h"
#include "functions/date_names.h"
#include "functions/string_result.h"
#include "startup/ipl_lines.h"

const char kDefaultDateMask[] = "DD-MON-YYYY HH:MI:SS";

namespace {

constexpr uint16_t kDateMaskVariable = 4;
constexpr int kMaxFractionDigits = 6;

// kLiteral marks mask characters copied or compared as they stand. The case variants are separate
// elements because the case of the mask letters sets the case of the text.
enum DateElement : uint8_t {
  kLiteral,
  kYear4,
  kYear3,
  kYear2,
  kMonthNumber,
  kMonUpper,
  kMonCap,
  kMonthUpper,
  kMonthCap,
  kDayOfMonth,
  kDayOfYear,
  kDyUpper,
  kDyCap,
  kDyLower,
  kDayUpper,
  kDayCap,
  kDayLower,
  kHour,
  kMinute,
  kSecond,
  kSecondFraction,
  kMeridian,
};

struct Spelling {
  const char* text;
  DateElement element;
};

// Matching is case-sensitive, so "MON" and "Mon" differ. The order of the entries does not matter,
// since a spelling counts as complete only at its exact length. "AM" and "PM" are one element:
// either one in the mask stands for both halves of the day.
const Spelling kSpellings[] = {
    {"YYYY", kYear4},       {"YYY", kYear3},     {"YY", kYear2},      {"MONTH", kMonthUpper}, {"Month", kMonthCap},
    {"MON", kMonUpper},     {"Mon", kMonCap},    {"MM", kMonthNumber}, {"MI", kMinute},       {"DDD", kDayOfYear},
    {"DD", kDayOfMonth},    {"DAY", kDayUpper},  {"Day", kDayCap},    {"day", kDayLower},     {"DY", kDyUpper},
    {"Dy", kDyCap},         {"dy", kDyLower},    {"HH", kHour},       {"SS", kSecond},        {"AM", kMeridian},
    {"PM", kMeridian},
};

struct MaskToken {
  DateElement element;
  uint32_t length;          // mask characters used
  uint32_t fraction_digits; // kSecondFraction
};

// Exactly the first letters of the spellings. A new spelling with another first letter must be
// added here too, or the scan takes it for literal text.
bool is_element_letter(uint8_t c) {
  return c == 'A' || c == 'D' || c == 'H' || c == 'M' || c == 'P' || c == 'S' || c == 'Y' || c == 'd';
}

// The length test comes first so that the comparison stays inside the spelling.
bool is_prefix_of_element(const uint8_t* m, uint32_t n) {
  for (const Spelling& s : kSpellings)
    if (std::strlen(s.text) >= n && std::memcmp(s.text, m, n) == 0) return true;
  return false;
}

bool complete_element(const uint8_t* m, uint32_t n, DateElement* e) {
  for (const Spelling& s : kSpellings)
    if (std::strlen(s.text) == n && std::memcmp(s.text, m, n) == 0) {
      *e = s.element;
      return true;
    }
  return false;
}

// The element at m[pos]. Reading (DTN() an incomplete element in the middle
// of the mask is error 26; writing (NTD() copies it as literal text.
int scan_mask_element(const uint8_t* m, uint32_t len, uint32_t pos, bool writing, MaskToken* t) {
  t->fraction_digits = 0;
  t->element = kLiteral;
  t->length = 1;
  if (!is_element_letter(m[pos])) return 0;
  uint32_t n = 1;
  while (pos + n < len && is_prefix_of_element(m + pos, n + 1)) ++n;
  DateElement e;
  if (complete_element(m + pos, n, &e)) {
    t->element = e;
    t->length = n;
    // "SS" followed by ".S" becomes one element with the fraction. "SS.SSS" has three fraction
    // digits and length 6. After six digits the count stops, and a further "S" is scanned as a new
    // element.
    if (e == kSecond && pos + 3 < len && m[pos + 2] == '.' && m[pos + 3] == 'S') {
      uint32_t k = 0;
      while (k < kMaxFractionDigits && pos + 3 + k < len && m[pos + 3 + k] == 'S') ++k;
      t->element = kSecondFraction;
      t->fraction_digits = k;
      t->length = 3 + k;
    }
    return 0;
  }
  const bool at_end = pos + n == len;
  if (at_end) {
    // "MONT" at the end is the abbreviation and a literal "T".
    if (n == 4 && (std::memcmp(m + pos, "MONT", 4) == 0 || std::memcmp(m + pos, "Mont", 4) == 0)) {
      t->element = m[pos + 1] == 'O' ? kMonUpper : kMonCap;
      t->length = 3;
      return 0;
    }
    // An incomplete element at the very end of the mask is literal text in both directions:
    // "YYYYY" is the year and a literal "Y".
    t->length = n;
    return 0;
  }
  if (n == 1) {
    // In writing, "MP" is taken as one literal so that its "P" cannot join a following "M": "MPM"
    // is copied unchanged.
    if (writing && m[pos] == 'M' && m[pos + 1] == 'P') t->length = 2;
    // When reading, a lone letter is literal only if the next character could begin an element, or
    // if it is "H". So "AYY" is a literal "A" and a year, while "A-" is error 26.
    if (writing || is_element_letter(m[pos + 1]) || m[pos] == 'H') return 0;
    return kErrVariableUsage;
  }
  // A longer incomplete run, such as the "DA" of "DAT-", is copied whole in writing and is error
  // 26 in reading.
  if (writing) {
    t->length = n;
    return 0;
  }
  return kErrVariableUsage;
}

// Looks for ".S" anywhere in the mask, not only after "SS". The answer decides whether
// write_date_text cuts the time to microseconds or rounds it to whole seconds.
bool mask_has_fraction(const uint8_t* m, uint32_t len) {
  for (uint32_t i = 0; i + 1 < len; ++i)
    if (m[i] == '.' && m[i + 1] == 'S') return true;
  return false;
}

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }
uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }
bool is_upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(uint8_t c) { return c >= 'a' && c <= 'z'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Working precision raised to floating for the date arithmetic.
struct FloatingPrecision {
  // The member initialiser runs before the constructor body, so the caller's precision is saved
  // before 127 replaces it. The destructor puts it back on every way out of the scope.
  int8_t saved = g_precision;
  FloatingPrecision() { g_precision = 127; }
  ~FloatingPrecision() { g_precision = saved; }
  FloatingPrecision(const FloatingPrecision&) = delete;
  FloatingPrecision& operator=(const FloatingPrecision&) = delete;
};

// acc += numerator / denominator, in decimal arithmetic.
void add_ratio(ValueCell* acc, int64_t numerator, int64_t denominator) {
  ValueCell pair[2];
  pair[0] = make_decimal_cell(denominator, 0);
  pair[1] = make_decimal_cell(numerator, 0);
  normalise_number(&pair[0]);
  normalise_number(&pair[1]);
  if (divide_numbers(pair, 127) != 0) return;
  normalise_number(&pair[1]);
  ValueCell sum[2] = {pair[1], *acc};
  op_add(sum);
  *acc = sum[1];
}

// --- reading --------------------------------------------------------------

class DateReader {
 public:
  // The reader keeps only a pointer to the text, so the caller's bytes must stay in place until
  // read() returns.
  DateReader(const uint8_t* text, uint32_t length) : text_(text), length_(length) {}

  int read(const uint8_t* mask, uint32_t mask_length, ValueCell* result);

 private:
  int digits(uint32_t count, int32_t* value);
  int optional_sign(bool* negative);
  int read_element(const MaskToken& t, bool last);
  int read_month_abbreviation(bool capitalised);
  int read_month_name(bool capitalised);
  int read_weekday(DateElement e);

  const uint8_t* text_;
  uint32_t length_;
  uint32_t at_ = 0;
  DateFields f_{};
  uint32_t microseconds_ = 0;
  bool two_digit_year_ = false;
  // Set by every date element and by no time element. While it is false, the number is a time
  // alone, on day 0.
  bool date_read_ = false;
};

// Takes exactly `count` digits, so "7" does not satisfy a two-digit element and gives error 26.
int DateReader::digits(uint32_t count, int32_t* value) {
  int32_t v = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at_ >= length_ || !is_digit(text_[at_])) return kErrVariableUsage;
    v = v * 10 + (text_[at_++] - '0');
  }
  *value = v;
  return 0;
}

// Only a minus is taken. A plus stays in the text and makes the digits after it fail.
int DateReader::optional_sign(bool* negative) {
  *negative = at_ < length_ && text_[at_] == '-';
  if (*negative) ++at_;
  return 0;
}

// The case must fit the mask: "MON" wants "JAN", "Mon" wants "Jan". The letters are then raised to
// match the stored names. Names shorter than three letters cannot match, and where two months
// share their first three letters the earlier one is taken.
int DateReader::read_month_abbreviation(bool capitalised) {
  if (at_ + 3 > length_) return kErrVariableUsage;
  uint8_t t[3];
  for (int i = 0; i < 3; ++i) {
    const uint8_t c = text_[at_ + i];
    const bool ok = (i == 0 || !capitalised) ? is_upper(c) : is_lower(c);
    if (!ok) return kErrVariableUsage;
    t[i] = upper(c);
  }
  for (int m = 0; m < 12; ++m)
    if (g_month_name_lengths[m] >= 3 && std::memcmp(g_month_names[m], t, 3) == 0) {
      f_.month = static_cast<uint16_t>(m);
      f_.month_given = 1;
      at_ += 3;
      return 0;
    }
  return kErrVariableUsage;
}

int DateReader::read_month_name(bool capitalised) {
  if (!capitalised) {
    // The upper-case form takes the longest stored name at this place and leaves what follows to
    // the mask, so "MAYOR" reads as MAY with "OR" still to come. The stored names are upper case,
    // so lower-case text does not match.
    const int m = match_month_name(text_ + at_, length_ - at_);
    if (m == 12) return kErrVariableUsage;
    f_.month = static_cast<uint16_t>(m);
    f_.month_given = 1;
    at_ += g_month_name_lengths[m];
    return 0;
  }
  if (at_ >= length_ || !is_upper(text_[at_])) return kErrVariableUsage;
  uint8_t word[kMonthNameBufferSize];
  uint32_t n = 0;
  word[n++] = text_[at_];
  // The capitalised form collects the whole run of lower-case letters first, and that run must
  // equal a name: "Mayor" is refused where "MAYOR" is not.
  while (at_ + n < length_ && n < sizeof word && is_lower(text_[at_ + n])) {
    word[n] = upper(text_[at_ + n]);
    ++n;
  }
  for (int m = 0; m < 12; ++m)
    if (g_month_name_lengths[m] == n && std::memcmp(g_month_names[m], word, n) == 0) {
      f_.month = static_cast<uint16_t>(m);
      f_.month_given = 1;
      at_ += n;
      return 0;
    }
  return kErrVariableUsage;
}

// The text matches the stored upper-case name in the element's case.
bool matches_in_case(const uint8_t* text, const uint8_t* name, uint32_t n, int letter_case) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t want = (letter_case == 2 || (letter_case == 1 && i > 0)) ? lower(name[i]) : name[i];
    if (text[i] != want) return false;
  }
  return true;
}

int DateReader::read_weekday(DateElement e) {
  const bool full = e == kDayUpper || e == kDayCap || e == kDayLower;
  const int letter_case = (e == kDayUpper || e == kDyUpper) ? 0 : (e == kDayCap || e == kDyCap) ? 1 : 2;
  for (int w = 0; w < 7; ++w) {
    const uint32_t n = full ? g_day_name_lengths[w] : 3;
    if (g_day_name_lengths[w] < n || at_ + n > length_) continue;
    if (matches_in_case(text_ + at_, g_day_names[w], n, letter_case)) {
      // Stored one higher than the Friday-first index, so that 0 still means that no weekday was
      // read.
      f_.weekday = static_cast<uint16_t>(w + 1);
      at_ += n;
      return 0;
    }
  }
  return kErrVariableUsage;
}

// `last` is true when the element ends the mask; only the day of the month uses it.
int DateReader::read_element(const MaskToken& t, bool last) {
  int32_t v = 0;
  int r = 0;
  bool negative = false;
  switch (t.element) {
    case kYear4:
    case kYear3:
    case kYear2: {
      optional_sign(&negative);
      const uint32_t n = t.element == kYear4 ? 4 : t.element == kYear3 ? 3 : 2;
      if ((r = digits(n, &v)) != 0) return r;
      f_.year = static_cast<int16_t>(negative ? -v : v);
      f_.year_given = 1;
      // Only an unsigned "YY" gets a century from window_year: "-05" stays year -5, and a
      // three-digit year is taken as it stands. A later year element replaces both the year and
      // this flag.
      two_digit_year_ = t.element == kYear2 && !negative;
      date_read_ = true;
      return 0;
    }
    case kMonthNumber:
      if ((r = digits(2, &v)) != 0) return r;
      // Held zero-based, like the index that the month names give: "03" is stored as 2.
      f_.month = static_cast<uint16_t>(v - 1);
      f_.month_given = 1;
      date_read_ = true;
      return 0;
    case kMonUpper:
    case kMonCap:
      date_read_ = true;
      return read_month_abbreviation(t.element == kMonCap);
    case kMonthUpper:
    case kMonthCap:
      date_read_ = true;
      return read_month_name(t.element == kMonthCap);
    case kDayOfMonth:
      // At the end of the mask one digit is enough, so "DD" reads "7" as well as "07". Elsewhere
      // two digits are needed, because the next element may follow without a separator.
      if (last) {
        if ((r = digits(1, &v)) != 0) return r;
        if (at_ < length_ && is_digit(text_[at_])) v = v * 10 + (text_[at_++] - '0');
      } else if ((r = digits(2, &v)) != 0) {
        return r;
      }
      f_.day = static_cast<uint16_t>(v);
      f_.day_given = 1;
      date_read_ = true;
      return 0;
    case kDayOfYear: {
      if ((r = digits(1, &v)) != 0) return r;
      // One to three digits, as many as the text has, so a digit that belongs to a following
      // element would be taken too.
      for (int i = 0; i < 2 && at_ < length_ && is_digit(text_[at_]); ++i) v = v * 10 + (text_[at_++] - '0');
      if (v == 0) return kErrRange;
      f_.day_of_year = static_cast<uint16_t>(v);
      date_read_ = true;
      return 0;
    }
    case kDyUpper:
    case kDyCap:
    case kDyLower:
    case kDayUpper:
    case kDayCap:
    case kDayLower:
      date_read_ = true;
      return read_weekday(t.element);
    case kHour:
      if ((r = digits(2, &v)) != 0) return r;
      f_.hours = static_cast<uint16_t>(v);
      return 0;
    case kMinute:
      if ((r = digits(2, &v)) != 0) return r;
      f_.minutes = static_cast<uint16_t>(v);
      return 0;
    case kSecond:
      if ((r = digits(2, &v)) != 0) return r;
      f_.seconds = static_cast<uint16_t>(v);
      return 0;
    case kSecondFraction: {
      if ((r = digits(2, &v)) != 0) return r;
      f_.seconds = static_cast<uint16_t>(v);
      if (at_ >= length_) return kErrVariableUsage;
      ++at_;  // the point, in whatever character the text uses
      if ((r = digits(t.fraction_digits, &v)) != 0) return r;
      // Scales the digits to microseconds: under "SS.SSS" the text "07.250" gives 250, raised
      // three times by ten to 250000.
      for (uint32_t i = t.fraction_digits; i < kMaxFractionDigits; ++i) v *= 10;
      microseconds_ = static_cast<uint32_t>(v);
      return 0;
    }
    case kMeridian:
      // Either half of the day is accepted whichever one the mask names, but only in upper case.
      if (at_ + 2 > length_ || (text_[at_] != 'A' && text_[at_] != 'P') || text_[at_ + 1] != 'M') return kErrVariableUsage;
      f_.meridian = text_[at_] == 'A' ? 1 : 2;
      at_ += 2;
      return 0;
    case kLiteral:
      break;
  }
  return 0;
}

}  // namespace

// Places the year near the current one, c, which counts as 20cc below 50 and as 19cc from 50 on.
// With c = 24, 23 becomes 2023, 60 becomes 2060 and 80, more than 50 ahead, becomes 1980. With c =
// 60, 30 becomes 1930 and 5, more than 50 behind, becomes 2005.
int32_t window_year(int32_t y) {
  uint8_t day[8];
  current_day_text(day);
  // The DAY text starts with the year in the order 'Y' and ends with it in the others.
  const uint8_t* yy = g_date_format == 'Y' ? day : day + 6;
  const int32_t c = (yy[0] - '0') * 10 + (yy[1] - '0');
  if (y < c) return (c < 50 || c - y > 50) ? 2000 + y : 1900 + y;
  return (c >= 50 || y - c > 50) ? 1900 + y : 2000 + y;
}

namespace {

// Walks mask and text side by side; the first disagreement ends the reading with *result
// untouched. Text left over when the mask is used up is not examined.
int DateReader::read(const uint8_t* mask, uint32_t mask_length, ValueCell* result) {
  uint32_t pos = 0;
  while (pos < mask_length) {
    MaskToken t;
    int r = scan_mask_element(mask, mask_length, pos, false, &t);
    if (r != 0) return r;
    if (t.element == kLiteral) {
      for (uint32_t i = 0; i < t.length; ++i) {
        if (at_ >= length_ || text_[at_] != mask[pos + i]) return kErrVariableUsage;
        ++at_;
      }
    } else if ((r = read_element(t, pos + t.length == mask_length)) != 0) {
      return r;
    }
    pos += t.length;
  }
  // Done only after the whole mask, when it is settled which year element came last.
  if (two_digit_year_) f_.year = static_cast<int16_t>(window_year(f_.year));
  int32_t day = 0;
  if (date_read_) {
    const int r = date_fields_to_day_number(f_, &day);
    if (r != 0) return r;
  }
  if (f_.hours > 23 || f_.minutes > 59 || f_.seconds > 59) return kErrRange;
  int32_t hours = f_.hours;
  // Twelve-hour text becomes a 24-hour time: 03 PM is 15, 12 PM stays 12 and 12 AM is 0. An hour
  // above 12 is kept, whatever the meridian says.
  if (f_.meridian == 2 && hours < 12) hours += 12;
  if (f_.meridian == 1 && hours == 12) hours = 0;
  FloatingPrecision floating;
  ValueCell acc = make_integer_cell(day);
  // Zero parts are skipped, so a date without a time stays an integer cell. 18:00 adds 18/24, or
  // 0.75, to the day.
  if (hours != 0) add_ratio(&acc, hours, 24);
  if (f_.minutes != 0) add_ratio(&acc, f_.minutes, 1440);
  if (f_.seconds != 0) add_ratio(&acc, f_.seconds, 86400);
  if (microseconds_ != 0) add_ratio(&acc, microseconds_, 86400000000LL);
  *result = acc;
  return 0;
}

// --- writing --------------------------------------------------------------

// A number split into its integer part and its fraction rem/scale.
struct SplitNumber {
  int64_t whole = 0;
  uint64_t rem = 0;
  uint64_t scale = 1;
};

// Splits without floating point. The hundredths cell 12345 gives whole 123, rem 45 and scale 100.
// The whole part is cut towards zero and rem carries no sign, so the caller has to look at the
// sign itself.
int split_number(const ValueCell& v, SplitNumber* s) {
  if (v.kind() == kCellInteger) {
    s->whole = v.int_value();
    return 0;
  }
  int64_t m = v.kind() == kCellHundredths ? v.int_value() : v.mantissa();
  int e = v.kind() == kCellHundredths ? -2 : v.exponent();
  if (e >= 0) {
    for (int i = 0; i < e; ++i) {
      m *= 10;
      if (m > INT32_MAX || m < INT32_MIN) return kErrRange;
    }
    s->whole = m;
    return 0;
  }
  if (-e > 18) return 0;  // below any second of a day
  uint64_t scale = 1;
  // At most 18 places get here, so the scale still fits the signed 64-bit type used in the
  // divisions below.
  for (int i = 0; i < -e; ++i) scale *= 10;
  s->whole = m / static_cast<int64_t>(scale);
  const int64_t r = m % static_cast<int64_t>(scale);
  s->rem = static_cast<uint64_t>(r < 0 ? -r : r);
  s->scale = scale;
  return 0;
}

class DateWriter {
 public:
  DateWriter(const CivilDate& d, uint32_t seconds, uint32_t microseconds)
      : d_(d), hour_(seconds / 3600), minute_(seconds / 60 % 60), second_(seconds % 60), micro_(microseconds) {}
  void write(const uint8_t* mask, uint32_t length);
  const std::string& text() const { return out_; }

 private:
  // Writes the last two digits of v: two(2024) gives "24". The year and day-of-year elements rely
  // on this after writing the higher digits themselves.
  void two(uint32_t v) {
    out_ += static_cast<char>('0' + v / 10 % 10);
    out_ += static_cast<char>('0' + v % 10);
  }
  void name(const uint8_t* n, uint32_t stored, uint32_t count, int letter_case) {
    // A count above the stored length means the whole name; the full-name elements pass 1000 for
    // this.
    if (count > stored) count = stored;
    for (uint32_t i = 0; i < count; ++i)
      out_ += static_cast<char>((letter_case == 2 || (letter_case == 1 && i > 0)) ? lower(n[i]) : n[i]);
  }
  void element(const MaskToken& t, const uint8_t* mask_at);

  CivilDate d_;
  uint32_t hour_, minute_, second_, micro_;
  std::string out_;
  bool meridian_seen_ = false;
  // Where the latest hour was written, so that a meridian further on in the mask can change it to
  // twelve-hour form.
  size_t hour_at_ = std::string::npos;
};

void DateWriter::element(const MaskToken& t, const uint8_t* mask_at) {
  const uint32_t year = static_cast<uint32_t>(d_.year < 0 ? -d_.year : d_.year);
  // CivilDate counts months from 1, the name tables from 0.
  const int month = d_.month - 1;
  switch (t.element) {
    case kYear4:
      if (d_.year < 0) out_ += '-';
      two(year / 100);
      two(year);
      return;
    case kYear3:
      if (d_.year < 0) out_ += '-';
      out_ += static_cast<char>('0' + year / 100 % 10);
      two(year);
      return;
    case kYear2:
      if (d_.year < 0) out_ += '-';
      two(year);
      return;
    case kMonthNumber: two(static_cast<uint32_t>(d_.month)); return;
    case kMonUpper: name(g_month_names[month], g_month_name_lengths[month], 3, 0); return;
    case kMonCap: name(g_month_names[month], g_month_name_lengths[month], 3, 1); return;
    case kMonthUpper: name(g_month_names[month], g_month_name_lengths[month], 1000, 0); return;
    case kMonthCap: name(g_month_names[month], g_month_name_lengths[month], 1000, 1); return;
    case kDayOfMonth: two(static_cast<uint32_t>(d_.day)); return;
    case kDayOfYear:
      out_ += static_cast<char>('0' + d_.day_of_year / 100);
      two(static_cast<uint32_t>(d_.day_of_year));
      return;
    case kDyUpper: name(g_day_names[d_.weekday], g_day_name_lengths[d_.weekday], 3, 0); return;
    case kDyCap: name(g_day_names[d_.weekday], g_day_name_lengths[d_.weekday], 3, 1); return;
    case kDyLower: name(g_day_names[d_.weekday], g_day_name_lengths[d_.weekday], 3, 2); return;
    case kDayUpper: name(g_day_names[d_.weekday], g_day_name_lengths[d_.weekday], 1000, 0); return;
    case kDayCap: name(g_day_names[d_.weekday], g_day_name_lengths[d_.weekday], 1000, 1); return;
    case kDayLower: name(g_day_names[d_.weekday], g_day_name_lengths[d_.weekday], 1000, 2); return;
    case kHour:
      hour_at_ = out_.size();
      // Covers a mask with the meridian before the hour; the opposite order is handled under
      // kMeridian.
      two(meridian_seen_ && hour_ > 12 ? hour_ - 12 : hour_);
      return;
    case kMinute: two(minute_); return;
    case kSecond: two(second_); return;
    case kSecondFraction: {
      two(second_);
      out_ += static_cast<char>(mask_at[2]);
      // Digits are cut, not rounded: 259999 microseconds under two fraction digits are written as
      // "25".
      uint32_t scale = 100000;
      for (uint32_t i = 0; i < t.fraction_digits; ++i, scale /= 10)
        out_ += static_cast<char>('0' + micro_ / scale % 10);
      return;
    }
    case kMeridian:
      out_ += hour_ < 12 ? "AM" : "PM";
      // The hour is already in the text, so its two digits are replaced in place: 15 becomes "03".
      // Hour 12 stays "12" and hour 0 stays "00".
      if (hour_at_ != std::string::npos && hour_ > 12) {
        out_[hour_at_] = static_cast<char>('0' + (hour_ - 12) / 10);
        out_[hour_at_ + 1] = static_cast<char>('0' + (hour_ - 12) % 10);
      }
      meridian_seen_ = true;
      return;
    case kLiteral:
      return;
  }
}

void DateWriter::write(const uint8_t* mask, uint32_t length) {
  uint32_t pos = 0;
  while (pos < length) {
    MaskToken t;
    // The return value can be ignored because the scan reports no error when writing.
    scan_mask_element(mask, length, pos, true, &t);
    if (t.element == kLiteral)
      out_.append(reinterpret_cast<const char*>(mask + pos), t.length);
    else
      element(t, mask + pos);
    pos += t.length;
  }
}

// Copies of the operands: the result is written over them.
uint8_t s_text_copy[kMaxStringLength];
uint8_t s_mask_copy[kMaxStringLength];

}  // namespace

// A stored mask is returned as a pointer into the variable's own block, not as a copy. A variable
// that is missing, not a string or empty gives the default.
void current_date_mask(const uint8_t** text, uint32_t* length) {
  const uint8_t* b = g_var_table != nullptr ? variable_block(kDateMaskVariable) : nullptr;
  if (b != nullptr && block_kind(b) == kBlockString && block_u32(b, kStrLength) != 0) {
    *text = b + kStrBytes;
    *length = block_u32(b, kStrLength);
    return;
  }
  *text = reinterpret_cast<const uint8_t*>(kDefaultDateMask);
  *length = sizeof kDefaultDateMask - 1;
}

int read_date_text(const uint8_t* text, uint32_t text_length, const uint8_t* mask, uint32_t mask_length,
                   ValueCell* result) {
  *result = make_integer_cell(0);
  if (mask_length == 0) current_date_mask(&mask, &mask_length);
  // Declared outside the branch because `text` points into it until the reader has finished.
  std::string now;
  if (text_length == 0) {
    // The current date and time, as DATEMASK writes it.
    ValueCell day;
    current_date_value(&day, false);
    const uint8_t* dm;
    uint32_t dm_length;
    current_date_mask(&dm, &dm_length);
    uint8_t buffer[512];
    uint32_t n = 0;
    const std::string mask_copy(reinterpret_cast<const char*>(dm), dm_length);
    // The text is written under DATEMASK but read back under the caller's mask. With the default
    // DATEMASK the mask "DD" finds the day, while a mask of another shape gives error 26.
    if (write_date_text(day, reinterpret_cast<const uint8_t*>(mask_copy.data()), dm_length, buffer, sizeof buffer,
                        &n) == 0)
      now.assign(reinterpret_cast<const char*>(buffer), n);
    text = reinterpret_cast<const uint8_t*>(now.data());
    text_length = static_cast<uint32_t>(now.size());
  }
  DateReader reader(text, text_length);
  return reader.read(mask, mask_length, result);
}

int write_date_text(const ValueCell& number, const uint8_t* mask, uint32_t mask_length, uint8_t* out,
                    uint32_t room, uint32_t* written) {
  *written = 0;
  if (mask_length == 0) current_date_mask(&mask, &mask_length);
  ValueCell value = number;
  // Only an integer cell with 0 means now; a zero held in another kind of cell is converted like
  // any other number.
  if (value.kind() == kCellInteger && value.int_value() == 0) current_date_value(&value, false);
  SplitNumber s;
  int r = split_number(value, &s);
  if (r != 0) return r;
  if (s.whole > INT32_MAX || s.whole < INT32_MIN) return kErrRange;
  int64_t day = s.whole;
  // The whole part of -0.25 is 0, so the sign must come from the value itself. Its day then
  // becomes -1.
  const bool negative = day < 0 || (day == 0 && value_sign(&value) < 0);
  if (negative && s.rem != 0) --day;
  uint32_t seconds = 0, micro = 0;
  if (s.rem != 0) {
    if (mask_has_fraction(mask, mask_length)) {
      // The product can pass 64 bits, since rem may have 18 digits, hence the 128-bit type. The
      // division cuts: 0.33333333 gives 28799 seconds and 999712 microseconds.
      const unsigned __int128 us = static_cast<unsigned __int128>(s.rem) * 86400000000ULL / s.scale;
      seconds = static_cast<uint32_t>(us / 1000000);
      micro = static_cast<uint32_t>(us % 1000000);
    } else {
      // Adding half a unit before dividing rounds to the nearest second. 0.33333333 of a day is
      // 28799.9997 seconds and is written as 08:00:00, which hides the cut decimals of a third.
      const unsigned __int128 twice = static_cast<unsigned __int128>(s.rem) * 86400 * 2 + s.scale;
      seconds = static_cast<uint32_t>(twice / (2 * static_cast<unsigned __int128>(s.scale)));
    }
    // Only the rounding branch can reach this, as with 0.999999; the microsecond branch cuts and
    // stays below a full day.
    if (seconds >= 86400) {
      // Within half a second of midnight: the next day begins.
      seconds -= 86400;
      // The step up from day -1 leads to day 1, passing over 0.
      day = day == -1 ? 1 : day + 1;
    }
  }
  // Checked again because the steps above may have moved the day past the 32-bit range.
  if (day > INT32_MAX || day < INT32_MIN) return kErrRange;
  CivilDate d{};
  if ((r = day_number_to_civil(static_cast<int32_t>(day), &d)) != 0) return r;
  DateWriter writer(d, seconds, micro);
  writer.write(mask, mask_length);
  const std::string& t = writer.text();
  // The text is built aside first, so when it does not fit nothing has been written to `out`.
  if (t.size() > room) return kErrMemory;
  std::memcpy(out, t.data(), t.size());
  *written = static_cast<uint32_t>(t.size());
  return 0;
}

// top[0] is the mask, the last operand, and top[1] the text, whose cell receives the result. An
// error still leaves an integer 0 there, so two operands always turn into one cell.
ValueCell* fn_dtn(ValueCell* top) {
  ValueCell* result = top + 1;
  uint8_t* base = consumed_strings_base(top, 2);
  if (!top[0].is_string() || !top[1].is_string()) {
    raise_error(kErrVariableUsage);
    return leave_integer(result, base, 0);
  }
  const uint32_t mask_length = top[0].str_length(), text_length = top[1].str_length();
  std::memcpy(s_mask_copy, cell_string(top[0]), mask_length);
  std::memcpy(s_text_copy, cell_string(top[1]), text_length);
  // The operands' string space is given up only after both texts have been copied out of it.
  g_string_top = base;
  ValueCell value;
  const int r = read_date_text(s_text_copy, text_length, s_mask_copy, mask_length, &value);
  if (r != 0) {
    raise_error(r);
    return leave_integer(result, base, 0);
  }
  *result = value;
  g_string_top = base;
  return result;
}

ValueCell* fn_ntd(ValueCell* top) {
  ValueCell* result = top + 1;
  uint8_t* base = consumed_strings_base(top, 2);
  if (!top[0].is_string() || !top[1].is_numeric()) {
    raise_error(kErrVariableUsage);
    conv_empty_string(result, base);
    return result;
  }
  const uint32_t mask_length = top[0].str_length();
  std::memcpy(s_mask_copy, cell_string(top[0]), mask_length);
  // Copied because `result` is the same cell as top[1].
  const ValueCell number = top[1];
  g_string_top = base;
  uint32_t n = 0;
  // The text is written straight to where the result string will lie, with the rest of the string
  // area as room. Running out of that room is error 33; the length limit for a string is checked
  // separately below.
  const int r = write_date_text(number, s_mask_copy, mask_length, base, static_cast<uint32_t>(g_string_end - base), &n);
  if (r != 0) {
    raise_error(r);
    conv_empty_string(result, base);
    return result;
  }
  if (n > kMaxStringLength) {
    raise_error(kErrStringSize);
    conv_empty_string(result, base);
    return result;
  }
  return leave_string(result, base, n);
}

// Pairs are taken from a copy, so no move reads a digit already overwritten. A move that would
// reach past the text is skipped, and at most eight characters are touched.
void reorder_date_digits(uint8_t* t, uint32_t length, int code) {
  uint8_t c[8];
  if (length > 8) length = 8;
  std::memcpy(c, t, length);
  auto put = [&](uint32_t to, uint32_t from, uint32_t n) {
    if (from + n <= length && to + n <= length) std::memcpy(t + to, c + from, n);
  };
  switch (code) {
    case 0:
    case 4: put(0, 2, 2); put(2, 0, 2); break;
    case 1: put(0, 2, 2); put(2, 4, 2); put(4, 0, 2); break;
    case 2: put(0, 4, 2); put(2, 0, 2); put(4, 2, 2); break;
    case 3: put(0, 4, 2); put(2, 2, 2); put(4, 0, 2); break;
    case 5: put(0, 4, 4); put(4, 0, 4); break;
    case 6: put(0, 4, 4); put(4, 2, 2); put(6, 0, 2); break;
    case 7: put(0, 6, 2); put(2, 4, 2); put(4, 0, 4); break;
    default: break;
  }
}

void apply_date_order(uint8_t* text, uint32_t length, int form, int direction) {
  const uint8_t order = g_date_format;
  // -1 leaves the text alone: the form already has the configured order, or is not one of the
  // three.
  int code = -1;
  if (form == 1) {
    // A swap undoes itself, so the direction does not matter here, nor for codes 3 and 5 below.
    // Rotations need their opposite: codes 1 and 2 undo each other, as do 6 and 7.
    if (order == 'D') code = 0;
    if (order == 'Y') code = direction == 0 ? 2 : 1;
  } else if (form == 2) {
    const bool eight = length == 8;
    // For example, "241231" in form 2 under order 'M' with direction 0 takes code 1 and becomes
    // "123124"; direction 1 takes code 2 and turns it back.
    if (order == 'M') code = eight ? 5 : (direction == 0 ? 1 : 2);
    if (order == 'D') code = eight ? (direction == 0 ? 7 : 6) : 3;
  } else if (form == 3) {
    if (order == 'M') code = 0;
    if (order == 'Y') code = 3;
  }
  if (code >= 0) reorder_date_digits(text, length, code);
}

const char* configured_date_mask(bool four_digit_year) {
  switch (g_date_format) {
    case 'D': return four_digit_year ? "DDMMYYYY" : "DDMMYY";
    case 'Y': return four_digit_year ? "YYYYMMDD" : "YYMMDD";
    // Any order other than 'D' and 'Y' counts as month first.
    default: return four_digit_year ? "MMDDYYYY" : "MMDDYY";
  }
}

int date_text_string(const ValueCell& number, const std::string& mask, std::string* out) {
  // A mask element writes at most a full name per character.
  std::string buffer(64 + mask.size() * 16, '\0');
  uint32_t n = 0;
  const int r = write_date_text(number, reinterpret_cast<const uint8_t*>(mask.data()), static_cast<uint32_t>(mask.size()),
                                reinterpret_cast<uint8_t*>(buffer.data()), static_cast<uint32_t>(buffer.size()), &n);
  // On an error *out keeps what it held. An empty mask still has 64 bytes of room for the text
  // under DATEMASK; a longer text gives error 33.
  if (r == 0) out->assign(buffer.data(), n);
  return r;
}
