// Numbers as a program sees them: typed at the console, computed and printed
// by the kbasic binary.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/expect_printed.h"
#include "support/run_kbasic.h"

// Feeds statements to the kbasic binary and compares the lines it prints, so reading, computing
// and number formatting are tested together. The first test hands its pairs to expect_printed. The
// other two join their statements into one input for a single run, where a precision setting stays
// in force until the next one, and match output to cases purely by position.
TEST(ArithmeticEndToEnd, PrintedResults) {
  // The expected texts rest on two decimals being in force: 1/3 prints .33, and 1.001=1.002 is
  // true because both round to 1.00.
  struct {
    const char* statement;
    const char* printed;
  } cases[] = {
      {"PRINT 2147483647+1", " 2147483648"},
      {"PRINT -2147483648-1", " -2147483649"},
      {"PRINT 99999999999999*3", " .29999999999999E+15"},
      {"PRINT 1/3", " .33"},
      {"PRINT 10/4", " 2.5"},
      {"PRINT -7/2", " -3.5"},
      {"PRINT 0.01+0.02", " .03"},
      {"PRINT 1.5+1.5", " 3"},
      {"PRINT 1E30+5", " .1E+31"},
      {"PRINT 2^10", " 1024"},
      {"PRINT 10^2.5", " 316.23"},
      {"PRINT 1.50", " 1.5"},
      {"PRINT \"AB\"+\"CD\"", "ABCD"},
      {"PRINT \"ABC\"<\"ABD\"", " 1"},
      {"PRINT 1.001=1.002", " 1"},
      {"PRINT \"   \"=ALL \" \"", " 1"},
      {"PRINT 1/0", "!ERROR=40  (Numeric Value Overflow)"},
      {"PRINT \"A\"+1", "!ERROR=20  (Statement Structure (Syntax))"},
      {"PRINT \"A\"-\"B\"", "!ERROR=26  (Variable Usage)"},
  };
  expect_printed(cases);
}

// A divisor below 32768 gives a quotient of 14 significant digits, the last
// rounded (exactly half stays down), then rounded to the precision. The
// expected texts are Python's decimal at 14 digits (ROUND_HALF_DOWN), then
// quantized to the precision (ROUND_HALF_UP).
TEST(ArithmeticEndToEnd, ShortDivisionKeepsFourteenDigits) {
  // 12345678901234/12345 has ten digits before the point, so 14 significant digits leave four
  // decimals. Precision 14 therefore prints the same text as precision 4, while precision 2
  // shortens it to .02.
  struct {
    int precision;
    const char* division;
    const char* printed;
  } cases[] = {
      {2, "12345678901234/12345", " 1000054994.02"},
      {4, "12345678901234/12345", " 1000054994.0246"},
      {14, "12345678901234/12345", " 1000054994.0246"},
      {14, "1/3", " .33333333333333"},
      {0, "2/3", " 1"},
      {14, "1/30000", " .00003333333333"},
      {6, "-98765432109876/32767", " -3014173775.7462"},
      {14, "123.4567/7", " 17.636671428571"},
      {2, "99999999999999/3", " 33333333333333"},
      {14, "1.001/2", " .5005"},
      {14, "5/2", " 2.5"},
      {10, "31.41593/29999", " .0010472326"},
      {14, "-0.000123/7", " -.00001757142857"},
      {9, "54585747057513/7556", " 7224159218.8344"},
      {2, "33406296198461/9140", " 3654955820.4"},
      {11, "13188085867512/9229", " 1428983190.7587"},
      {11, "75704011442052/23423", " 3232037375.3171"},
  };
  std::string input;
  // Each case sets its own precision, since the previous one would otherwise still apply. The
  // PRECISION line must print nothing, or the results would shift against the cases.
  for (const auto& c : cases) input += "PRECISION " + std::to_string(c.precision) + "\nPRINT " + c.division + "\n";
  std::vector<std::string> lines = printed_lines(run_kbasic(input).out);
  // Has to stop the test, because the loop below uses the line index to read cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].printed) << cases[i].division;
}

TEST(ArithmeticEndToEnd, PrecisionStatement) {
  // The order matters, as each PRINT depends on the setting before it. An empty printed text marks
  // a statement that prints nothing.
  struct {
    const char* statement;
    const char* printed;
  } cases[] = {
      {"PRECISION 15", "!ERROR=41  (Integer Range)"},
      {"PRECISION 3", ""},
      {"PRINT 2/3", " .667"},
      {"FLOATING POINT", ""},
      {"PRINT 2/3", " .66666666666667"},
      {"PRECISION 127", ""},
      {"PRINT 1/7", " .14285714285714"},
  };
  std::string input;
  size_t printing = 0;
  for (const auto& c : cases) {
    input += std::string(c.statement) + "\n";
    if (*c.printed) ++printing;
  }
  std::vector<std::string> lines = printed_lines(run_kbasic(input).out);
  ASSERT_EQ(lines.size(), printing);
  size_t at = 0;
  for (const auto& c : cases) {
    if (*c.printed) {
      // at moves on only for statements that print, which keeps it in step with the output lines.
      EXPECT_EQ(lines[at++], c.printed) << c.statement;
    }
  }
}
