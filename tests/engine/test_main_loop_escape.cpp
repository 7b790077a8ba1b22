// An interrupt while a program runs: the program stops at the console, or
// its SETESC routine runs. Driven through a terminal in a private tmux
// server, where the interrupt key reaches the task as it does for a user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/tmux_session.h"

namespace {

class EscapeTest : public ::testing::Test, protected TmuxServer {
 protected:
  EscapeTest() : TmuxServer("kbesc") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    tmux("new-session -d -x 100 -y 30 -s t " + task_pane(KBASIC_PATH));
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  void type(const std::string& line) {
    tmux("send-keys -t t -l '" + line + "'");
    tmux("send-keys -t t Enter");
  }
  // What PRINT shows for `expression`, read once the prompt is back after
  // it ("" if it never is).
  std::string printed(const std::string& expression) {
    type("PRINT " + expression);
    const std::string echo = ">PRINT " + expression + "\n";
    for (int i = 0; i < 600; ++i) {
      const std::string s = screen();
      const size_t at = s.rfind(echo);
      const size_t end = at == std::string::npos ? at : s.find("\n>", at + echo.size());
      if (end != std::string::npos) return s.substr(at + echo.size(), end - at - echo.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  // The processor time the task has used so far, in clock ticks (-1 when
  // it cannot be read): the pane's shell has the task as its only child.
  long task_ticks() {
    const std::string shell = tmux("display-message -p -t t '#{pane_pid}'");
    std::istringstream children(shell_output("cat /proc/" + shell.substr(0, shell.find('\n')) + "/task/*/children"));
    std::string pid;
    if (!(children >> pid)) return -1;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string field;
    std::getline(stat, field, ')');  // past the command name, which may hold blanks
    long utime = -1, stime = -1;
    for (int i = 3; i <= 15 && stat >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
  }
  // RUN, and the interrupt key once the program has had a tenth of a second
  // of processor time: a loop has gone round many times by then, however
  // loaded the machine, and the key meets the running program, not RUN.
  void run_and_interrupt() {
    type("RUN");
    ASSERT_TRUE(wait_for(">RUN")) << screen();
    const long tenth = sysconf(_SC_CLK_TCK) / 10;
    const long started = task_ticks();
    ASSERT_GE(started, 0) << screen();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    long now = started;
    while (now >= 0 && now - started < tenth && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = task_ticks();
    }
    ASSERT_GE(now - started, tenth) << screen();
    tmux("send-keys -t t C-c");
  }
};

TEST_F(EscapeTest, InterruptStopsARunningLoopAtTheConsole) {
  type("10 X=X+1; GOTO 10");
  ASSERT_NO_FATAL_FAILURE(run_and_interrupt());
  ASSERT_TRUE(wait_for("READY", 2)) << screen();
  EXPECT_EQ(printed("X>100"), " 1") << screen();
}

// The loop finishes these IF and LET statements and moves between the
// lines itself; the interrupt still stops it between statements.
TEST_F(EscapeTest, InterruptStopsAnIfGotoLoopOverTwoLines) {
  type("10 X=X+1");
  type("20 IF X>0 THEN GOTO 10");
  ASSERT_NO_FATAL_FAILURE(run_and_interrupt());
  ASSERT_TRUE(wait_for("READY", 2)) << screen();
  EXPECT_EQ(printed("X>100"), " 1") << screen();
}

TEST_F(EscapeTest, InterruptRunsTheSetescRoutine) {
  type("10 SETESC 100");
  type("20 GOTO 20");
  type("100 PRINT \"ROUTINE\"; END");
  ASSERT_NO_FATAL_FAILURE(run_and_interrupt());
  // At a line's start: the typed line 100 holds the word from the first.
  ASSERT_TRUE(wait_for("\nROUTINE")) << screen();
  ASSERT_TRUE(wait_for("READY", 2)) << screen();
}

}  // namespace
