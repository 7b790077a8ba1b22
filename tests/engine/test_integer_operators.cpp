// The sums and comparisons of two integers that the main loop takes itself:
// every relation on each side of equality, the jump words of AND and OR
// behind them, a sum past the integer range and a counter loop crossing it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/expect_printed.h"
#include "support/run_kbasic.h"

TEST(LoopIntegerOperators, RelationsAndSums) {
  struct {
    const char* statement;
    const char* printed;
  } cases[] = {
      {"PRINT 4<5,5<5,6<5", " 1 0 0"},
      {"PRINT 4<=5,5<=5,6<=5", " 1 1 0"},
      {"PRINT 4>5,5>5,6>5", " 0 0 1"},
      {"PRINT 4>=5,5>=5,6>=5", " 0 1 1"},
      {"PRINT 4=5,5=5,6=5", " 0 1 0"},
      {"PRINT 4<>5,5<>5,6<>5", " 1 0 1"},
      {"PRINT -3<2,2<-3,-2147483647<2147483647", " 1 0 1"},
      {"PRINT 2147483647+1,-2147483647+(-2)", " 2147483648 -2147483649"},
      {"PRINT 2147483646+1,-5+3", " 2147483647 -2"},
      {"PRINT 1.5<2,2<1.5,2=2.0", " 1 0 1"},
      {"PRINT \"A\"<\"B\",\"A\"+\"B\"", " 1AB"},
  };
  expect_printed(cases);
}

TEST(LoopIntegerOperators, ConditionsAndCounters) {
  struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> printed;
  } cases[] = {
      {"and/or",
       {"10 A=3; B=5", "20 IF A<B AND B>A THEN PRINT \"AND\"", "30 IF A>B AND B>A THEN PRINT \"NO\"",
        "40 IF A>B OR B>A THEN PRINT \"OR\"", "50 IF A>B OR B<A THEN PRINT \"NO\"", "60 PRINT \"END\"", "RUN"},
       {"AND", "OR", "END"}},
      {"counter", {"10 I=0", "20 I=I+1", "30 IF I<5 THEN GOTO 20", "40 PRINT I", "RUN"}, {" 5"}},
      {"past the range",
       {"10 I=2147483645", "20 I=I+1", "30 IF I<2147483649 THEN GOTO 20", "40 PRINT I", "RUN"},
       {" 2147483649"}},
  };
  for (const auto& c : cases) {
    std::string input;
    for (const auto& l : c.lines) input += l + "\n";
    KbasicRun run = run_kbasic(input);
    EXPECT_EQ(printed_lines(run.out), c.printed) << c.name << "\n" << run.out;
  }
}
