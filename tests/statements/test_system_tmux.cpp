// SYSTEM on a real terminal: a lone "!" gives an interactive shell on the
// host terminal in its ordinary (canonical) mode, and after the shell ends
// the console comes back redrawn. SET TERM loads a model into that terminal.
#include <gtest/gtest.h>

#include <string>

#include "support/tmux_session.h"

namespace {

class SystemTmux : public ::testing::Test, protected TmuxServer {
 protected:
  SystemTmux() : TmuxServer("kbsys") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = "/tmp/" + socket_name();
    shell_output("mkdir -p " + dir_);
    tmux("new-session -d -x 100 -y 30 -s t \"cd " + dir_ + " && env PS1='sh> ' " KBASIC_PATH "; sleep 60\"");
  }
  void TearDown() override {
    if (dir_.empty()) return;
    kill_server();
    shell_output("rm -rf " + dir_);
  }
  std::string dir_;
};

TEST_F(SystemTmux, ShellGetsTheTerminalInItsOrdinaryMode) {
  ASSERT_TRUE(wait_for("READY")) << screen();
  tmux("send-keys -t t 'PRINT \"BEFORE\"' Enter");
  ASSERT_TRUE(wait_for("BEFORE")) << screen();
  tmux("send-keys -t t '!' Enter");
  ASSERT_TRUE(wait_for("sh>")) << screen();
  // The marker is computed, so that the typed line itself never matches.
  tmux("send-keys -t t 'echo \"M$((40+2))=$(stty -a | tr \" \" \"\\n\" | grep -x -- \"-*icanon\")\"' Enter");
  ASSERT_TRUE(wait_for("M42=")) << screen();
  EXPECT_NE(screen().find("M42=icanon"), std::string::npos) << screen();
  tmux("send-keys -t t 'exit' Enter");
  // The console's screen is drawn again, the earlier output included, and
  // takes lines again.
  tmux("send-keys -t t 'PRINT \"AFTER\"' Enter");
  ASSERT_TRUE(wait_for("AFTER", 2)) << screen();
  EXPECT_NE(screen().find("BEFORE"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("M42="), std::string::npos) << screen();
}

TEST_F(SystemTmux, SetTermLoadsAModel) {
  ASSERT_TRUE(wait_for("READY")) << screen();
  tmux("send-keys -t t 'SET TERM \"STANDARD\"; PRINT \"LOADED\"' Enter");
  ASSERT_TRUE(wait_for("LOADED")) << screen();
  tmux("send-keys -t t 'SET TERM \"NOSUCH\"' Enter");
  ASSERT_TRUE(wait_for("!ERROR=11")) << screen();
  tmux("send-keys -t t 'SET TERM \"NINECHARS\"' Enter");
  ASSERT_TRUE(wait_for("!ERROR=46")) << screen();
}

}  // namespace
