/*
 * Feeds raw byte streams to a terminal window and checks the cells, cursor and global state they
 * leave behind. Cases that only need row text and a cursor position sit in one table, which a
 * parameterised test replays row by row. The separate tests after it look at what the table cannot
 * express: attributes and colours, 132-column mode, the input ring, captured file names, and
 * handles with no record. They all share the fixture's window and its record pointer tw, and
 * commands sent in one feed stay in force for the next, so the order of feeds inside a test
 * matters.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/frontend/test_termwin_fixture.h"

using namespace std::string_literals;

namespace {

// Only the rows listed are compared. An empty list checks the cursor alone, and a row expected to
// be blank has to be listed with "".
struct ScreenCase {
  const char* name;
  std::string bytes;
  std::vector<std::pair<int, std::string>> rows;  // row -> text, trailing blanks dropped
  int cursor_row;
  // Zero-based like the row. It can be 80 on an 80-column screen: with wrapping off, the cursor
  // rests one past the last cell after a full row.
  int cursor_col;
};

const std::string ESC = "\x1b";
// Takes a std::string so that zero arguments survive. esc("3"s + '\0') yields the three bytes 1B
// 33 00, while the plain literal "3\0" would be cut at the zero during conversion.
std::string esc(const std::string& s) { return ESC + s; }
// Row and column travel as single raw bytes, not digits: at(5, 10) is 1B 31 05 0A. Both count from
// 0, so the bottom row of 25 is 24.
std::string at(int r, int c) { return esc("1"s + static_cast<char>(r) + static_cast<char>(c)); }
// Addresses each row instead of using line feeds, because a line feed on row 23 scrolls rows 0 to
// 23 and never reaches row 24.
std::string fill_rows(int n) {
  std::string s;
  for (int r = 0; r < n; ++r) s += at(r, 0) + "row" + std::to_string(r);
  return s;
}

const std::vector<ScreenCase>& screen_cases() {
  // Several cases pin the limits of ESC 1. Row byte 0x19 (25) is no valid row and prints; column
  // byte 0x84 (132) prints too, after the row byte was consumed. Column 0x64 (100) is accepted as
  // an argument but lies past 80 columns, so only the row changes. Cases that write at column 79
  // of row 23 turn wrapping off first, since a wrap there would scroll the region.
  static const std::vector<ScreenCase> cases = {
      {"text_cr_lf", "AB\r\nC", {{0, "AB"}, {1, "C"}}, 1, 1},
      {"nul_prints_nothing", "A\0B"s, {{0, "AB"}}, 0, 2},
      {"address", at(5, 10) + "X", {{5, "          X"}}, 5, 11},
      {"address_bottom_row", at(24, 5) + "X", {{24, "     X"}}, 24, 6},
      {"address_row_25_prints_it", esc("1") + "\x19Q", {{0, "\x19Q"}}, 0, 2},
      {"address_column_132_prints_it", esc("1") + "\x03\x84", {{0, "\x84"}}, 0, 1},
      {"address_column_past_80_keeps_column", "AB" + esc("1") + "\x05\x64", {}, 5, 2},
      {"down_stops_above_region_end", at(22, 3) + esc("2"s + '\0') + esc("2"s + '\0'), {}, 23, 3},
      {"up_from_bottom_row_refused", at(24, 3) + esc("2\x01"), {}, 24, 3},
      {"up", at(4, 3) + esc("2\x01"), {}, 3, 3},
      {"right_stops_at_last_column", at(0, 78) + esc("2\x02") + esc("2\x02"), {}, 0, 79},
      {"left_stops_at_0", at(0, 1) + esc("2\x03") + esc("2\x03"), {}, 0, 0},
      {"reverse_lf_up", at(3, 4) + esc("2\x04"), {}, 2, 4},
      {"reverse_lf_row0_inserts", "A\r" + esc("2\x04") + "B", {{0, "B"}, {1, "A"}}, 0, 1},
      {"home", at(7, 7) + esc("2\x05"), {}, 0, 0},
      {"clear_screen", fill_rows(25) + esc("3"s + '\0'), {{0, ""}, {24, ""}}, 0, 0},
      {"clear_row_end", "ABCDE" + at(0, 2) + esc("3\x01"), {{0, "AB"}}, 0, 2},
      {"clear_screen_end", fill_rows(25) + at(3, 2) + esc("3\x02"),
       {{2, "row2"}, {3, "ro"}, {4, ""}, {24, ""}}, 3, 2},
      {"insert_cell_row", "ABC" + at(0, 1) + esc("3\x04"), {{0, "A BC"}}, 0, 1},
      {"delete_cell_row", "ABCD" + at(0, 1) + esc("3\x06"), {{0, "ACD"}}, 0, 1},
      {"insert_cell_row_loses_last", at(0, 79) + "Z" + at(0, 0) + esc("3\x04"), {{0, ""}, {1, ""}}, 0, 0},
      {"insert_cell_screen_moves_into_next_row", at(0, 79) + "Z" + at(0, 0) + esc("3\x05"),
       {{0, ""}, {1, "Z"}}, 0, 0},
      {"insert_cell_screen_spares_bottom_row", esc("W"s + '\0') + at(23, 79) + "Z" + at(24, 0) + "B" + at(0, 0) + esc("3\x05"),
       {{23, ""}, {24, "B"}}, 0, 0},
      {"insert_cell_screen_on_bottom_row_refused", at(24, 0) + "BC" + at(24, 0) + esc("3\x05"),
       {{24, "BC"}}, 24, 0},
      {"delete_cell_screen_pulls_next_row", at(1, 0) + "XY" + at(0, 5) + esc("3\x07"),
       {{0, std::string(79, ' ') + "X"}, {1, "Y"}}, 0, 5},
      {"insert_line", fill_rows(25) + at(2, 5) + esc("4"),
       {{1, "row1"}, {2, ""}, {3, "row2"}, {23, "row22"}, {24, "row24"}}, 2, 0},
      {"insert_line_on_region_end_blanks_it", fill_rows(25) + at(23, 5) + esc("4"),
       {{22, "row22"}, {23, ""}, {24, "row24"}}, 23, 0},
      {"insert_line_on_bottom_row_nothing", fill_rows(25) + at(24, 5) + esc("4"), {{24, "row24"}}, 24, 5},
      {"delete_line", fill_rows(25) + at(2, 5) + esc("5"),
       {{1, "row1"}, {2, "row3"}, {22, "row23"}, {23, ""}, {24, "row24"}}, 2, 0},
      {"delete_line_on_bottom_row_blanks_it", fill_rows(25) + at(24, 5) + esc("5"),
       {{23, "row23"}, {24, ""}}, 24, 0},
      {"tab", "A\tB", {{0, "A       B"}}, 0, 9},
      {"tab_at_multiple_of_8", at(0, 8) + "\tB", {{0, std::string(16, ' ') + "B"}}, 0, 17},
      {"tab_fills_row_and_wraps", at(0, 75) + "\tB", {{0, ""}, {1, "B"}}, 1, 1},
      {"wrap_81", std::string(81, 'x'), {{0, std::string(80, 'x')}, {1, "x"}}, 1, 1},
      {"wrap_off_drops", esc("W"s + '\0') + std::string(81, 'x'), {{0, std::string(80, 'x')}, {1, ""}}, 0, 80},
      {"wrap_off_then_cr", esc("W"s + '\0') + std::string(81, 'x') + "\rY",
       {{0, "Y" + std::string(79, 'x')}}, 0, 1},
      {"edit_past_row_end_stays_in_row", esc("W"s + '\0') + std::string(80, 'x') + esc("3\x04") + esc("3\x06") +
                                            esc("3\x05") + esc("3\x07") + esc("3\x01"),
       {{0, std::string(80, 'x')}, {1, ""}}, 0, 80},
      {"lf_on_bottom_row_nothing", at(24, 0) + "A\nB", {{24, "AB"}}, 24, 2},
      {"lf_scrolls_region", fill_rows(25) + at(23, 0) + "\nNEW",
       {{0, "row1"}, {21, "row22"}, {22, "row23"}, {23, "NEW"}, {24, "row24"}}, 23, 3},
      {"lf_scroll_off_keeps_text", esc("S"s + '\0') + fill_rows(25) + at(23, 0) + "\n",
       {{0, "row0"}, {23, "row23"}}, 23, 0},
      {"bs_at_origin", "\b", {}, 0, 0},
      {"bs_at_column_0", at(1, 0) + "\b", {}, 0, 79},
      {"bs", "AB\bC", {{0, "AC"}}, 0, 2},
      {"unknown_escape_letter_prints", esc("Z"), {{0, "Z"}}, 0, 1},
      {"esc_esc_prints_esc", esc("\x1b"), {{0, "\x1b"}}, 0, 1},
      {"argument_out_of_range_prints", esc("7\x0A"), {{0, "\x0A"}}, 0, 1},
      {"ground_controls_after_command", esc("4") + "A\rB", {{0, "B"}}, 0, 1},
      {"national_set_4", esc("8\x04") + "[a]", {{0, "\xC4" "a\xDC"}}, 0, 3},
      {"national_set_10_ignored", esc("8\x04") + esc("8\x0A") + "[", {{0, "\xC4"}}, 0, 1},
      {"national_set_11_prints", esc("8\x0B"), {{0, "\x0B"}}, 0, 1},
      {"national_set_0_back", esc("8\x04") + esc("8"s + '\0') + "[", {{0, "["}}, 0, 1},
      {"line_graphics_codes_become_boxes", esc("G\x01") + "\x80\x82\x8F" + esc("G"s + '\0') + "a",
       {{0, "\xC4\xDA\xCD" "a"}}, 0, 4},
      {"column_mode_swallows_text", esc("[?3h") + "AB\rC", {{0, "C"}}, 0, 1},
  };
  return cases;
}

}  // namespace

class TermwinScreen : public TermwinTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(TermwinScreen, GivesTheScreen) {
  const ScreenCase& c = GetParam();
  // The whole input must be reported as consumed, including zero bytes and commands that are
  // refused or ignored.
  EXPECT_EQ(feed(c.bytes), static_cast<int32_t>(c.bytes.size()));
  for (const auto& [r, text] : c.rows) EXPECT_EQ(row(r), text) << "row " << r;
  EXPECT_EQ(tw->cursor_row, c.cursor_row);
  EXPECT_EQ(tw->cursor_col, c.cursor_col);
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, TermwinScreen, ::testing::ValuesIn(screen_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Parser state has to survive between writes: the command, its row and its column arrive in
// separate feeds, and X must still land at row 6, column 3.
TEST_F(TermwinTest, SequenceSplitAcrossWrites) {
  feed(ESC);
  feed("1");
  feed("\x06");
  feed("\x03" "X");
  EXPECT_EQ(row(6), "   X");
  feed(ESC + "9");
  feed("\x0F");
  feed("\x05");
  EXPECT_EQ(tw->attribute, 0x05);
}

TEST_F(TermwinTest, AttributeAndColourCommands) {
  feed(esc("6\x1b") + "A");
  EXPECT_EQ(cell(0, 0).attribute, 0x1B);  // ESC 6 takes ESC as its argument
  // ESC 9 takes a mask and a value and changes only the masked bits: from attribute 0, mask 0x0C
  // with value 0xFF gives 0x0C.
  feed(esc("6"s + '\0') + esc("9\x0C\xFF") + "B");
  EXPECT_EQ(g_attribute_mask, 0x0C);
  EXPECT_EQ(cell(0, 1).attribute, 0x0C);
  // Mask 0x04 with value 0 clears that one bit and keeps the rest: 0x0C becomes 0x08.
  feed(esc("9\x04"s + '\0') + "C");
  EXPECT_EQ(cell(0, 2).attribute, 0x08);
  feed(esc("F\x0C") + esc("B\x01") + "D");
  EXPECT_EQ(cell(0, 3).foreground, 12);
  EXPECT_EQ(cell(0, 3).background, 1);
  feed(esc("F\x41"));  // 65 is out of range: printed
  EXPECT_EQ(cell(0, 4).character, 'A');
  EXPECT_EQ(tw->foreground, 12);
  feed(esc("7\x04") + "E");  // swap the colours
  EXPECT_EQ(cell(0, 5).foreground, 1);
  EXPECT_EQ(cell(0, 5).background, 12);
  feed(esc("G\x03"));
  EXPECT_EQ(g_hotkey_display, 1);
  feed(esc("G\x02"));
  EXPECT_EQ(g_hotkey_display, 0);
  std::vector<std::string> attrs = termwin_dump_attributes(*tw);
  // The dump has two hex digits per cell, so 12 characters cover the six cells printed above: A,
  // B, C, D, the printed A and E.
  EXPECT_EQ(attrs[0].substr(0, 12), "1B0C08080808");
}

TEST_F(TermwinTest, ClearUnprotectedKeepsSecondIntensityCells) {
  // ESC 3 with argument 3 blanks the cells whose attribute lacks bit 0x08. KEEP was written with
  // that bit, GONE and X without it, and the cursor is not sent home.
  feed(esc("6\x08") + "KEEP" + esc("6"s + '\0') + "GONE" + at(1, 0) + "X" + esc("3\x03"));
  EXPECT_EQ(row(0), "KEEP");
  EXPECT_EQ(row(1), "");
  EXPECT_EQ(tw->cursor_row, 1);
}

TEST_F(TermwinTest, BlanksTakeTheCurrentAttributeAndColours) {
  // The attribute and background change after ABC is written, so column 0 keeps its old attribute
  // while the blanks from column 1 to 79 take the new ones.
  feed("ABC" + esc("6\x01") + esc("B\x04") + at(0, 1) + esc("3\x01"));
  EXPECT_EQ(cell(0, 0).attribute, 0);
  EXPECT_EQ(cell(0, 1).character, ' ');
  EXPECT_EQ(cell(0, 1).attribute, 0x01);
  EXPECT_EQ(cell(0, 79).background, 4);
}

TEST_F(TermwinTest, BellAndMessageBeeps) {
  feed("\a" + esc("7\x07"));
  EXPECT_EQ(g_host_beep_count, 2u);
}

TEST_F(TermwinTest, ColumnModeSwitchesAndTicksTheMenu) {
  feed("old" + esc("[?3h"));
  EXPECT_EQ(tw->columns, 132);
  EXPECT_EQ(g_132_columns, 1);
  EXPECT_TRUE(g_host_terminal_menu.checked[2]);
  // The carriage return ends the stretch after ESC [?3h in which text is dropped. Column 131 is
  // the last one in this mode.
  feed("\r" + at(0, 131) + "W");
  // Also shows that the switch cleared the screen, as "old" is gone from the first columns.
  EXPECT_EQ(row(0), std::string(131, ' ') + "W");
  EXPECT_EQ(row(1), "");
  EXPECT_EQ(tw->cursor_row, 1);  // wrapped at 132
  // Editing at the last column of the last row stays inside the buffer.
  feed(at(24, 131) + "Z" + esc("3\x04") + esc("3\x06") + esc("3\x01"));
  EXPECT_EQ(termwin_dump_row(*tw, 24).size(), 132u);
  feed(esc("[?3l"));
  EXPECT_EQ(tw->columns, 80);
  EXPECT_FALSE(g_host_terminal_menu.checked[2]);
  EXPECT_EQ(row(0), "");
  // The buffer stays in one piece across the switch: the rows are 80 apart again.
  feed(at(1, 0) + "R1");
  EXPECT_EQ(row(1), "R1");
}

TEST_F(TermwinTest, ColumnModeWithoutTheMenuIsIgnored) {
  g_host_terminal_menu.present = false;
  // The sequence is still parsed without the menu: the width stays 80, yet AB is swallowed up to
  // the carriage return.
  feed(esc("[?3h") + "AB\rC");
  EXPECT_EQ(tw->columns, 80);
  EXPECT_EQ(row(0), "C");
}

TEST_F(TermwinTest, CreationIn132ColumnMode) {
  termwin_destroy(window);
  g_132_columns = 1;
  ASSERT_EQ(termwin_create(TermWindowCreate{window, 80, 25}), 1);
  // The fixture's tw belonged to the record just destroyed, so it must be looked up again before
  // use. The new record has 132 columns although 80 were requested, because the global mode flag
  // wins.
  tw = termwin_from_hwnd(window);
  EXPECT_EQ(tw->columns, 132);
  EXPECT_GE(tw->cells.size(), 132u * 25u);
  feed(at(24, 131) + "Z");
  EXPECT_EQ(termwin_dump_row(*tw, 24).back(), 'Z');
}

TEST_F(TermwinTest, ConvertLineGraphicsBothWays) {
  feed(esc("G\x01") + "\x82\x83" + esc("G"s + '\0') + "\xDA");
  EXPECT_EQ(cell(0, 0).character, 0xDA);
  feed(esc("\\"s + '\0'));
  EXPECT_EQ(cell(0, 0).character, 0x82);
  EXPECT_EQ(cell(0, 1).character, 0x83);
  EXPECT_EQ(cell(0, 2).character, 0xDA);  // not a line-graphics cell
  feed(esc("\\\x01"));
  EXPECT_EQ(cell(0, 0).character, 0xDA);
  EXPECT_EQ(cell(0, 1).character, 0xBF);
}

TEST_F(TermwinTest, BuiltinFaceKeepsLineGraphicsCodes) {
  // With this flag set the code is stored as it came; in the previous test the same 0x82 became
  // 0xDA.
  g_builtin_face_selected = 1;
  feed(esc("G\x01") + "\x82");
  EXPECT_EQ(cell(0, 0).character, 0x82);
}

TEST_F(TermwinTest, NationalTranslationOfPrinterText) {
  uint8_t text[] = {'[', '\\', 'A'};
  feed(esc("8\x04"));
  // Translates the buffer in place with the set that ESC 8 selected for this window; bytes outside
  // the set, such as A, are left alone.
  EXPECT_EQ(termwin_translate_national(window, text, 3), 1);
  EXPECT_EQ(text[0], 0xC4);
  EXPECT_EQ(text[1], 0xD6);
  EXPECT_EQ(text[2], 'A');
  EXPECT_EQ(termwin_translate_national(0, text, 3), 0);
}

TEST_F(TermwinTest, EmptyTheInputRing) {
  termwin_wnd_proc(window, kMsgChar, 'a', 0);
  termwin_wnd_proc(window, kMsgChar, 'b', 0);
  EXPECT_EQ(termwin_input_count(window), 2);
  feed(esc("3\x08"));
  EXPECT_EQ(termwin_input_count(window), 0);
  // Both indices return to 0. Merely making them equal would also give a count of 0 but would not
  // pass here.
  EXPECT_EQ(tw->input_read, 0u);
  EXPECT_EQ(tw->input_write, 0u);
}

TEST_F(TermwinTest, CaptureOpensTheFileWithItsParameters) {
  static std::string opened_file, opened_parameters;
  // Results above 32 count as success, so 33 opens quietly and the 2 set further down brings up
  // the message box. Being static, the variable can be changed between calls and read by a lambda
  // that captures nothing.
  static int result = 33;
  g_host_shell_opener = [](const std::string& f, const std::string& p) {
    opened_file = f;
    opened_parameters = p;
    return result;
  };
  // ESC O 1 starts the capture and ESC O 0 ends it and opens the file. An unquoted name stops at
  // the first space, which belongs to neither part.
  feed(esc("O\x01") + "report.txt -p 2" + esc("O"s + '\0'));
  EXPECT_EQ(opened_file, "report.txt");
  EXPECT_EQ(opened_parameters, "-p 2");
  EXPECT_EQ(row(0), "");  // captured text is not printed
  EXPECT_EQ(tw->capture_length, 0);
  EXPECT_EQ(g_host_box_count, 0u);

  // A quoted name may contain spaces. What follows the closing quote is passed on unchanged, so
  // the parameters keep their leading space.
  feed(esc("O\x01") + "\"my file.txt\" x" + esc("O"s + '\0'));
  EXPECT_EQ(opened_file, "my file.txt");
  EXPECT_EQ(opened_parameters, " x");

  result = 2;
  feed(esc("O\x01") + "missing.doc" + esc("O"s + '\0'));
  EXPECT_EQ(g_host_box_count, 1u);
  EXPECT_EQ(g_host_last_box.text, "Cannot open file: missing.doc");
  EXPECT_EQ(g_host_last_box.caption, "");
}

TEST_F(TermwinTest, CaptureHoldsAtMost1023Bytes) {
  static size_t opened_length = 0;
  g_host_shell_opener = [](const std::string& f, const std::string&) {
    opened_length = f.size();
    return 33;
  };
  // Of the 2000 bytes, 1023 are kept and the rest dropped, which leaves index 1023 for the
  // terminating zero.
  feed(esc("O\x01") + std::string(2000, 'a'));
  EXPECT_EQ(tw->capture_length, 1023);
  EXPECT_EQ(tw->capture_buffer[1023], 0);
  feed(esc("O"s + '\0'));
  EXPECT_EQ(opened_length, 1023u);
}

TEST_F(TermwinTest, CaptureOpensThroughTheHostWithoutAShell) {
  // No opener replaced: a file that does not exist fails without running anything.
  feed(esc("O\x01") + "/nonexistent/dir/x;touch /tmp/kb_never" + esc("O"s + '\0'));
  EXPECT_EQ(g_host_box_count, 1u);
  // Had the name gone through a shell, the part after the semicolon would have created this file;
  // a nonzero result means it does not exist.
  EXPECT_NE(access("/tmp/kb_never", F_OK), 0);
}

// A program's output can name a file to show, never one to run: an
// executable script, a directory or an option-like name end in the box.
TEST_F(TermwinTest, CapturedExecutablesAreNeverRun) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/kbcaptureXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/run.sh";
  const std::string mark = std::string(dir) + "/ran";
  FILE* f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "#!/bin/sh\ntouch %s\n", mark.c_str());
  fclose(f);
  // The execute bit matters: without it the script could not be started directly, and the missing
  // mark file would prove little.
  chmod(script.c_str(), 0755);
  const std::string names[] = {script, dir, "-x", "ftp://example.invalid/x"};
  uint32_t boxes = 0;
  for (const std::string& name : names) {
    feed(esc("O\x01") + name + esc("O"s + '\0'));
    EXPECT_EQ(g_host_box_count, ++boxes) << name;
    EXPECT_EQ(g_host_last_box.text, "Cannot open file: " + name);
  }
  // Leaves a script started in the background 100 ms to create its mark before the check.
  usleep(100000);
  EXPECT_NE(access(mark.c_str(), F_OK), 0);
  EXPECT_LE(host_shell_open_safely(script, ""), 32);
  unlink(script.c_str());
  rmdir(dir);
}

TEST_F(TermwinTest, HandleWithoutARecord) {
  EXPECT_EQ(termwin_write(0, reinterpret_cast<const uint8_t*>("x"), 1), 0);
  EXPECT_EQ(termwin_write(9999, reinterpret_cast<const uint8_t*>("x"), 1), 0);
  EXPECT_EQ(termwin_destroy(9999), 0);
  // The input functions answer -1 for an unknown handle, because 0 is a valid count for an empty
  // ring; write and destroy answer 0.
  EXPECT_EQ(termwin_input_count(9999), -1);
  uint8_t b = 0;
  EXPECT_EQ(termwin_read_input(9999, &b), -1);
  EXPECT_EQ(termwin_from_hwnd(0), nullptr);
}

TEST_F(TermwinTest, CreationRefusesAScreenWithoutRows) {
  // One row is already too few, so the row limit is not simply zero.
  EXPECT_EQ(termwin_create(TermWindowCreate{window, 80, 1}), 0);
  EXPECT_EQ(termwin_create(TermWindowCreate{window, 0, 25}), 0);
  EXPECT_EQ(termwin_from_hwnd(window), tw);  // the registered record stays
}
