// The clock and the local date: seconds_to_local_date and the daylight
// window on a test clock, then kbasic under faketime with TZ set, where
// glibc's own `date` under the same zone and time is the oracle.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "functions/date_functions.h"
#include "startup/host_time.h"
#include "startup/tz_rule.h"
#include "support/run_kbasic.h"

namespace {

uint32_t g_test_seconds = 0;
uint32_t test_clock() { return g_test_seconds; }

class ClockSource : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock_source = test_clock;
    g_dst_fixed = 0;
    g_clock_offset = 0;
  }
  void TearDown() override {
    g_clock_source = unix_time;
    init_time_zone("UTC0");
    g_dst_start_day = g_dst_end_day = 0;
  }
  // The zone and its window for the year of `seconds`.
  void zone(const char* tz, uint32_t seconds) {
    init_time_zone(tz);
    g_test_seconds = seconds;
    compute_dst_window();
  }
  std::string local(uint32_t seconds) {
    TimeWithZone t;
    get_time_and_zone(&t);
    const uint32_t s = seconds_to_local_date(seconds, &t);
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02u:%02u", 1900 + t.local_year, t.local_month, t.local_day, s / 3600,
                  s / 60 % 60);
    return b;
  }
};

TEST_F(ClockSource, YearStartsAndTheDaylightChanges) {
  zone("UTC0", 1136073600u);
  EXPECT_EQ(local(1136073600u), "2006-01-01 00:00");
  EXPECT_EQ(local(1136073599u), "2005-12-31 23:59");
  EXPECT_EQ(local(4107585600u), "2100-03-01 12:00");  // not a leap year
  zone("EST5EDT,M3.2.0/2,M11.1.0/2", 1772953140u);
  EXPECT_EQ(g_dst_start_day, 67);  // 8 March 2026
  EXPECT_EQ(g_dst_end_day, 305);   // 1 November 2026
  EXPECT_EQ(local(1772953140u), "2026-03-08 01:59");
  EXPECT_EQ(local(1772953200u), "2026-03-08 03:00");
  EXPECT_EQ(local(1793512740u), "2026-11-01 01:59");
  EXPECT_EQ(local(1793512800u), "2026-11-01 01:00");
  // Southern rule: the window wraps over the new year.
  zone("AEST-10AEDT,M10.1.0,M4.1.0/3", 1768435200u);  // 15 January 2026
  EXPECT_GT(g_dst_start_day, g_dst_end_day);
  EXPECT_EQ(local(1768435200u), "2026-01-15 11:00");
  EXPECT_EQ(local(1781524800u), "2026-06-15 22:00");
}

TEST_F(ClockSource, RuleKindsGiveTheirDays) {
  const int32_t j2024 = civil_to_day_number(2024, 1, 1);  // a Monday, leap year
  struct Case {
    uint8_t kind;
    int32_t month, weekday, number;
    int32_t day;
  } cases[] = {
      {' ', 0, 0, 59, 60},   // zero-based: 29 February counts
      {'J', 0, 0, 60, 61},   // 1 March; 29 February never counted
      {'M', 3, 0, 2, 70},    // second Sunday of March: 10 March
      {'M', 3, 0, 5, 91},    // last Sunday of March: 31 March
      {'M', 2, 4, 5, 60},    // last Thursday of February: 29 February
      {'M', 11, 0, 1, 308},  // first Sunday of November: 3 November
      {'W', 0, 0, 2, 14},    // second week's Sunday
  };
  for (const Case& c : cases)
    EXPECT_EQ(dst_rule_to_day(j2024, c.kind, c.month, c.weekday, c.number, true), c.day) << c.kind << c.month;
}

// --- kbasic under faketime ---------------------------------------------------

std::string faketime_library() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                        "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1"}) {
    struct stat st;
    if (stat(p, &st) == 0) return p;
  }
  return "";
}

// The clock `utc` seconds from the epoch, through libfaketime's offset from
// now (an absolute time would be read in the zone under test).
std::vector<std::string> faked_clock(long utc, const std::string& tz) {
  const long offset = utc - static_cast<long>(std::time(nullptr));
  return {"TZ=" + tz, "LD_PRELOAD=" + faketime_library(),
          "FAKETIME=" + std::string(offset >= 0 ? "+" : "") + std::to_string(offset)};
}

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char b[256];
  while (std::fgets(b, sizeof b, p)) out += b;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// What glibc's date says at that clock in that zone.
std::string date_oracle(long utc, const std::string& tz, const char* format) {
  std::string env;
  for (const std::string& e : faked_clock(utc, tz)) env += "'" + e + "' ";
  return shell_output("env " + env + "date '+" + std::string(format) + "'");
}

class FakedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (faketime_library().empty()) GTEST_FAIL() << "faketime is not installed";
    // The sanitizer runtime accepts the preloaded library beside it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan ? asan : "";
    if (options.find("verify_asan_link_order") == std::string::npos) {
      if (!options.empty()) options += ":";
      setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
    }
  }
  std::vector<std::string> run(long utc, const std::string& tz, const std::string& input) {
    return printed_lines(run_kbasic(input, {}, faked_clock(utc, tz)).out);
  }
};

const char kEastern[] = "EST5EDT,M3.2.0/2,M11.1.0/2";

TEST_F(FakedClock, DaylightChangesInEasternTime) {
  struct Case {
    long utc;
    const char* printed;
  } cases[] = {
      {1772953140L, "03/08/26|1.98|01:59"},  // 06:59 UTC, 8 March 2026
      {1772953200L, "03/08/26|3|03:00"},     // 07:00 UTC
      {1793512740L, "11/01/26|1.98|01:59"},  // 05:59 UTC, 1 November 2026
      {1793512800L, "11/01/26|1|01:00"},     // 06:00 UTC
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = run(c.utc, kEastern, "PRINT DAY+\"|\"+STR(TIM)+\"|\"+NTD(0,\"HH:MI\")\n");
    ASSERT_EQ(lines.size(), 1u) << c.utc;
    EXPECT_EQ(lines[0], c.printed) << c.utc;
    EXPECT_EQ(lines[0].substr(0, 8) + "|" + lines[0].substr(lines[0].size() - 5),
              date_oracle(c.utc, kEastern, "%m/%d/%y|%H:%M"));
  }
}

// The century of a two-digit year follows the year of the clock.
TEST_F(FakedClock, TwoDigitYearsFollowTheClock) {
  const std::vector<std::string> lines =
      run(1781524800L, "UTC0",  // 15 June 2026
          "PRINT NTD(DTN(\"76\",\"YY\"),\"YYYY\")+\"|\"+NTD(DTN(\"77\",\"YY\"),\"YYYY\")+\"|\"+"
          "NTD(DTN(\"05\",\"YY\"),\"YYYY\")\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2076|1977|2005");
}

TEST_F(FakedClock, FullYearsAndTheGregorianLeapRule) {
  std::vector<std::string> lines = run(2537697600L, kEastern, "PRINT NTD(0,\"YYYY\")+\"|\"+NTD(CDN,\"YYYY\")\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2050|2050");
  lines = run(4107585600L, "UTC0", "PRINT DAY\n");  // 1 March 2100
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "03/01/00");
}

// DAY and the hour and minute agree with glibc over random times and zones.
TEST_F(FakedClock, AgreesWithDateOverRandomTimes) {
  const char* zones[] = {kEastern, "CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3", "UTC0",
                         "IST-5:30"};
  std::mt19937 rng(18);
  for (int i = 0; i < 30; ++i) {
    const std::string tz = zones[i % 5];
    // Ten seconds into a minute: both runs start within the same minute.
    long utc = 31536000L + static_cast<long>(rng() % 4000000000u);
    utc = utc - utc % 60 + 10;
    std::vector<std::string> lines = run(utc, tz, "PRINT DAY+\"|\"+NTD(0,\"HH:MI\")\n");
    ASSERT_EQ(lines.size(), 1u) << tz << " " << utc;
    EXPECT_EQ(lines[0], date_oracle(utc, tz, "%m/%d/%y|%H:%M")) << tz << " " << utc;
  }
}

TEST_F(FakedClock, SetdayAndSettimeMoveTheDate) {
  // 12:00 UTC on 16 December 2026.
  std::vector<std::string> lines = run(1797422400L, "UTC0",
                                       "SETDAY \"02/29/00\"\nPRINT DAY\nPRINT NTD(0,\"YYYY-MM-DD\")\n"
                                       "SETDAY \"12.31.99\"\nPRINT DAY\nSETTIME 23.999\nPRINT NTD(0,\"HH:MI\")\n"
                                       "SETTIME 25\nPRINT DTN(\"\",\"\")-DTN(\"\",\"\")\n");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "02/29/00");
  EXPECT_EQ(lines[1], "2000-02-29");
  EXPECT_EQ(lines[2], "12.31.99");
  EXPECT_EQ(lines[3], "23:59");
  EXPECT_EQ(lines[4], "!ERROR=40  (Numeric Value Overflow)");
  // SETTIME past midnight: the date follows the shifted clock into the next day.
  lines = run(1797422400L, "UTC0", "SETTIME 0.5\nPRINT DAY+\"|\"+NTD(0,\"HH:MI\")+\"|\"+NTD(CDN,\"DD\")\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "12/16/26|00:30|16");
}

}  // namespace
