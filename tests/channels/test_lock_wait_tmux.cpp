// The interrupt key and record-lock waits, on a real terminal (a private tmux
// server): Ctrl-C ends a wait for a record another task holds at once, the
// interrupted statement stores nothing and holds nothing, and RUN runs it
// again from its start, so that no update of the record is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "support/tmux_session.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::has;
using kbtask::Task;
using Clock = std::chrono::steady_clock;

using kbtask::printed;

class LockWaitTmux : public ::testing::Test, protected TmuxServer {
 protected:
  LockWaitTmux() : TmuxServer("kblockwait") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  }
  // Task B on the terminal, in the shared directory; its exit status shows
  // once it has ended, and a Ctrl-C pressed as it released itself leaves
  // the pane (and the status) in place.
  void start_terminal_task(const std::string& dir) {
    tmux("new-session -d -x 100 -y 30 -c " + dir + " -s t " + task_pane(KBASIC_PATH, "", 120));
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  void type(const std::string& line) {
    tmux("send-keys -t t -l '" + line + "'");
    tmux("send-keys -t t Enter");
  }
  // The line the cursor is on: ">" alone while the task waits for a
  // console line.
  std::string cursor_line() const {
    const std::string y = tmux("display -p -t t '#{cursor_y}'");
    const int row = std::atoi(y.c_str());
    const std::string s = screen();
    size_t at = 0;
    for (int i = 0; i < row && at != std::string::npos; ++i) {
      at = s.find('\n', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return "";
    const size_t end = s.find('\n', at);
    return s.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  // Waits until the task is at its console prompt; false after `seconds`.
  bool wait_for_prompt(double seconds) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < deadline) {
      if (cursor_line() == ">") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace

TEST_F(LockWaitTmux, InterruptEndsTheWaitAndRunWaitsAgain) {
  const std::string dir = kbtask::task_dir(15);
  Task a(dir);
  ASSERT_TRUE(a.run("DIRECT \"CUST\",6,100,60"));
  ASSERT_TRUE(a.run("OPEN (1)\"CUST\""));
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"C00003\")\"ACME\",\"PARIS\",1000,10"));
  ASSERT_TRUE(a.run("EXTRACT (1,KEY=\"C00003\")N$,C$,L,B"));

  start_terminal_task(dir);
  for (const char* line : {"10 OPEN (1)\"CUST\"", "15 N$=\"UNSET\"", "20 EXTRACT (1,KEY=\"C00003\")N$,C$,L,B",
                           "30 PRINT \"GOT \",N$,\" \",C$,L,B", "40 WRITE (1,KEY=\"C00003\")N$,C$,L,B+50",
                           "50 PRINT \"B DONE\"", "RUN"})
    type(line);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_FALSE(has(screen(), "\nGOT")) << screen();

  // Ctrl-C answers at once, not after the 15 seconds of WAITLOCK.
  const auto pressed = Clock::now();
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for_prompt(5)) << screen();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - pressed).count(), 3.0);
  EXPECT_FALSE(has(screen(), "!ERROR")) << screen();
  // The interrupted EXTRACT stored nothing.
  type("PRINT \"N=\",N$");
  ASSERT_TRUE(wait_for("N=UNSET")) << screen();

  // RUN runs the EXTRACT again: it waits for A, then reads what A leaves.
  type("RUN");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(has(screen(), "\nGOT")) << screen();
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"C00003\")N$,C$,L,B+7"));
  // At a line's start: the listing's "50 PRINT "B DONE"" is on the
  // screen from the first.
  ASSERT_TRUE(wait_for("\nB DONE")) << screen();
  EXPECT_TRUE(has(screen(), "GOT ACME PARIS 1000 17")) << screen();
  EXPECT_FALSE(has(screen(), "!ERROR")) << screen();

  ASSERT_TRUE(a.run("READ (1,KEY=\"C00003\")N$,C$,L,B"));
  EXPECT_TRUE(has(printed(a, "PRINT N$,\" \",C$,L,B"), "ACME PARIS 1000 67")) << a.output();
}

TEST_F(LockWaitTmux, InterruptsAndRunLoseNoIncrement) {
  constexpr int kRounds = 1000;
  const std::string dir = kbtask::task_dir(15);
  {
    Task setup(dir);
    ASSERT_TRUE(setup.run("DIRECT \"CNT\",4,10,20"));
    ASSERT_TRUE(setup.run("OPEN (1)\"CNT\""));
    ASSERT_TRUE(setup.run("WRITE (1,KEY=\"K\")0"));
  }
  const std::string rounds = std::to_string(kRounds);
  // B ends its task when done, so that a RUN typed after the end cannot
  // start the increments again.
  start_terminal_task(dir);
  for (const std::string& line : {std::string("10 OPEN (1)\"CNT\""), "20 FOR I=1 TO " + rounds,
                                  std::string("30 EXTRACT (1,KEY=\"K\",ERR=30)N"),
                                  std::string("40 WRITE (1,KEY=\"K\")N+1"), std::string("45 WAIT 0.01"),
                                  std::string("50 NEXT I"), std::string("60 RELEASE")})
    type(line);
  // A holds the record a while each time and both pause after a write, so
  // that the two take turns and most of B's interrupts land in its waits
  // for the record.
  Task a(dir);
  for (const std::string& line : {std::string("10 OPEN (1)\"CNT\""), "20 FOR I=1 TO " + rounds,
                                  std::string("30 EXTRACT (1,KEY=\"K\",ERR=30)N"), std::string("35 WAIT 0.01"),
                                  std::string("40 WRITE (1,KEY=\"K\")N+1"), std::string("45 WAIT 0.01"),
                                  std::string("50 NEXT I"), std::string("60 PRINT \"A DONE\"")})
    a.type(line);
  ASSERT_TRUE(wait_for_prompt(10)) << screen();
  a.type("RUN");
  type("RUN");

  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> pause_ms(0, 300);
  int interrupts = 0;
  // Interrupts for 40 seconds; then, on a loaded machine, the increments
  // are given up to five minutes more. Whenever B is back at its console
  // (an interrupt whose prompt came late included) RUN sends it on.
  const auto interrupting = Clock::now() + std::chrono::seconds(40);
  const auto give_up = Clock::now() + std::chrono::minutes(5);
  // A screen that cannot be read at all (the server gone) ends the loop
  // at once instead of after the five minutes.
  for (std::string shown = screen(); !shown.empty() && !has(shown, "EXIT=") && Clock::now() < give_up;
       shown = screen()) {
    if (Clock::now() < interrupting) {
      // Presses more than a second apart: each one is a single escape,
      // never the repeated presses that ask whether to quit.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100 + pause_ms(random)));
      if (has(screen(), "EXIT=")) break;
      tmux("send-keys -t t C-c");
      if (wait_for_prompt(10)) {
        ++interrupts;
        type("RUN");
      }
    } else if (wait_for_prompt(0.5)) {
      type("RUN");
    }
  }
  ASSERT_TRUE(wait_for("EXIT=0")) << tmux("capture-pane -p -S -3000 -t t");
  ASSERT_TRUE(a.wait_for("A DONE", 120)) << a.output();
  EXPECT_FALSE(has(screen(), "!ERROR")) << screen();
  EXPECT_FALSE(has(a.output(), "!ERROR")) << a.output();
  EXPECT_GE(interrupts, 5);

  Task check(dir);
  ASSERT_TRUE(check.run("OPEN (1)\"CNT\""));
  ASSERT_TRUE(check.run("READ (1,KEY=\"K\")N"));
  EXPECT_TRUE(has(printed(check, "PRINT \"N=\",N"), "N= " + std::to_string(2 * kRounds))) << check.output();
}
