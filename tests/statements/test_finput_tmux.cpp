// FINPUT on a real terminal (a private tmux server): the field drawn at the
// descriptor's column and row, the insert-mode marker at the top right, and
// a function key ending the field with its code in CTL.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tmux_session.h"

namespace {

class FinputTmux : public ::testing::Test, protected TmuxServer {
 protected:
  FinputTmux() : TmuxServer("kbfinput") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = "/tmp/" + socket_name();
    shell_output("mkdir -p " + dir_);
    tmux("new-session -d -x 80 -y 24 -s t " + task_pane("cd " + dir_ + " && " KBASIC_PATH));
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    kill_server();
    shell_output("rm -rf " + dir_);
  }
  // Screen row n, blanks to the full width.
  std::string row(size_t n) {
    std::vector<std::string> l;
    std::istringstream in(screen());
    for (std::string line; std::getline(in, line);) l.push_back(line);
    std::string r = n < l.size() ? l[n] : std::string();
    if (r.size() < 80) r.resize(80, ' ');
    return r;
  }
  bool wait_for_row(size_t n, size_t column, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (row(n).compare(column, text.size(), text) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void type(const std::string& keys) {
    tmux("send-keys -t t " + keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string dir_;
};

}  // namespace

TEST_F(FinputTmux, FieldInsertMarkerAndFunctionKey) {
  tmux("send-keys -t t -l 'A$=\"AB\"; D$=CHR(5)+CHR(10)+CHR(12)+CHR(10)+CHR(10)'");
  type("Enter");
  tmux("send-keys -t t -l 'FINPUT (0,ATR=D$)A$; PRINT @(0,15),\"[\"+A$+\"]\",CTL'");
  type("Enter");
  ASSERT_TRUE(wait_for_row(12, 10, "AB________")) << screen();
  EXPECT_EQ(row(12).substr(0, 10), std::string(10, ' ')) << screen();

  // Insert mode shows its marker; a typed key moves the rest right.
  type("IC");
  ASSERT_TRUE(wait_for_row(0, 78, "<>")) << screen();
  type("X");
  ASSERT_TRUE(wait_for_row(12, 10, "XAB_______")) << screen();
  // F5 ends the field: the marker goes, CTL holds the key's code.
  type("F5");
  ASSERT_TRUE(wait_for_row(15, 0, "[XAB] 5")) << screen();
  EXPECT_EQ(row(0).substr(78, 2), "  ") << screen();
}

TEST_F(FinputTmux, EscapeEndsTheFieldWithTheEditStringsCode) {
  tmux("send-keys -t t -l 'A$=\"AB\"; D$=CHR(5)+CHR(10)+CHR(12)+CHR(10)+CHR(10); E$=CHR(0)+CHR(0)+CHR(0)+CHR(7)'");
  type("Enter");
  tmux("send-keys -t t -l 'FINPUT (0,ATR=D$,EDT=E$)A$; PRINT @(0,15),\"[\"+A$+\"]\",CTL'");
  type("Enter");
  ASSERT_TRUE(wait_for_row(12, 10, "AB________")) << screen();
  type("X");
  ASSERT_TRUE(wait_for_row(12, 10, "XB________")) << screen();
  // Nothing typed is stored; CTL is EDT byte 4.
  type("C-c");
  ASSERT_TRUE(wait_for_row(15, 0, "[AB] 7")) << screen();
}

TEST_F(FinputTmux, BackspaceTabAndEndAreKeysNotText) {
  tmux("send-keys -t t -l 'A$=\"AB\"; D$=CHR(5)+CHR(10)+CHR(12)+CHR(10)+CHR(10)'");
  type("Enter");
  tmux("send-keys -t t -l 'FINPUT (0,ATR=D$)A$; PRINT @(0,15),\"[\"+A$+\"]\",CTL,LEN(A$)'");
  type("Enter");
  ASSERT_TRUE(wait_for_row(12, 10, "AB________")) << screen();
  // Backspace steps back over the X; Tab steps half the window on.
  type("X BSpace Y");
  ASSERT_TRUE(wait_for_row(12, 10, "YB________")) << screen();
  type("Tab Z");
  ASSERT_TRUE(wait_for_row(12, 10, "YB    Z___")) << screen();
  // Another control key is no text; End ends the field with its own code.
  type("C-a End");
  ASSERT_TRUE(wait_for_row(15, 0, "[YB    Z] -15 7")) << screen();
}
