// The fast NEXT against the NEXT executor: each program runs once with
// positions resumed by pointer (from the second pass on, NEXT runs as the
// 0xA0 code straight from the main loop) and once without (every NEXT goes
// through its executor and a branch), and both runs must print the same.
#include <gtest/gtest.h>

#include <string>

#include "engine/step_markers.h"
#include "support/resident_programs.h"
#include "support/run_kbasic.h"

namespace {

std::string run_program(const std::string& lines, bool fast) {
  const uint8_t saved = g_resume_by_pointer;
  g_resume_by_pointer = fast ? 1 : 0;  // the child inherits it
  std::string out = run_with_programs({}, lines + "RUN\n");
  g_resume_by_pointer = saved;
  return out;
}

TEST(FastNext, SameResultsAsTheExecutor) {
  struct Case {
    const char* program;
    const char* expected;  // part of what both runs print
  } cases[] = {
      // The test is made at NEXT: the body runs once.
      {"10 FOR I=1 TO 0; PRINT \"BODY\"; NEXT I; PRINT I\n", "BODY\n 2\n"},
      {"10 FOR I=5 TO 1 STEP -2\n20 PRINT I\n30 NEXT I\n40 PRINT \"AFTER\",I\n", " 5\n 3\n 1\nAFTER"},
      // Values around the 24-bit bound of the unchecked addition.
      {"10 FOR I=16777210 TO 16777215 STEP 3; PRINT I; NEXT I; PRINT I\n", " 16777210\n 16777213\n 16777216\n"},
      {"10 FOR I=16777214 TO 16777215; PRINT I; NEXT I; PRINT I\n", " 16777214\n 16777215\n 16777216\n"},
      {"10 FOR I=-5 TO 2 STEP 3; PRINT I; NEXT I; PRINT I\n", " -5\n -2\n 1\n 4\n"},
      // The step overflows 32 bits at the limit: the value goes on in decimal.
      {"10 FOR I=2147483645 TO 2147483647 STEP 2; PRINT I; NEXT I; PRINT I\n",
       " 2147483645\n 2147483647\n 2147483649\n"},
      {"10 FOR I=-2147483646 TO -2147483648 STEP -2; PRINT I; NEXT I; PRINT I\n",
       " -2147483646\n -2147483648\n -2147483650\n"},
      // Decimal steps, values and limits take the general path.
      {"10 FOR I=1 TO 2 STEP .25; PRINT I; NEXT I; PRINT I\n", " 1\n 1.25\n 1.5\n 1.75\n 2\n 2.25\n"},
      {"10 FOR I=.5 TO 2; PRINT I; NEXT I\n", " .5\n 1.5\n"},
      {"10 FOR I=3 TO 1.5 STEP -1; PRINT I; NEXT I; PRINT I\n", " 3\n 2\n 1\n"},
      {"10 FOR I=1 TO 5; I=I+.5; PRINT I; NEXT I\n", " 1.5\n 3\n 4.5\n\n"},
      // The body changes the loop variable.
      {"10 FOR I=1 TO 10; I=I+3; PRINT I; NEXT I\n", " 4\n 8\n 12\n"},
      {"10 FOR I%=1 TO 6 STEP 2; PRINT I%; NEXT I%; PRINT I%\n", " 1\n 3\n 5\n 7\n"},
      // Nested loops, the inner one on one line, the outer over lines; a
      // GOSUB in the body; more statements behind NEXT on its line.
      {"10 FOR I=1 TO 3\n20 FOR J=I TO 3; PRINT I*10+J; NEXT J\n30 NEXT I\n", " 11\n 12\n 13\n 22\n 23\n 33\n"},
      {"10 FOR I=1 TO 3\n20 GOSUB 100\n30 NEXT I; PRINT \"S\",S\n40 END\n100 S=S+I*I\n110 RETURN\n", "S 14"},
      {"10 FOR I=1 TO 2; PRINT I; NEXT I; PRINT \"X\"; PRINT \"Y\"\n", " 1\n 2\nX\nY\n"},
      // The loop body starts on the line after the FOR.
      {"10 FOR I=1 TO 3\n15 REM\n20 PRINT I;NEXT I\n", " 1\n 2\n 3\n"},
      {"10 FOR I=1 TO 2 STEP 0\n", "!ERROR=44"},
      // Lines entered and deleted in front of a running loop move its text.
      {"10 FOR I=1 TO 3\n20 IF I=2 THEN EXECUTE \"5 REM A LINE IN FRONT OF THE LOOP\"\n30 PRINT I; NEXT I\n",
       " 1\n 2\n 3\n"},
      {"5 REM GOES\n10 FOR I=1 TO 3\n20 IF I=2 THEN EXECUTE \"5\"\n30 PRINT I; NEXT I\n40 LIST\n",
       " 1\n 2\n 3\n00010 FOR"},
      // The second NEXT I meets the FOR J frame on top.
      {"10 FOR I=1 TO 3\n20 IF I=2 THEN FOR J=1 TO 2\n30 NEXT I\n", "!ERROR=28"},
  };
  for (const Case& c : cases) {
    const std::string fast = run_program(c.program, true);
    const std::string slow = run_program(c.program, false);
    EXPECT_EQ(fast, slow) << c.program;
    EXPECT_TRUE(contains(fast, c.expected)) << c.program << "\n" << fast;
  }
}

TEST(FastNext, ErrorReportAndListingShowTheNextAsTyped) {
  // The marked NEXT fails on its second pass; a LIST at the console then
  // shows NEXT, not the marker.
  const std::string out = run_with_programs(
      {}, "10 FOR I=1 TO 3\n20 IF I=2 THEN FOR J=1 TO 2\n30 NEXT I\nRUN\nLIST 30\n");
  EXPECT_TRUE(contains(out, "!ERROR=28")) << out;
  EXPECT_TRUE(contains(out, "00030 NEXT I\n")) << out;
  // Run and list twice: the marker written by the first run is gone when
  // the console lists, and the second run marks the line again.
  const std::string listed = run_with_programs({}, "10 FOR I=1 TO 3\n20 NEXT I\nRUN\nLIST\nRUN\nLIST\n");
  size_t count = 0;
  for (size_t at = listed.find("00020 "); at != std::string::npos; at = listed.find("00020 ", at + 1)) {
    EXPECT_EQ(listed.compare(at, 13, "00020 NEXT I\n"), 0) << listed;
    ++count;
  }
  EXPECT_EQ(count, 2u) << listed;
}

}  // namespace
