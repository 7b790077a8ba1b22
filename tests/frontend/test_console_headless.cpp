// kbasic driven as scripted users drive it: console lines on standard input,
// plain text on standard output.
#include <gtest/gtest.h>

#include <string>

#include "support/run_kbasic.h"

namespace {

const std::string kBanner = "Kestrelmount Environment  Level 8.7.0\n";
const std::string kReady = "\nREADY\n";
const std::string kSyntax = "\n!ERROR=20  (Statement Structure (Syntax))\n";
// A console line that no statement form accepts.
const std::string kBad = ")(";

TEST(ConsoleHeadless, EmptyInputShowsBannerAndReadyAndEnds) {
  const KbasicRun r = run_kbasic("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + kReady);
  EXPECT_EQ(r.err, "");
}

TEST(ConsoleHeadless, TypedLineGivesErrorThenReadyAgain) {
  const KbasicRun r = run_kbasic(kBad + "\n");
  EXPECT_EQ(r.status, 1);  // the error reached the console: the script learns of it
  EXPECT_EQ(r.out, kBanner + kReady + kSyntax + kReady);
}

TEST(ConsoleHeadless, LineShapes) {
  struct Case {
    const char* what;
    std::string input;
    int errors;
  };
  const Case cases[] = {
      {"empty and blank lines are read past", "\n\n   \n\r\n", 0},
      {"CR LF line ends", kBad + "\r\n" + kBad + "\r\n", 2},
      {"last line without a newline", kBad + "\n" + kBad, 2},
      {"a line longer than the record buffer is one line", kBad + std::string(100000, 'X') + "\n", 1},
      {"bytes above 127 and control bytes", kBad + "\xe9\x01\x1b" "LF\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KbasicRun r = run_kbasic(c.input);
    EXPECT_EQ(r.status, c.errors != 0 ? 1 : 0);
    std::string want = kBanner + kReady;
    for (int i = 0; i < c.errors; ++i) want += kSyntax + kReady;
    EXPECT_EQ(r.out, want);  // the input itself is never echoed
  }
}

TEST(ConsoleHeadless, ManyLinesStayInStep) {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += kBad + std::to_string(i) + "\n";
  const KbasicRun r = run_kbasic(input);
  EXPECT_EQ(r.status, 1);
  std::string want = kBanner + kReady;
  for (int i = 0; i < 2000; ++i) want += kSyntax + kReady;
  EXPECT_EQ(r.out, want);
}

}  // namespace
