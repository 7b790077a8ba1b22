// The window terminal as a user reaches it: DEV T0,5 with the shipped
// TCONFIGW, headless, its screen read from the KB_SCREEN_DUMP file. Output
// is written into the main window (wrap, scroll, clears, line graphics),
// mnemonics are checked, line input reads standard input, and a listing at
// the console does not page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/shell_text.h"
#include "terminals/terminal_model.h"
#include "tests/support/run_kbasic.h"
#include "tests/terminals/socket_terminal.h"

namespace {

using shell_text::read_file;

using shell_text::write_file;

// A task directory whose terminal is a window terminal.
std::string window_task_dir(const std::string& extra_ipl = "") {
  const std::string dir = make_temp_dir();
  const std::string kbasic = KBASIC_PATH;
  std::filesystem::copy_file(kbasic.substr(0, kbasic.rfind('/')) + "/TCONFIGW", dir + "/TCONFIGW");
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\n" + extra_ipl +
                                        "DEV T0,5,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  return dir;
}

struct ScreenRun {
  KbasicRun run;
  std::vector<std::string> rows;  // the dumped screen, one string per row
};

ScreenRun run_on_window_terminal(const std::string& input, const std::string& extra_ipl = "") {
  const std::string dir = window_task_dir(extra_ipl);
  ScreenRun r;
  r.run = run_kbasic(input, {}, {"KB_SCREEN_DUMP=" + dir + "/screen.txt"}, dir);
  const std::string text = read_file(dir + "/screen.txt");
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    r.rows.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return r;
}

std::string trimmed(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

}  // namespace

// Each program starts on a cleared screen ('CS'), so rows count from 0.
TEST(WindowTerminalWrite, TextLandsInTheMainWindow) {
  struct Case {
    const char* name;
    const char* program;
    int row;
    std::string text;  // the trimmed row
  } cases[] = {
      {"clear keeps only what follows", "PRINT 'CS',\"AB\",'CS',\"CD\",\n", 0, "CD"},
      {"TAB and BEL are dropped", "PRINT 'CS',\"A\"+$09$+\"B\"+$07$+\"C\",\n", 0, "ABC"},
      {"a back space from column 0 goes to the row above", "PRINT 'CS',@(0,3),'BS',\"X\",\n", 2,
       std::string(79, ' ') + "X"},
      {"a wrapped row then LF on the last row scrolls once", "PRINT 'CS',@(0,23),DIM(80,\"Y\"),'LF',\n", 22,
       std::string(80, 'Y')},
      {"a long text wraps onto the next row", "PRINT 'CS',DIM(85,\"W\"),\n", 1, "WWWWW"},
      {"'CL' clears to the row end", "PRINT 'CS',\"ABCDEF\",@(2,0),'CL',\n", 0, "AB"},
      {"'LI' inserts a row", "PRINT 'CS',\"ONE\",@(0,0),'LI',\"TWO\",\n", 1, "ONE"},
      {"'EM' ignores an undefined mnemonic", "PRINT 'CS','EM','XQ',\"A\",\n", 0, "A"},
  };
  for (const Case& c : cases) {
    const ScreenRun r = run_on_window_terminal(c.program);
    ASSERT_GT(r.rows.size(), static_cast<size_t>(c.row)) << c.name << r.run.out;
    EXPECT_EQ(trimmed(r.rows[c.row]), c.text) << c.name;
  }
}

// The last row keeps nothing after its line feed: the scroll left it blank,
// and the cell a terminal scrolls at is the last one of that row.
TEST(WindowTerminalWrite, TheLastRowIsBlankAfterTheScroll) {
  const ScreenRun r = run_on_window_terminal("PRINT 'CS',@(0,23),DIM(80,\"Y\"),'LF',\n");
  ASSERT_GE(r.rows.size(), 24u);
  EXPECT_EQ(trimmed(r.rows[23]), "");
  // Standard output keeps the plain text.
  EXPECT_NE(r.run.out.find(std::string(80, 'Y')), std::string::npos);
}

TEST(WindowTerminalWrite, LineGraphicsCodesShowTheLineCharacters) {
  const ScreenRun r = run_on_window_terminal("PRINT 'CS',$C0C1C2$,'G3',\n");
  ASSERT_FALSE(r.rows.empty());
  // The emulator's horizontal, vertical, top-left and top-right lines, in
  // the dump as UTF-8.
  EXPECT_EQ(r.rows[0].substr(0, 12), "\u2500\u2502\u250C\u2510");
}

TEST(WindowTerminalWrite, UndefinedMnemonicsFailUnlessIgnored) {
  struct Case {
    const char* program;
    bool error;
  } cases[] = {
      {"PRINT 'XQ'\n", true},
      {"PRINT 'EM','XQ',\"A\"\n", false},
      {"PRINT 'EM'\nPRINT 'BM','XQ'\n", true},
      // A long name of a length the table has no word of.
      {"PRINT 'CS'," "$1B05$+\"ABCDE\"\n", true},
      // A long name whose letters run past the text.
      {"PRINT $1B08$+\"RE\"\n", true},
  };
  for (const Case& c : cases) {
    const KbasicRun r = run_on_window_terminal(c.program).run;
    EXPECT_EQ(r.out.find("!ERROR=29") != std::string::npos, c.error) << c.program << r.out;
  }
}

// A mnemonic cut short at the end of a PRINT is undefined there; the next
// output still shows on standard output.
TEST(WindowTerminalWrite, ACutMnemonicTakesNothingFromLaterOutput) {
  for (const char* cut : {"$1B08$", "$1B02$", "$1B01FF$", "$1B$"}) {
    const KbasicRun r = run_on_window_terminal(std::string("PRINT ") + cut + ",\nPRINT \"OK\"\n").run;
    EXPECT_NE(r.out.find("READY\n\n!ERROR=29  (Undefined Mnemonic Constant)\n\nREADY\nOK\n"), std::string::npos)
        << cut << r.out;
  }
}

// 'WC' deletes every window but the main one, also when SELECT has lifted
// the main window above the others.
TEST(WindowTerminalWrite, WindowsClearKeepsOnlyTheMainWindow) {
  for (const char* select : {"", "WINDOW SELECT (\"0\")\n", "WINDOW SELECT (\"A\")\n"}) {
    const KbasicRun r = run_on_window_terminal(std::string("WINDOW CREATE (20,5,10,5)\"NAME=A\"\n"
                                                           "WINDOW CREATE (20,5,30,5)\"NAME=B\"\n") +
                                               select +
                                               "PRINT 'WC',\n"
                                               "L$=WIN(GETLIST); PRINT \"[\",HTA(L$),\"]\"\n"
                                               "WINDOW DELETE (\"0\")\n")
                            .run;
    EXPECT_NE(r.out.find("[00013020202020202020]"), std::string::npos)
        << select << r.out;
    EXPECT_NE(r.out.find("!ERROR=72"), std::string::npos) << select << r.out;
  }
}

TEST(WindowTerminalWrite, ReadLineCopiesTheCursorRowAsTypedInput) {
  const KbasicRun r =
      run_on_window_terminal("PRINT 'CS',@(0,5),\"HELLO THERE\",@(0,5),'RL',; INPUT A$; PRINT \"[\"+A$+\"]\"\n").run;
  EXPECT_NE(r.out.find("[HELLO THERE" + std::string(69, ' ') + "]"), std::string::npos) << r.out;
}

TEST(WindowTerminalWrite, LineInputLimitsAndModes) {
  struct Case {
    const char* input;
    const char* shown;
  } cases[] = {
      // SIZ= ends the input at five; the rest stays typed ahead.
      {"INPUT (0,SIZ=5)A$; PRINT A$,CTL; INPUT B$; PRINT \"[\"+B$+\"]\"\nABCDEFG\n", "ABCDE 5\n[FG]"},
      // LEN= refuses the rest of the line.
      {"INPUT (0,LEN=3)A$; PRINT \"[\"+A$+\"]\"\nABCDEF\n", "[ABC]"},
      // 'UC' stores lower-case letters in upper case.
      {"PRINT 'UC',; INPUT A$; PRINT A$\nabc\n", "ABC"},
      // F1 (its bytes in the WINDOWS model) ends the input with CTL 1.
      {"INPUT A$; PRINT CTL\nAB\x81" "A\n", " 1"},
      // Standard input is UTF-8: one character each, in typed lines and input.
      {"PRINT LEN(\"Gr\u00FC\u00DFe\")\nINPUT A$; PRINT LEN(A$),A$\nGr\u00FC\u00DFe\n", " 5\n 5Gr\u00FC\u00DFe"},
  };
  for (const Case& c : cases) {
    const KbasicRun r = run_on_window_terminal(c.input).run;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.input << "\n" << r.out;
  }
}

// Headless nobody sees a page: a listing or a DUMP at the console runs
// through without its prompt, and the lines typed behind it run as typed
// (a page's key would have been taken from them). At a terminal the
// listing pages (WindowInputTmux).
TEST(WindowTerminalWrite, ListingAndDumpDoNotPageHeadless) {
  struct Case {
    int lines;
    const char* statement;
  } cases[] = {
      {22, "LIST"},  // one page
      {23, "LIST"},  // the 23rd line would fill the page
      {60, "LIST"},  // would be three pages
      {0, "DUMP"},   // its settings alone fill several pages
      {40, "DUMP"},  // and the variables
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines, " + c.statement);
    std::string input;
    for (int i = 1; i <= c.lines; ++i) {
      const std::string n = std::to_string(i);
      input += n + "0 A" + n + "=" + n + "\n";
    }
    if (c.lines > 0 && std::string(c.statement) == "DUMP") input += "RUN\n";
    input += std::string(c.statement) + "\nPRINT 4321\nPRINT 8765\n";
    const ScreenRun r = run_on_window_terminal(input);
    EXPECT_TRUE(contains(r.run.out, " 4321\n")) << r.run.out;
    EXPECT_TRUE(contains(r.run.out, " 8765\n")) << r.run.out;
    EXPECT_FALSE(contains(r.run.out, "!ERROR")) << r.run.out;
    for (const std::string& row : r.rows) EXPECT_FALSE(contains(row, "<<Any key")) << row;
  }
}

// 'WS' and 'NS' switch the emulator to 132 and 80 columns; with the main
// window current the windows follow: the main window is as wide as the
// screen, and positions past column 79 reach the screen.
TEST(WindowTerminalWrite, WideAndNarrowScreenResizeTheMainWindow) {
  struct Case {
    const char* name;
    const char* program;
    int row;
    std::string text;
  } cases[] = {
      {"wide: column 131 is the main window's", "PRINT 'WS','CS',@(125,2),\"ABCDEF\",\n", 2,
       std::string(125, ' ') + "ABCDEF"},
      {"the cursor of a wide main window wraps at column 132",
       "PRINT 'WS','CS',DIM(135,\"W\"),\n", 1, "WWW"},
      {"narrow again: 80 columns", "PRINT 'WS','NS','CS',DIM(85,\"N\"),\n", 1, "NNNNN"},
      {"the text before the switch is painted again after it",
       "PRINT 'CS',@(0,5),\"KEPT\",'WS',\n", 5, "KEPT"},
      // Another window current: the screen switches, the windows stay.
      {"a window current: the main window keeps 80 columns",
       "WINDOW CREATE (10,3,0,0)\nPRINT 'WS',\nWINDOW DELETE (\"1\")\nPRINT 'CS',DIM(85,\"M\"),\n", 1, "MMMMM"},
  };
  for (const Case& c : cases) {
    const ScreenRun r = run_on_window_terminal(c.program);
    ASSERT_GT(r.rows.size(), static_cast<size_t>(c.row)) << c.name << r.run.out;
    EXPECT_EQ(trimmed(r.rows[c.row]), c.text) << c.name << "\n" << r.run.out;
    EXPECT_EQ(r.run.out.find("ERROR"), std::string::npos) << c.name << r.run.out;
  }
}

// A model whose attributes take a screen cell (A8), loaded by a program
// through SL ... EL: the reverse text keeps its columns, each attribute
// change standing in a cell of its own.
TEST(WindowTerminalWrite, AttributesThatTakeACellKeepTheirCells) {
  std::vector<uint8_t> model;
  std::string error;
  ASSERT_TRUE(assemble_model_text(windows_model_text() + "MNEMONIC A8 : 00\n", model, error)) << error;
  const std::string hex = model_hex(model);
  std::string program = "A$=\"\"\n";
  for (size_t at = 0; at < hex.size(); at += 200) program += "A$=A$+\"" + hex.substr(at, 200) + "\"\n";
  const std::string show = "PRINT 'CS',\"A\",'BR',\"BC\",'ER',\"D\",\n";
  const ScreenRun plain = run_on_window_terminal(show);
  ASSERT_FALSE(plain.rows.empty()) << plain.run.out;
  EXPECT_EQ(trimmed(plain.rows[0]), "ABCD");
  const ScreenRun r = run_on_window_terminal(program + "PRINT 'SL',A$,'EL',\n" + show);
  ASSERT_FALSE(r.rows.empty()) << r.run.out;
  EXPECT_EQ(trimmed(r.rows[0]), "A BC D") << r.run.out;
  EXPECT_EQ(r.run.out.find("ERROR"), std::string::npos) << r.run.out;
}

// A window terminal needs its model from TCONFIGW: without one the start
// shows why in the error box (headless: standard error) and ends.
TEST(WindowTerminalWrite, NoModelInTheConfigurationEndsTheStart) {
  struct Case {
    const char* name;
    bool keep_file;
    std::vector<std::string> args;
  } cases[] = {
      {"no TCONFIGW on the disks", false, {}},
      // The shipped map names a model for two-character task IDs only.
      {"no model for the task ID", true, {"T123"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = window_task_dir();
    if (!c.keep_file) std::filesystem::remove(dir + "/TCONFIGW");
    const KbasicRun r = run_kbasic("PRINT \"SHOWN\"\n", c.args, {}, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Basic was unable to locate either the TERMINAL id or the MODEL code"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("SHOWN"), std::string::npos) << r.out;
    std::filesystem::remove_all(dir);
  }
}
