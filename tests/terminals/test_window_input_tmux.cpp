// A window terminal (DEV T0,5 with the shipped TCONFIGW) on a real
// terminal, a private tmux server: line input with SIZ= and TIM=, and a
// listing at the console that stops for a key after each page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "support/tmux_session.h"

namespace {

class WindowInputTmux : public ::testing::Test, protected TmuxServer {
 protected:
  WindowInputTmux() : TmuxServer("kbwinput") {}

  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = "/tmp/" + socket_name();
    const std::string kbasic = KBASIC_PATH;
    shell_output("mkdir -p " + dir_ + " && cp " + kbasic.substr(0, kbasic.rfind('/')) + "/TCONFIGW " + dir_ +
                 " && touch " + dir_ + "/TERMINAL");
    std::ofstream(dir_ + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nDEV T0,5,0,0,0,0,0,CON\n"
                                             "DEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
    tmux("new-session -d -x 100 -y 30 -s t \"cd " + dir_ + " && sh -c '" KBASIC_PATH
         "; echo EXIT=\\$?; sleep 60'\"");
    ASSERT_TRUE(wait_for("READY")) << screen();
  }

  void TearDown() override {
    if (dir_.empty()) return;
    kill_server();
    shell_output("rm -rf " + dir_);
  }

  void type_line(const std::string& text) { tmux("send-keys -t t -l '" + text + "'"), tmux("send-keys -t t Enter"); }

  std::string dir_;
};

TEST_F(WindowInputTmux, SizeLimitLeavesTheRestTypedAhead) {
  type_line("INPUT (0,SIZ=5)A$; PRINT A$,CTL; INPUT B$; PRINT \"[\"+B$+\"]\"");
  tmux("send-keys -t t -l ABCDEFG");
  ASSERT_TRUE(wait_for("ABCDE 5")) << screen();
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("[FG]")) << screen();
}

// Cursor keys are no text at an INPUT on a window terminal either: they end
// it with their CTL, as on the console.
TEST_F(WindowInputTmux, CursorKeyEndsTheInputWithItsCtl) {
  type_line("INPUT A$; PRINT \"[\"+A$+\"]\",CTL");
  tmux("send-keys -t t -l AB");
  tmux("send-keys -t t Right");
  ASSERT_TRUE(wait_for("[AB] -1")) << screen();
  type_line("INPUT A$; PRINT \"[\"+A$+\"]\",CTL");
  tmux("send-keys -t t -l CD");
  tmux("send-keys -t t Up");
  ASSERT_TRUE(wait_for("[CD] -4")) << screen();
}

// A resize of the host window draws the screen again from the windows: an
// entry screen in a bordered window, shrunk and grown back while its INPUT
// waits with a key typed, shows as it was, and the input goes on.
TEST_F(WindowInputTmux, ScreenComesBackWholeAfterTheWindowShrinksAndGrows) {
  tmux("resize-window -t t -x 80 -y 25");
  type_line("10 PRINT 'CS',");
  type_line("20 WINDOW CREATE (80,22,0,0)\"BORDER=CHAR *|TITLE=ORDER ENTRY|TITLEAT=CENTER\"");
  type_line("30 PRINT @(2,2),\"CUSTOMER:\",@(2,4),\"ITEM:\",@(0,19),\"F1=HELP F2=SAVE F3=QUIT\",");
  type_line("40 INPUT @(30,19),A$");
  type_line("50 PRINT @(12,4),\"GOT \",A$,");
  type_line("60 INPUT B$");
  type_line("RUN");
  ASSERT_TRUE(wait_for("F1=HELP F2=SAVE F3=QUIT")) << screen();
  tmux("send-keys -t t -l xy");
  ASSERT_TRUE(wait_for("QUIT       xy")) << screen();
  const std::string before = screen();
  ASSERT_NE(before.find("*ORDER ENTRY*"), std::string::npos) << before;
  tmux("resize-window -t t -x 70 -y 18");
  std::string shrunk;
  for (int i = 0; i < 100 && (shrunk = screen()) == before; ++i) usleep(20000);
  ASSERT_NE(shrunk, before);
  tmux("resize-window -t t -x 80 -y 25");
  std::string after;
  for (int i = 0; i < 150 && (after = screen()) != before; ++i) usleep(20000);
  EXPECT_EQ(after, before);
  tmux("send-keys -t t -l z");
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("GOT xyz")) << screen();
  EXPECT_NE(screen().find("*ORDER ENTRY*"), std::string::npos) << screen();
}

TEST_F(WindowInputTmux, TimeLimitWithNoKeyTakesTheErrorBranch) {
  type_line("10 INPUT (0,TIM=2,ERR=30)A$");
  type_line("20 STOP");
  type_line("30 PRINT \"TIMED\",ERR");
  type_line("RUN");
  ASSERT_TRUE(wait_for("TIMED 0")) << screen();
}

TEST_F(WindowInputTmux, ListingStopsForAKeyAfterEachPage) {
  for (int i = 1; i <= 30; ++i) type_line(std::to_string(i * 10) + " REM " + std::to_string(i));
  ASSERT_TRUE(wait_for(">300 REM 30")) << screen();
  type_line("LIST");
  ASSERT_TRUE(wait_for("<<Any key to continue, ctl-L to stop pagination>>")) << screen();
  EXPECT_EQ(screen().find("00300 REM"), std::string::npos) << screen();
  // On the row after the page's last line.
  EXPECT_NE(screen().find("00230 REM 23\n<<Any key"), std::string::npos) << screen();
  tmux("send-keys -t t -l x");
  ASSERT_TRUE(wait_for("00300 REM 30")) << screen();
  EXPECT_EQ(screen().find("<<Any key"), std::string::npos) << screen();
}

}  // namespace
