// An interrupt while a program runs: the program stops at the console, or
// its SETESC routine runs. Driven through a terminal in tmux, where the
// interrupt key reaches the task as it does for a user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/tmux_session.h"

namespace {

class EscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    session_ = "kbesc" + std::to_string(getpid());
    const std::string start = "tmux new-session -d -s " + session_ + " -x 100 -y 30 '" KBASIC_PATH "'";
    ASSERT_EQ(std::system(start.c_str()), 0);
    usleep(500000);
  }
  void TearDown() override {
    if (!session_.empty()) std::system(("tmux kill-session -t " + session_ + " 2>/dev/null").c_str());
  }
  void type(const std::string& line) {
    std::system(("tmux send-keys -t " + session_ + " '" + line + "' Enter").c_str());
    usleep(200000);
  }
  void interrupt() {
    std::system(("tmux send-keys -t " + session_ + " C-c").c_str());
    usleep(700000);
  }
  std::string screen() { return shell_output("tmux capture-pane -p -t " + session_); }

  std::string session_;
};

TEST_F(EscapeTest, InterruptStopsARunningLoopAtTheConsole) {
  type("10 X=X+1; GOTO 10");
  type("RUN");
  usleep(300000);
  interrupt();
  type("PRINT X>100");
  const std::string s = screen();
  EXPECT_NE(s.find("PRINT X>100\n 1\n"), std::string::npos) << s;
}

// The loop finishes these IF and LET statements and moves between the
// lines itself; the interrupt still stops it between statements.
TEST_F(EscapeTest, InterruptStopsAnIfGotoLoopOverTwoLines) {
  type("10 X=X+1");
  type("20 IF X>0 THEN GOTO 10");
  type("RUN");
  usleep(300000);
  interrupt();
  type("PRINT X>100");
  const std::string s = screen();
  EXPECT_NE(s.find("PRINT X>100\n 1\n"), std::string::npos) << s;
}

TEST_F(EscapeTest, InterruptRunsTheSetescRoutine) {
  type("10 SETESC 100");
  type("20 GOTO 20");
  type("100 PRINT \"ROUTINE\"; END");
  type("RUN");
  usleep(300000);
  interrupt();
  const std::string s = screen();
  EXPECT_NE(s.find("ROUTINE"), std::string::npos) << s;
}

}  // namespace
