#include "platform/host_screen.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/frontend/test_termwin_fixture.h"

using namespace std::string_literals;

namespace {

class HostScreenTest : public TermwinTest {
 protected:
  int fds[2] = {-1, -1};
  HostScreen screen;

  void SetUp() override {
    TermwinTest::SetUp();
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(host_screen_enter(screen, fds[1], 25, 80, false));
    taken();
  }
  void TearDown() override {
    close(fds[0]);
    close(fds[1]);
    TermwinTest::TearDown();
  }
  // What reached the host since the last look.
  std::string taken() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::string render() {
    int64_t n = host_screen_render(screen, *tw);
    std::string out = taken();
    EXPECT_EQ(n, static_cast<int64_t>(out.size()));
    return out;
  }
};

}  // namespace

TEST_F(HostScreenTest, EnterAndLeave) {
  // The normal screen: nothing switches screens, so the last one stays.
  HostScreen s;
  ASSERT_TRUE(host_screen_enter(s, fds[1], 25, 80, true));
  EXPECT_EQ(taken(), "\x1b[?25l\x1b[?1002h\x1b[?1006h");
  host_screen_leave(s);
  EXPECT_EQ(taken(), "\x1b[0m\x1b[0m\x1b[?25h\x1b[?1006l\x1b[?1002l");
  EXPECT_EQ(host_screen_leave_sequence(false), "\x1b[0m\x1b[?25h");
}

// Leaving puts the cursor under the last row that shows anything, so that
// a shell prompt comes below the last screen; a full screen scrolls once.
TEST_F(HostScreenTest, LeavingParksTheCursorBelowTheLastScreen) {
  feed("one\r\ntwo\r\nthree" "\x1b" "1"s + '\0' + '\0');
  render();
  host_screen_leave(screen);
  EXPECT_EQ(taken(), "\x1b[0m\x1b[4;1H\x1b[0m\x1b[?25h");
  host_screen_resize(screen, 3, 80);
  render();
  host_screen_leave(screen);
  EXPECT_EQ(taken(), "\x1b[0m\x1b[3;1H\r\n\x1b[0m\x1b[?25h");
}

TEST_F(HostScreenTest, FullRepaintThenOnlyTheChangedCell) {
  feed("Hello");
  std::string full = render();
  EXPECT_EQ(full, "\x1b[0m\x1b[H\x1b[2JHello\x1b[?25h");
  EXPECT_EQ(full.substr(full.size() - 6), "\x1b[?25h");  // the caret shows at the end
  EXPECT_EQ(render(), "");                                // nothing changed, nothing written

  feed("!");  // one cell, printed where the host cursor already is
  std::string one = render();
  EXPECT_EQ(one, "\x1b[?25l!\x1b[?25h");
  EXPECT_EQ(one.size(), 13u);

  feed("\x1b" "1\x0A\x14" "Z" "\x1b" "1"s + '\0' + "\x06");  // a far cell, caret back at (0,6)
  EXPECT_EQ(render(), "\x1b[?25l\x1b[11;21HZ\x1b[1;7H\x1b[?25h");
}

TEST_F(HostScreenTest, FullScreenOfTextRepaint) {
  for (int r = 0; r < 24; ++r) feed(std::string(80, static_cast<char>('a' + r % 26)));
  std::string full = render();
  // Every cell once, the moves at most one per row.
  EXPECT_GE(full.size(), 24u * 80u);
  EXPECT_LT(full.size(), 24u * 80u + 24u * 8u + 64u);
  host_screen_invalidate(screen);
  EXPECT_EQ(render().size(), full.size() + 6);  // and hides the cursor it had shown
}

TEST_F(HostScreenTest, AttributesAndColours) {
  feed("\x1b" "6\x01" "u" "\x1b" "6"s + '\0' + "\x1b" "F\x0C" "r" "\x1b" "F\x10" "\x1b" "B\x01" "b" "\x1b" "B\x11" "\x1b" "6\x04" "v");
  std::string out = render();
  EXPECT_NE(out.find("\x1b[0;4mu"), std::string::npos);
  EXPECT_NE(out.find("\x1b[0;91mr"), std::string::npos);   // bright red
  EXPECT_NE(out.find("\x1b[0;44mb"), std::string::npos);   // dark blue background
  EXPECT_NE(out.find("\x1b[0;7mv"), std::string::npos);    // the window's colours reversed
}

TEST_F(HostScreenTest, TextAsUtf8AndNoControlBytes) {
  feed("\xE4\x80" "\x1b" "G\x01" "\x82\x80" "\x1b" "G"s + '\0' + "\x1b" "1\x19");
  std::string out = render();
  EXPECT_NE(out.find("\xC3\xA4\xE2\x82\xAC"), std::string::npos);      // ä €
  EXPECT_NE(out.find("\xE2\x94\x8C\xE2\x94\x80"), std::string::npos);  // ┌ ─
  EXPECT_NE(out.find("\xE2\x86\x93"), std::string::npos);              // byte 0x19 as a glyph
  for (char c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || u == 0x1B) << "control byte " << static_cast<int>(u);
  }
  EXPECT_EQ(host_screen_utf8(TermWindowPixel{0x81, kFontNormal, 0, 0}), "?");
}

TEST_F(HostScreenTest, BellsAndTheHiddenCaret) {
  render();
  feed("\a\a" "\x1b" "7"s + '\0');
  std::string out = render();
  EXPECT_EQ(out, "\a\x1b[?25l");  // the pending beeps sound once
}

TEST_F(HostScreenTest, ColumnSwitchAndResizeRepaintEverything) {
  feed("x");
  render();
  feed("\x1b" "[?3h" "\r" "wide");
  std::string out = render();
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  host_screen_resize(screen, 10, 40);
  feed("\x1b" "1\x14\x46" "far");  // row 20, column 70: beyond the host's size
  out = render();
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  // The host shows the part of the window that holds the caret, within
  // its own rows and columns.
  EXPECT_NE(out.find("far"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[21;"), std::string::npos);
  EXPECT_EQ(screen.top_row, 11);
}

TEST_F(HostScreenTest, FailedWriteForcesARepaint) {
  render();
  HostScreen broken = screen;
  broken.fd = -1;
  feed("q");
  EXPECT_EQ(host_screen_render(broken, *tw), -1);
  EXPECT_FALSE(broken.valid);
}

// Printing past the bottom row scrolls the host in one step: no row shows
// a stale copy of the row above while the rows are drawn again, and only
// the new bottom row is written.
TEST_F(HostScreenTest, ScrollingWindowScrollsTheHost) {
  // The window scrolls its rows above the bottom one.
  for (int r = 0; r < 24; ++r) feed((r == 0 ? ""s : "\r\n"s) + "line " + std::to_string(100 + r));
  render();
  feed("\r\nline 124");
  const std::string step = render();
  // A scroll of the whole host at its bottom row: the top row goes into
  // the host's scrollback.
  EXPECT_NE(step.find("\x1b[25;1H\n"), std::string::npos) << step;
  EXPECT_EQ(step.find("24r"), std::string::npos) << step;  // no scrolling region
  // Blank cells are known blank: the words come with a move between.
  EXPECT_NE(step.find("124"), std::string::npos);
  EXPECT_EQ(step.find("123"), std::string::npos) << step;
  EXPECT_LT(step.size(), 60u) << step;
  host_screen_invalidate(screen);
  const std::string full = render();
  EXPECT_NE(full.find("101"), std::string::npos);  // the shadow kept up
  EXPECT_EQ(full.find("100"), std::string::npos);

  // A host taller than the window scrolls all its rows too.
  host_screen_resize(screen, 30, 80);
  render();
  feed("\r\nline 126");
  const std::string tall = render();
  EXPECT_NE(tall.find("\x1b[30;1H\n"), std::string::npos) << tall;
  EXPECT_LT(tall.size(), 80u) << tall;
}

// Rows that scroll off between two renders all reach the host's scrollback
// in order: those the host showed are scrolled off as they stand, the
// others pass through its top row first; nothing is drawn twice.
TEST_F(HostScreenTest, RowsScrolledOffBetweenRendersReachTheScrollback) {
  static HostScreen* kept = nullptr;
  kept = &screen;
  g_termwin_links.row_scrolled_off = [](const TermWindow& w, int row) { host_screen_keep_scrolled_row(*kept, w, row); };
  for (int r = 0; r < 24; ++r) feed((r == 0 ? ""s : "\r\n"s) + "line " + std::to_string(100 + r));
  render();
  for (int r = 24; r < 64; ++r) feed("\r\nline " + std::to_string(100 + r));
  EXPECT_EQ(screen.scrolled_off.size(), 40u);
  const std::string out = render();
  EXPECT_TRUE(screen.scrolled_off.empty());
  size_t feeds = 0;
  for (char c : out) feeds += c == '\n';
  EXPECT_EQ(feeds, 40u) << out;
  EXPECT_EQ(out.find("123"), std::string::npos) << out;  // shown before: only scrolled
  size_t at = 0;
  for (int n = 124; n < 164; ++n) {
    const size_t found = out.find("H" + std::to_string(n), at);
    ASSERT_NE(found, std::string::npos) << n << out;
    at = found;
  }
  // What the host now shows is what the window shows.
  host_screen_invalidate(screen);
  const std::string full = render();
  EXPECT_NE(full.find("H140"), std::string::npos);
  EXPECT_EQ(full.find("139"), std::string::npos);
  g_termwin_links.row_scrolled_off = nullptr;
}
