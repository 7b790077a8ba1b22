// The task's local date and time: the clock seconds turned into a local
// calendar date with the zone offset and the daylight-saving window, the
// yearly window from the daylight rule, and the date system variables.
#include <cstring>

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "functions/conversion_functions.h"
#include "functions/date_functions.h"
#include "functions/date_names.h"
#include "startup/ipl_lines.h"
#include "startup/tz_rule.h"

// Time flows from the system clock through SETTIME's offset, then through the zone and daylight
// shift, into a local date that SETDAY's date may replace; the system variables at the end format
// the outcome. The daylight window is shared state filled by compute_dst_window, and with a start
// or end day of 0 no shift is applied. Reading the date can also change state, because an expired
// SETDAY date is erased on the way.
int32_t g_dst_start_day = 0;
int32_t g_dst_end_day = 0;
// Minutes after local midnight; 120 is 02:00.
int32_t g_dst_start_minute = 120;
int32_t g_dst_end_minute = 120;
int32_t g_dst_shift_minutes = 60;
// When set, compute_dst_window leaves the window as it is.
uint8_t g_dst_fixed = 0;
// Two-digit year for which the window was computed, -1 before the first time.
int32_t g_dst_year = -1;
int32_t g_clock_offset = 0;
uint8_t g_day_override[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// The local date on which g_day_override holds, its year counted from 1900 like local_year in
// TimeWithZone.
LocalDate g_day_override_date = {0, 0, 0};

namespace {

constexpr uint8_t kCodeCds = 0xAE;
constexpr int32_t kSecondsPerDay = 86400;

// Takes the day of the year, counted from 1, and the second of the day, both in standard time.
bool in_dst_window(int32_t doy, uint32_t day_seconds) {
  const int32_t start = g_dst_start_day, end = g_dst_end_day;
  if (start == 0 || end == 0) return false;
  // A start after the end is a window across the new year: from day 277 to day 96, days 300 and 20
  // are both inside.
  const bool inside = start <= end ? (doy >= start && doy <= end) : (doy >= start || doy <= end);
  if (!inside) return false;
  if (doy == start && static_cast<int64_t>(day_seconds) < int64_t{g_dst_start_minute} * 60) return false;
  // The end is given in daylight time while day_seconds is standard time, so the shift is added
  // first: with an end at 02:00 and a shift of 60 minutes the window closes at 01:00 standard
  // time.
  if (doy == end && static_cast<int64_t>(day_seconds) + int64_t{g_dst_shift_minutes} * 60 >= int64_t{g_dst_end_minute} * 60)
    return false;
  return true;
}

// Year, month, day, day of the year and second of the day of a local count
// of seconds since 1970.
uint32_t local_fields(uint32_t s, CivilDate* d) {
  day_number_to_civil(kUnixEpochDay + static_cast<int32_t>(s / kSecondsPerDay), d);
  return s % kSecondsPerDay;
}

// The task clock with SETTIME's offset.
uint32_t task_clock(TimeWithZone* tz) {
  get_time_and_zone(tz);
  // The offset may be negative, so the sum is made in 64 signed bits. The result is also kept in
  // tz.
  tz->seconds = static_cast<uint32_t>(static_cast<int64_t>(tz->seconds) + g_clock_offset);
  return tz->seconds;
}

// Eight blanks mean that no date is set. Once the local date moves on, the text is blanked here,
// so SETDAY lasts for one local day.
bool override_in_force(const TimeWithZone& tz) {
  if (std::memcmp(g_day_override, "        ", 8) == 0) return false;
  if (tz.local_year == g_day_override_date.year && tz.local_month == g_day_override_date.month &&
      tz.local_day == g_day_override_date.day)
    return true;
  std::memset(g_day_override, ' ', 8);
  return false;
}

int32_t two_digits(const uint8_t* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// The local date and second of the task clock, SETDAY's date taking the
// place of the clock's while in force (its two-digit year below 50 in the
// 2000s, else in the 1900s, as DAY's two digits are read everywhere).
void task_date(int32_t* year, int32_t* month, int32_t* day, uint32_t* day_seconds) {
  // The second of the day comes from the clock even while SETDAY's date is in force.
  TimeWithZone tz;
  const uint32_t s = task_clock(&tz);
  *day_seconds = seconds_to_local_date(s, &tz);
  *year = 1900 + tz.local_year;
  *month = tz.local_month;
  *day = tz.local_day;
  if (!override_in_force(tz)) return;
  const uint8_t* t = g_day_override;
  int32_t m, d, y;
  // The text keeps the order of the current date format, with its parts at 0, 3 and 6 around the
  // delimiters: "03/04/25" is 3 April 2025 under 'D' and 4 March 2025 in the month-first form.
  if (g_date_format == 'D') {
    d = two_digits(t), m = two_digits(t + 3), y = two_digits(t + 6);
  } else if (g_date_format == 'Y') {
    y = two_digits(t), m = two_digits(t + 3), d = two_digits(t + 6);
  } else {
    m = two_digits(t), d = two_digits(t + 3), y = two_digits(t + 6);
  }
  *year = (y < 50 ? 2000 : 1900) + y;
  *month = m;
  *day = d;
}

// Writes v as two digits.
void put_two(uint8_t* p, int32_t v) {
  // Higher digits are dropped, so a full year may be passed: 2025 gives "25".
  p[0] = static_cast<uint8_t>('0' + v / 10 % 10);
  p[1] = static_cast<uint8_t>('0' + v % 10);
}

}  // namespace

// zone_minutes counts westward, as it is subtracted: 300 puts local time five hours behind. On
// entry a non-zero daylight lets the shift apply; it is set to 0 once applied, so a second call
// with the same tz does not shift unless the field is filled again.
uint32_t seconds_to_local_date(uint32_t seconds, TimeWithZone* tz) {
  uint32_t s = static_cast<uint32_t>(static_cast<int64_t>(seconds) - int64_t{tz->zone_minutes} * 60);
  CivilDate d{};
  uint32_t day_seconds = local_fields(s, &d);
  if (tz->daylight != 0 && in_dst_window(d.day_of_year, day_seconds)) {
    s += static_cast<uint32_t>(g_dst_shift_minutes * 60);
    tz->daylight = 0;
    // Split again, since the shift can cross midnight: 23:30 plus 60 minutes is 00:30 on the next
    // day, perhaps in another month or year.
    day_seconds = local_fields(s, &d);
  }
  tz->local_year = static_cast<uint8_t>(d.year - 1900);
  tz->local_month = static_cast<uint8_t>(d.month);
  tz->local_day = static_cast<uint16_t>(d.day);
  return day_seconds;
}

// j is the day number of 1 January, and the result is the day of the year counted from 1. An
// unknown kind or a month out of range leaves day at j and so gives 1.
int32_t dst_rule_to_day(int32_t j, uint8_t kind, int32_t month, int32_t weekday, int32_t number, bool leap) {
  int32_t day = j;
  switch (kind) {
    case ' ':
      // Counted from 0 with 29 February included: number 0 is 1 January.
      day = j + number;
      break;
    case 'J':
      // Counted from 1 without 29 February, so 60 is 1 March in every year; in a leap year one day
      // is added from there on and the result is 61.
      day = j + number - 1 + (leap && number > 59 ? 1 : 0);
      break;
    case 'M': {
      if (month < 1 || month > 12) break;
      static constexpr int32_t kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
      const int32_t first = j + kBefore[month - 1] + (leap && month > 2 ? 1 : 0);
      // The weekday index has Sunday at 2, and this turns it into 0 for Sunday to 6 for Saturday,
      // the count the rule uses.
      const int32_t sunday_based = (weekday_index(first) + 5) % 7;
      // Goes to the first wanted weekday of the month, then on by whole weeks. For the second
      // Sunday of March 2025, 1 March is a Saturday (6), so one day leads to 2 March and 7 more to
      // 9 March, day 68.
      day = first + (weekday - sunday_based + 7) % 7 + 7 * (number - 1);
      const int32_t length = month == 2 ? (leap ? 29 : 28) : month_length(2001, month);
      while (day >= first + length) day -= 7;  // week 5: the last such weekday
      break;
    }
    case 'W': {
      const int32_t start = j + 7 * (number - 1);
      // start lies whole weeks after 1 January, so it falls on the same weekday.
      const int32_t jan_weekday = (weekday_index(j) + 5) % 7;
      day = start + (weekday - jan_weekday + 7) % 7;
      break;
    }
    default:
      break;
  }
  return day - j + 1;
}

// Turns the daylight rule into day numbers for the current year, so it has to run again when the
// year changes.
void compute_dst_window() {
  if (g_dst_fixed) return;
  const int32_t year = current_full_year();
  g_dst_year = year % 100;
  const int32_t j = civil_to_day_number(year, 1, 1);
  const bool leap = is_leap_year(year);
  const DaylightRule& r = g_daylight_rule;
  g_dst_start_day = dst_rule_to_day(j, r.start.kind, r.start.month, r.start.weekday, r.start.number, leap);
  g_dst_end_day = dst_rule_to_day(j, r.end.kind, r.end.month, r.end.weekday, r.end.number, leap);
  // The rule's times are in seconds, and a negative one means that none was given; 02:00 then
  // applies.
  g_dst_start_minute = r.start_time >= 0 ? r.start_time / 60 : 120;
  g_dst_end_minute = r.end_time >= 0 ? r.end_time / 60 : 120;
  // Both offsets are in seconds and count westward, so the standard one is the larger: 18000 -
  // 14400 gives 60 minutes.
  g_dst_shift_minutes = (r.standard_offset - r.daylight_offset) / 60;
}

int32_t current_full_year() {
  int32_t y, m, d;
  uint32_t s;
  task_date(&y, &m, &d, &s);
  return y;
}

// SETDAY's text is returned as it was stored; otherwise the day is put together in the order of
// the date format.
void current_day_text(uint8_t out[8]) {
  TimeWithZone tz;
  seconds_to_local_date(task_clock(&tz), &tz);
  if (override_in_force(tz)) {
    std::memcpy(out, g_day_override, 8);
    return;
  }
  const int32_t m = tz.local_month, d = tz.local_day, y = tz.local_year % 100;
  const int32_t first = g_date_format == 'D' ? d : g_date_format == 'Y' ? y : m;
  const int32_t second = g_date_format == 'D' ? m : g_date_format == 'Y' ? m : d;
  const int32_t third = g_date_format == 'D' ? y : g_date_format == 'Y' ? d : y;
  put_two(out, first);
  out[2] = g_date_delimiter;
  put_two(out + 3, second);
  out[5] = g_date_delimiter;
  put_two(out + 6, third);
}

// Writes the date as 14 digits and has the date reader turn them into a number: 5 March 2025,
// 14:07:09 becomes "05032025140709". The text form then runs that number through the current date
// mask.
void current_date_value(ValueCell* cell, bool text) {
  int32_t y, m, d;
  uint32_t s;
  task_date(&y, &m, &d, &s);
  uint8_t digits[14];
  put_two(digits, d);
  put_two(digits + 2, m);
  put_two(digits + 4, y / 100);
  put_two(digits + 6, y);
  put_two(digits + 8, static_cast<int32_t>(s / 3600));
  put_two(digits + 10, static_cast<int32_t>(s / 60 % 60));
  put_two(digits + 12, static_cast<int32_t>(s % 60));
  static const uint8_t kMask[] = "DDMMYYYYHHMISS";
  ValueCell number;
  if (read_date_text(digits, 14, kMask, 14, &number) != 0) number = make_integer_cell(1);
  if (!text) {
    *cell = number;
    return;
  }
  const uint8_t* mask;
  uint32_t mask_length;
  current_date_mask(&mask, &mask_length);
  uint8_t* at = g_string_top;
  uint32_t n = 0;
  // Written straight to the free end of the string area; g_string_top moves past it after the
  // length is known. A failure leaves an empty string.
  const int r = write_date_text(number, mask, mask_length, at, string_area_free(), &n);
  if (r != 0) {
    raise_error(r);
    n = 0;
  }
  cell->clear();
  cell->b[0] = kCellString;
  cell->set_str_length(static_cast<uint16_t>(n));
  cell->set_str_offset(partition_offset(at));
  g_string_top = at + n;
}

ValueCell* sysvar_day(ValueCell* /*top*/) {
  uint8_t text[8];
  current_day_text(text);
  return push_string(text, 8);
}

ValueCell* sysvar_tim(ValueCell* top) {
  (void)top;
  TimeWithZone tz;
  const uint32_t s = seconds_to_local_date(task_clock(&tz), &tz);
  // The divisor stands at index 0 and the dividend at index 1: 52200 seconds, 14:30, give 14.5
  // hours.
  ValueCell pair[2] = {make_integer_cell(3600), make_integer_cell(static_cast<int32_t>(s))};
  ValueCell* hours = op_div(pair);
  return push_cell(*hours);
}

ValueCell* sysvar_cdn_cds(ValueCell* top) {
  // One handler serves both variables; the code byte just before g_code_ptr tells which was
  // called.
  const bool text = g_code_ptr != nullptr && g_code_ptr[-1] == kCodeCds;
  ValueCell* cell = push_cell(make_integer_cell(0));
  if (cell == top) return top;  // no room, under deferral
  const int8_t saved = g_precision;
  // At least six decimals are in force while the date value is made; a higher precision is kept,
  // and the caller's is restored on both ways out.
  if (g_precision < 6) g_precision = 6;
  try {
    current_date_value(cell, text);
  } catch (...) {
    g_precision = saved;
    throw;
  }
  g_precision = saved;
  return cell;
}

ValueCell* sysvar_datemask(ValueCell* top) {
  (void)top;
  const uint8_t* text;
  uint32_t length;
  current_date_mask(&text, &length);
  return push_string(text, length);
}

ValueCell* sysvar_datestrings(ValueCell* top) {
  (void)top;
  // The 20 spare bytes take the 18 commas, 12 behind the months and 6 between the days.
  uint8_t text[kMonthNameBufferSize + kDayNameBufferSize + 20];
  uint32_t n = 0;
  for (int m = 0; m < 12; ++m) {
    std::memcpy(text + n, g_month_names[m], g_month_name_lengths[m]);
    n += g_month_name_lengths[m];
    text[n++] = ',';
  }
  for (int i = 0; i < 7; ++i) {
    const int w = (i + 2) % 7;  // Sunday first
    std::memcpy(text + n, g_day_names[w], g_day_name_lengths[w]);
    n += g_day_name_lengths[w];
    if (i < 6) text[n++] = ',';
  }
  return push_string(text, n);
}

ValueCell* sysvar_cmask(ValueCell* top) {
  (void)top;
  // With both settings changed the text reads ".=,|$=" and the currency, at most 22 bytes; with
  // the defaults it is empty.
  uint8_t text[8 + kMaxCurrencyLength];
  uint32_t n = 0;
  if (g_decimal_char != '.') {
    std::memcpy(text, ".=,", 3);
    n = 3;
  }
  if (!(g_currency_len == 1 && g_currency[0] == '$')) {
    if (n != 0) text[n++] = '|';
    text[n++] = '$';
    text[n++] = '=';
    std::memcpy(text + n, g_currency, g_currency_len);
    n += g_currency_len;
  }
  return push_string(text, n);
}
