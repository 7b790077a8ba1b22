// The character-terminal driver with the built-in model, drawn by the
// terminal window: mnemonics become the window's own commands, the driver's
// cursor and screen image follow the text, fields and keys are read from the
// window's input ring.
#include <random>

using namespace std::string_literals;

#include "tests/terminals/terminal_fixture.h"

namespace {
std::string esc(const char* two) { return std::string("\x1b") + two; }
std::string at(int column, int row) {
  return std::string("\x1b\x02") + static_cast<char>(column) + static_cast<char>(row);
}
// Model text as the hexadecimal digits SL and EL enclose; false with the
// assembler's message in `hex`.
bool model_hex(const std::string& text, std::string& hex) {
  std::vector<uint8_t> model;
  hex.clear();
  if (!assemble_model_text(text, model, hex)) return false;
  for (uint8_t b : model) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  return true;
}
}  // namespace

TEST_F(TerminalTest, ClearAndPositionedText) {
  emulate("garbage");
  EXPECT_EQ(write(esc("CS") + at(10, 5) + "HELLO"), 0u);
  EXPECT_EQ(row(0), "");
  EXPECT_EQ(row(5), std::string(10, ' ') + "HELLO");
  EXPECT_EQ(tw->cursor_row, 5);
  EXPECT_EQ(tw->cursor_col, 15);
  EXPECT_EQ(cursor_row(), 5u);
  EXPECT_EQ(cursor_col(), 15u);
}

TEST_F(TerminalTest, LineFeedsClearsAndAttributes) {
  write("AB" + esc("LF") + "CD" + esc("BR") + "E" + esc("ER") + "F");
  EXPECT_EQ(row(0), "AB");
  EXPECT_EQ(row(1), "CDEF");
  EXPECT_EQ(tw->cells[80 + 2].attribute & kAttrReverse, kAttrReverse);
  EXPECT_EQ(tw->cells[80 + 3].attribute & kAttrReverse, 0);
  EXPECT_EQ(cursor_row(), 1u);
  write(at(1, 1) + esc("CL"));
  EXPECT_EQ(row(1), "C");
  write(esc("CH") + "x");
  EXPECT_EQ(row(0), "xB");
  write(at(0, 0) + esc("LI"));
  EXPECT_EQ(row(0), "");
  EXPECT_EQ(row(1), "xB");
  write(esc("LD"));
  EXPECT_EQ(row(0), "xB");
}

TEST_F(TerminalTest, LineGraphicsAndColumnModes) {
  write(esc("G0") + esc("G1") + "A");
  EXPECT_EQ(tw->cells[0].character, 0xC4);
  EXPECT_EQ(tw->cells[1].character, 0xB3);
  EXPECT_EQ(tw->cells[2].character, 'A');  // graphics are off again
  EXPECT_EQ(tw->cells[2].attribute & kAttrGraphics, 0);
  write(esc("WS") + "wide");
  EXPECT_EQ(tw->columns, 132);
  EXPECT_EQ(row(0), "   wide");  // text after the mode switch still prints
  write(esc("NS") + "x");
  EXPECT_EQ(tw->columns, 80);
  EXPECT_EQ(row(0), "       x");
}

TEST_F(TerminalTest, ColumnAddressing) {
  write(at(3, 2));
  write(std::string("\x1b\x01") + static_cast<char>(200));  // past 80 columns: kept
  EXPECT_EQ(cursor_col(), 3u);
  EXPECT_EQ(cursor_row(), 2u);
  write(std::string("\x1b\x01") + static_cast<char>(79));
  EXPECT_EQ(cursor_col(), 79u);
  write(std::string("\x1b\x02\x05") + static_cast<char>(24));  // row 24 is past the 24 rows
  EXPECT_EQ(cursor_row(), 2u);
  EXPECT_EQ(cursor_col(), 5u);
}

TEST_F(TerminalTest, WideAddressOnA132ColumnModel) {
  std::vector<uint8_t> model;
  std::string error;
  ASSERT_TRUE(assemble_model_text(std::string(kBuiltinModelText) + "COLUMNS 132\n", model, error)) << error;
  set_device_model(&dev, model.data(), model.size());
  ASSERT_EQ(apply_terminal_model(&dev), 1);
  emulate("\x1b[h");
  write(std::string("\x1b\x02\xff", 3) + std::string("\x00\x64\x05", 3) + "Z");
  EXPECT_EQ(cursor_row(), 5u);
  EXPECT_EQ(cursor_col(), 101u);
  EXPECT_EQ(tw->cells[5 * 132 + 100].character, 'Z');
}

TEST_F(TerminalTest, WrapOnTheLastRowScrollsTheImageOnce) {
  write(esc("SB") + at(0, 1) + "B" + esc("SF"));
  ASSERT_EQ(state().screen_image[80], '1');
  write(at(0, 23) + std::string(81, 'x'));
  EXPECT_EQ(cursor_row(), 23u);
  EXPECT_EQ(cursor_col(), 1u);
  EXPECT_EQ(state().screen_image[0], '1');  // row 1 moved up once
  EXPECT_EQ(state().screen_image[80], '0');
  EXPECT_EQ(row(0), "B");
}

TEST_F(TerminalTest, BackgroundMarksAfterPlainScrollingStillScrollAndClear) {
  // A screenful of plain lines first: the image stays all '0' meanwhile.
  for (int i = 0; i < 30; ++i) write("plain" + esc("LF"));
  for (uint8_t c : state().screen_image) ASSERT_EQ(c, '0');
  write(at(0, 22) + esc("SB") + "Label" + esc("SF") + "value" + esc("LF") + esc("LF"));
  EXPECT_EQ(row(21), "Labelvalue");
  EXPECT_EQ(state().screen_image[21 * 80], '1');  // marked on row 22, moved up once
  EXPECT_EQ(state().screen_image[21 * 80 + 5], '0');
  write(esc("CF"));
  EXPECT_EQ(row(21), "Label");
  for (uint8_t c : state().screen_image) ASSERT_EQ(c, '0');
  // Cleared, the image is plain again: marks made afterwards still count.
  write(esc("CS") + esc("SB") + "Again" + esc("SF") + "x" + esc("CF"));
  EXPECT_EQ(row(0), "Again");
}

TEST_F(TerminalTest, MnemonicsLookedUpBeforeAModelLoadAreLookedUpAgain) {
  EXPECT_EQ(write(esc("AA")), kStatusFailed | kStatusMnemonic);
  write("one" + esc("LF"));
  std::string hex;
  ASSERT_TRUE(model_hex("ROWS 24\nCOLUMNS 80\nMNEMONIC CS : 1B 33 30\nMNEMONIC LF : 2A 0D 0A\n"
                         "MNEMONIC AA : 41 41\nMNEMONIC BB : 42\nMNEMONIC CC : 43\nMNEMONIC DD : 44\n", hex)) << hex;
  EXPECT_EQ(write(esc("SL") + hex + esc("EL") + esc("AA") + esc("LF")), 0u);
  EXPECT_EQ(row(0), "one");
  EXPECT_EQ(row(1), "AA*");  // the new model's line end, not the old one's
}

TEST_F(TerminalTest, UndefinedMnemonicsAndTheIgnoreMode) {
  // The write ends there; a failed write sends nothing.
  EXPECT_EQ(write("A" + esc("QQ") + "B"), kStatusFailed | kStatusMnemonic);
  EXPECT_EQ(row(0), "");
  write(esc("BM") + esc("QQ") + "123C");
  EXPECT_EQ(g_io_status, 0u);
  EXPECT_EQ(row(0), "C");  // six bytes from the ESC are passed over
  write(esc("EM") + esc("FF") + "D");  // FF and CI are never errors
  EXPECT_EQ(g_io_status, 0u);
  EXPECT_EQ(write(esc("QQ")), kStatusFailed | kStatusMnemonic);
  EXPECT_EQ(write("\x1b"), 0u);  // a lone ESC at the end: nothing
}

TEST_F(TerminalTest, PassThroughUntilEO) {
  write(esc("BO") + "\x1b" "6\x04" "R" + esc("EO") + "n");
  EXPECT_EQ(tw->cells[0].attribute & kAttrReverse, kAttrReverse);  // the raw ESC 6 reached the window
  EXPECT_EQ(tw->cells[1].character, 'n');
  EXPECT_EQ(write(esc("QQ")), kStatusFailed | kStatusMnemonic);  // interpretation is back
}

TEST_F(TerminalTest, WriteRecordIsSentRaw) {
  g_stmt_code = 79;
  write("\x1b" "6\x04" "raw");
  g_stmt_code = 0;
  EXPECT_EQ(g_io_status, 0u);  // interpreted, "6\x04" would be no mnemonic
  EXPECT_EQ(row(0), "raw");
  EXPECT_EQ(tw->cells[0].attribute & kAttrReverse, kAttrReverse);
}

TEST_F(TerminalTest, ModelLoadBetweenSLAndEL) {
  std::string hex;
  ASSERT_TRUE(model_hex("ROWS 10\nCOLUMNS 40\nMNEMONIC CS : 1B 33 30\nMNEMONIC AA : 41 41\n"
                         "MNEMONIC BB : 42\nMNEMONIC CC : 43\nMNEMONIC DD : 44\nMNEMONIC EE : 45\n", hex)) << hex;
  EXPECT_EQ(write(esc("SL") + hex + esc("EL") + esc("AA")), 0u);
  EXPECT_EQ(state().columns, 40);
  EXPECT_EQ(state().rows, 10);
  EXPECT_EQ(row(0), "AA");  // the hex text itself was not written
  // Too short, bad digits, EL without SL.
  EXPECT_EQ(write(esc("SL") + "0102" + esc("EL")), kStatusFailed | kStatusMnemonic);
  EXPECT_EQ(write(esc("SL") + "zz" + esc("EL")), kStatusFailed | kStatusErrorNumber);
  EXPECT_EQ(g_error_number, 26);
  EXPECT_EQ(write(esc("EL")), kStatusFailed | kStatusMnemonic);
}

TEST_F(TerminalTest, ClearForegroundBlanksOnlyForegroundAfterBackground) {
  write(esc("SB") + "Name:" + esc("SF") + "Smith" + at(0, 1) + esc("SB") + "City:" + esc("SF") + "Oslo");
  write(esc("CF"));
  EXPECT_EQ(row(0), "Name:");
  EXPECT_EQ(row(1), "City:");
  EXPECT_EQ(cursor_row(), 0u);
  EXPECT_EQ(cursor_col(), 0u);
  for (uint8_t c : state().screen_image) ASSERT_EQ(c, '0');
}

TEST_F(TerminalTest, FieldInputEditsAndEchoes) {
  g_input_echo = 1;
  type("AB\x08" "C\r");
  std::string got;
  EXPECT_EQ(read(got), 0u);
  EXPECT_EQ(got, "AC");
  EXPECT_EQ(row(0), "AC");
  EXPECT_EQ(cursor_row(), 1u);  // the line was ended
  EXPECT_EQ(g_ctl, 0);
  // Type-ahead stays for the next input; ignored NULs and a lone ESC drop out.
  type("X\x1b\0Y\nZ\r"s);
  EXPECT_EQ(read(got), 0u);
  EXPECT_EQ(got, "XY");
  EXPECT_EQ(read(got), 0u);
  EXPECT_EQ(got, "Z");
}

TEST_F(TerminalTest, FieldLimitsAndFunctionKeys) {
  g_input_echo = 1;
  type("12345");
  g_opt_siz = 3;
  std::string got;
  read(got);
  EXPECT_EQ(got, "123");
  EXPECT_EQ(g_ctl, 5);
  EXPECT_EQ(g_opt_siz, 0);
  type("\r");
  read(got);
  EXPECT_EQ(got, "45");
  g_opt_len = 2;
  const uint32_t bells = g_host_beep_count;
  type("abc\r");
  read(got);
  EXPECT_EQ(got, "ab");
  EXPECT_EQ(g_host_beep_count, bells + 1);
  // F3, then an arrow: both end the field with their code, at INPUT as at
  // INPUT EDT; neither is stored as text.
  type("xy\x81" "C");
  read(got);
  EXPECT_EQ(got, "xy");  // a function key ends the field with its code
  EXPECT_EQ(g_ctl, 3);
  type("z\x9b");
  read(got);
  EXPECT_EQ(got, "z");
  EXPECT_EQ(g_ctl, -2);
  g_stmt_code = 95;  // INPUT EDT
  type("\x9b");
  read(got);
  EXPECT_EQ(g_ctl, -2);
  g_stmt_code = 0;
  // At the console line the keys are passed over: the line goes on.
  g_reading_console_line = 1;
  type("a\x9b\x81" "Ab\r");
  read(got);
  g_reading_console_line = 0;
  EXPECT_EQ(got, "ab");
  EXPECT_EQ(g_ctl, 0);
}

TEST_F(TerminalTest, SingleKeysAndTimeOut) {
  type("\x81" "Aq");
  std::string got;
  read(got, kOpReadKey);
  EXPECT_EQ(got, "");
  EXPECT_EQ(g_ctl, 1);  // F1
  read(got, kOpReadKey);
  EXPECT_EQ(got, "q");
  // No key within TIM=2: time-out, CTL -99. The clock runs as the host waits.
  g_host_fake_clock_ms = 1;
  g_host_message_source = [](int wait_ms) {
    g_host_fake_clock_ms += wait_ms < 0 ? 1000 : static_cast<uint64_t>(wait_ms);
    return true;
  };
  g_opt_tim = 2;
  g_opt_tim_set = 1;
  EXPECT_EQ(read(got, kOpReadKey), kStatusFailed | kStatusHeld);
  EXPECT_EQ(g_ctl, -99);
  EXPECT_GE(g_host_fake_clock_ms, 2001u);
  g_opt_tim = 1;
  g_opt_tim_set = 1;
  g_input_echo = 1;
  type("pa");
  EXPECT_EQ(read(got), kStatusFailed | kStatusHeld);
  EXPECT_EQ(got, "");  // what was typed is dropped with the time-out
}

TEST_F(TerminalTest, EscapeEndsTheWait) {
  g_escape_char = 0x03;
  link_terminal_window();
  host_post_message(g_terminal_window, kMsgChar, 'a', 0);
  host_post_message(g_terminal_window, kMsgChar, 0x03, 0);
  g_host_message_source = [](int) { return true; };
  std::string got;
  EXPECT_EQ(read(got), 0u);
  EXPECT_EQ(got, "");
  EXPECT_EQ(g_escape_pending, 1);
  EXPECT_EQ(g_error_number, 127);
}

TEST_F(TerminalTest, RandomOutputKeepsTheDriverSound) {
  std::mt19937 rng(151226);
  const char* letters = "CSCLCEBRERLFCRBSVTLILDICDCG0GFSBSFCFBGEGNSWSBMEMBOEOQQSLEL";
  std::uniform_int_distribution<int> byte(0, 255), pick(0, 5), two(0, 28), len(1, 48);
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (int n = len(rng); n > 0; --n) {
      switch (pick(rng)) {
        case 0: text += esc(std::string(letters + 2 * two(rng), 2).c_str()); break;
        case 1: text += std::string("\x1b\x02") + static_cast<char>(byte(rng)) + static_cast<char>(byte(rng)); break;
        case 2: text += '\x1b'; break;
        default: text += static_cast<char>(byte(rng)); break;
      }
    }
    write(text);
    ASSERT_LT(state().cursor, state().cells);
    ASSERT_LT(tw->cursor_row, tw->rows);
  }
}
