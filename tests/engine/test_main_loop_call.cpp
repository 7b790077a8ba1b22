// CALL of programs held in memory: arguments by value and by reference,
// ENTER and EXIT, errors carried back to the caller, the recursion limit.
// Each case runs the real top level in a child process, which ends when
// the console input runs out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "frontend/instance.h"
#include "support/resident_programs.h"
#include "support/run_kbasic.h"
#include "terminals/host_console.h"

namespace {

using Program = ResidentProgram;

const Program kSwap{"SWAP",
                    {"10 ENTER X,Y$,Z", "20 PRINT \"IN \",X,Y$,Z", "30 X=X*10; Y$=\"CHANGED\"; Z=99", "40 EXIT"}};

TEST(MainLoopCall, ArgumentsByValueAndByReference) {
  const std::string out = run_with_programs(
      {kSwap}, "10 A=1; B$=\"ORIG\"; C=5\n20 CALL \"SWAP\",A,B$,C+1\n30 PRINT \"OUT \",A,B$,C\nRUN\n");
  EXPECT_TRUE(contains(out, "IN  1ORIG 6\n")) << out;
  EXPECT_TRUE(contains(out, "OUT  10CHANGED 5\n")) << out;
}

TEST(MainLoopCall, OwnVariablesOrTheCallersAfterAnEmptyEnter) {
  const Program own{"OWN", {"10 A=7; PRINT \"INNER \",A", "20 EXIT"}};
  const std::string out =
      run_with_programs({own}, "10 A=3\n20 CALL \"OWN\"\n30 PRINT \"OUTER \",A\nRUN\n");
  EXPECT_TRUE(contains(out, "INNER  7\nOUTER  3\n")) << out;
  // ENTER alone shares the caller's variables, and those it makes stay.
  const Program shared{"SHARE", {"10 ENTER", "20 PRINT \"SEES \",A; A=A+1; NEW=5", "30 EXIT"}};
  const std::string both =
      run_with_programs({shared}, "10 A=3\n20 CALL \"SHARE\"\n30 PRINT \"AFTER \",A,\" \",NEW\nRUN\n");
  EXPECT_TRUE(contains(both, "SEES  3\nAFTER  4  5\n")) << both;
}

TEST(MainLoopCall, ErrorsAndExitValuesReturnToTheCaller) {
  const Program failing{"FAIL", {"10 A%=1.5", "20 PRINT \"NOT HERE\""}};
  const Program exit12{"EX12", {"10 EXIT 12"}};
  const std::string out = run_with_programs(
      {failing, exit12},
      "10 SETERR 100\n20 CALL \"FAIL\"\n30 END\n100 PRINT \"CAUGHT\"\n110 CALL \"EX12\"\n120 PRINT \"NO\"\nRUN\n");
  EXPECT_TRUE(contains(out, "CAUGHT\n")) << out;
  EXPECT_FALSE(contains(out, "NOT HERE")) << out;
  EXPECT_TRUE(contains(out, "!ERROR=12")) << out;
  EXPECT_FALSE(contains(out, "NO\n")) << out;
}

TEST(MainLoopCall, MismatchAndUnknownProgram) {
  const std::string mismatch = run_with_programs({kSwap}, "10 CALL \"SWAP\",A\nRUN\nCALL \"NOPE\"\n");
  EXPECT_TRUE(contains(mismatch, "!ERROR=36")) << mismatch;
  EXPECT_TRUE(contains(mismatch, "!ERROR=12")) << mismatch;
}

TEST(MainLoopCall, EveryActivationHasFreshVariables) {
  const Program self{"DEEP", {"10 ENTER N", "20 L=N*10", "30 IF N<3 THEN CALL \"DEEP\",N+1", "40 PRINT \"L\",L", "50 EXIT"}};
  const std::string out = run_with_programs({self}, "10 CALL \"DEEP\",1\n20 PRINT \"DONE\"\nRUN\n");
  EXPECT_TRUE(contains(out, "L 30\nL 20\nL 10\nDONE\n")) << out;
}

// A recursive activation finds its caller's variables through the bindings
// kept for it: by reference down a chain of activations, and shared whole
// when the called program ENTERs without arguments.
TEST(MainLoopCall, RecursiveActivationsReachTheirCallersVariables) {
  const Program chain{"CHAIN", {"10 ENTER N,T", "20 T=T+N", "30 IF N<4 THEN CALL \"CHAIN\",N+1,T", "40 EXIT"}};
  const Program shared{"SHARE", {"10 ENTER", "20 D=D+1; L$=L$+\"x\"", "30 IF D<5 THEN CALL \"SHARE\"", "40 EXIT"}};
  const std::string out = run_with_programs(
      {chain, shared},
      "10 T=0; CALL \"CHAIN\",1,T; PRINT \"T\",T\n20 D=0; L$=\"\"; CALL \"SHARE\"; PRINT D,L$\n"
      "30 D=0; CALL \"SHARE\"; PRINT D,L$\n40 CALL \"CHAIN\",1,T; PRINT \"T\",T\nRUN\n");
  EXPECT_TRUE(contains(out, "T 10\n 5xxxxx\n 5xxxxxxxxxx\nT 20\n")) << out;
}

// Each recursive activation that shares its caller's variables gives the
// number of its binding save list back: more such CALLs than there are
// variable numbers run without error 33.
TEST(MainLoopCall, SharedRecursionReusesItsSaveListNumbers) {
  const Program twice{"TWICE", {"10 ENTER", "20 D=D+1", "30 IF D<2 THEN CALL \"TWICE\"", "40 EXIT"}};
  const std::string out = run_with_programs(
      {twice}, "10 FOR I=1 TO 70000; D=0; CALL \"TWICE\"; NEXT I\n20 PRINT \"RAN\",I-1,D\nRUN\n");
  EXPECT_TRUE(contains(out, "RAN 70000 2\n")) << out.substr(0, 2000);
}

// A program's ESCAPE WHEN condition belongs to its image: the caller runs
// on untouched, and the next CALL of the program stops on the condition
// without setting it again.
TEST(MainLoopCall, EscapeWhenStaysWithTheCalledProgram) {
  const Program watch{"WATCH", {"10 ENTER X", "20 IF X=0 THEN ESCAPE WHEN Z>2", "30 Z=Z+X", "40 EXIT"}};
  const std::string out = run_with_programs(
      {watch}, "10 Z=9; CALL \"WATCH\",0; PRINT \"BACK\",Z\n20 CALL \"WATCH\",5\n30 PRINT \"AFTER\"\nRUN\n");
  EXPECT_TRUE(contains(out, "BACK 9\n")) << out;
  EXPECT_TRUE(contains(out, ">>ESCAPE CONDITION ENCOUNTERED<<")) << out;
  EXPECT_FALSE(contains(out, "AFTER")) << out;
}

TEST(MainLoopCall, RecursionIsRefusedWith33) {
  const Program self{"SELF", {"10 ENTER N", "20 N=N+1; CALL \"SELF\",N"}};
  const std::string out = run_with_programs({self}, "10 N=0\n20 CALL \"SELF\",N\n30 PRINT N\nRUN\nPRINT N\n");
  EXPECT_TRUE(contains(out, "!ERROR=33")) << out;
}

TEST(MainLoopCall, GlobalElementAndSubstringArgumentsAreWrittenBack) {
  const Program text{"PS", {"10 ENTER Y$", "20 PRINT \"IN \",Y$", "30 Y$=\"XY\"", "40 EXIT"}};
  const Program number{"PN", {"10 ENTER Y", "20 Y=Y+7", "30 EXIT"}};
  const std::string out = run_with_programs(
      {text, number},
      "10 ]S$=\"ABCDE\"; CALL \"PS\",]S$(2,2); PRINT \"S \",]S$\n"
      "20 DIM ]A(3); ]A(2)=1; CALL \"PN\",]A(2); PRINT \"A \",]A(2)\n"
      "30 ]T$=\"ABC\"; CALL \"PS\",]T$(3); PRINT \"T \",]T$\n"
      // Only globals: a local substring is passed by value alone.
      "40 L$=\"ABCDE\"; CALL \"PS\",L$(2,2); PRINT \"L \",L$\nRUN\n");
  EXPECT_TRUE(contains(out, "IN BC\nS AXYDE\n")) << out;
  EXPECT_TRUE(contains(out, "A  8\n")) << out;
  EXPECT_TRUE(contains(out, "IN C\nT ABX\n")) << out;
  EXPECT_TRUE(contains(out, "IN BC\nL ABCDE\n")) << out;
}

}  // namespace
