// FOR/NEXT, WHILE/WEND and ON ... GOTO/GOSUB end to end through the
// headless kbasic binary.
#include <gtest/gtest.h>

#include <string>

#include "support/console_session.h"

namespace {

// These sessions get a longer limit than the usual 20 seconds.
std::string session(const std::string& input) { return console_after_banner(input, 120); }

TEST(ForNext, StepsAndFinalValues) {
  struct Case {
    const char* program;
    const char* expected;
  } cases[] = {
      {"10 FOR I=1 TO 3\n20 PRINT I\n30 NEXT I\n40 PRINT \"END\";PRINT I\n", " 1\n 2\n 3\nEND\n 4\n"},
      {"10 FOR I=3 TO 1 STEP -1; PRINT I; NEXT I; PRINT I\n", " 3\n 2\n 1\n 0\n"},
      {"10 FOR I=1 TO 2 STEP .5; PRINT I; NEXT I; PRINT I\n", " 1\n 1.5\n 2\n 2.5\n"},
      {"10 FOR I=2 TO 1 STEP -.5; PRINT I; NEXT I\n", " 2\n 1.5\n 1\n"},
      // The test is made at NEXT: the body runs once.
      {"10 FOR I=1 TO 0; PRINT \"BODY\"; NEXT I; PRINT I\n", "BODY\n 2\n"},
      {"10 FOR I=1 TO 2.5; PRINT I; NEXT I; PRINT I\n", " 1\n 2\n 3\n"},
      // An integer step that overflows 32 bits goes on in decimal.
      {"10 FOR I=2147483646 TO 2147483648; PRINT I; NEXT I; PRINT I\n",
       " 2147483646\n 2147483647\n 2147483648\n 2147483649\n"},
      // Nested loops, the inner one on lines of its own.
      {"10 FOR I=1 TO 2\n20 FOR J=1 TO 2\n30 PRINT I*10+J\n40 NEXT J\n50 NEXT I\n", " 11\n 12\n 21\n 22\n"},
  };
  for (const Case& c : cases) {
    const std::string out = session(std::string(c.program) + "RUN\n");
    EXPECT_TRUE(contains(out, c.expected)) << c.program << "\n" << out;
    EXPECT_FALSE(contains(out, "!ERROR")) << c.program << "\n" << out;
  }
}

TEST(ForNext, LongIntegerLoopWithDecimalSum) {
  const std::string out = session("10 FOR I=1 TO 2000000\n20 S=S+I*1.5\n30 NEXT I\n40 PRINT S\nRUN\n");
  EXPECT_TRUE(contains(out, "3000001500000\n")) << out;
}

TEST(LoopErrors, NumbersAndTheStateLeftBehind) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"10 FOR I=1 TO 2 STEP 0\nRUN\n", "!ERROR=44"},
      {"10 NEXT I\nRUN\n", "!ERROR=28"},
      // Only the top frame counts, even when an outer FOR J is open.
      {"10 FOR J=1 TO 2; FOR I=1 TO 2; NEXT J\nRUN\n", "!ERROR=28"},
      {"10 WEND\nRUN\n", "!ERROR=28"},
      {"10 WHILE 0\n20 PRINT 1\nRUN\n", "!ERROR=28"},
      {"FOR I=1 TO 2\n", "!ERROR=45"},
      {"WHILE 1\n", "!ERROR=45"},
      {"ON 1 GOSUB 10,20\n", "!ERROR=45"},
      {"10 ON 1.5 GOTO 100,200\nRUN\n", "!ERROR=41"},
      {"10 ON 32769 GOTO 100,200\nRUN\n", "!ERROR=41"},
      {"10 I%=1\n20 FOR I%=1 TO 2 STEP .5\n30 NEXT I%\nRUN\n", "!ERROR=41"},
  };
  for (const Case& c : cases) {
    const std::string out = session(c.input);
    EXPECT_TRUE(contains(out, c.error)) << c.input << "\n" << out;
  }
  // A FOR re-entered by GOTO without NEXT fills the control stack.
  const std::string deep = session("10 FOR I=1 TO 2\n20 GOTO 10\nRUN\nLIST\n");
  EXPECT_TRUE(contains(deep, "!ERROR=34")) << deep;
}

TEST(WhileWend, NestedAndSkipped) {
  const std::string out = session(
      "10 FOR I=1 TO 2\n20 J=0\n30 WHILE J<2\n40 PRINT I*10+J\n50 J=J+1\n60 WEND\n70 NEXT I\n"
      "80 WHILE 0\n90 WHILE 1\n100 WEND\n110 PRINT \"NO\"\n120 WEND\n"
      "130 K=3; WHILE K; K=K-1; WEND; PRINT \"K\";PRINT K\n"
      "140 WHILE 0; PRINT \"SKIP\"; WEND; PRINT \"AFTER\"\nRUN\n");
  EXPECT_TRUE(contains(out, " 10\n 11\n 20\n 21\nK\n 0\nAFTER\n")) << out;
  EXPECT_FALSE(contains(out, "NO")) << out;
  EXPECT_FALSE(contains(out, "SKIP")) << out;
  EXPECT_FALSE(contains(out, "!ERROR")) << out;
}

TEST(OnGotoGosub, IndexSelectsEntry) {
  const std::string out = session(
      "10 X=0; GOSUB 100\n20 X=5; GOSUB 100\n30 X=-3; GOSUB 100\n"
      "40 X=1; ON X GOSUB 300,400; PRINT \"BACK\"\n"
      "50 ON 0 GOSUB 300\n60 PRINT \"LINE\"\n70 END\n"
      "100 ON X GOTO 200,210\n200 PRINT \"A\"; RETURN\n210 PRINT \"B\"; RETURN\n"
      "300 PRINT \"C\"; RETURN\n400 PRINT \"D\"; RETURN\nRUN\n");
  EXPECT_TRUE(contains(out, "A\nB\nA\nD\nBACK\nC\nLINE\n")) << out;
  EXPECT_FALSE(contains(out, "!ERROR")) << out;
  const std::string labels = session("10 ON 1 GOTO ONE,TWO\n20 END\n30 ONE: PRINT \"ONE\"\n40 TWO: PRINT \"TWO\"\nRUN\n");
  EXPECT_TRUE(contains(labels, "TWO\n")) << labels;
  EXPECT_FALSE(contains(labels, "ONE\n")) << labels;
}

TEST(Exitto, LeavesTheTopFrameOnly) {
  // The FOR frame is gone: a later NEXT I finds none.
  const std::string loop =
      session("10 FOR I=1 TO 5\n20 IF I=3 THEN EXITTO 50\n30 NEXT I\n50 PRINT I\n60 NEXT I\nRUN\n");
  EXPECT_TRUE(contains(loop, "3\n\n!ERROR=28")) << loop;
  const std::string sub =
      session("10 GOSUB 100\n20 PRINT \"NOT\"\n30 END\n100 EXITTO 200\n200 PRINT \"OUT\"; RETURN\nRUN\n");
  EXPECT_TRUE(contains(sub, "OUT\n\n!ERROR=27")) << sub;
  EXPECT_FALSE(contains(sub, "NOT")) << sub;
  EXPECT_TRUE(contains(session("10 EXITTO 50\n50 PRINT 1\nRUN\n"), "!ERROR=27"));
  // An undefined label is reported before the frame is given up.
  const std::string label = session("10 WHILE 1\n20 EXITTO NOPE\n30 WEND\nRUN\n");
  EXPECT_TRUE(contains(label, "!ERROR=21")) << label;
}

}  // namespace
