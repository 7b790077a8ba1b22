// Numbers as a program sees them: typed at the console, computed and printed
// by the kbasic binary.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/expect_printed.h"
#include "support/run_kbasic.h"

TEST(ArithmeticEndToEnd, PrintedResults) {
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
