// The main loop end to end: lines typed at the console, stored programs,
// the error path, through the headless kbasic binary.
#include <gtest/gtest.h>

#include <string>

#include "support/console_session.h"

namespace {

TEST(MainLoopConsole, ImmediateStatementsAndErrors) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"PRINT \"HELLO\"\n", "HELLO\n"},
      {"X=2+3*4\nPRINT X\n", "14\n"},
      {"A$=\"ABCDEF\"\nA$(3,2)=\"WXYZ\"\nPRINT A$\n", "ABWXEF\n"},
      {"A$=\"ABCDEF\"\nA$(3)=\"XY\"\nPRINT A$,\"|\"\n", "ABXY  |\n"},
      {"A$=\"ABCDEF\"\nA$(7)=\"Q\"\nPRINT A$\n", "ABCDEF\n"},
      {"A%=2\nPRINT A%\n", "2\n"},
      {"LET A=1,B=2\nPRINT A+B\n", "3\n"},
      {"DIM A$(5,\"*\")\nPRINT A$\n", "*****\n"},
      {"DIM X(2,3)\nX(1,2)=5\nPRINT X(1,2)\n", "5\n"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(contains(console_after_banner(c.input), c.expected)) << c.input << "\n" << console_after_banner(c.input);
  }
}

TEST(MainLoopConsole, ErrorLinesThenReady) {
  struct Case {
    const char* input;
    const char* line;
  } cases[] = {
      {"A%=1.5\n", "!ERROR=41  (Integer Range)"},
      {"A$=\"ABCDEF\"\nA$(8)=\"Q\"\n", "!ERROR=47"},
      {"DIM X(65000)\n", "!ERROR=41"},
      {"DIM X(1,32501)\n", "!ERROR=41"},
      {"DIM X(300,300)\n", "!ERROR=41"},
      {"DIM X(1,0:32500)\n", "!ERROR=41"},
      {"DIM X(2)\nX(3)=1\n", "!ERROR=42"},
      {"GOTO 0\n", "!ERROR=21"},
      {"GOSUB 10\n", "!ERROR=45"},
  };
  for (const Case& c : cases) {
    const std::string out = console_after_banner(c.input);
    const size_t at = out.find(c.line);
    ASSERT_NE(at, std::string::npos) << c.input << "\n" << out;
    EXPECT_NE(out.find("READY", at), std::string::npos) << c.input;
  }
  // Limits that hold exactly at the edge raise nothing.
  const std::string ok = console_after_banner("DIM X(64999)\nDIM Y(32501,1)\nDIM Z(1,1:32500)\nPRINT \"OK\"\n");
  EXPECT_FALSE(contains(ok, "!ERROR")) << ok;
  EXPECT_TRUE(contains(ok, "OK\n"));
}

TEST(MainLoopProgram, StoreReplaceDeleteListAndRun) {
  const std::string out = console_after_banner(
      "10 A=1\n20 PRINT \"A=\",A\n30 A=A+1; IF A<4 THEN GOTO 20\n40 GOSUB 100\n50 END\n"
      "100 PRINT \"SUB\"; RETURN\n60 PRINT \"GONE\"\n60\n15 REM X\n15 PRINT \"NEW\"\nLIST\nRUN\n");
  EXPECT_TRUE(contains(out, "00010 LET A=1\n00015 PRINT \"NEW\"\n00020 PRINT \"A=\",A\n")) << out;
  EXPECT_FALSE(contains(out, "GONE"));
  EXPECT_TRUE(contains(out, "NEW\nA= 1\nA= 2\nA= 3\nSUB\n")) << out;
}

TEST(MainLoopProgram, IfElseAndLabels) {
  const std::string out = console_after_banner(
      "10 X=2\n20 IF X=1 THEN PRINT \"ONE\" ELSE PRINT \"OTHER\"\n30 GOTO DONE\n40 PRINT \"SKIPPED\"\n"
      "50 DONE:\n60 PRINT \"END\"\nRUN\n");
  EXPECT_TRUE(contains(out, "OTHER\nEND\n")) << out;
  EXPECT_FALSE(contains(out, "SKIPPED"));
}

TEST(MainLoopErrors, SeterrIsTakenOnce) {
  const std::string out =
      console_after_banner("10 SETERR 100\n20 A%=1.5\n30 END\n100 PRINT \"TRAP\"\n110 A%=2.5\n120 PRINT \"AFTER\"\nRUN\n");
  EXPECT_TRUE(contains(out, "TRAP\n")) << out;
  EXPECT_TRUE(contains(out, "!ERROR=41")) << out;
  EXPECT_FALSE(contains(out, "AFTER")) << out;
}

TEST(MainLoopErrors, ErcWinsOverErrAndRetryRunsTheStatementAgain) {
  const std::string erc = console_after_banner("10 PRINT (0,ERR=100,ERC=5) 1/0\n20 PRINT \"NEXT\"\n30 END\n100 PRINT \"ERR\"\nRUN\n");
  EXPECT_TRUE(contains(erc, "NEXT\n")) << erc;
  EXPECT_FALSE(contains(erc, "ERR\n")) << erc;
  const std::string retry = console_after_banner(
      "10 D=0\n20 PRINT (0,ERR=100) 6/D\n30 END\n100 D=D+2; PRINT \"FIX\"; RETRY\nRUN\n");
  EXPECT_TRUE(contains(retry, "FIX\n 3\n")) << retry;
}

TEST(MainLoopErrors, GosubDepthAndCleanStateAfterFailure) {
  // 2048 bytes of control stack hold 67 GOSUB frames.
  const std::string deep = console_after_banner("10 N=N+1; GOSUB 10\nRUN\nPRINT N\n");
  EXPECT_TRUE(contains(deep, "!ERROR=34")) << deep;
  EXPECT_TRUE(contains(deep, "68\n")) << deep;
  // A statement that fails half-way leaves nothing behind for the next.
  const std::string after = console_after_banner("A$=\"X\"+\"Y\"+STR(1/0)\nPRINT \"Z\"\n");
  EXPECT_TRUE(contains(after, "Z\n")) << after;
}

TEST(MainLoopErrors, EscapeWhenStopsOnceAndIgnoresItsOwnErrors) {
  const std::string out = console_after_banner("10 ESCAPE WHEN X>2\n20 X=X+1\n30 PRINT X\n40 GOTO 20\nRUN\nPRINT X\n");
  EXPECT_TRUE(contains(out, " 1\n 2\n\n>>ESCAPE CONDITION ENCOUNTERED<<\n")) << out;
  EXPECT_TRUE(contains(out, "READY\n 3\n")) << out;
  // A condition that fails to evaluate counts as false.
  const std::string quiet = console_after_banner("10 X=1\n20 ESCAPE WHEN 1/X>5\n30 X=0\n40 PRINT \"RAN\"\nRUN\n");
  EXPECT_TRUE(contains(quiet, "RAN\n")) << quiet;
  EXPECT_FALSE(contains(quiet, "ESCAPE CONDITION")) << quiet;
  EXPECT_TRUE(contains(console_after_banner("ESCAPE WHEN X>1\n"), "!ERROR=45"));
}

TEST(MainLoopErrors, SetErcAndSeterrOff) {
  const std::string erc = console_after_banner("10 SET ERC 7\n20 PRINT (0,ERR=100) 1/0\n30 PRINT \"NEXT\"\n40 END\n100 PRINT \"ERR\"\nRUN\n");
  EXPECT_TRUE(contains(erc, "NEXT\n")) << erc;
  EXPECT_FALSE(contains(erc, "ERR\n")) << erc;
  const std::string off = console_after_banner("10 SETERR 100\n20 SETERR OFF\n30 A%=1.5\n40 END\n100 PRINT \"TRAP\"\nRUN\n");
  EXPECT_TRUE(contains(off, "!ERROR=41")) << off;
  EXPECT_FALSE(contains(off, "TRAP")) << off;
}

TEST(MainLoopErrors, ErcLeavesNoChannelForTheNextStatement) {
  // The statement after an ERC error on the same line has no channel of
  // its own: it writes to the terminal, not to the channel that failed.
  const std::string unopened = console_after_banner("10 READ (99,ERC=3)A$; PRINT \"X\"\n20 PRINT ERC\nRUN\n");
  EXPECT_TRUE(contains(unopened, "X\n 3\n")) << unopened;
  const std::string file = console_after_banner(
      "SERIAL \"F1\",10,40\n10 OPEN (1)\"F1\"\n20 READ (1,ERC=4)A$; PRINT \"R\"\n30 CLOSE (1)\n"
      "40 OPEN (1)\"F1\"\n50 READ (1,END=70)A$\n60 PRINT \"IN FILE \",A$\n70 PRINT \"ERC\",ERC\nRUN\n");
  EXPECT_TRUE(contains(file, "R\nERC 4\n")) << file;
  EXPECT_FALSE(contains(file, "IN FILE")) << file;
}

// The loop finishes an IF whose condition holds and a plain numeric LET
// itself, and moves to the next line or a jump's target without the
// boundary's tests, when nothing else is due; every other case takes the
// general path. The results are the same on both.
TEST(MainLoopMoves, LoopsAndJumpsGiveTheirResults) {
  const std::string long_text(300, 'X');  // a line over 255 bytes has the long header
  struct Case {
    std::string program;
    const char* expected;
  } cases[] = {
      {"10 I=0\n20 I=I+1\n30 IF I<3 THEN GOTO 20\n40 PRINT I\n", " 3\n"},
      {"10 I=I+1; IF I<4 THEN GOTO 10\n20 PRINT I\n", " 4\n"},
      {"10 GOSUB 100; PRINT \"BACK\",I\n20 END\n100 I=I+1\n110 RETURN\n", "BACK 1\n"},
      {"10 LET A=1,B=2\n20 PRINT A+B\n30 A=1; B=A+1; PRINT B\n", " 3\n 2\n"},
      {"10 A$=\"" + long_text + "\"\n20 B=LEN(A$)\n30 IF B>0 THEN GOTO 50\n40 PRINT \"NO\"\n50 PRINT B\n", " 300\n"},
      {"10 IF 0 THEN PRINT \"NO\"\n20 IF 1 THEN PRINT \"YES\"\n", "YES\n"},
      // A jump past the last line ends the run without an error.
      {"10 GOTO 1000\n20 PRINT \"NO\"\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_after_banner(c.program + "RUN\n"), std::string(c.expected) + "\nREADY\n") << c.program;
  }
}

TEST(MainLoopMoves, AnErrorAfterTheLoopsNamesItsLine) {
  const std::string trapped = console_after_banner(
      "10 SETERR 100\n20 I=I+1\n30 IF I<3 THEN GOTO 20\n40 X=1/0\n100 PRINT ERR,TCB(5),I\nRUN\n");
  EXPECT_TRUE(contains(trapped, " 40 40 3\n")) << trapped;
  // A LET the variable refuses leaves it as it was and reports its line.
  const std::string refused = console_after_banner("10 A%=1\n20 A%=A%+1\n30 A%=2.5\nRUN\nPRINT A%\n");
  EXPECT_TRUE(contains(refused, "!ERROR=41  (Integer Range)\n00030 LET A%=2.5\n")) << refused;
  EXPECT_TRUE(contains(refused, "READY\n 2\n")) << refused;
}

TEST(MainLoopMoves, TraceListsEveryPassOfAnIfGotoLoop) {
  const std::string lines = console_after_banner("10 SETTRACE\n20 I=I+1\n30 IF I<3 THEN GOTO 20\n40 ENDTRACE\nRUN\n");
  std::string pass = "00020 LET I=I+1\n00030 IF I<3 THEN GOTO 00020\n";
  EXPECT_TRUE(contains(lines, pass + pass + pass + "00040 ENDTRACE \n")) << lines;
  const std::string statements =
      console_after_banner("10 SET TRACEMODE \"P\"\n20 SETTRACE\n30 I=I+1\n40 IF I<2 THEN GOTO 30\n50 ENDTRACE\nRUN\n");
  EXPECT_TRUE(contains(statements,
                       "-->00030 LET I=I+1\n-->00040 IF I<2\n-->00040 GOTO 00030\n-->00030 LET I=I+1\n"
                       "-->00040 IF I<2\n-->00050 ENDTRACE \n"))
      << statements;
}

TEST(MainLoopMoves, ARunAfterAnEscapeTakesTheEditsAndValues) {
  // The loop ran lines 20 and 30 before the stop: the line stored in
  // between and the value typed are what the rest of the run finds.
  const std::string program = "10 I=0\n20 I=I+1\n30 IF I<3 THEN GOTO 20\n40 ESCAPE\n50 IF I<6 THEN GOTO 20\n60 PRINT I\nRUN\n";
  const std::string edited = console_after_banner(program + "25 PRINT \"NEW\"\nRUN\n");
  EXPECT_TRUE(contains(edited, "00040 ESCAPE \nNEW\n00040 ESCAPE \n")) << edited;
  const std::string value = console_after_banner(program + "I=10\nRUN\n");
  EXPECT_TRUE(contains(value, "00040 ESCAPE \n 10\n")) << value;
}

}  // namespace
