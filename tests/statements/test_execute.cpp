// EXECUTE end to end: lines entered into the running program, statements run
// at once, and the positions that must follow the text when it moves.
#include <gtest/gtest.h>

#include <string>

#include "support/resident_programs.h"
#include "support/console_session.h"

namespace {

TEST(Execute, NumberedTextIsStoredAndRuns) {
  const std::string out = console_session("10 EXECUTE \"30 PRINT STR(3)\"\n20 PRINT \"2\"\nRUN\nLIST\n");
  EXPECT_TRUE(contains(out, "2\n3\n")) << out;
  EXPECT_TRUE(contains(out, "00030 PRINT STR(3)\n")) << out;
}

TEST(Execute, TextWithoutNumberRunsAtOnceThenTheProgramGoesOn) {
  const std::string out = console_session("10 EXECUTE \"PRINT STR(1)\"; PRINT \"2\"\n20 EXECUTE \"PRINT STR(3)\"\n30 PRINT \"4\"\nRUN\n");
  EXPECT_TRUE(contains(out, "1\n2\n3\n4\n")) << out;
}

TEST(Execute, ErrorInThePlacedLineIsReportedAtTheExecute) {
  const std::string out = console_session("10 PRINT \"A\"; EXECUTE \"B%=1.5\"\n20 PRINT \"NOT REACHED\"\nRUN\n");
  EXPECT_TRUE(contains(out, "!ERROR=41  (Integer Range)\n00010 PRINT \"A\"; EXECUTE \"B%=1.5\"\n")) << out;
  EXPECT_FALSE(contains(out, "NOT REACHED")) << out;
}

TEST(Execute, Refusals) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"10 EXECUTE \"10 PRINT 1\"\nRUN\n", "!ERROR=27"},  // the line being executed
      {"EXECUTE \"PRINT 1\"\n", "!ERROR=45"},             // typed at the console
      {"10 GOSUB 100\n20 END\n100 EXECUTE \"10 REM\"\n110 RETURN\nRUN\n", "!ERROR=27"},  // a running GOSUB's line
  };
  for (const Case& c : cases) EXPECT_TRUE(contains(console_session(c.input), c.error)) << c.input << console_session(c.input);
}

TEST(Execute, LoopsAndSubroutinesSurviveLinesEnteredBeforeThem) {
  // Each pass inserts a longer line in front of the running FOR loop and the
  // open GOSUB, so their kept text positions must move with the text.
  const std::string out = console_session(
      "10 GOSUB 100\n20 PRINT \"BACK\"\n30 END\n"
      "100 FOR I=1 TO 3\n110 EXECUTE \"5 REM \"+STR(I*1000000)\n120 NEXT I\n130 PRINT \"I=\"+STR(I)\n140 RETURN\nRUN\n");
  EXPECT_TRUE(contains(out, "I=4\nBACK\n")) << out;
  EXPECT_FALSE(contains(out, "!ERROR")) << out;
}

TEST(Execute, JumpsFindTheLinesAsTheyNowStand) {
  // The same GOTOs run again after lines were entered in front of their
  // targets (the text moves) and after a target was replaced.
  const std::string out = console_session(
      "10 FOR I=1 TO 3\n20 GOTO 100\n30 NEXT I\n40 END\n"
      "100 PRINT \"L100 \"+STR(I)\n110 EXECUTE \"5 REM \"+STR(I*1000000)\n"
      "120 IF I=2 THEN EXECUTE \"100 PRINT STR(I*7)\"\n130 GOTO 30\nRUN\n");
  EXPECT_TRUE(contains(out, "L100 1\nL100 2\n21\n")) << out;
  EXPECT_FALSE(contains(out, "!ERROR")) << out;
}

TEST(Execute, CalledProgramEditsTheConsoleProgramUnderItsCaller) {
  // The new lines go in front of the caller's CALL; its return position
  // moves with them, and the program goes on behind the CALL.
  const ResidentProgram edit{"EDIT", {"10 ENTER", "20 EXECUTE \"5 REM FIRST\"", "30 EXECUTE \"6 REM SECOND\"", "40 EXIT"}};
  const std::string out =
      run_with_programs({edit}, "10 PRINT \"START\"\n20 CALL \"EDIT\"; PRINT \"BEHIND\"\n30 PRINT \"END\"\nRUN\nLIST\n");
  EXPECT_TRUE(contains(out, "START\nBEHIND\nEND\n")) << out;
  EXPECT_TRUE(contains(out, "00005 REM FIRST\n00006 REM SECOND\n00010 PRINT \"START\"\n")) << out;
  // A text without a line number is not for a called program.
  const ResidentProgram bad{"BAD", {"10 EXECUTE \"PRINT 1\"", "20 EXIT"}};
  EXPECT_TRUE(contains(run_with_programs({bad}, "10 CALL \"BAD\"\nRUN\n"), "!ERROR=38")) << "";
}

}  // namespace
