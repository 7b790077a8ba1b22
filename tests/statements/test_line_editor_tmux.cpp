// The line editor on a real terminal (a private tmux server): EDIT with a
// line number alone, and the console's apostrophe recall, edit the line in
// place with the default model's keys.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tmux_session.h"

namespace {

class LineEditorTmux : public ::testing::Test, protected TmuxServer {
 protected:
  LineEditorTmux() : TmuxServer("kbedit") {}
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
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(screen());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Screen row n, blanks to the full width.
  std::string row(size_t n) {
    const std::vector<std::string> l = lines();
    std::string r = n < l.size() ? l[n] : std::string();
    if (r.size() < 80) r.resize(80, ' ');
    return r;
  }
  bool has_line(const std::string& text) {
    for (std::string l : lines()) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      if (l == text) return true;
    }
    return false;
  }
  // Keys, then a moment for the screen to follow.
  void type(const std::string& keys) {
    tmux("send-keys -t t " + keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Clears the screen, lists the program and waits for the listing's end.
  void list_program(const std::string& last) {
    type("\"PRINT 'CS',\" Enter LIST Enter");
    ASSERT_TRUE(wait_for(last)) << screen();
  }
  std::string dir_;
};

TEST_F(LineEditorTmux, InsertModeShiftsTheRestAndShowsTheMarker) {
  type("'100 PRINT A' Enter 'EDIT 100' Enter");
  ASSERT_TRUE(has_line("00100 PRINT A")) << screen();
  type("Insert");
  EXPECT_EQ(row(0).substr(78, 2), "<>") << screen();
  // Behind "PRINT ": the A moves right.
  type("Right Right Right Right Right Right Right Right Right Right Right Right 'B,'");
  EXPECT_TRUE(has_line("00100 PRINT B,A")) << screen();
  // Insert again: off, the marker gone; characters write over.
  type("Insert 'C'");
  EXPECT_EQ(row(0).substr(78, 2), "  ") << screen();
  EXPECT_TRUE(has_line("00100 PRINT B,C")) << screen();
  type("Enter");
  list_program("00100 PRINT B,C");
}

TEST_F(LineEditorTmux, UndoEscapeAndANewLineNumber) {
  type("'100 PRINT A' Enter 'EDIT 100' Enter 'XYZ'");
  ASSERT_TRUE(has_line("XYZ00 PRINT A")) << screen();
  // F5: the text as it was, the cursor at its start.
  type("F5");
  EXPECT_FALSE(has_line("XYZ00 PRINT A")) << screen();
  EXPECT_TRUE(has_line("00100 PRINT A")) << screen();
  // The escape key (Ctrl-C) leaves the line as it was.
  type("'QQQ' C-c");
  list_program("00100 PRINT A");
  EXPECT_EQ(screen().find("QQQ"), std::string::npos) << screen();
  // A changed number stores a copy and keeps the line.
  type("'EDIT 100' Enter '002' Enter");
  list_program("00200 PRINT A");
  EXPECT_TRUE(has_line("00100 PRINT A")) << screen();
}

TEST_F(LineEditorTmux, HelpScreenAndEditingKeys) {
  type("'100 PRINT \"ABCDEFGH\"' Enter 'EDIT 100' Enter F6");
  ASSERT_TRUE(wait_for(" ***  LIST OF EDIT KEYS")) << screen();
  EXPECT_TRUE(has_line("                   F1 - Page Down                F3 - Page Up")) << screen();
  EXPECT_TRUE(has_line(" ***  Hit any key to continue.")) << screen();
  // The next key only redraws the text.
  type("'x'");
  EXPECT_EQ(screen().find("LIST OF EDIT KEYS"), std::string::npos) << screen();
  EXPECT_TRUE(has_line("00100 PRINT \"ABCDEFGH\"")) << screen();
  // Tab (or Ctrl-T) goes 5 on, Delete takes the characters at the cursor,
  // Ctrl-E erases to the end.
  type("Tab Tab Right Right Right Right DC DC C-t C-e");
  EXPECT_TRUE(has_line("00100 PRINT \"ADEFGH")) << screen();
  type("'\"' Enter");
  list_program("00100 PRINT \"ADEFGH\"");
}

TEST_F(LineEditorTmux, LongLineTakesContinuationRows) {
  // 110 characters of text: the first row holds 75, the next row the rest
  // from column 6.
  const std::string digits = "1234567890123456789012345678901234567890123456789012345678901234567890";
  type("'100 PRINT \"" + digits + "ABCDEFGHIJKLMNOPQRSTUVWXYZ\"' Enter 'EDIT 100' Enter");
  const std::string text = "00100 PRINT \"" + digits + "ABCDEFGHIJKLMNOPQRSTUVWXYZ\"";
  ASSERT_TRUE(has_line(text.substr(0, 75))) << screen();
  ASSERT_TRUE(has_line("      " + text.substr(75))) << screen();
  // Down keeps the column: from column 13 to the text's position 75 + 7.
  type("Right Right Right Right Right Right Right Right Right Right Right Right Right Down '*'");
  std::string changed = text;
  changed[75 + 7] = '*';
  EXPECT_TRUE(has_line("      " + changed.substr(75))) << screen();
  type("Enter");
  // LIST cuts the line into records one column narrower than the screen:
  // 70 characters of text each, the later ones led by the number and ":".
  list_program("00100:" + changed.substr(76));
  EXPECT_TRUE(has_line(changed.substr(0, 76))) << screen();
}

// The pane shrinks while a line is open low on the screen: the next key
// finds the line drawn again from the top of the smaller screen, and the
// edit goes on there.
TEST_F(LineEditorTmux, AResizeDuringTheEditDrawsTheLineAtTheNewSize) {
  for (int i = 1; i <= 8; ++i) type("'PRINT " + std::to_string(i) + "' Enter");
  type("'100 PRINT A' Enter 'EDIT 100' Enter");
  ASSERT_TRUE(has_line("00100 PRINT A")) << screen();
  ASSERT_NE(row(0).substr(0, 13), "00100 PRINT A") << screen();
  tmux("resize-window -t t -x 80 -y 10");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Twelve places right, to the A, the first of them after the resize.
  type("Right Right Right Right Right Right Right Right Right Right Right Right");
  EXPECT_EQ(row(0).substr(0, 13), "00100 PRINT A") << screen();
  type("'B'");
  EXPECT_EQ(row(0).substr(0, 13), "00100 PRINT B") << screen();
  type("Enter");
  list_program("00100 PRINT B");
}

TEST_F(LineEditorTmux, ApostropheOpensTheLastLineInTheEditor) {
  type("'10 PRINT X' Enter \"'\" Enter");
  // The recalled line behind the six columns of a line number.
  ASSERT_TRUE(has_line("      10 PRINT X")) << screen();
  // Home at the start goes to the end; the edited line is then handled as
  // typed.
  type("Home '1' Enter");
  list_program("00010 PRINT X1");
}

}  // namespace
