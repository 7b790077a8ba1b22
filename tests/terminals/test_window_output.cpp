// The window system of a window terminal with the shipped WINDOWS model,
// its bytes caught on the far end of a connector socket: window records
// and the pool, borders and titles, writing with wrap and scroll, colour
// mnemonics, and the byte stream a change costs (no attribute or colour
// sent again, only the cells that differ).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/big_endian.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "terminals/terminal_links.h"
#include "terminals/terminal_model.h"
#include "terminals/window_output.h"
#include "terminals/window_system.h"
#include "terminals/wterm_driver.h"
#include "tests/terminals/socket_terminal.h"

namespace {

class WindowOutputTest : public ::testing::Test, protected SocketTerminal {
 protected:
  void SetUp() override {
    g_prm_windowcount = 50;
    ASSERT_TRUE(open(wterm_driver));
    // The first request builds the system.
    write("");
    sent();
  }

  void TearDown() override {
    close_all();
    g_prm_windowcount = 50;
  }

  WindowSystem& ws() { return *window_system_of(&dev); }
  WindowRecord* cur() { return ws().cur_window; }

  std::string window_row(const WindowRecord* w, int r) {
    return std::string(w->characters.begin() + r * w->columns, w->characters.begin() + (r + 1) * w->columns);
  }

  // Keys typed: what the connector's far end sends.
  void type(const std::string& keys) { ASSERT_EQ(::write(far_end, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  std::string read_line() {
    g_io_op = kOpRead;
    wterm_driver();
    return std::string(reinterpret_cast<const char*>(g_io_buffer + 2), load_le16(g_io_buffer));
  }

  int32_t create(int32_t column, int32_t row, int32_t columns, int32_t rows, uint8_t fill = ' ',
                 uint8_t paint_mode = 1) {
    WindowCreateParams p;
    p.column = column, p.row = row, p.columns = columns, p.rows = rows;
    p.fill_char = fill;
    p.paint_mode = paint_mode;
    const int32_t e = window_create(ws(), p);
    if (e == 0) paint_window(ws(), cur());
    paint_flush(ws());
    return e;
  }
};

std::string escape(const char* two) { return std::string("\x1b") + two; }
std::string cursor_at(int column, int row) {
  return std::string("\x1b\x02") + static_cast<char>(column) + static_cast<char>(row);
}
std::string long_name(const std::string& word) {
  return std::string("\x1b") + static_cast<char>(word.size()) + word;
}

// The cursor addresses (ESC '1' row column) in a byte stream.
std::vector<std::pair<int, int>> addresses(const std::string& bytes) {
  std::vector<std::pair<int, int>> out;
  for (size_t i = 0; i + 3 < bytes.size(); ++i)
    if (bytes[i] == 0x1B && bytes[i + 1] == '1') {
      out.push_back({static_cast<uint8_t>(bytes[i + 2]), static_cast<uint8_t>(bytes[i + 3])});
      i += 3;
    }
  return out;
}


}  // namespace

TEST_F(WindowOutputTest, ASecondWriteInTheSameColourSendsOnlyItsText) {
  write(escape("CS") + long_name("RED") + "AB");
  const std::string first = sent();
  EXPECT_NE(first.find("\x1b" "F\x0c"), std::string::npos);  // the colour went out once
  write("CD");
  EXPECT_EQ(sent(), "CD");
  // Nothing changed, nothing sent.
  write("");
  EXPECT_EQ(sent(), "");
  window_select(ws(), cur(), true);
  EXPECT_EQ(sent(), "");
}

TEST_F(WindowOutputTest, DeletingAWindowRepaintsOnlyItsRectangle) {
  ASSERT_EQ(create(10, 5, 10, 4, 'X'), 0);
  const std::string drawn = sent();
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 'X'), 40);
  ASSERT_EQ(window_delete(ws(), cur()), 0);
  const std::string repaint = sent();
  EXPECT_EQ(std::count(repaint.begin(), repaint.end(), ' '), 40);
  for (const auto& [r, c] : addresses(repaint)) {
    // The cells repainted, and the main window's cursor at the end.
    const bool inside = r >= 5 && r < 9 && c >= 10 && c < 20;
    EXPECT_TRUE(inside || (r == 0 && c == 0)) << r << "," << c;
  }
}

// A top window is taken away in its paint mode: middle out goes outside
// in, first and last rows alternating; top down and a small window row by
// row.
TEST_F(WindowOutputTest, DeletingATopWindowPaintsInItsMode) {
  struct Case {
    uint8_t paint_mode;
    int32_t rows;
    std::vector<int> order;  // the rows repainted, in the order sent
  } cases[] = {
      {2, 6, {5, 10, 6, 9, 7, 8}},
      {2, 5, {5, 9, 6, 8, 7}},
      {1, 6, {5, 6, 7, 8, 9, 10}},
      {2, 3, {5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "paint mode " << int(c.paint_mode) << ", " << c.rows << " rows");
    ASSERT_EQ(create(10, 5, 10, c.rows, 'X', c.paint_mode), 0);
    sent();
    ASSERT_EQ(window_delete(ws(), cur()), 0);
    const std::string repaint = sent();
    EXPECT_EQ(std::count(repaint.begin(), repaint.end(), ' '), 10 * c.rows);
    std::vector<int> order;
    for (const auto& [r, col] : addresses(repaint))
      if (r >= 5 && col == 10 && (order.empty() || order.back() != r)) order.push_back(r);
    EXPECT_EQ(order, c.order);
  }
}

// Circle in (the model has the cursor-up sequence): the outer ring's corner
// is addressed and the rings are walked with BS, LF and VT (each ends where
// the next begins); the window's cells all come back.
TEST_F(WindowOutputTest, CircleInWalksItsRingsWithCursorMoves) {
  ASSERT_EQ(create(10, 5, 10, 6, 'X', 3), 0);
  sent();
  ASSERT_EQ(window_delete(ws(), cur()), 0);
  const std::string repaint = sent();
  EXPECT_EQ(std::count(repaint.begin(), repaint.end(), ' '), 60);
  const std::vector<std::pair<int, int>> corner_then_cursor = {{5, 10}, {0, 0}};
  EXPECT_EQ(addresses(repaint), corner_then_cursor);
  EXPECT_NE(repaint.find("\x08\x0A"), std::string::npos);  // down the right side
  EXPECT_NE(repaint.find(" \x08\x08 "), std::string::npos);  // along the bottom
  EXPECT_NE(repaint.find("\x08\x1b\x32\x01"), std::string::npos);  // up the left side
  for (int r = 5; r < 11; ++r) EXPECT_EQ(window_row(cur(), r).substr(10, 10), std::string(10, ' '));
}

TEST_F(WindowOutputTest, TheBottomRightCellIsNeverWritten) {
  write(cursor_at(79, 23) + "Z");
  const std::string bytes = sent();
  EXPECT_EQ(bytes.find('Z'), std::string::npos);
  EXPECT_EQ(cur()->characters[23 * 80 + 79], 'Z');
}

TEST_F(WindowOutputTest, PoolAndSizeLimits) {
  // WINDOWCOUNT=5: the two screen images, the main window and four more.
  g_prm_windowcount = 5 + 2;
  reset_window_systems();
  write("");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(create(i, i, 5, 5), 0) << i;
  EXPECT_EQ(create(10, 10, 5, 5), kWinErrTooMany);
  window_delete_all(ws(), true);
  EXPECT_EQ(ws().active_count, 1);
  // At most 65535 cells.
  EXPECT_EQ(create(0, 0, 257, 255), 0);
  EXPECT_EQ(create(0, 0, 256, 257), kWinErrFit);
  // The main window stays.
  EXPECT_EQ(window_delete(ws(), ws().bottom_window), kWinErrMainWindow);
  EXPECT_EQ(window_save(ws(), "KEEP"), 0);
  EXPECT_EQ(window_save(ws(), "MAIN"), kWinErrMainWindow);
}

TEST_F(WindowOutputTest, DeletingTheCurrentWindowHandsTheCursorBelow) {
  write(cursor_at(7, 3));
  ASSERT_EQ(create(20, 10, 10, 5), 0);
  write("AB");
  sent();
  ASSERT_EQ(window_delete(ws(), cur()), 0);
  EXPECT_TRUE(cur()->flags & kWinMain);
  const auto a = addresses(sent());
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back(), std::make_pair(3, 7));
}

TEST_F(WindowOutputTest, BordersAndTitles) {
  struct Case {
    int32_t style;
    const char* title;
    int32_t position;
    std::string top;
  } cases[] = {
      {'*', "ABCDEF", 7, "*******ABCDEF*******"},
      {'*', "ABCDEF", 5, "**ABCDEF************"},
      {'*', "ABCDEF", 6, "************ABCDEF**"},
      {'*', "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 5, "**ABCDEFGHIJKLMNOP**"},
      {-1, "", 5, "\x82" + std::string(18, '\x80') + "\x83"},
  };
  for (const Case& c : cases) {
    WindowCreateParams p;
    p.column = 10, p.row = 2, p.columns = 20, p.rows = 4, p.border = 1;
    p.border_style = c.style;
    p.border_char = static_cast<uint8_t>(c.style);
    p.title = c.title;
    p.title_position = c.position;
    ASSERT_EQ(window_create(ws(), p), 0);
    EXPECT_EQ(window_row(cur(), 0), c.top) << c.title;
    if (c.style == -1) {
      EXPECT_EQ(cur()->attributes[0] & kWinAttrGraphics, kWinAttrGraphics);
      EXPECT_EQ(window_row(cur(), 1)[0], '\x81');
    }
    ASSERT_EQ(window_delete(ws(), cur()), 0);
  }
}

TEST_F(WindowOutputTest, WrapAndScrollFollowTheWindow) {
  cur()->wrap = 0;
  write(escape("CS") + std::string(100, 'X'));
  EXPECT_EQ(window_row(cur(), 0), std::string(80, 'X'));
  EXPECT_EQ(window_row(cur(), 1), std::string(80, ' '));
  EXPECT_EQ(cur()->cursor_column, 80);
  cur()->wrap = 1;
  cur()->scroll = 0;
  write(cursor_at(0, 23) + "A" + escape("LF") + "B");
  EXPECT_EQ(cur()->characters[0], 'B');
  EXPECT_EQ(cur()->characters[23 * 80], 'A');
}

TEST_F(WindowOutputTest, ColourNamesSetTheWindowColour) {
  write(long_name("RED"));
  EXPECT_EQ(cur()->colour, 0x0C);
  write(long_name("BACKGR") + long_name("RED"));
  EXPECT_EQ(cur()->colour, 0xCC);
  // KW K1 KX selects a foreground by key.
  write(escape("KW") + escape("K1") + escape("KX"));
  EXPECT_EQ(cur()->colour, 0xC1);
}

TEST_F(WindowOutputTest, APaintBufferOverrunIsError33) {
  // A piece larger than the whole paint buffer is refused with 33.
  g_io_status = 0;
  const std::string huge(ws().paint_buffer.size() + 1, 'x');
  EXPECT_EQ(paint_put(ws(), huge), kWinErrMemory);
  EXPECT_EQ(g_error_number, kWinErrMemory);
  EXPECT_EQ(sent().find("xxxx"), std::string::npos);
}

// A key with a text in the window's set types that text: its bytes are
// not taken for keys again, though a CR in it ends the input.
TEST_F(WindowOutputTest, FunctionKeyTextsAreTypedInput) {
  struct Case {
    std::string entries;  // {key, length, text}...
    std::string typed;
    std::string line;
    int32_t ctl;
  } cases[] = {
      {std::string("\x01\x05HELLO"), "\x81" "A\r", "HELLO", 0},
      {std::string("\x02\x03" "AB\r"), "\x81" "BCD\r", "AB", 0},
      {std::string("\x01\x02\x81" "A"), "\x81" "A\r", "\x81" "A", 0},
      {std::string("\x02\x01Z"), "X\x81" "A", "X", 1},  // F1 has no text: it ends the input
  };
  for (const Case& c : cases) {
    auto keys = std::make_shared<FunctionKeySet>();
    keys->references = 1;
    keys->entries.assign(c.entries.begin(), c.entries.end());
    cur()->function_keys = keys;
    terminal_state(&dev).input_read = terminal_state(&dev).input_end = 0;
    type(c.typed);
    EXPECT_EQ(read_line(), c.line) << c.line;
    EXPECT_EQ(g_ctl, c.ctl) << c.line;
  }
}

// WO selects the main window and turns the windows off, WN brings the
// window back; WC deletes every window and clears the main one.
TEST_F(WindowOutputTest, WindowsOffOnAndClear) {
  ASSERT_EQ(create(5, 5, 10, 5), 0);
  WindowRecord* w = cur();
  write(escape("WO"));
  EXPECT_FALSE(ws().windows_enabled);
  EXPECT_TRUE(cur()->flags & kWinMain);
  write(escape("WN"));
  EXPECT_TRUE(ws().windows_enabled);
  EXPECT_EQ(cur(), w);
  write("AB" + escape("WC"));
  EXPECT_EQ(ws().active_count, 1);
  EXPECT_EQ(window_row(cur(), 0), std::string(80, ' '));
  write(escape("WO") + escape("WN"));
  EXPECT_TRUE(cur()->flags & kWinMain);
}

// SL ... EL: a model as hexadecimal text; the windows are built again for
// it, and what is no model leaves the terminal working on the built-in one.
TEST_F(WindowOutputTest, ModelLoadsBuildTheWindowsAgain) {
  std::vector<uint8_t> model;
  std::string error;
  ASSERT_TRUE(assemble_model_text(windows_model_text(), model, error)) << error;
  const std::string hex = model_hex(model);
  ASSERT_EQ(create(5, 5, 10, 5), 0);
  EXPECT_EQ(write(escape("SL") + hex + escape("EL")), 0u);
  EXPECT_EQ(ws().active_count, 1);
  EXPECT_TRUE(ws().colour);
  // Too short to be a model: undefined, and the model and windows stay.
  ASSERT_EQ(create(5, 5, 10, 5), 0);
  EXPECT_EQ(write(escape("SL") + "0102" + escape("EL")), kStatusFailed | kStatusMnemonic);
  EXPECT_EQ(ws().active_count, 2);
  window_delete_all(ws(), true);
  EXPECT_EQ(write("STILL"), 0u);
  EXPECT_EQ(window_row(cur(), 0).substr(0, 5), "STILL");
  // Not hexadecimal: error 26.
  EXPECT_EQ(write(escape("SL") + "zz" + escape("EL")), kStatusFailed | kStatusErrorNumber);
  EXPECT_EQ(write(escape("EL")), kStatusFailed | kStatusMnemonic);  // EL without SL
}

// Random output full of mnemonics, cursor addresses and long names, in the
// main window and in a bordered one: an error in the status word at most.
TEST_F(WindowOutputTest, RandomOutputWithMnemonics) {
  WindowCreateParams p;
  p.column = 5, p.row = 3, p.columns = 30, p.rows = 8, p.border = 1, p.border_style = '#', p.border_char = '#';
  std::mt19937 rng(34);
  const std::string pieces[] = {escape("CS"), escape("LF"), escape("BS"), escape("CE"), escape("CL"), escape("LI"), escape("LD"),
                                escape("IC"), escape("DC"), escape("BR"), escape("ER"), escape("VT"), escape("CF"), escape("G5"),
                                escape("SH"), escape("BO"), escape("EO"), escape("RL"), escape("TR"), escape("RC"), escape("EM"),
                                escape("BM"), escape("MO"), escape("MN"), long_name("RED"), long_name("BACKGR"),
                                long_name("CLI"), long_name("PANTO"), "\x1b\x01", "\x1b\x02\xff", "\x1b\xff",
                                "\x1b\x02\xff\x80\x03\x05", "\x1b\x01\xff\x80\x02", "\x1b\x09", "\x1b",
                                "\xc3\xc5", "text", "\t\a\r\n"};
  for (int round = 0; round < 4000; ++round) {
    if (round == 2000) {
      ASSERT_EQ(window_create(ws(), p), 0);
    }
    std::string out;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      if (rng() % 3 == 0) {
        out += static_cast<char>(rng() % 256);
      } else {
        out += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
      }
    }
    write(out);
    sent();
    terminal_state(&dev).input_read = terminal_state(&dev).input_end = 0;
    clear_window_mode_flags();
  }
  EXPECT_GE(ws().active_count, 1);
}

// Random keys, function-key texts among them, with random limits: a line
// within its limits every time.
TEST_F(WindowOutputTest, RandomKeysIntoLineInput) {
  std::mt19937 rng(3434);
  auto keys = std::make_shared<FunctionKeySet>();
  keys->entries = {1, 3, 'A', '\r', 'B', 2, 0};
  cur()->function_keys = keys;
  for (int round = 0; round < 300; ++round) {
    std::string typed;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) typed += static_cast<char>(rng() % 4 == 0 ? 0x81 : rng() % 256);
    typed += '\r';
    type(typed);
    g_opt_siz = static_cast<uint16_t>(rng() % 8);
    g_opt_len = static_cast<uint16_t>(rng() % 8);
    g_opt_tim_set = 1;
    g_opt_tim = 1;
    const std::string line = read_line();
    EXPECT_LE(line.size(), 40u + 3u * 40u);
    terminal_state(&dev).input_read = terminal_state(&dev).input_end = 0;
    sent();
  }
}

TEST_F(WindowOutputTest, AttributeRequestsBecomeCellAttributes) {
  const struct {
    uint8_t request, attribute;
  } cases[] = {{0, 0x01}, {2, 0x03}, {4, 0x09}, {8, 0x00}, {10, 0x02}, {15, 0x0A}};
  for (const auto& c : cases) EXPECT_EQ(make_attribute(ws(), c.request), c.attribute) << int(c.request);
}

// A terminal whose attributes take a screen cell (A8): the attribute
// mnemonic's own sequence goes where its blank is stored, and a repaint
// sends the attribute change in that cell's place, so the text after it
// keeps its columns.
TEST_F(WindowOutputTest, AttributesThatTakeACellAreRepaintedInTheirCell) {
  std::vector<uint8_t> model;
  std::string error;
  ASSERT_TRUE(assemble_model_text(windows_model_text() + "MNEMONIC A8 : 00\n", model, error)) << error;
  const std::string hex = model_hex(model);
  ASSERT_EQ(write(escape("SL") + hex + escape("EL")), 0u);
  ASSERT_TRUE(ws().monochrome);
  sent();
  const std::string reverse_on = "\x1b\x39\x04\x04", reverse_off("\x1b\x39\x04\x00", 4);
  EXPECT_EQ(write(escape("CS") + "A" + escape("BR") + "BC" + escape("ER") + "D"), 0u);
  const std::string written = sent();
  // Each sequence went out once, in its cell, and no blank with it.
  EXPECT_EQ(written.find(reverse_on), written.rfind(reverse_on));
  EXPECT_NE(written.find(reverse_on), std::string::npos);
  EXPECT_EQ(written.find(" "), std::string::npos);
  EXPECT_EQ(window_row(cur(), 0).substr(0, 6), "A BC D");
  EXPECT_EQ(cur()->attributes[1] & 0x0E, 0x02);
  EXPECT_EQ(cur()->attributes[2] & 0x0E, 0x02);
  EXPECT_EQ(cur()->attributes[4] & 0x0E, 0);
  // Covered and uncovered: the same bytes in the same cells.
  ASSERT_EQ(create(0, 0, 10, 3, 'X'), 0);
  sent();
  ASSERT_EQ(window_delete(ws(), cur()), 0);
  const std::string repaint = sent();
  // Without the attribute sequences (ESC 9 mask value): no blank in the
  // attribute cells, and reverse on just after A, off just after C.
  std::string text;
  for (size_t i = 0; i < repaint.size(); ++i) {
    if (repaint.compare(i, 2, "\x1b\x39") == 0 && i + 4 <= repaint.size()) {
      i += 3;
      continue;
    }
    text.push_back(repaint[i]);
  }
  EXPECT_NE(text.find("ABCD"), std::string::npos) << ::testing::PrintToString(repaint);
  EXPECT_NE(repaint.find("A" + reverse_on), std::string::npos) << ::testing::PrintToString(repaint);
  EXPECT_NE(repaint.find("C" + reverse_off), std::string::npos) << ::testing::PrintToString(repaint);
}
