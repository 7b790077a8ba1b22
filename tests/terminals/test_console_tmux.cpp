// kbasic on a real terminal in a private tmux server: the console is the
// terminal window drawn on the host terminal. The banner comes on a cleared
// screen, positioned output lands where it was addressed, Ctrl-C escapes,
// and after RELEASE the host terminal is back in its ordinary modes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tmux_session.h"

namespace {

class ConsoleTmux : public ::testing::Test, protected TmuxServer {
 protected:
  ConsoleTmux() : TmuxServer("kbterm") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = "/tmp/" + socket_name();
    shell_output("mkdir -p " + dir_);
    tmux("new-session -d -x 100 -y 30 -s t " + task_pane("cd " + dir_ + " && " KBASIC_PATH, "stty -a"));
  }
  void TearDown() override {
    if (dir_.empty()) return;
    kill_server();
    shell_output("rm -rf " + dir_);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(screen());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string dir_;
};

}  // namespace

TEST_F(ConsoleTmux, DrawnConsoleEscapesAndHandsTheTerminalBack) {
  ASSERT_TRUE(wait_for("READY")) << screen();
  std::vector<std::string> l = lines();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "Kestrelmount Environment  Level 8.7.0");  // on a cleared screen
  EXPECT_EQ(l[2], "READY");

  tmux("send-keys -t t \"PRINT 'CS',@(10,5),\\\"HELLO\\\"\" Enter");
  ASSERT_TRUE(wait_for("HELLO")) << screen();
  l = lines();
  ASSERT_GE(l.size(), 6u);
  EXPECT_EQ(l[5].substr(0, 15), "          HELLO") << screen();
  EXPECT_EQ(l[0], "") << screen();

  // Ctrl-C leaves a half-typed line without running it.
  tmux("send-keys -t t 'PRINT 99' C-c");
  ASSERT_TRUE(wait_for("READY")) << screen();
  for (const std::string& line : lines()) EXPECT_NE(line, " 99") << screen();
  // A running program is stopped by it as well.
  tmux("send-keys -t t '10 GOTO 10' Enter RUN Enter");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int ready_before = [&] {
    const std::string s = screen();
    int n = 0;
    for (size_t at = s.find("READY"); at != std::string::npos; at = s.find("READY", at + 1)) ++n;
    return n;
  }();
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for("READY", ready_before + 1)) << screen();

  tmux("send-keys -t t RELEASE Enter");
  ASSERT_TRUE(wait_for("EXIT=")) << screen();
  const std::string s = screen();
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
  EXPECT_EQ(s.find("-icanon"), std::string::npos) << s;
  EXPECT_EQ(s.find("-echo "), std::string::npos) << s;
  EXPECT_EQ(s.find("-isig"), std::string::npos) << s;
}

// The console behaves as a line-mode program on the host's normal screen:
// what was printed shows before a wait starts, a long listing can be read
// back in the terminal's own scrollback, and after RELEASE the last screen
// stays with the shell's output below it.
TEST_F(ConsoleTmux, WaitsShowOutputAndListingsReachTheScrollback) {
  {
    std::ofstream f(dir_ + "/PROG.TXT");
    for (int i = 1; i <= 300; ++i) f << i * 10 << " REM LISTED LINE " << i << "\n";
  }
  ASSERT_TRUE(wait_for("READY")) << screen();
  tmux("send-keys -t t 'PRINT \"before\"; WAIT 4; PRINT \"after\"' Enter");
  const auto typed = std::chrono::steady_clock::now();
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() - typed < std::chrono::milliseconds(200)) {
    shown = screen().find("\nbefore") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(shown) << screen();
  EXPECT_EQ(screen().find("after"), screen().find("\"after\"") + 1) << screen();  // still waiting
  ASSERT_TRUE(wait_for("\nafter")) << screen();

  tmux("send-keys -t t 'OPEN (1)\"PROG.TXT\"' Enter 'MERGE (1)' Enter LIST Enter");
  ASSERT_TRUE(wait_for("LISTED LINE 300")) << screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Every line once, in order, across the scrollback and the screen.
  std::istringstream all(tmux("capture-pane -p -S - -t t"));
  int next = 1;
  for (std::string l; std::getline(all, l);) {
    const size_t at = l.find(" REM LISTED LINE ");
    if (at == std::string::npos) continue;
    EXPECT_EQ(l.substr(at + 17), std::to_string(next)) << l;
    ++next;
  }
  EXPECT_EQ(next, 301);

  tmux("send-keys -t t RELEASE Enter");
  ASSERT_TRUE(wait_for("EXIT=0")) << screen();
  std::vector<std::string> l = lines();
  size_t exit_row = 0;
  while (exit_row < l.size() && l[exit_row].rfind("EXIT=", 0) != 0) ++exit_row;
  ASSERT_GE(exit_row, 3u) << screen();
  // The shell's line comes right under the last screen, which stays.
  EXPECT_EQ(l[exit_row - 1], ">RELEASE") << screen();
  EXPECT_NE(l[exit_row - 2].find("LISTED LINE 300"), std::string::npos) << screen();
  EXPECT_EQ(tmux("display-message -p -t t '#{alternate_on}'").substr(0, 1), "0");
}
