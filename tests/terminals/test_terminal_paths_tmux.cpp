// kbasic on a real terminal (a private tmux server): an undefined mnemonic
// at the console is error 29, and KB_SCREEN_DUMP receives the screen when
// the task ends with RELEASE.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/tmux_session.h"

namespace {

class TerminalPathsTmux : public ::testing::Test, protected TmuxServer {
 protected:
  TerminalPathsTmux() : TmuxServer("kbpaths") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = "/tmp/" + socket_name();
    shell_output("mkdir -p " + dir_);
    tmux("new-session -d -x 100 -y 30 -s t \"cd " + dir_ + " && KB_SCREEN_DUMP=" + dir_ +
         "/screen.txt sh -c '" KBASIC_PATH "; echo EXIT=\\$?; sleep 60'\"");
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    kill_server();
    shell_output("rm -rf " + dir_);
  }
  std::string dir_;
};

TEST_F(TerminalPathsTmux, MnemonicErrorAndScreenDumpAtRelease) {
  tmux("send-keys -t t \"PRINT 'QQ'\" Enter");
  ASSERT_TRUE(wait_for("!ERROR=29  (Undefined Mnemonic Constant)")) << screen();
  tmux("send-keys -t t 'PRINT \"DUMPED\",42' Enter");
  ASSERT_TRUE(wait_for("DUMPED 42")) << screen();
  tmux("send-keys -t t RELEASE Enter");
  ASSERT_TRUE(wait_for("EXIT=0")) << screen();
  std::ifstream in(dir_ + "/screen.txt");
  const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(dump.find("DUMPED 42"), std::string::npos) << dump;
  EXPECT_NE(dump.find("!ERROR=29"), std::string::npos) << dump;
}

}  // namespace

// A plain console at a terminal answers MNE( and SET TERM from its model,
// and text windows are not selected on it.
TEST_F(TerminalPathsTmux, APlainConsoleKeepsItsMnemonicsButNoWindows) {
  tmux("send-keys -t t 'PRINT \"L=\",LEN(MNE(\"CS\"))' Enter");
  ASSERT_TRUE(wait_for("L= 3")) << screen();
  tmux("send-keys -t t 'SET TERM \"STANDARD\"; PRINT \"SET\"' Enter");
  ASSERT_TRUE(wait_for("SET\n")) << screen();
  tmux("send-keys -t t 'WINDOW CREATE (10,10,5,5)' Enter");
  EXPECT_TRUE(wait_for("!ERROR=70")) << screen();
}
