#include "functions/day_numbers.h"

#include "engine/error_numbers.h"

namespace {


// Days before each month in a common year.
constexpr int32_t kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr int32_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Gregorian and Julian groups.
constexpr int32_t kDays400 = 146097;
constexpr int32_t kDays100 = 36524;
constexpr int32_t kDays4 = 1461;
// Ten thousand Julian years: shifts any valid negative day into positive
// counts for the division.
constexpr int32_t kJulianShift = 3652500;

bool julian_leap(int32_t astronomical_year) { return astronomical_year % 4 == 0; }

int32_t floor_div(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

bool is_gregorian_date(int32_t year, int32_t month, int32_t day) {
  if (year != 1752) return year > 1752;
  return month > 9 || (month == 9 && day >= 14);
}

void month_from_day_of_year(int32_t doy0, bool leap, CivilDate* out) {
  int32_t m = 0;
  while (m < 11) {
    const int32_t next = kDaysBefore[m + 1] + (leap && m + 1 >= 2 ? 1 : 0);
    if (doy0 < next) break;
    ++m;
  }
  out->month = m + 1;
  out->day = doy0 - kDaysBefore[m] - (leap && m >= 2 ? 1 : 0) + 1;
  out->day_of_year = doy0 + 1;
}

// Days counted from 1 January of year `base` (a year just after a Julian
// leap year) as years within four-year groups.
void julian_from_count(int32_t z, int32_t base, CivilDate* out) {
  const int32_t group = z / kDays4;
  int32_t r = z % kDays4;
  int32_t k = r / 365;
  if (k > 3) k = 3;
  r -= k * 365;
  out->year = base + 4 * group + k;
  month_from_day_of_year(r, k == 3, out);
}

}  // namespace

bool is_leap_year(int32_t year) {
  if (year < 0) return julian_leap(year + 1);
  if (year <= 1752) return year % 4 == 0;
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int32_t month_length(int32_t year, int32_t month) {
  if (month == 2 && is_leap_year(year)) return 29;
  return kLengths[month - 1];
}

int32_t weekday_index(int32_t n) {
  if (n >= 0) return n % 7;
  return (8 - (-n) % 7) % 7;
}

int32_t civil_to_day_number(int32_t year, int32_t month, int32_t day) {
  const int32_t before = kDaysBefore[month - 1] + (month > 2 && is_leap_year(year) ? 1 : 0) + day;
  if (is_gregorian_date(year, month, day)) {
    const int32_t y = year - 1;
    return 365 * y + y / 4 - y / 100 + y / 400 + before + 2;
  }
  // Julian, counted on astronomical years (year -1 is year 0) with the
  // missing day 0 taken out below year 1.
  const int32_t astronomical = year < 0 ? year + 1 : year;
  const int32_t y = astronomical - 1;
  const int32_t n = 365 * y + floor_div(y, 4) + before;
  return year < 0 ? n - 1 : n;
}

int date_fields_to_day_number(const DateFields& f, int32_t* out) {
  *out = 0;
  int32_t day = f.day;
  int32_t month = f.month;
  const bool have_day = f.day_given != 0;
  const bool have_doy = f.day_of_year != 0;
  if (f.month_given && have_doy) return kErrVariableUsage;
  if ((f.year_given || f.month_given) && !have_day && !have_doy) day = 1;
  if (have_day && (day < 1 || day > 31)) return kErrRange;
  if (month > 11) return kErrRange;
  if (f.year_given && f.year == 0) return kErrRange;
  const int32_t year = f.year_given ? f.year : 1;
  if (have_doy && !have_day) {
    const int32_t d = f.day_of_year;
    if (d > (is_leap_year(year) ? 366 : 365)) return kErrRange;
    CivilDate c{};
    month_from_day_of_year(d - 1, is_leap_year(year), &c);
    month = c.month - 1;
    day = c.day;
  }
  if (day > month_length(year, month + 1)) return kErrRange;
  // The days the calendar reform dropped.
  if (year == 1752 && month == 8 && day >= 3 && day <= 13) return kErrRange;
  const int32_t n = civil_to_day_number(year, month + 1, day);
  if (f.weekday != 0 && weekday_index(n) != f.weekday - 1) return kErrRange;
  *out = n;
  return 0;
}

int day_number_to_civil(int32_t n, CivilDate* out) {
  if (n > kLastDayNumber || n < kFirstDayNumber) return kErrRange;
  if (n == 0) n = -1;
  out->weekday = weekday_index(n);
  if (n > kLastJulianDay) {
    const int32_t z = n - 3;  // days after 1 January of year 1, Gregorian
    const int32_t n400 = z / kDays400;
    int32_t r = z % kDays400;
    int32_t n100 = r / kDays100;
    if (n100 > 3) n100 = 3;
    r -= n100 * kDays100;
    const int32_t n4 = r / kDays4;
    r %= kDays4;
    int32_t n1 = r / 365;
    if (n1 > 3) n1 = 3;
    r -= n1 * 365;
    out->year = 400 * n400 + 100 * n100 + 4 * n4 + n1 + 1;
    month_from_day_of_year(r, is_leap_year(out->year), out);
    return 0;
  }
  if (n > 0) {
    julian_from_count(n - 1, 1, out);
    return 0;
  }
  // Below year 1: astronomical years from -9999, then one year less for the
  // missing year 0.
  julian_from_count(n + kJulianShift, 1 - 10000, out);
  out->year -= 1;
  return 0;
}
