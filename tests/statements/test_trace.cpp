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

TEST(Trace, PartialModeRunsBothSidesOfAnIfWithElse) {
  // The skip over the ELSE part is no statement: nothing is shown there,
  // and the program goes on with the next line.
  const struct {
    const char* condition;
    const char* expected;
  } cases[] = {
      {"1", "-->00010 IF 1\n-->00010 PRINT \"T\"\nT\n-->00020 PRINT \"L20\"\nL20\n"},
      {"0", "-->00010 IF 0\n-->00010 PRINT \"E\"\nE\n-->00020 PRINT \"L20\"\nL20\n"},
  };
  for (const auto& c : cases) {
    const std::string out = console_session(std::string("10 IF ") + c.condition +
                                            " THEN PRINT \"T\" ELSE PRINT \"E\"\n20 PRINT \"L20\"\n"
                                            "SET TRACEMODE \"P\"\nSETTRACE\nRUN\n");
    EXPECT_TRUE(contains(out, c.expected)) << out;
    EXPECT_FALSE(contains(out, "!ERROR")) << out;
  }
}

TEST(Trace, LineTraceListsAsListDoes) {
  // The closing line 65535 is not shown; a line longer than the terminal
  // is continued in records after "nnnnn:" as LIST writes it.
  const std::string long_text(100, 'X');
  const std::string out = console_session("10 PRINT \"A\"\n20 REM " + long_text + "\nSETTRACE\nRUN\nLIST 20\n");
  EXPECT_TRUE(contains(out, "00010 PRINT \"A\"\nA\n")) << out;
  EXPECT_FALSE(contains(out, "65535")) << out;
  const size_t listed = out.rfind("00020 REM");
  ASSERT_NE(listed, std::string::npos) << out;
  const std::string list_text = out.substr(listed, out.find("\n\n", listed) - listed);
  EXPECT_NE(out.find(list_text), listed) << "the trace shows line 20 as LIST does\n" << out;
  EXPECT_TRUE(contains(list_text, "\n00020:")) << out;
}

}  // namespace
