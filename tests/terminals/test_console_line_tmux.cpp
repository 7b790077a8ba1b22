// The console line as a user at a terminal meets it (a private tmux
// server): the ">" prompt, keys that are no text, a pane smaller than the
// screen, a resize, and Ctrl-C pressed again and again until the task asks
// whether to quit.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tmux_session.h"

namespace {

class ConsoleLineTmux : public ::testing::Test, protected TmuxServer {
 protected:
  ConsoleLineTmux() : TmuxServer("kbline") {}
  void start(int columns, int rows) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = "/tmp/" + socket_name();
    shell_output("mkdir -p " + dir_);
    tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " -s t " +
         task_pane("cd " + dir_ + " && " KBASIC_PATH));
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    kill_server();
    shell_output("rm -rf " + dir_);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(screen());
    for (std::string l; std::getline(in, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out.push_back(l);
    }
    return out;
  }
  bool has_line(const std::string& text) {
    for (const std::string& l : lines())
      if (l == text) return true;
    return false;
  }
  void type(const std::string& keys) { tmux("send-keys -t t " + keys); }
  static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  std::string dir_;
};

}  // namespace

TEST_F(ConsoleLineTmux, PromptAndKeysThatAreNoText) {
  start(80, 24);
  ASSERT_TRUE(wait_for(">")) << screen();
  EXPECT_TRUE(has_line(">")) << screen();  // the prompt after READY
  // Cursor and function keys put nothing into the line; Backspace erases.
  type("'PRINT' Left Right F1 Home End Up Insert Delete PageUp 'X' BSpace ' 5' Enter");
  ASSERT_TRUE(wait_for(" 5")) << screen();
  EXPECT_TRUE(has_line(">PRINT 5")) << screen();
  // At an INPUT a function key ends the input with CTL set (F2 is key 2).
  type("'INPUT A$; PRINT A$,CTL' Enter");
  pause(200);
  type("ab F2");
  ASSERT_TRUE(wait_for("ab 2")) << screen();
  type("'INPUT A$; PRINT A$,CTL' Enter");
  pause(200);
  type("cd End");
  ASSERT_TRUE(wait_for("cd -15")) << screen();
  // A cursor key too, with its negative code.
  type("'INPUT A$; PRINT A$,CTL' Enter");
  pause(200);
  type("ef Right");
  ASSERT_TRUE(wait_for("ef -1")) << screen();
  // @P: the long prompt with the last error number.
  type("'PRINT 1/0' Enter '@P' Enter");
  ASSERT_TRUE(wait_for("40>")) << screen();
  // A line ended with ':' and more text is added to, then listed.
  type("'10 PRINT 1' Enter '10:; PRINT 2' Enter");
  ASSERT_TRUE(wait_for("00010 PRINT 1; PRINT 2")) << screen();
}

// The pane is the terminal: the screen takes its rows at start and again at
// every resize, the typed line always in view.
TEST_F(ConsoleLineTmux, ScreenTakesThePaneSizeAndFollowsResizes) {
  start(80, 20);
  // Two rows of the screen a line: more than the pane holds.
  for (int i = 1; i <= 10; ++i) type("'PRINT " + std::to_string(100 + i) + "' Enter");
  ASSERT_TRUE(wait_for(" 110")) << screen();
  EXPECT_FALSE(has_line(">PRINT 101")) << screen();
  type("'PRINT 77'");
  ASSERT_TRUE(wait_for(">PRINT 77")) << screen();
  std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 20u);
  EXPECT_EQ(l[19], ">PRINT 77") << screen();
  // Larger: the screen gains rows below; what scrolled off stays gone and
  // nothing moves until the new rows are used.
  tmux("resize-window -t t -x 100 -y 30");
  pause(300);
  type("Enter 'PRINT 78' Enter");
  ASSERT_TRUE(wait_for(" 78")) << screen();
  l = lines();
  ASSERT_EQ(l.size(), 30u);
  EXPECT_EQ(l[19], ">PRINT 77") << screen();
  EXPECT_EQ(l[22], " 78") << screen();
  EXPECT_EQ(l[23], ">") << screen();
  EXPECT_FALSE(has_line(">PRINT 101")) << screen();
  // Smaller than the terminal's 80 columns and with fewer rows: the rows
  // above the cursor give way and the typed line stays in view.
  tmux("resize-window -t t -x 60 -y 10");
  pause(300);
  type("'PRINT 5'");
  ASSERT_TRUE(wait_for(">PRINT 5")) << screen();
  l = lines();
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l[9], ">PRINT 5") << screen();
  EXPECT_EQ(l[8], " 78") << screen();
  // Output scrolls within the ten rows.
  type("Enter");
  ASSERT_TRUE(wait_for(" 5")) << screen();
  l = lines();
  EXPECT_EQ(l[8], " 5") << screen();
  EXPECT_EQ(l[9], ">") << screen();
}

TEST_F(ConsoleLineTmux, CtrlCAgainAndAgainAsksWhetherToQuit) {
  start(80, 24);
  // The SETESC routine takes every escape and the loop goes on.
  type("'10 SETESC 100' Enter '20 GOTO 20' Enter '100 N=N+1; RETURN' Enter RUN Enter");
  pause(300);
  type("C-c");
  pause(1500);
  EXPECT_EQ(screen().find("(Y/N)"), std::string::npos) << screen();
  // Pressed quickly again and again, it asks; N goes back to the program.
  type("C-c C-c C-c");
  ASSERT_TRUE(wait_for("Return to WINDOWS (Y/N)?")) << screen();
  type("n");
  pause(1500);
  // The question is erased and the program runs on.
  EXPECT_EQ(screen().find("(Y/N)"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("READY", screen().find("RUN")), std::string::npos) << screen();
  type("C-c C-c C-c");
  ASSERT_TRUE(wait_for("Return to WINDOWS (Y/N)?")) << screen();
  type("y");
  ASSERT_TRUE(wait_for("EXIT=0")) << screen();
}

namespace {

class SignalTmux : public ::testing::Test, protected TmuxServer {
 protected:
  SignalTmux() : TmuxServer("kbsig") {}
  void TearDown() override {
    if (!dir_.empty()) {
      kill_server();
      shell_output("rm -rf " + dir_);
    }
  }
  std::string dir_;
};

}  // namespace

// Each signal that ends the process gives the terminal back first: after
// it the shell's terminal is in its ordinary modes again.
TEST_F(SignalTmux, EndingSignalsRestoreTheTerminal) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  dir_ = "/tmp/" + socket_name();
  shell_output("mkdir -p " + dir_);
  const char* signals[] = {"TERM", "HUP", "QUIT", "USR1", "USR2", "ALRM", "XCPU", "PIPE"};
  const int n = sizeof signals / sizeof signals[0];
  // One start of kbasic for each signal, its process ID left in a file.
  std::ofstream(dir_ + "/starts.sh") << "i=0\nwhile [ $i -lt " << n
                                     << " ]; do\n  sh -c 'echo $$ >pid; exec " KBASIC_PATH "'\n"
                                        "  clear; stty -a | grep -o -- -icanon; echo DONE$i; read go; i=$((i+1))\n"
                                        "done\nsleep 60\n";
  tmux("new-session -d -x 80 -y 24 -s t \"cd " + dir_ + " && sh starts.sh\"");
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(signals[i]);
    ASSERT_TRUE(wait_for(">")) << screen();
    const std::string pid = shell_output("cat " + dir_ + "/pid");
    ASSERT_FALSE(pid.empty());
    const std::string killed = shell_output("kill -" + std::string(signals[i]) + " " + pid.substr(0, pid.find('\n')) + " 2>&1");
    EXPECT_EQ(killed, "") << pid;
    ASSERT_TRUE(wait_for("DONE" + std::to_string(i))) << screen();
    EXPECT_EQ(screen().find("-icanon"), std::string::npos) << screen();
    tmux("send-keys -t t Enter");  // the next start
  }
}

// Ctrl-C pressed on and on while the question waits: its ninth counted
// press releases the task without an answer.
TEST_F(ConsoleLineTmux, NinthInterruptReleasesTheTask) {
  start(80, 24);
  type("'10 GOTO 10' Enter RUN Enter");
  pause(300);
  type("C-c C-c C-c");
  ASSERT_TRUE(wait_for("Return to WINDOWS (Y/N)?")) << screen();
  type("C-c C-c C-c C-c C-c C-c C-c C-c");
  ASSERT_TRUE(wait_for("EXIT=0")) << screen();
}

// Keys typed while the task is still starting are read once it is up.
TEST_F(ConsoleLineTmux, KeysTypedBeforeStartUpAreKept) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  dir_ = "/tmp/" + socket_name();
  shell_output("mkdir -p " + dir_);
  tmux("new-session -d -x 80 -y 24 -s t \"cd " + dir_ + " && sleep 0.5 && " KBASIC_PATH "; sleep 60\"");
  type("'PRINT 6*7' Enter");
  ASSERT_TRUE(wait_for(" 42")) << screen();
}
