// The calendar of day numbers. A DayNumber counts days from 1 January of
// year 1 (day 1) with the time of day as its fraction. The Julian calendar
// runs up to 2 September 1752 (day 639798), the Gregorian from 14 September
// 1752 (day 639799). Years before year 1 are negative (year -1 comes right
// before year 1; -1, -5, -9 ... are leap years) and there is no day 0:
// 31 December of year -1 is day -1. Every conversion is closed-form: four-year
// and 400-year groups, never a loop over years.
#pragma once
#include <cstdint>

constexpr int32_t kFirstDayNumber = -3652135;  // 1 January of year -9999
constexpr int32_t kLastDayNumber = 3652061;    // 31 December 9999
constexpr int32_t kUnixEpochDay = 719165;      // 1 January 1970
constexpr int32_t kLastJulianDay = 639798;     // 2 September 1752

// The working record between text and day number; every field zero when
// not given.
struct DateFields {
  uint16_t hours;
  uint16_t minutes;
  uint16_t seconds;
  uint16_t day;          // day of the month
  uint16_t weekday;      // weekday index + 1; 0 = not given
  uint16_t month;        // 0-11
  int16_t year;          // 0 = not given
  uint16_t day_of_year;  // 0 = not given
  uint8_t meridian;      // 0 none, 1 AM, 2 PM
  uint8_t year_given;
  uint8_t month_given;
  uint8_t day_given;
};

// A day number's date.
struct CivilDate {
  int32_t year;         // never 0
  int32_t month;        // 1-12
  int32_t day;          // 1-31
  int32_t day_of_year;  // 1-366, counted as if 1752 had kept all its days
  int32_t weekday;      // 0 Friday, 1 Saturday ... 6 Thursday
};

bool is_leap_year(int32_t year);
int32_t month_length(int32_t year, int32_t month);  // month 1-12

// 0 Friday ... 6 Thursday; weekdays run on across the missing day 0.
int32_t weekday_index(int32_t day_number);

// Checks the fields and computes the day number: 0, or the error number (26
// month with day of the year, 41 out of range).
int date_fields_to_day_number(const DateFields& f, int32_t* day_number);

// The date of a day number: 0, or 41 outside the valid days. Day 0 shows as
// 31 December of year -1.
int day_number_to_civil(int32_t day_number, CivilDate* out);

// The day number of a Gregorian or Julian calendar date already checked.
int32_t civil_to_day_number(int32_t year, int32_t month, int32_t day);
