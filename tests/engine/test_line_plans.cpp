// Lines the main loop carries out from a plan (a plain numeric LET, IF a
// simple comparison THEN GOTO): each must give what the walk of its code
// gives, and leave to the walk every case a plan does not cover (a sum past
// the integer range, a decimal operand, an integer variable's range error,
// a false condition), and no plan may outlive an edit of its line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_kbasic.h"

namespace {

struct PlanCase {
  const char* name;
  std::vector<std::string> lines;  // typed at the console
  std::vector<std::string> printed;
};

// Each case's lines typed into a headless kbasic, against what it printed
// (less the banner's diagnostics of a headless start).
template <size_t N>
void expect_cases(const PlanCase (&cases)[N]) {
  for (const PlanCase& c : cases) {
    std::string input;
    for (const auto& l : c.lines) input += l + "\n";
    KbasicRun run = run_kbasic(input);
    std::vector<std::string> printed = printed_lines(run.out);
    std::erase_if(printed, [](const std::string& l) { return l.rfind("Kestrelmount", 0) == 0; });
    EXPECT_EQ(printed, c.printed) << c.name << "\n" << run.out;
  }
}

TEST(LinePlans, LoopsGiveWhatTheWalkGives) {
  const PlanCase cases[] = {
      {"integer variable", {"10 I%=0", "20 I%=I%+1", "30 IF I%<5 THEN GOTO 20", "40 PRINT I%", "RUN"}, {" 5"}},
      {"bound from a variable",
       {"10 N=4; I=0", "20 I=I+1", "30 IF I<N THEN GOTO 20", "40 IF N<7 THEN N=N+3; GOTO 20", "50 PRINT I,N", "RUN"},
       {" 7 7"}},
      // The doubling leaves the integer range: the sum and then the
      // comparison of a decimal go to the walk.
      {"past the integer range", {"10 A=1", "20 A=A+A", "30 IF A<3000000000 THEN GOTO 20", "40 PRINT A", "RUN"},
       {" 4294967296"}},
      {"copy of a decimal", {"10 X=0.5; I=0", "20 Y=X", "25 I=I+1", "30 IF I<3 THEN GOTO 20", "40 PRINT Y,I", "RUN"},
       {" .5 3"}},
      {"comparison assigned",
       {"10 I=0", "20 F=I<3", "25 I=I+1", "30 IF F=1 THEN GOTO 20", "40 PRINT I,F", "RUN"},
       {" 4 0"}},
      {"every relation",
       {"10 I=0; N=0", "20 I=I+1", "30 IF I<=3 THEN GOTO 20", "40 N=N+1", "50 IF 12>=I+N THEN GOTO 20",
        "60 IF I<>20 THEN GOTO 20", "70 IF I=20 THEN GOTO 90", "80 PRINT \"NO\"", "90 IF N>0 THEN GOTO 100",
        "95 PRINT \"NO\"", "100 PRINT I,N", "RUN"},
       {" 20 17"}},
      // A false condition is the walk's: the loop runs on to the next line.
      {"false condition", {"10 I=0", "20 I=I+1", "30 IF I>=5 THEN GOTO 50", "40 GOTO 20", "50 PRINT I", "RUN"},
       {" 5"}},
      {"negative constant", {"10 I=-3", "20 I=I+1", "30 IF I<0 THEN GOTO 20", "40 PRINT I", "RUN"}, {" 0"}},
      // Edits between runs: the loop runs the lines as they are now.
      {"edited lines",
       {"10 I=0", "20 I=I+1", "30 IF I<5 THEN GOTO 20", "40 PRINT I", "RUN", "20 I=I+2", "RUN",
        "30 IF I<9 THEN GOTO 20", "RUN", "20 J=I+1", "25 I=J", "RUN"},
       {" 5", " 6", " 10", " 9"}},
  };
  expect_cases(cases);
}

// Errors of a planned line's statement name it, and SETERR takes them with
// the values as the walk left them.
TEST(LinePlans, ErrorsNameTheLineTheWalkRaisedThemIn) {
  const PlanCase cases[] = {
      {"integer range at the console",
       {"10 I%=2147483646", "20 I%=I%+1", "30 IF I%<2147483648 THEN GOTO 20", "40 PRINT I%", "RUN", "PRINT ERR,TCB(5),I%"},
       {"!ERROR=41  (Integer Range)", "00020 LET I%=I%+1", " 41 20 2147483647"}},
      {"integer range under SETERR",
       {"10 SETERR 100", "20 I%=2147483640", "30 I%=I%+1", "40 IF I%>0 THEN GOTO 30", "50 STOP",
        "100 PRINT ERR,TCB(5),I%", "RUN"},
       {" 41 30 2147483647"}},
  };
  expect_cases(cases);
}

}  // namespace
