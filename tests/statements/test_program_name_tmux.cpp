// The program name at a real terminal (tmux): after SAVE under a new name
// the long prompt shows that name, as PGN does.
#include <gtest/gtest.h>

#include <string>

#include "support/run_kbasic.h"
#include "support/tmux_session.h"

namespace {

class ProgramNameTmux : public ::testing::Test, protected TmuxServer {
 protected:
  ProgramNameTmux() : TmuxServer("kbpgn") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = make_temp_dir();
    run_kbasic("10 PRINT \"A\"\nPROGRAM \"PGA\",4000\nSAVE \"PGA\"\n", {}, {}, dir_);
    tmux("new-session -d -x 100 -y 30 -s t " + task_pane("cd " + dir_ + " && " KBASIC_PATH));
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  void type(const std::string& line) { tmux("send-keys -t t '" + line + "' Enter"); }
  std::string dir_;
};

TEST_F(ProgramNameTmux, LongPromptFollowsSaveUnderANewName) {
  type("@P");
  type("LOAD \"PGA\"");
  ASSERT_TRUE(wait_for("PGA 0>")) << screen();
  type("PROGRAM \"PGB\",4000");
  type("SAVE \"PGB\"");
  type("PRINT PGN");
  ASSERT_TRUE(wait_for("PGB 0>", 2)) << screen();
  EXPECT_NE(screen().find("PRINT PGN\nPGB\n"), std::string::npos) << screen();
}

}  // namespace
