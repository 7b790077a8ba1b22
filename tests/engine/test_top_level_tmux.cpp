// kbasic on a real terminal, inside a private tmux server: typed lines are
// edited and echoed, Ctrl-C escapes back to READY, and the end of input
// ends the task with the terminal handed back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  pclose(p);
  return out;
}

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

class TmuxConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    server_ = "kbtest" + std::to_string(getpid());
    // A shell around kbasic shows its exit status once it has ended; the
    // shell itself lets Ctrl-C pass to kbasic.
    tmux("new-session -d -x 100 -y 30 -s t \"sh -c 'trap : INT; " KBASIC_PATH "; echo EXIT=\\$?; sleep 60'\"");
  }
  void TearDown() override {
    if (!server_.empty()) tmux("kill-server");
  }

  std::string tmux(const std::string& args) {
    return run_command("tmux -L " + server_ + " " + args + " 2>/dev/null");
  }
  std::string screen() { return tmux("capture-pane -p -t t"); }

  // Waits until the screen holds `text` `count` times.
  bool wait_for(const std::string& text, int count = 1) {
    for (int i = 0; i < 200; ++i) {
      const std::string s = screen();
      int seen = 0;
      for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string server_;
};

TEST_F(TmuxConsole, TypedLinesEscapeAndEnd) {
  ASSERT_TRUE(wait_for("READY")) << screen();
  EXPECT_NE(screen().find("Kestrelmount Environment  Level 8.7.0"), std::string::npos);

  // Backspace corrects the line as it is typed; the error follows.
  tmux("send-keys -t t ')(Z' BSpace 'Y 1' Enter");
  ASSERT_TRUE(wait_for("!ERROR=20  (Statement Structure (Syntax))")) << screen();
  EXPECT_NE(screen().find(")(Y 1"), std::string::npos) << screen();
  ASSERT_TRUE(wait_for("READY", 2)) << screen();

  // Backspaces drop the line; Ctrl-C abandons the next one and escapes.
  tmux("send-keys -t t 'GARBAGE' BSpace BSpace BSpace BSpace BSpace BSpace BSpace 'abc' C-c");
  ASSERT_TRUE(wait_for("READY", 3)) << screen();
  EXPECT_EQ(screen().find("GARBAGE"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("!ERROR=20", screen().find("abc")), std::string::npos) << screen();

  // RELEASE ends the task normally.
  tmux("send-keys -t t RELEASE Enter");
  ASSERT_TRUE(wait_for("EXIT=")) << screen();
  EXPECT_NE(screen().find("EXIT=0"), std::string::npos) << screen();
}

}  // namespace
