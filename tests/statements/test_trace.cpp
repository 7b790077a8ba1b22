// Tracing end to end: SETTRACE lists each line the program reaches, the
// PARTIAL mode each statement, ENDTRACE stops, and SET TRACEMODE refuses
// words it does not know without changing the mode.
#include <gtest/gtest.h>

#include <string>

#include "support/console_session.h"

namespace {

TEST(Trace, LinesUntilEndtrace) {
  const std::string out = console_session("10 SETTRACE\n20 A=1; B=2\n30 PRINT STR(A+B)\n40 ENDTRACE\n50 PRINT \"QUIET\"\nRUN\n");
  EXPECT_TRUE(contains(out, "00020 LET A=1; LET B=2\n00030 PRINT STR(A+B)\n3\n00040 ENDTRACE \nQUIET\n")) << out;
  EXPECT_FALSE(contains(out, "00050")) << out;
}

TEST(Trace, PartialModeShowsEachStatement) {
  const std::string out =
      console_session("10 SET TRACEMODE \"P\"\n20 SETTRACE\n30 A=1; PRINT STR(A)\n40 ENDTRACE\n50 PRINT \"QUIET\"\nRUN\n");
  EXPECT_TRUE(contains(out, "-->00030 LET A=1\n-->00030 PRINT STR(A)\n1\n")) << out;
  EXPECT_FALSE(contains(out, "-->00050")) << out;
}

TEST(Trace, UnknownTraceModeWordIsRefused) {
  const std::string out = console_session("10 SET TRACEMODE \"P|BOGUS\"\n20 SETTRACE\n30 PRINT 1\nRUN\n");
  EXPECT_TRUE(contains(out, "!ERROR=17")) << out;
  const std::string delay = console_session("SET TRACEMODE \"D=16\"\n");
  EXPECT_TRUE(contains(delay, "!ERROR=17")) << delay;
}

}  // namespace
