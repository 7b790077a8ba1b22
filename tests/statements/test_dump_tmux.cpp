// DUMP on a real terminal: the interrupt key ends a long report early, the
// console comes back at READY and takes the next line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/tmux_session.h"

namespace {

class DumpTmux : public ::testing::Test, protected TmuxServer {
 protected:
  DumpTmux() : TmuxServer("kbdump") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = "/tmp/" + socket_name();
    shell_output("mkdir -p " + dir_);
    tmux("new-session -d -x 100 -y 30 -s t \"cd " + dir_ + " && " KBASIC_PATH "; sleep 60\"");
  }
  void TearDown() override {
    if (dir_.empty()) return;
    kill_server();
    shell_output("rm -rf " + dir_);
  }
  std::string dir_;
};

TEST_F(DumpTmux, InterruptEndsALongReportEarly) {
  ASSERT_TRUE(wait_for("READY")) << screen();
  // Four arrays of 60,001 elements: far more lines than the key takes to
  // arrive.
  tmux("send-keys -t t 'DIM W[60000]; DIM X[60000]; DIM Y[60000]; DIM Z[60000]' Enter");
  tmux("send-keys -t t 'DUMPALL' Enter");
  ASSERT_TRUE(wait_for("] = 0")) << screen();
  tmux("send-keys -t t C-c");
  // The marker is computed, so that the typed line itself never matches.
  tmux("send-keys -t t 'PRINT \"M\"+\"ARK\"' Enter");
  ASSERT_TRUE(wait_for("MARK")) << screen();
  const std::string s = screen();
  EXPECT_EQ(s.find("*** END OF DUMP"), std::string::npos) << s;
  const size_t ready = s.rfind("READY");
  ASSERT_NE(ready, std::string::npos) << s;
  EXPECT_LT(ready, s.find("MARK")) << s;
}

}  // namespace
