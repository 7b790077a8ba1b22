// ESCAPE, ESCAPE WHEN and GLOBAL ESCAPE WHEN end to end: where the program
// stops, what the console shows, and where RUN goes on.
#include <gtest/gtest.h>

#include <string>

#include "support/resident_programs.h"
#include "support/console_session.h"

namespace {

TEST(EscapeConditions, GlobalConditionStopsOnceAndShowsItsText) {
  const std::string out = console_session("10 GLOBAL ESCAPE WHEN X>5\n20 X=X+1\n30 GOTO 20\nRUN\nPRINT STR(X)\n");
  EXPECT_TRUE(contains(out, "\n>>ESCAPE CONDITION ENCOUNTERED<<\nGLOBAL ESCAPE WHEN X>5\n\nREADY\n6\n")) << out;
}

TEST(EscapeConditions, EndEscapeWhenRemovesTheGlobalCondition) {
  const std::string out =
      console_session("10 GLOBAL ESCAPE WHEN X>2\n20 END ESCAPE WHEN\n30 X=X+1; IF X<9 THEN GOTO 30\n40 PRINT \"DONE\"+STR(X)\nRUN\n");
  EXPECT_TRUE(contains(out, "DONE9\n")) << out;
  EXPECT_FALSE(contains(out, "ESCAPE CONDITION")) << out;
}

TEST(EscapeConditions, GlobalConditionWatchesCalledPrograms) {
  // The condition names X of the console program; the called program's own
  // X is bound to it by name when the program switches.
  const ResidentProgram count{"COUNT", {"10 X=X+1", "20 IF X<100 THEN GOTO 10", "30 PRINT \"NOT STOPPED\"", "40 EXIT"}};
  const std::string out =
      run_with_programs({count}, "10 X=0\n20 GLOBAL ESCAPE WHEN X>3\n30 CALL \"COUNT\"\n40 PRINT \"BACK\"\nRUN\n");
  EXPECT_TRUE(contains(out, ">>ESCAPE CONDITION ENCOUNTERED<<")) << out;
  EXPECT_FALSE(contains(out, "NOT STOPPED")) << out;
}

TEST(EscapeConditions, ProgramConditionShowsTheStatementAndRunContinues) {
  const std::string out = console_session("10 ESCAPE WHEN X=2\n20 X=X+1\n30 PRINT \"AT\"+STR(X)\n40 IF X<4 THEN GOTO 20\nRUN\nRUN\n");
  // The stop comes behind the statement that made the condition true; RUN
  // without a name goes on from there.
  EXPECT_TRUE(contains(out, "AT1\n\n>>ESCAPE CONDITION ENCOUNTERED<<\n-->00020 LET X=X+1\n")) << out;
  EXPECT_TRUE(contains(out, "READY\nAT2\nAT3\nAT4\n")) << out;
}

TEST(EscapeConditions, EscapeStopsBehindItselfAndListsTheLine) {
  const std::string out = console_session("10 PRINT \"A\"; ESCAPE; PRINT \"B\"\n20 PRINT \"C\"\nRUN\nRUN\n");
  // The line is listed instead of READY; RUN continues behind the ESCAPE.
  EXPECT_TRUE(contains(out, "A\n00010 PRINT \"A\"; ESCAPE ; PRINT \"B\"\n")) << out;
  EXPECT_TRUE(contains(out, "B\nC\n")) << out;
  EXPECT_EQ(out.find("B\n"), out.rfind("B\n")) << out;
}

TEST(EscapeConditions, ErrorInsideAConditionIsIgnored) {
  // 1/X fails while X is 0: the condition counts as false, the program goes
  // on, and no error reaches it.
  const std::string out = console_session("5 X=1\n10 GLOBAL ESCAPE WHEN 1/X>2\n20 X=0\n30 PRINT \"RAN\"\nRUN\n");
  EXPECT_TRUE(contains(out, "RAN\n")) << out;
  EXPECT_FALSE(contains(out, "!ERROR")) << out;
  EXPECT_FALSE(contains(out, "ESCAPE CONDITION")) << out;
}

}  // namespace
