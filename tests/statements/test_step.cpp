// Single-stepping at the console: ";" runs the stopped program's next
// statement and stops again, showing the statement after "-->" in place of
// READY; ";n" runs n statements so. Driven end to end through the console.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/console_session.h"
#include "support/resident_programs.h"

namespace {

// The lines a session printed after the banner, less the step displays.
std::string without_step_displays(const std::string& out) {
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.rfind("-->", 0) != 0) kept += line + "\n";
  }
  return kept;
}

TEST(Step, EachStepRunsOneStatementAndShowsTheNext) {
  const std::string out = console_after_banner(
      "10 A=1\n20 ESCAPE\n30 A=A+1; PRINT A\n40 PRINT \"X\"\n50 END\nRUN\n;\nPRINT A\n;\n;\n;\n");
  // The first step ran A=A+1 only: the typed PRINT sees 2 before the
  // program's PRINT runs.
  EXPECT_TRUE(contains(out,
                       "00020 ESCAPE \n-->00030 PRINT A\n 2\n 2\n-->00040 PRINT \"X\"\nX\n-->00050 END \n\nREADY\n"))
      << out;
}

TEST(Step, CountStepsSeveralStatementsBeforeAsking) {
  const std::string program =
      "10 ESCAPE\n20 PRINT 1\n30 PRINT 2\n40 PRINT 3\n50 PRINT 4\n60 PRINT 5\n70 PRINT 6\n80 PRINT 7\n";
  // ";3" then ";2": five statements, each followed by its display, and the
  // typed line is read only after the last of them.
  const std::string out = console_after_banner(program + "RUN\n;3\n;2\nPRINT \"HERE\"\n");
  EXPECT_TRUE(contains(out,
                       " 1\n-->00030 PRINT 2\n 2\n-->00040 PRINT 3\n 3\n-->00050 PRINT 4\n 4\n-->00060 PRINT 5\n"
                       " 5\n-->00070 PRINT 6\nHERE\n"))
      << out;

  struct Case {
    const char* command;
    const char* error;
  };
  const Case refused[] = {{";0", "!ERROR=41"}, {";65536", "!ERROR=41"}, {";X", "!ERROR=20"}};
  for (const Case& c : refused) {
    const std::string bad = console_after_banner(program + "RUN\n" + c.command + "\nPRINT \"OK\"\n");
    EXPECT_TRUE(contains(bad, c.error)) << c.command << "\n" << bad;
    EXPECT_FALSE(contains(bad, " 1\n")) << c.command << "\n" << bad;
  }
}

TEST(Step, WithNothingStoppedTheProgramStartsAtItsFirstLine) {
  // After the last line the program's closing END is stepped, unshown.
  const std::string out = console_after_banner("10 PRINT \"A\"\n20 PRINT \"B\"\n;\n;\n;\n;\n;\n");
  EXPECT_TRUE(contains(out, "-->00010 PRINT \"A\"\nA\n-->00020 PRINT \"B\"\nB\n\nREADY\n")) << out;
  // The end of the program ended stepping: the next ";" runs it again.
  EXPECT_TRUE(contains(out, "B\n\nREADY\n-->00010 PRINT \"A\"\n")) << out;
}

TEST(Step, BranchesLoopsAndConditions) {
  struct Case {
    const char* name;
    const char* input;
    const char* shown;
  };
  const Case cases[] = {
      {"GOTO", "10 ESCAPE\n20 GOTO 40\n30 PRINT \"NO\"\n40 PRINT \"YES\"\nRUN\n;\n;\n",
       "00010 ESCAPE \n-->00040 PRINT \"YES\"\nYES\n"},
      {"GOSUB and RETURN",
       "10 ESCAPE\n20 GOSUB 100\n30 PRINT \"BACK\"\n40 END\n100 PRINT \"SUB\"\n110 RETURN\nRUN\n;\n;\n;\n;\n",
       "-->00100 PRINT \"SUB\"\nSUB\n-->00110 RETURN \n-->00030 PRINT \"BACK\"\nBACK\n-->00040 END \n"},
      {"SKIPGOSUBS",
       "5 SET TRACEMODE \"SG\"\n10 ESCAPE\n20 GOSUB 100\n30 PRINT \"BACK\"\n40 END\n100 PRINT \"SUB\"; GOSUB 200\n"
       "110 RETURN\n200 PRINT \"INNER\"; RETURN\nRUN\n;\n;\n",
       "00010 ESCAPE \nSUB\nINNER\n-->00030 PRINT \"BACK\"\nBACK\n-->00040 END \n"},
      {"FOR and NEXT on one line",
       "10 ESCAPE\n20 FOR I=1 TO 2; PRINT I; NEXT I\n30 PRINT \"DONE\"\nRUN\n;\n;\n;\n;\n;\n;\n",
       "-->00020 PRINT I\n 1\n-->00020 NEXT I\n-->00020 PRINT I\n 2\n-->00020 NEXT I\n-->00030 PRINT \"DONE\"\nDONE\n"},
      {"IF with ELSE",
       "10 ESCAPE\n20 IF A=0 THEN PRINT \"T\" ELSE PRINT \"F\"\n30 IF A=1 THEN PRINT \"T1\" ELSE PRINT \"F1\"; "
       "PRINT \"G\"\n40 END\nRUN\n;\n;\n;\n;\n;\n",
       "-->00020 PRINT \"T\"\nT\n-->00030 IF A=1\n-->00030 PRINT \"F1\"\nF1\n-->00030 PRINT \"G\"\nG\n-->00040 END \n"},
      {"WHILE and WEND", "10 ESCAPE\n20 WHILE I<2\n30 I=I+1\n40 WEND\n50 PRINT I\nRUN\n;\n;\n;\n;\n;\n;\n",
       "-->00030 LET I=I+1\n-->00040 WEND \n-->00030 LET I=I+1\n-->00040 WEND \n-->00050 PRINT I\n 2\n"},
      {"ON GOTO", "10 ESCAPE\n20 ON 2 GOTO 30,50\n30 PRINT \"NO\"\n50 PRINT \"YES\"\nRUN\n;\n;\n",
       "00010 ESCAPE \n-->00050 PRINT \"YES\"\nYES\n"},
      // EXECUTE's statement runs within the step; the next one is the
      // statement behind the EXECUTE.
      {"EXECUTE", "10 ESCAPE\n20 EXECUTE \"PRINT 5\"; PRINT 6\n30 PRINT 7\nRUN\n;\n;\n;\n",
       "00010 ESCAPE \n 5\n-->00020 PRINT 6\n 6\n-->00030 PRINT 7\n 7\n"},
      // The second item of the list runs as part of its LET although a
      // typed statement ran in between.
      {"LET list", "10 ESCAPE\n20 A=1,B=2\n30 PRINT A+B\nRUN\n;\nPRINT \"Z\"\n;\n;\n",
       "-->00020 LET B=2\nZ\n-->00030 PRINT A+B\n 3\n"},
  };
  for (const Case& c : cases) {
    const std::string out = console_after_banner(c.input);
    EXPECT_TRUE(contains(out, c.shown)) << c.name << "\n" << out;
    EXPECT_FALSE(contains(out, "NO\n") || contains(out, "!ERROR")) << c.name << "\n" << out;
  }
}

TEST(Step, AnErrorEndsSteppingUnlessItHasATarget) {
  const std::string failed =
      console_after_banner("10 ESCAPE\n20 X=1/0\n30 PRINT \"AFTER\"\nRUN\n;\n;\n");
  // Reported with the failing statement; READY again, and the next ";"
  // starts the program afresh.
  EXPECT_TRUE(contains(failed, "!ERROR=40  (Numeric Value Overflow)\n-->00020 LET X=1/0\n\nREADY\n-->00010 ESCAPE \n"))
      << failed;
  EXPECT_FALSE(contains(failed, "AFTER")) << failed;

  const std::string handled =
      console_after_banner("10 ESCAPE\n20 PRINT (0,ERR=100) 1/0\n30 PRINT \"NO\"\n100 PRINT \"HANDLED\"\n"
                           "RUN\n;\n;\n;\n");
  EXPECT_TRUE(contains(handled, "00010 ESCAPE \n-->00100 PRINT \"HANDLED\"\nHANDLED\n")) << handled;
  EXPECT_FALSE(contains(handled, "!ERROR") || contains(handled, "NO\n")) << handled;
}

TEST(Step, RunAfterSteppingGoesOnToTheEnd) {
  const std::string out = console_after_banner("10 ESCAPE\n20 PRINT 1\n30 PRINT 2\n40 PRINT 3\nRUN\n;\nRUN\n");
  EXPECT_TRUE(contains(out, " 1\n-->00030 PRINT 2\n 2\n 3\n\nREADY\n")) << out;
  EXPECT_FALSE(contains(out, "-->00040")) << out;

  // The line a stop continues after may be deleted meanwhile: RUN goes on
  // with the first line above it, not the one after that.
  const std::string deleted = console_after_banner("10 ESCAPE\n20 PRINT 1\n30 PRINT 2\nRUN\n10\nRUN\n");
  EXPECT_TRUE(contains(deleted, "00010 ESCAPE \n 1\n 2\n")) << deleted;
}

TEST(Step, LoopsThatRanFastAreSteppedStatementByStatement) {
  // The first pass of the outer loop runs the inner NEXT on its fast path;
  // stepping afterwards still stops at every NEXT.
  const std::string out = console_after_banner(
      "10 FOR J=1 TO 2\n20 FOR I=1 TO 3; S=S+I; NEXT I\n30 IF J=1 THEN ESCAPE\n40 NEXT J\n50 PRINT S\nRUN\n"
      ";\n;\n;\n;\n;\n;\nPRINT S,I,J\n");
  EXPECT_TRUE(contains(out,
                       "-->00020 FOR I=1 TO 3\n-->00020 LET S=S+I\n-->00020 NEXT I\n-->00020 LET S=S+I\n"
                       "-->00020 NEXT I\n-->00020 LET S=S+I\n 9 3 2\n"))
      << out;
}

TEST(Step, CallStepsIntoTheProgramUnlessCallsAreSkipped) {
  const ResidentProgram sub{"SUBP", {"10 PRINT \"IN\"", "20 EXIT"}};
  const std::string into =
      run_with_programs({sub}, "10 ESCAPE\n20 CALL \"SUBP\"\n30 PRINT \"OUT\"\nRUN\n;\n;\n;\n;\n");
  EXPECT_TRUE(contains(into, "00010 ESCAPE \n-->00010 PRINT \"IN\"\nIN\n-->00020 EXIT \n-->00030 PRINT \"OUT\"\nOUT\n"))
      << into;
  const std::string skipped = run_with_programs(
      {sub}, "5 SET TRACEMODE \"SC\"\n10 ESCAPE\n20 CALL \"SUBP\"\n30 PRINT \"OUT\"\nRUN\n;\n;\n");
  EXPECT_TRUE(contains(skipped, "00010 ESCAPE \nIN\n-->00030 PRINT \"OUT\"\nOUT\n")) << skipped;
}

TEST(Step, SteppedProgramPrintsWhatItPrintsWhenRun) {
  const std::string program =
      "10 S=0\n20 FOR I=1 TO 4\n30 IF I-INT(I/2)*2=0 THEN GOSUB 100 ELSE S=S+I\n40 NEXT I\n50 WHILE S<200\n"
      "60 S=S*2; PRINT S\n70 WEND\n80 PRINT \"S=\",S\n90 END\n100 S=S+10*I,T=T+1; RETURN\n";
  for (const std::string mode : {"", "5 SET TRACEMODE \"SG\"\n"}) {
    const std::string run = without_step_displays(console_after_banner(mode + program + "RUN\n"));
    const std::string stepped = without_step_displays(console_after_banner(mode + program + ";500\n"));
    EXPECT_TRUE(contains(run, "S=")) << run;
    EXPECT_EQ(stepped, run) << mode;
  }
}

}  // namespace
