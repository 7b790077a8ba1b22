// The client area: what is drawn, with which style, and when.
#include <string>

#include "tests/frontend/test_termwin_fixture.h"

using namespace std::string_literals;

namespace {
std::string client_row(const TermWindow& tw, int r, int n) {
  std::string s;
  for (int c = 0; c < n; ++c) s += static_cast<char>(termwin_client_cell(tw, r, c).character);
  return s;
}
}  // namespace

TEST_F(TermwinTest, DrawnCellsCarryTheirStyle) {
  feed("N" "\x1b" "6\x01" "U" "\x1b" "6\x04" "R" "\x1b" "6\x08" "\x1b" "F\x0C" "I" "\x1b" "6\x10" "\x82");
  const TermWindowPixel& n = termwin_client_cell(*tw, 0, 0);
  EXPECT_EQ(n, (TermWindowPixel{'N', kFontNormal, colour_slot(16, false), colour_slot(17, false)}));
  EXPECT_EQ(termwin_client_cell(*tw, 0, 1).font, kFontUnderline);
  const TermWindowPixel& r = termwin_client_cell(*tw, 0, 2);
  EXPECT_EQ(r.text, colour_slot(17, false));  // reverse swaps the colours
  EXPECT_EQ(r.back, colour_slot(16, false));
  const TermWindowPixel& i = termwin_client_cell(*tw, 0, 3);
  EXPECT_EQ(i.text, colour_slot(12, true));  // second intensity: the pair's second value
  const TermWindowPixel& g = termwin_client_cell(*tw, 0, 4);
  EXPECT_EQ(g.font, kFontGraphics);
  EXPECT_EQ(g.character, 0xDA);
}

TEST_F(TermwinTest, SelectedCellsTakeTheHighlightColours) {
  feed("ab");
  termwin_wnd_proc(window, kMsgLButtonDown, 1, host_pack_position(0, 0));
  termwin_wnd_proc(window, kMsgMouseMove, 1, host_pack_position(g_cell_width, 0));
  const TermWindowPixel& p = termwin_client_cell(*tw, 0, 0);
  EXPECT_EQ(p.back, kSlotHighlight);
  EXPECT_EQ(p.text, kSlotHighlightText);
  EXPECT_EQ(termwin_client_cell(*tw, 0, 1).back, colour_slot(17, false));
}

TEST_F(TermwinTest, DrawingOffChangesOnlyTheCells) {
  feed("before");
  feed("\x1b" "7\x02" "after\r\n");
  EXPECT_EQ(row(0), "beforeafter");
  EXPECT_EQ(client_row(*tw, 0, 6), "      ");  // the window was filled with the background
  EXPECT_FALSE(tw->flags & (kTwDrawing | kTwCaret));
  EXPECT_FALSE(g_host_caret.exists);
  feed("\x1b" "R");  // a repaint while drawing is off does nothing
  EXPECT_EQ(client_row(*tw, 0, 6), "      ");
  feed("\x1b" "7\x03");
  EXPECT_EQ(client_row(*tw, 0, 11), "beforeafter");
  EXPECT_TRUE(host_caret_visible());
}

TEST_F(TermwinTest, DisplayControlNeedsTheFocusForTheCaret) {
  feed("\x1b" "7"s + '\0');
  EXPECT_FALSE(g_host_caret.exists);
  g_host_focus_in_frame = false;
  feed("\x1b" "7\x01");
  EXPECT_FALSE(g_host_caret.exists);
  g_host_focus_in_frame = true;
  feed("\x1b" "7\x01" "abc");
  EXPECT_TRUE(host_caret_visible());
  EXPECT_EQ(g_host_caret.x, 3 * g_cell_width);
  EXPECT_EQ(g_host_caret.y, 0);
}

TEST_F(TermwinTest, ScrollingMovesTheDrawnRows) {
  for (int r = 0; r < 25; ++r) feed("\x1b" "1"s + static_cast<char>(r) + '\0' + "line" + std::to_string(r));
  feed("\x1b" "1\x17"s + '\0' + "\n");
  EXPECT_EQ(client_row(*tw, 0, 5), "line1");
  EXPECT_EQ(client_row(*tw, 22, 6), "line23");
  EXPECT_EQ(client_row(*tw, 23, 6), "      ");
  EXPECT_EQ(client_row(*tw, 24, 6), "line24");
  feed("\x1b" "1\x02"s + '\0' + "\x1b" "4");  // insert a line at row 2
  EXPECT_EQ(client_row(*tw, 2, 6), "      ");
  EXPECT_EQ(client_row(*tw, 3, 5), "line3");
  feed("\x1b" "5");  // and delete it again
  EXPECT_EQ(client_row(*tw, 2, 5), "line3");
  EXPECT_EQ(client_row(*tw, 23, 6), "      ");
}

TEST_F(TermwinTest, ClientAreaFollowsTheCellsAfterEveryCommand) {
  // After any sequence with drawing on, the client area shows the cells.
  const std::string sequences[] = {
      "abc\x1b" "3\x04", "abc\r\x1b" "3\x05", "abc\r\x1b" "3\x06", "abc\r\x1b" "3\x07",
      "abc\x1b" "3\x01", "x\x1b" "3\x02", "\x1b" "6\x08" "k\x1b" "6"s + '\0' + "z\x1b" "3\x03",
      "abc\x1b" "3"s + '\0', "q\x1b" "2\x04", "\x1b" "[?3h" "\r" "wide", "\x1b" "[?3l",
  };
  for (const std::string& s : sequences) {
    feed(s);
    for (int r = 0; r < tw->rows; ++r)
      for (int c = 0; c < tw->columns; ++c)
        ASSERT_EQ(termwin_client_cell(*tw, r, c).character, cell(r, c).character)
            << "after " << s << " at " << r << "," << c;
  }
}

// The host is drawn from the client area whenever messages are pumped, which
// scrolling does: by then the uncovered row must be blank, not a copy of the
// row that moved up.
std::string g_row_at_pump;
TermWindow* g_pumped_window = nullptr;

TEST_F(TermwinTest, ScrollLeavesNoStaleRowWhenMessagesArePumped) {
  g_pumped_window = tw;
  g_termwin_links.pump_messages = [] { g_row_at_pump = client_row(*g_pumped_window, 23, 6); };
  for (int r = 0; r < 24; ++r) feed("\x1b" "1"s + static_cast<char>(r) + '\0' + "line" + std::to_string(r));
  feed("\n");
  EXPECT_EQ(g_row_at_pump, "      ");
  EXPECT_EQ(client_row(*tw, 22, 6), "line23");
}
