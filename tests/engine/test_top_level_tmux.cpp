// kbasic on a real terminal, inside a private tmux server: typed lines are
// edited and echoed, Ctrl-C escapes back to READY, and the end of input
// ends the task with the terminal handed back.
#include <gtest/gtest.h>

#include <string>

#include "support/tmux_session.h"

namespace {

class TmuxConsole : public ::testing::Test, protected TmuxServer {
 protected:
  TmuxConsole() : TmuxServer("kbtest") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    // A shell around kbasic shows its exit status once it has ended; the
    // shell itself lets Ctrl-C pass to kbasic.
    tmux("new-session -d -x 100 -y 30 -s t " + task_pane(KBASIC_PATH));
  }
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
