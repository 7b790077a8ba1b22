// Day numbers and date text: the calendar against a generated oracle
// (fixtures/dates/make_date_oracle.py), the masks of DTN( and NTD( as a
// user types them, their errors, and random texts and masks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/decimal.h"
#include "functions/date_functions.h"
#include "support/expect_printed.h"
#include "support/run_kbasic.h"

namespace {

// Converts day numbers to date text and back along two paths: ntd and dtn call write_date_text and
// read_date_text directly, while the statement tables go through expect_printed as PRINT lines.
// Both helpers fold an error code into their return value, so a failed call shows up as a plain
// mismatch. The oracle test builds texts from the numeric fields of a row and feeds the same texts
// back, which ties the two directions together. The random test checks only that the calls return
// and stay within the buffer.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// NTD( of an integer day number, or "!<error>".
std::string ntd(int32_t day, const std::string& mask) {
  uint8_t out[1024];
  uint32_t n = 0;
  const int r = write_date_text(make_integer_cell(day), bytes(mask), static_cast<uint32_t>(mask.size()), out,
                                sizeof out, &n);
  // Error 41 comes back as "!41", which cannot equal an oracle text, since those start with a
  // digit, a minus or a letter.
  if (r != 0) return "!" + std::to_string(r);
  return std::string(reinterpret_cast<char*>(out), n);
}

// DTN( as an integer day number, or -(error) - 10000000.
int64_t dtn(const std::string& text, const std::string& mask) {
  ValueCell v;
  const int r = read_date_text(bytes(text), static_cast<uint32_t>(text.size()), bytes(mask),
                               static_cast<uint32_t>(mask.size()), &v);
  // The day numbers accepted in these tests run from -3652135 to 3652061, so error 41, returned as
  // -10000041, cannot pass for a date.
  if (r != 0) return -10000000 - r;
  EXPECT_EQ(v.kind(), kCellInteger) << text;
  return v.int_value();
}

std::string year_text(int32_t y) {
  char b[16];
  // The sign is written apart because %04d counts it in the width: -1 must give "-0001", not
  // "-001".
  std::snprintf(b, sizeof b, "%s%04d", y < 0 ? "-" : "", y < 0 ? -y : y);
  return b;
}

std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string capitalised(const std::string& upper) {
  std::string s = upper;
  // Adding 32 is right for the letters A to Z alone, so the input must be all capitals: "MAY"
  // gives "May".
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(s[i] + 32);
  return s;
}

TEST(DateOracle, EveryRowThroughNtdAndBackThroughDtn) {
  static const char* const kMonths[12] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                                          "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
  std::ifstream in(std::string(KB_FIXTURE_DIR) + "/dates/date_oracle.txt");
  ASSERT_TRUE(in.good());
  int rows = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    int32_t n, y, m, d, doy;
    std::string weekday;
    // A row holds all six fields in this order, and m must be 1 to 12 because it indexes kMonths
    // unchecked.
    f >> n >> y >> m >> d >> doy >> weekday;
    const std::string ymd = year_text(y) + two(m) + two(d);
    // In year -1 this gives "31-DEC--0001": the second of the two hyphens is the year's sign.
    const std::string dmy = two(d) + "-" + std::string(kMonths[m - 1]).substr(0, 3) + "-" + year_text(y);
    char ddd[8];
    std::snprintf(ddd, sizeof ddd, "%03d", doy);
    EXPECT_EQ(ntd(n, "YYYYMMDD"), ymd) << line;
    EXPECT_EQ(ntd(n, "DD-MON-YYYY"), dmy) << line;
    EXPECT_EQ(ntd(n, "DAY"), weekday) << line;
    EXPECT_EQ(ntd(n, "Month"), capitalised(kMonths[m - 1])) << line;
    EXPECT_EQ(ntd(n, "DDD"), ddd) << line;
    EXPECT_EQ(dtn(ymd, "YYYYMMDD"), n) << line;
    EXPECT_EQ(dtn(dmy, "DD-MON-YYYY"), n) << line;
    // The weekday in the text is checked against the date, as the THU case for 01/01/1999 shows,
    // so this also tests that the two agree.
    EXPECT_EQ(dtn(weekday.substr(0, 3) + " " + two(m) + "/" + two(d) + "/" + year_text(y), "DY MM/DD/YYYY"), n)
        << line;
    EXPECT_EQ(dtn(year_text(y) + ddd, "YYYYDDD"), n) << line;
    EXPECT_EQ(dtn(std::string(kMonths[m - 1]) + " " + two(d) + " " + year_text(y), "MONTH DD YYYY"), n) << line;
    ++rows;
  }
  // Keeps a truncated oracle file from passing with few or no rows compared.
  EXPECT_GE(rows, 400);
}

TEST(DateText, TimesAndMaskForms) {
  struct Case {
    const char* statement;
    const char* printed;
  } cases[] = {
      {R"(PRINT STR(DTN("01-JAN-1970 00:00:00","DD-MON-YYYY HH:MI:SS"))+"|"+STR(DTN("02/09/1752","DD/MM/YYYY"))+"|"+NTD(639799,"DD/MM/YYYY")+"|"+NTD(3652061,"YYYYMMDD")+"|"+NTD(-1,"DD-MON-YYYY")+"|"+NTD(-3652135,"DD/MM/YYYY")+"|"+STR(DTN("FRI 01/01/1999","DY MM/DD/YYYY"))+"|"+NTD(DTN("1752258","YYYYDDD"),"DD/MM/YYYY")+"|"+STR(DTN("03-15","MM-DD")))",
       "719165|639798|14/09/1752|99991231|31-DEC--0001|01/01/-9999|729757|14/09/1752|74"},
      {R"(PRINT NTD(719165.75,"HH:MI AM")+"|"+NTD(719165.25,"HH:MI AM")+"|"+NTD(719165.5,"HH AM")+"|"+STR(DTN("12:00","HH:MI"))+"|"+STR(DTN("12 AM","HH AM")))",
       "06:00 PM|06:00 AM|12 PM|.5|0"},
      {R"(PRINT DTN("September 01 2000","Month DD YYYY"))", " 730366"},
      {R"(PRINT DTN("SEPTEMBER 01 2000","MONTH DD YYYY"))", " 730366"},
      {R"(PRINT NTD(DTN("1752258","YYYYDDD"),"YYYYDDD"))", "1752258"},
      {R"(PRINT STR(DTN("01 PM","HH AM")*24))", "13"},
      {R"(PRINT NTD(DTN("31-DEC-1999 23:59:59","DD-MON-YYYY HH:MI:SS"),"DD-MON-YYYY HH:MI:SS"))", "31-DEC-1999 23:59:59"},
      {R"(PRINT NTD(DTN("12:00:00.250","HH:MI:SS.SSS"),"HH:MI:SS.SSS"))", "12:00:00.250"},
      {R"(PRINT NTD(730366,"Day day DAY Dy dy Mon YYY YY"))", "Friday friday FRIDAY Fri fri Sep 000 00"},
      {R"(PRINT NTD(730366.99999999,"DD HH:MI:SS"))", "02 00:00:00"},
      {R"(PRINT NTD(730366,"MPDD MONT"))", "MP01 SEPT"},
      {R"(PRINT DTN("2000-09-01 xyz","YYYY-MM-DD"))", " 730366"},
      {R"(PRINT NTD(DTN("1/9/2000","DD/MM/YYYY"),"DD/MM/YYYY"))", "!ERROR=26  (Variable Usage)"},
  };
  expect_printed(cases);
}

// Error 41 answers values that are no date or lie outside the calendar, such as 3652062, one past
// 31/12/9999. Error 26 answers texts that do not fit the mask, masks that are not accepted and a
// number given as the text.
TEST(DateText, ErrorsAsTheUserSeesThem) {
  struct Case {
    const char* statement;
    const char* printed;
  } cases[] = {
      {R"(PRINT DTN("05/09/1752","DD/MM/YYYY"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT NTD(3652062,"YYYYMMDD"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT NTD(-3652136,"YYYYMMDD"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT DTN("THU 01/01/1999","DY MM/DD/YYYY"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT DTN("29/02/2001","DD/MM/YYYY"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT DTN("29/02/1900","DD/MM/YYYY"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT DTN("31/04/2000","DD/MM/YYYY"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT DTN("24:00","HH:MI"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT DTN("0000","YYYY"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT DTN("1752250","YYYYDDD"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT DTN("2001366","YYYYDDD"))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT DTN("01-XYZ-1999","DD-MON-YYYY"))", "!ERROR=26  (Variable Usage)"},
      {R"(PRINT DTN("September 01 2000","MONTH DD YYYY"))", "!ERROR=26  (Variable Usage)"},
      {R"(PRINT DTN("01-01","DD-MM-YYYY"))", "!ERROR=26  (Variable Usage)"},
      {R"(PRINT DTN("01 01","DD-MM"))", "!ERROR=26  (Variable Usage)"},
      {R"(PRINT DTN("01-01","DD-MO-YY"))", "!ERROR=26  (Variable Usage)"},
      {R"(PRINT DTN(1,"DD"))", "!ERROR=26  (Variable Usage)"},
  };
  expect_printed(cases);
}

// Random texts and masks find no crash: every answer is a number or an error.
TEST(DateText, RandomTextsAndMasks) {
  // The fixed seed draws the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(18);
  const std::string letters = "YMDHSAPIOdnyhtaM-/:. 0123456789S";
  for (int i = 0; i < 20000; ++i) {
    std::string mask, text;
    // Masks have 0 to 13 characters and texts 0 to 19, so empty ones occur.
    const int ml = static_cast<int>(rng() % 14), tl = static_cast<int>(rng() % 20);
    for (int k = 0; k < ml; ++k) mask += letters[rng() % letters.size()];
    // About a third of the characters are arbitrary bytes, NUL included, which is why lengths are
    // passed along.
    for (int k = 0; k < tl; ++k) text += static_cast<char>(rng() % 3 == 0 ? rng() % 256 : letters[rng() % letters.size()]);
    ValueCell v;
    read_date_text(bytes(text), static_cast<uint32_t>(text.size()), bytes(mask), static_cast<uint32_t>(mask.size()), &v);
    // The range -4000000 to 3999999 reaches past both ends of the calendar, so range errors are
    // drawn too.
    const int32_t day = static_cast<int32_t>(rng() % 8000000) - 4000000;
    uint8_t out[4096];
    uint32_t n = 0;
    // Day 5 with 250 thousandths becomes 5250 with exponent -3, or 5.250; day -5 becomes -4.750.
    ValueCell number = make_decimal_cell(static_cast<int64_t>(day) * 1000 + static_cast<int64_t>(rng() % 1000), -3);
    normalise_number(&number);
    if (!mask.empty()) write_date_text(number, bytes(mask), static_cast<uint32_t>(mask.size()), out, sizeof out, &n);
    EXPECT_LE(n, sizeof out);
  }
}

// The repeated letters show where each group of digits lands. Codes 0 to 4 are tried on six
// digits, with 0 and 4 giving the same order, and codes 5 to 7 on eight, where the four-digit
// group moves as a whole.
TEST(DateOrder, ReorderCodesAndForms) {
  struct Case {
    const char* text;
    int code;
    const char* result;
  } cases[] = {
      {"AABBCC", 0, "BBAACC"}, {"AABBCC", 1, "BBCCAA"},     {"AABBCC", 2, "CCAABB"},     {"AABBCC", 3, "CCBBAA"},
      {"AABBCC", 4, "BBAACC"}, {"AAAABBBB", 5, "BBBBAAAA"}, {"AABBCCCC", 6, "CCCCBBAA"}, {"AAAABBCC", 7, "CCBBAAAA"},
  };
  for (const Case& c : cases) {
    // The reordering writes into its argument, so it needs a copy rather than the literal.
    std::string t = c.text;
    reorder_date_digits(reinterpret_cast<uint8_t*>(t.data()), static_cast<uint32_t>(t.size()), c.code);
    EXPECT_EQ(t, c.result) << c.code;
  }
}

}  // namespace
