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
#include "support/run_kbasic.h"
#include "terminals/host_console.h"

namespace {

struct Program {
  std::string name;
  std::vector<std::string> lines;
};

// Holds the programs in memory, types `input` at the console and returns
// what the console showed.
std::string run_with_programs(const std::vector<Program>& programs, const std::string& input) {
  const std::string dir = make_temp_dir();
  const std::string in_path = dir + "/in", out_path = dir + "/out";
  int fd = open(in_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const pid_t child = fork();
  if (child == 0) {
    const int in_fd = open(in_path.c_str(), O_RDONLY);
    const int out_fd = open(out_path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    host_console_start_mode(in_fd, out_fd, false);
    if (grow_io_buffer(40000) != 0) _exit(3);
    open_console_channel();
    ensure_interpreter_memory();
    for (const Program& p : programs) hold_program_in_memory(p.name, p.lines);
    g_console_pending = 1;
    run_top_level();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  std::string all;
  fd = open(out_path.c_str(), O_RDONLY);
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(got));
  close(fd);
  return all;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const Program kSwap{"SWAP",
                    {"10 ENTER X,Y$,Z", "20 PRINT \"IN \",X,Y$,Z", "30 X=X*10; Y$=\"CHANGED\"; Z=99", "40 EXIT"}};

TEST(MainLoopCall, ArgumentsByValueAndByReference) {
  const std::string out = run_with_programs(
      {kSwap}, "10 A=1; B$=\"ORIG\"; C=5\n20 CALL \"SWAP\",A,B$,C+1\n30 PRINT \"OUT \",A,B$,C\nRUN\n");
  EXPECT_TRUE(contains(out, "IN 1ORIG6\n")) << out;
  EXPECT_TRUE(contains(out, "OUT 10CHANGED5\n")) << out;
}

TEST(MainLoopCall, OwnVariablesOrTheCallersAfterAnEmptyEnter) {
  const Program own{"OWN", {"10 A=7; PRINT \"INNER \",A", "20 EXIT"}};
  const std::string out =
      run_with_programs({own}, "10 A=3\n20 CALL \"OWN\"\n30 PRINT \"OUTER \",A\nRUN\n");
  EXPECT_TRUE(contains(out, "INNER 7\nOUTER 3\n")) << out;
  // ENTER alone shares the caller's variables, and those it makes stay.
  const Program shared{"SHARE", {"10 ENTER", "20 PRINT \"SEES \",A; A=A+1; NEW=5", "30 EXIT"}};
  const std::string both =
      run_with_programs({shared}, "10 A=3\n20 CALL \"SHARE\"\n30 PRINT \"AFTER \",A,\" \",NEW\nRUN\n");
  EXPECT_TRUE(contains(both, "SEES 3\nAFTER 4 5\n")) << both;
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
  EXPECT_TRUE(contains(out, "L30\nL20\nL10\nDONE\n")) << out;
}

TEST(MainLoopCall, RecursionIsRefusedWith33) {
  const Program self{"SELF", {"10 ENTER N", "20 N=N+1; CALL \"SELF\",N"}};
  const std::string out = run_with_programs({self}, "10 N=0\n20 CALL \"SELF\",N\n30 PRINT N\nRUN\nPRINT N\n");
  EXPECT_TRUE(contains(out, "!ERROR=33")) << out;
}

}  // namespace
