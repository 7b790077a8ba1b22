/*
 * Checks the parser for TZ rule texts and the choice of the task's time zone at start. The parser
 * writes its result to the global g_daylight_rule, which the tests read after each call. Field
 * values are compared directly first; then the parsed rules are turned into UTC change times and
 * compared with what the C library reports for the same text. The last tests change TZ in the
 * process environment, so each of them has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "startup/host_time.h"
#include "startup/tz_rule.h"

// Writes a change date as kind, month, number and weekday, so the second Sunday in March is
// "M3.2.0". A rule without dates has kind 0 and prints "00.0.0"; a plain day number has a space as
// its kind.
static std::string date_text(const TzChangeDate& d) {
  std::string s(1, d.kind ? static_cast<char>(d.kind) : '0');
  return s + std::to_string(d.month) + "." + std::to_string(d.number) + "." + std::to_string(d.weekday);
}

// Offsets are seconds west of Greenwich, so XXX5:30:15 is 18000+1800+15 = 19815 and CET-1 is
// -3600. A daylight name without an offset means one hour less: 18000 becomes 14400. Without dates
// the rule runs from M3.2.0 to M11.1.0, and a change without a time happens at 7200, two o'clock.
TEST(TzRule, ReadsTheRuleFields) {
  struct Case {
    const char* text;
    int32_t std_off, dst_off;
    int named;
    const char* start;
    int32_t start_time;
    const char* end;
    int32_t end_time;
  } cases[] = {
      {"EST5EDT", 18000, 14400, 1, "M3.2.0", 7200, "M11.1.0", 7200},
      {"EST5", 18000, 0, 0, "00.0.0", -1, "00.0.0", -1},
      {"CET-1CEST,M3.5.0,M10.5.0/3", -3600, -7200, 1, "M3.5.0", 7200, "M10.5.0", 10800},
      {"AAA3BBB,J60/2,300", 10800, 7200, 1, "J0.60.0", 7200, " 0.300.0", 7200},
      {"XXX5:30", 19800, 0, 0, "00.0.0", -1, "00.0.0", -1},
      {"XXX5:30:15", 19815, 0, 0, "00.0.0", -1, "00.0.0", -1},
      {"XXX+5YYY+4;M4.1.6/0:30,M10.5.6/24", 18000, 14400, 1, "M4.1.6", 1800, "M10.5.6", 86400},
      {"XXX-10YYY-11,W10.3,W40", -36000, -39600, 1, "W0.10.3", 7200, "W0.40.0", 7200},
      {"A0", 0, 0, 0, "00.0.0", -1, "00.0.0", -1},
      {"ZZZ3YYY,0,365", 10800, 7200, 1, " 0.0.0", 7200, " 0.365.0", 7200},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(parse_tz_rule(c.text), 0) << c.text;
    const DaylightRule& r = g_daylight_rule;
    EXPECT_EQ(r.standard_offset, c.std_off) << c.text;
    EXPECT_EQ(r.daylight_offset, c.dst_off) << c.text;
    EXPECT_EQ(r.daylight_named, c.named) << c.text;
    EXPECT_EQ(date_text(r.start), c.start) << c.text;
    EXPECT_EQ(r.start_time, c.start_time) << c.text;
    EXPECT_EQ(date_text(r.end), c.end) << c.text;
    EXPECT_EQ(r.end_time, c.end_time) << c.text;
  }
}

TEST(TzRule, RejectsMalformedTextsAndLeavesAResetRule) {
  const char* rejected[] = {
      "", "EST", "5EST", "XXX5YYY,M3.2.0/", "XXX5YYY,M13.1.0,M11.1.0", "XXX5:3", "XXX5:3:00",
      "XXX25", "XXX5:60", "XXX5:30:60", "XXX5:30:15:1", "XXX123", "XXX5YYY,M3.2.0",
      "XXX5YYY,M3.6.0,M11.1.0", "XXX5YYY,M3.2.7,M11.1.0", "XXX5YYY,J0,J100", "XXX5YYY,J366,J100",
      "XXX5YYY,366,100", "XXX5YYY,W53.1,W1", "XXX5YYY,W0.1,W1", "XXX5YYY,M3.2.0,", "XXX5YYY,,M3.2.0",
      "XXX5YYY,M3.2.0/2/3,M11.1.0", "XXX5YYY,M3.2.0,M11.1.0/", "XXX5Y1Y", "XXX5YYY,M.2.0,M11.1.0",
      "XXX5YYY,M3..0,M11.1.0", "XXX5YYY,10.1,M11.1.0", "XXX5YYY,J10.1,M11.1.0", "XXX5-", "XXX/5",
      "XXX5YYY,M3.2.0/-2,M11.1.0", "XXX99999999999999999999", "XXX5YYY,M3.2.0,M11.1.0/99999999999999",
      "Europe/Berlin", ":Europe/Berlin", "<+03>-3",
  };
  for (const char* text : rejected) {
    // A marker value: finding 0 afterwards shows that a rejected text resets the rule instead of
    // leaving the earlier one in place.
    g_daylight_rule.standard_offset = 123;
    EXPECT_EQ(parse_tz_rule(text), kTzRejected) << text;
    EXPECT_EQ(g_daylight_rule.standard_offset, 0) << text;
    EXPECT_EQ(g_daylight_rule.daylight_named, 0) << text;
    EXPECT_EQ(g_daylight_rule.start_time, -1) << text;
  }
  EXPECT_EQ(parse_tz_rule(nullptr), kTzRejected);
}

// --- glibc as an oracle ------------------------------------------------------

static int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end of the year, so January and
  // February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 to 1 January 1970.
  return era * 146097 + doe - 719468;
}

static bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The local date of a change, as days since 1970, read the POSIX way.
static int64_t change_day(const TzChangeDate& d, int year) {
  int64_t jan1 = days_from_civil(year, 1, 1);
  switch (d.kind) {
    case ' ': return jan1 + d.number;
    // The J form never counts 29 February, so J60 is 1 March in every year and needs one more day
    // in a leap year. The form above counts from 0 and includes the leap day.
    case 'J': return jan1 + d.number - 1 + (leap(year) && d.number >= 60 ? 1 : 0);
    default: {
      int64_t first = days_from_civil(year, d.month, 1);
      int wd = static_cast<int>((first + 4) % 7);  // 1 January 1970 was a Thursday
      // Goes to the first such weekday in the month, then on by whole weeks. For M3.2.0 in 2021, 1
      // March is a Monday, so the first Sunday is the 7th and the second the 14th. Number 5 means
      // the last one, and can run into the next month, which the loop below takes back.
      int64_t day = first + (d.weekday - wd + 7) % 7 + 7 * (d.number - 1);
      int next_month_year = d.month == 12 ? year + 1 : year;
      int64_t next_first = days_from_civil(next_month_year, d.month == 12 ? 1 : d.month + 1, 1);
      while (day >= next_first) day -= 7;
      return day;
    }
  }
}

// Daylight saving in force at UTC time t under the parsed rule.
static bool rule_in_dst(const DaylightRule& r, int64_t t) {
  if (!r.daylight_named) return false;
  int64_t local_days = (t - r.standard_offset) / 86400;
  // The year of the local standard time.
  int y = 1970;
  while (days_from_civil(y + 1, 1, 1) <= local_days) ++y;
  // The start is given in standard time and the end in daylight time, so each adds its own offset
  // to get UTC. For EST5EDT that is 7200+18000 = 25200, 07:00 UTC, and 7200+14400 = 21600, 06:00
  // UTC.
  int64_t start = change_day(r.start, y) * 86400 + r.start_time + r.standard_offset;
  int64_t end = change_day(r.end, y) * 86400 + r.end_time + r.daylight_offset;
  if (start < end) return t >= start && t < end;
  // In the southern half of the world the end comes before the start within a year, so daylight
  // time is whatever lies outside that gap.
  return !(t >= end && t < start);
}

TEST(TzRule, AgreesWithTheCLibraryOverManyDates) {
  // The W form must stay out of this table: change_day would treat it as a month date with month
  // 0.
  const char* texts[] = {
      "EST5EDT,M3.2.0/2,M11.1.0/2",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "AAA3BBB,J60/2,300",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",
      "XXX5:30YYY4,J100/1:30:15,J280/23",
      "IST-5:30",
      "EST5",
      "UTC0",
      "XXX3YYY,100,300/4",
      "ABC+4DEF+3,M4.1.6/0,M10.5.6/24",
      "XYZ-3:30XYZD-4:30,M3.2.0/2:30,M11.1.0/1:45",
  };
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  std::string saved_tz = saved ? saved : "";
  for (const char* text : texts) {
    ASSERT_EQ(parse_tz_rule(text), 0) << text;
    // A copy, so the comparison does not depend on the global rule.
    DaylightRule r = g_daylight_rule;
    setenv("TZ", text, 1);
    tzset();
    int mismatches = 0;
    int64_t from = days_from_civil(2019, 12, 25) * 86400, to = days_from_civil(2031, 1, 5) * 86400;
    auto check = [&](int64_t t) {
      time_t tt = static_cast<time_t>(t);
      struct tm tm;
      localtime_r(&tt, &tm);
      bool dst = rule_in_dst(r, t);
      // tm_gmtoff counts seconds east of Greenwich and the rule counts west, hence the minus sign.
      long offset = -(dst ? r.daylight_offset : r.standard_offset);
      if (tm.tm_isdst != (dst ? 1 : 0) || tm.tm_gmtoff != offset) {
        // Reports the first three differences of a text; the rest are only counted.
        if (++mismatches <= 3)
          ADD_FAILURE() << text << " at " << t << ": glibc dst " << tm.tm_isdst << " offset " << tm.tm_gmtoff
                        << ", rule dst " << dst << " offset " << offset;
      }
    };
    // The step of 3 hours 17 minutes does not divide a day, so the samples fall at changing times
    // of day.
    for (int64_t t = from; t < to; t += 3 * 3600 + 17 * 60) check(t);
    // Both sides of every change.
    for (int y = 2020; y <= 2030 && r.daylight_named; ++y) {
      int64_t s = change_day(r.start, y) * 86400 + r.start_time + r.standard_offset;
      int64_t e = change_day(r.end, y) * 86400 + r.end_time + r.daylight_offset;
      for (int64_t t : {s - 1, s, s + 1, e - 1, e, e + 1}) check(t);
    }
    EXPECT_EQ(mismatches, 0) << text;
  }
  if (saved) setenv("TZ", saved_tz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// --- the task's zone at start --------------------------------------------------

TEST(TimeZoneAtStart, SystemZoneText) {
  char buf[40];
  struct Case {
    long west;
    bool dst;
    const char* text;
  } cases[] = {
      {18000, true, "SSS5DDD"},     {19800, false, "SSS5:30"},    {-19800, false, "SSS-5:30"},
      {19815, false, "SSS5:30:15"}, {-1800, false, "SSS-0:30"},  {0, false, "SSS0"},
      {-3600, true, "SSS-1DDD"},    {3605, false, "SSS1:00:05"},
  };
  for (const Case& c : cases) {
    // Minutes appear only when they or the seconds are not zero: 3605 gives 1:00:05. The sign has
    // to survive an hour of 0, as in -0:30.
    build_system_tz_text(c.west, c.dst, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text);
  }
}

class TimeZoneEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (tz) saved_ = tz;
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Tells an unset TZ from an empty one, so TearDown restores the right case.
  bool had_ = false;
  std::string saved_;
};

TEST_F(TimeZoneEnv, TakesAnAcceptedTzValue) {
  init_time_zone("EST5EDT");
  // Minutes west of Greenwich: 18000/60 = 300. The daylight flag must be 1 on whatever date the
  // test runs, so it tells that the zone has daylight time, not that it is in force now.
  EXPECT_EQ(g_zone_minutes, 300);
  EXPECT_EQ(g_daylight_active, 1);
  init_time_zone("IST-5:30");
  // The second call must replace both values left by the first.
  EXPECT_EQ(g_zone_minutes, -330);
  EXPECT_EQ(g_daylight_active, 0);
}

TEST_F(TimeZoneEnv, ARejectedTzValueFallsBackToTheCLibraryZone) {
  // A zone name the rule parser cannot read is read by the C library: the
  // task gets Berlin's offset, not UTC.
  setenv("TZ", "Europe/Berlin", 1);
  init_time_zone("Europe/Berlin");
  EXPECT_EQ(g_zone_minutes, -60);
  EXPECT_EQ(g_daylight_active, 1);
  // The fallback fills the parsed rule as well, not just the minutes.
  EXPECT_EQ(g_daylight_rule.standard_offset, -3600);
}

TEST_F(TimeZoneEnv, WithoutTzTheCLibraryZoneIsUsed) {
  setenv("TZ", "JST-9", 1);
  init_time_zone(nullptr);
  // The tests do not call tzset after changing TZ, so init_time_zone has to see the new value
  // itself, and again for the second zone.
  EXPECT_EQ(g_zone_minutes, -540);
  EXPECT_EQ(g_daylight_active, 0);
  setenv("TZ", "EST5EDT", 1);
  init_time_zone(nullptr);
  EXPECT_EQ(g_zone_minutes, 300);
  EXPECT_EQ(g_daylight_active, 1);
}
