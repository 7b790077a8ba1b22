// A kbasic without its record manager, started at a real terminal (a
// private tmux server): the start-up message must be on the screen the user
// sees, not drawn over by the console's window, and the task then goes on
// with native files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tmux_session.h"
#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

class BtrieveStartupTmux : public ::testing::Test, protected TmuxServer {
 protected:
  BtrieveStartupTmux() : TmuxServer("kbbtrvstart") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  }
  void type(const std::string& line) {
    tmux("send-keys -t t -l '" + line + "'");
    tmux("send-keys -t t Enter");
  }
};

TEST_F(BtrieveStartupTmux, TheMissingLibraryMessageIsShownAtTheTerminal) {
  const std::string dir = filetest::session_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT",
                       "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=2,STACK=2048\nPRM BTRIEVE\n"
                       "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  const std::string bin = make_temp_dir();
  ASSERT_TRUE(std::filesystem::copy_file(KBASIC_PATH, bin + "/kbasic"));
  tmux("new-session -d -x 100 -y 30 -c " + dir + " -s t \"sh -c '" + bin + "/kbasic; sleep 120'\"");
  ASSERT_TRUE(wait_for("Unable to initialize Btrieve! Using native file system.")) << screen();
  // The message waits for a key, then the task starts as usual.
  tmux("send-keys -t t x");
  ASSERT_TRUE(wait_for("READY")) << screen();
  type("DIRECT \"B1\",10,100,40");
  type("PRINT \"MADE\"");
  ASSERT_TRUE(wait_for("\nMADE")) << screen();
  EXPECT_FALSE(kbtask::has(screen(), "!ERROR")) << screen();
  EXPECT_FALSE(filetest::exists(dir + "/B1.kbd"));
}

}  // namespace
