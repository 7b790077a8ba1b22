// The partial trace at a real terminal (tmux): every statement of an IF
// with ELSE is shown before it runs, and the program runs every line.
#include <gtest/gtest.h>

#include <string>

#include "support/tmux_session.h"

namespace {

class PartialTraceTmux : public ::testing::Test, protected TmuxServer {
 protected:
  PartialTraceTmux() : TmuxServer("kbtrace") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    tmux("new-session -d -x 100 -y 30 -s t " + task_pane(KBASIC_PATH));
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  void type(const std::string& line) { tmux("send-keys -t t '" + line + "' Enter"); }
};

TEST_F(PartialTraceTmux, IfWithElseRunsEveryLine) {
  type("10 IF 1 THEN PRINT \"T\" ELSE PRINT \"E\"");
  type("20 PRINT \"L20\"");
  type("SET TRACEMODE \"P\"");
  type("SETTRACE");
  type("RUN");
  ASSERT_TRUE(wait_for("READY", 2)) << screen();
  const std::string s = screen();
  EXPECT_NE(s.find("-->00010 IF 1\n-->00010 PRINT \"T\"\nT\n-->00020 PRINT \"L20\"\nL20\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("!ERROR"), std::string::npos) << s;
}

}  // namespace
