// The WINDOW command executor on a window terminal whose bytes go into this
// process's terminal emulator: commands are put into the I/O buffer as the
// statement lays them out, and the tests read the window records, the
// replies and the emulator's cells.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "startup/prm_options.h"
#include "statements/stmt_window.h"
#include "support/tmux_session.h"
#include "terminal_fixture.h"
#include "terminals/window_task.h"
#include "terminals/window_commands.h"
#include "terminals/window_system.h"
#include "terminals/window_regions.h"

namespace {

class WindowCommandTest : public TerminalTest {
 protected:
  WindowSystem* ws = nullptr;

  void SetUp() override {
    TerminalTest::SetUp();
    saved_count_ = g_prm_windowcount;
    dev.window_kind = 1;
    ws = window_system_of(&dev);
    ASSERT_EQ(window_system_init(*ws), 0);
    g_window_system = ws;
  }
  void TearDown() override {
    reset_window_systems();
    g_prm_windowcount = saved_count_;
    TerminalTest::TearDown();
  }

  static void add16(std::vector<uint8_t>& v, int x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
  }
  static void add_name(std::vector<uint8_t>& v, const std::string& n) {
    v.push_back(4);
    v.push_back(static_cast<uint8_t>(n.size()));
    v.insert(v.end(), n.begin(), n.end());
  }
  static void add_text(std::vector<uint8_t>& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

  // Runs one command; the window error number, 0 when it succeeded.
  int run(uint8_t group, uint8_t selector, const std::vector<uint8_t>& args) {
    std::vector<uint8_t> command(kWindowHeaderBytes);
    command.insert(command.end(), args.begin(), args.end());
    window_finish_header(command, group, selector);
    std::memcpy(g_io_buffer, command.data(), command.size());
    g_io_status = 0;
    g_error_number = 0;
    exec_window_command(0);
    return (g_io_status & kStatusFailed) ? g_error_number : 0;
  }
  int cmd(uint8_t selector, const std::vector<uint8_t>& args = {}) { return run(0, selector, args); }

  int create(int columns, int rows, int column, int row, const std::vector<uint8_t>& options = {}) {
    std::vector<uint8_t> a;
    for (int x : {columns, rows, column, row}) add16(a, x);
    a.insert(a.end(), options.begin(), options.end());
    return cmd(0, a);
  }

  // The reply the last command left, from byte 11.
  std::vector<uint8_t> reply() const {
    const size_t count = static_cast<size_t>(g_io_buffer[6]) << 8 | g_io_buffer[7];
    return std::vector<uint8_t>(g_io_buffer + 11, g_io_buffer + 2 + count);
  }
  static int be16(const std::vector<uint8_t>& v, size_t at) { return v[at] << 8 | v[at + 1]; }

  std::vector<uint8_t> getinfo() {
    EXPECT_EQ(cmd(30), 0);
    return reply();
  }

 private:
  uint32_t saved_count_ = 0;
};

TEST_F(WindowCommandTest, StackErrorsAndTheWorldsEdge) {
  EXPECT_EQ(create(10, 5, 995, 0), 87);
  EXPECT_EQ(create(10, 0, 0, 0), 93);
  EXPECT_EQ(ws->active_count, 1);
  std::vector<uint8_t> main_name;
  add_name(main_name, "0");
  EXPECT_EQ(cmd(1, main_name), 72);  // DELETE ("0")
  EXPECT_EQ(cmd(4), 72);             // POP
  EXPECT_EQ(cmd(17), 13);            // SWAP
  std::vector<uint8_t> missing;
  add_name(missing, "NOPE");
  EXPECT_EQ(cmd(1, missing), 88);
  EXPECT_EQ(cmd(2, missing), 88);
  EXPECT_EQ(cmd(13, missing), 88);
  EXPECT_EQ(create(10, 5, 990, 0), 0);
  EXPECT_EQ(ws->active_count, 2);
  EXPECT_EQ(cmd(17), 0);  // SWAP: the main window is current again
  EXPECT_TRUE(ws->cur_window->flags & kWinMain);
}

TEST_F(WindowCommandTest, TheRecordPoolLimitsTheWindows) {
  reset_window_systems();
  g_prm_windowcount = 7;  // PRM WINDOWCOUNT=5 and the two screen images
  ws = window_system_of(&dev);
  ASSERT_EQ(window_system_init(*ws), 0);
  g_window_system = ws;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(create(10, 5, 0, 0), 0) << i;
  EXPECT_EQ(create(10, 5, 0, 0), 71);
  EXPECT_EQ(cmd(3), 71);  // PUSH
}

TEST_F(WindowCommandTest, NamesSavedWindowsAndDeleteAll) {
  std::vector<uint8_t> three = {4, 1, '3'};
  ASSERT_EQ(create(10, 5, 0, 0), 0);
  ASSERT_EQ(create(10, 5, 0, 0, three), 0);
  EXPECT_EQ(create(10, 5, 0, 0, three), 88);
  ASSERT_EQ(create(10, 5, 0, 0), 0);
  EXPECT_EQ(std::string(ws->cur_window->name, 8), "4       ");
  // SAVE of the current window under a new name: a copy, the screen stays.
  std::vector<uint8_t> kept;
  add_name(kept, "KEPT");
  ASSERT_EQ(cmd(6, kept), 0);
  EXPECT_EQ(ws->saved_count, 1);
  EXPECT_EQ(std::string(ws->cur_window->name, 8), "4       ");
  EXPECT_EQ(cmd(6, kept), 88);
  // The active list from the bottom up.
  ASSERT_EQ(run(1, 0, {}), 0);
  std::vector<uint8_t> list = reply();
  ASSERT_EQ(be16(list, 0), 4);
  EXPECT_EQ(std::string(list.begin() + 2, list.end()), "0       1       3       4       ");
  ASSERT_EQ(cmd(1 | 0x80, {2}), 0);  // DELETE ALL
  EXPECT_EQ(ws->active_count, 1);
  EXPECT_EQ(ws->saved_count, 0);
  EXPECT_EQ(cmd(13, kept), 88);
}

TEST_F(WindowCommandTest, BorderAndCentredTitleOnTheScreen) {
  std::vector<uint8_t> options = {0, 2, '*', 2, 6};
  add_text(options, "ABCDEF");
  options.insert(options.end(), {3, 7});
  ASSERT_EQ(create(20, 5, 10, 2, options), 0);
  EXPECT_EQ(row(2).substr(10, 20), "*******ABCDEF*******");
  EXPECT_EQ(row(3).substr(10, 20), "*                  *");
  // The window's region is its inside.
  const std::vector<uint8_t> info = getinfo();
  ASSERT_EQ(info.size(), 138u);
  EXPECT_EQ(be16(info, 20), 20);
  EXPECT_EQ(be16(info, 22), 5);
  EXPECT_EQ(be16(info, 28), 18);
  EXPECT_EQ(be16(info, 30), 3);
  EXPECT_EQ(info[43] & 0x20, 0x20);
  // Deleting it gives back what it covered.
  ASSERT_EQ(cmd(4), 0);
  EXPECT_EQ(row(2), "");
}

TEST_F(WindowCommandTest, PutTextFormsAndTheirRanges) {
  ASSERT_EQ(create(20, 5, 0, 0), 0);
  ws->cur_window->cursor_column = 5;
  ws->cur_window->cursor_row = 2;
  auto put_char = [&](int column, int row, int length, const std::string& text) {
    std::vector<uint8_t> a;
    for (int x : {column, row, length}) add16(a, x & 0xFFFF);
    add16(a, static_cast<int>(text.size()));
    add_text(a, text);
    return cmd(21, a);
  };
  EXPECT_EQ(put_char(-1, -1, -3, "ABCDEFGHIJKLMN"), 94);
  EXPECT_EQ(put_char(-1, -1, -3, "ABCDEFGHIJKLMNO"), 0);
  EXPECT_EQ(row(2), "     ABCDEFGHIJKLMNO");
  EXPECT_EQ(put_char(19, 4, 2, "XY"), 94);      // past the region's end
  EXPECT_EQ(put_char(0, 5, 1, "X"), 94);        // no row 5
  EXPECT_EQ(put_char(0, 0, 1, "\x01"), 92);     // unprintable
  EXPECT_EQ(put_char(0, 0, -4, "Q"), 0);        // row start through column 0
  EXPECT_EQ(row(0), "Q");
  // A text query of the same range reads it back.
  std::vector<uint8_t> q;
  for (int x : {5, 2, 3}) add16(q, x);
  ASSERT_EQ(run(1, 8, q), 0);
  const std::vector<uint8_t> got = reply();
  EXPECT_EQ(std::string(got.begin(), got.end()), "ABC");
}

TEST_F(WindowCommandTest, IoRegionPanelsAndResize) {
  std::vector<uint8_t> border = {0, 1};
  border.insert(border.end(), {19, 1});  // PANELCOUNT=1
  ASSERT_EQ(create(40, 12, 10, 5, border), 0);
  WindowRecord* w = ws->cur_window;
  std::vector<uint8_t> region = {3};
  for (int x : {10, 5, 2, 3}) add16(region, x);
  ASSERT_EQ(cmd(14 | 0x80, region), 0);
  EXPECT_EQ(w->region_column_offset, 3);
  EXPECT_EQ(w->region_row_offset, 4);
  EXPECT_EQ(w->region_columns, 10);
  std::vector<uint8_t> too_big = {3};
  for (int x : {40, 5, 0, 0}) add16(too_big, x);
  EXPECT_EQ(cmd(14 | 0x80, too_big), 87);
  ASSERT_EQ(cmd(14 | 0x80, {4}), 0);
  EXPECT_EQ(w->region_column_offset, 1);
  EXPECT_EQ(w->region_columns, 38);
  // One panel fits the window's capacity; the second is refused.
  auto panel = [&](const std::string& name) {
    std::vector<uint8_t> a = {3};
    for (int x : {10, 4, 0, 0}) add16(a, x);
    add_name(a, name);
    return cmd(15 | 0x80, a);
  };
  ASSERT_EQ(panel("P1"), 0);
  EXPECT_EQ(w->selected_panel, 0);
  EXPECT_EQ(panel("P2"), 71);
  std::vector<uint8_t> sel = {11};
  add_name(sel, "P9");
  EXPECT_EQ(cmd(15 | 0x80, sel), 88);
  ASSERT_EQ(cmd(15 | 0x80, {0}), 0);
  EXPECT_EQ(w->selected_panel, -1);
  // RESIZE with UPDOWN=UP and 3 more rows moves the top up by 3.
  std::vector<uint8_t> resize;
  add16(resize, 40);
  add16(resize, 15);
  resize.insert(resize.end(), {17, 13});
  ASSERT_EQ(cmd(10, resize), 0);
  EXPECT_EQ(w->world_row, 2);
  EXPECT_EQ(w->rows, 15);
  std::vector<uint8_t> zero;
  add16(zero, 0);
  add16(zero, 3);
  EXPECT_EQ(cmd(10, zero), 93);
}

TEST_F(WindowCommandTest, FunctionKeySets) {
  ws->function_key_count = 10;
  auto fkeys = [&](const std::vector<uint8_t>& entries) {
    std::vector<uint8_t> a = {0};
    a.insert(a.end(), entries.begin(), entries.end());
    return cmd(8, a);
  };
  EXPECT_EQ(fkeys({0, 1, 'A'}), 95);
  EXPECT_EQ(fkeys({11, 1, 'A'}), 95);
  EXPECT_EQ(fkeys({1, 5, 'A'}), 46);
  ASSERT_EQ(fkeys({1, 6, 'H', 'E', 'L', 'L', 'O', '\r', 2, 1, 'B'}), 0);
  // A pushed window shares the set until it changes its own.
  ASSERT_EQ(cmd(3), 0);
  ASSERT_EQ(fkeys({2, 0}), 0);
  EXPECT_EQ(ws->cur_window->function_keys->entries, (std::vector<uint8_t>{1, 6, 'H', 'E', 'L', 'L', 'O', '\r'}));
  EXPECT_EQ(ws->cur_window->below->function_keys->entries.size(), 11u);
}

TEST_F(WindowCommandTest, ShortCommandsAndMapErrors) {
  EXPECT_EQ(cmd(0, {0, 10}), 46);  // CREATE with one number
  std::vector<uint8_t> put = {0};
  add16(put, 8);
  add16(put, 4);  // four maps
  add16(put, 1);
  add16(put, 0);
  add16(put, 0);
  EXPECT_EQ(cmd(16, put), 89);
  std::vector<uint8_t> type = {0};
  add16(type, 7);
  add16(type, 1);
  add16(type, 1);
  add16(type, 5);
  type.push_back('x');
  EXPECT_EQ(cmd(16, type), 91);
  EXPECT_EQ(cmd(11 | 0x80, {6, 0}), 46);  // SCROLL count cut short
  EXPECT_EQ(cmd(11 | 0x80, {6}), 0);      // no count: one step
}

// Random commands must end with a reply or a window error, never a crash
// or a write outside a buffer (run under the sanitizers).
TEST_F(WindowCommandTest, RandomCommandBytes) {
  std::mt19937 rng(34);
  for (int round = 0; round < 4000; ++round) {
    const uint8_t group = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 4 : 0);
    const uint8_t selector = static_cast<uint8_t>(rng() % 40 | (rng() % 2 ? 0x80 : 0));
    std::vector<uint8_t> args(rng() % 48);
    for (uint8_t& b : args) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 256 : rng() % 24);
    const int before = ws->active_count;
    const int error = run(group, selector, args);
    ASSERT_GE(ws->active_count, 1) << round << " group " << int(group) << " selector " << int(selector)
                                   << " error " << error << " before " << before << " args " << ::testing::PrintToString(args);
    if (ws->active_count > 6) cmd(1 | 0x80, {2});
  }
  // A count that claims more than the buffer holds.
  g_io_buffer[0] = 0xFF;
  g_io_buffer[1] = 0xFF;
  g_io_status = 0;
  exec_window_command(0);
  EXPECT_TRUE(g_io_status & kStatusFailed);
  EXPECT_GE(ws->active_count, 1);
}

// ---- Through kbasic, on a window terminal -----------------------------------

TEST(WindowTaskCommands, StackErrorsAndTheRecordPool) {
  std::string out;
  const std::vector<int> errors = window_task::typed_errors(
      {"WINDOW CREATE (10,5,995,0)", "WINDOW DELETE (\"0\")", "WINDOW POP", "WINDOW SWAP",
       "WINDOW CREATE (10,5,990,0)", "WINDOW SWAP", "WINDOW SELECT (\"NONE\")", "WINDOW CREATE (10,0,0,0)"},
      &out, true);
  EXPECT_EQ(errors, (std::vector<int>{87, 72, 72, 13, 0, 0, 88, 93})) << out;
  const std::vector<int> pool = window_task::typed_errors(
      {"WINDOW CREATE (10,5,0,0)", "WINDOW CREATE (10,5,0,0)", "WINDOW CREATE (10,5,0,0)",
       "WINDOW CREATE (10,5,0,0)", "WINDOW CREATE (10,5,0,0)"},
      &out, true, "PRM WINDOWCOUNT=5\n");
  EXPECT_EQ(pool, (std::vector<int>{0, 0, 0, 0, 71})) << out;
  EXPECT_NE(out.find("!ERROR=71  (Windows Error: Too Many Active Windows or Panels)"), std::string::npos);
}

TEST(WindowTaskCommands, BordersAndTitles) {
  const window_task::Run r = window_task::run(
      "PRINT 'CS',\n"
      "WINDOW CREATE (20,5,10,2)\"BORDER=CHAR *|TITLE=ABCDEF|TITLEAT=CENTER\"\n"
      "WINDOW CREATE (20,5,40,2)\"BORDER=CHAR #|TITLE=\"+DIM(30,\"T\")\n"
      "WINDOW CREATE (10,3,10,12)\"TITLE=AB\"\n");
  EXPECT_EQ(r.row(2).substr(10, 20), "*******ABCDEF*******") << r.out;
  EXPECT_EQ(r.row(6).substr(10, 20), "********************");
  EXPECT_EQ(r.row(2).substr(40, 20), "##" + std::string(16, 'T') + "##");
  // A title alone asks for a line border, dumped in UTF-8 as the host
  // screen shows it.
  EXPECT_EQ(r.row(12).substr(10, 26), "\u250C\u2500AB\u2500\u2500\u2500\u2500\u2500\u2510") << r.out;
  EXPECT_EQ(r.row(13).substr(10, 14), "\u2502        \u2502");
  EXPECT_EQ(r.row(14).substr(10, 30), "\u2514" + [] {
    std::string s;
    for (int i = 0; i < 8; ++i) s += "\u2500";
    return s;
  }() + "\u2518");
}

TEST(WindowTaskCommands, GetinfoFieldsAndDefaultNames) {
  const window_task::Run r = window_task::run(
      "WINDOW CREATE (20,10,5,5)\"BORDER=CHAR *\"\n"
      "WINDOW GETINFO (A$[ALL])\n"
      "PRINT 'CS',\n"
      "PRINT HTA(A$[0]),\" \",HTA(A$[5]),\" \",HTA(A$[6]),\" \",HTA(A$[8]),\" \",HTA(A$[9]),\" \",HTA(A$[15](1,1))\n"
      "WINDOW DELETE (ALL)\n"
      "WINDOW CREATE (10,5,0,0)\n"
      "WINDOW CREATE (10,5,0,0)\"NAME=3\"\n"
      "WINDOW CREATE (10,5,0,0)\n"
      "DIM B$[9]\n"
      "WINDOW GETINFO (B$[ALL])\n"
      "PRINT \"[\",B$[1],\"] \",HTA(B$[0])\n");
  EXPECT_NE(r.out.find("001980 0014 000A 0012 0008 0F"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[4       ] 000900"), std::string::npos) << r.out;
  EXPECT_EQ(window_task::script_status_of(r), 0) << r.out;
}

// A program, so that the console's own lines go to a last small window
// (where a 14-letter text is the wrong length too).
TEST(WindowTaskCommands, PutTextFromTheCursor) {
  const window_task::Run r = window_task::run(
      "10 PRINT 'CS',\n"
      "20 WINDOW CREATE (20,5,0,0)\n"
      "30 PRINT @(5,2),\n"
      "40 WINDOW PUT TEXT CHAR (-1,-1,-3,\"ABCDEFGHIJKLMNO\")\n"
      "50 WINDOW PUT TEXT ROW (-2,\"12345678901234567890\")\n"
      "60 WINDOW PUT TEXT CHAR (0,4,-4,\"Z\")\n"
      "70 WINDOW CREATE (10,1,60,20)\n"
      "90 WINDOW PUT TEXT CHAR (-1,-1,-3,\"ABCDEFGHIJKLMN\")\n"
      "RUN\n");
  EXPECT_EQ(r.row(2).substr(0, 20), "     ABCDEFGHIJKLMNO") << r.out;
  EXPECT_EQ(r.row(0).substr(0, 20), "12345678901234567890");
  EXPECT_EQ(r.row(4).substr(0, 2), "Z ");
  EXPECT_NE(r.out.find("!ERROR=94  (Windows Error: Illegal Coordinate or Length for Get/Put Command)"),
            std::string::npos);
}

TEST(WindowTaskCommands, ShapeScrollAttrAndColour) {
  const window_task::Run r = window_task::run(
      "10 PRINT 'CS',\n"
      "20 WINDOW CREATE (30,8,10,5)\n"
      "30 PRINT \"LINE1\"\n"
      "40 PRINT \"LINE2\",\n"
      "50 WINDOW SHAPE (BOX,10,3,15,1)\"BORDER=CHAR #|TITLE=AB\"\n"
      "60 WINDOW SHAPE (LINE,HORIZONTAL,0,6,5)\"BORDER=CHAR =\"\n"
      "70 WINDOW SCROLL (UP)\n"
      "80 WINDOW ATTR (2)\n"
      "90 WINDOW COLOR (200)\n"
      "100 WINDOW GETINFO (A$[ALL])\n"
      "110 WINDOW CREATE (30,1,0,23)\n"
      "120 PRINT HTA(A$[12]),HTA(A$[15](1,1))\n"
      "RUN\n"
      "WINDOW SHAPE (BOX,40,3,0,0)\n");
  // SCROLL without a count: one row up, the box and the line with it.
  EXPECT_EQ(r.row(5).substr(10, 25), "LINE2          ##AB######") << r.out;
  EXPECT_EQ(r.row(6).substr(25, 10), "#        #");
  EXPECT_EQ(r.row(10).substr(10, 6), "===== ");
  EXPECT_NE(r.out.find("03C8"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("!ERROR=87"), std::string::npos) << r.out;
}

TEST(WindowTaskCommands, WinFunctionReplies) {
  const window_task::Run r = window_task::run(
      "10 WINDOW CREATE (20,5,10,5)\"NAME=LIST\"\n"
      "20 PRINT @(3,1),\"HELLO\",\n"
      "30 L$=WIN(GETLIST); C$=WIN(GETCURSOR); P$=WIN(GETCURSOR,PHYSICAL); T$=WIN(GETTEXTROW,1)\n"
      "40 S$=WIN(GETSAVEDLIST); A$=WIN(GETATTRCHAR,3,1,2)\n"
      "50 WINDOW CREATE (40,1,0,23)\n"
      "60 PRINT L$(11),\"|\",HTA(C$),\"|\",HTA(P$),\"|\",T$,\"|\",HTA(S$),\"|\",HTA(A$)\n"
      "RUN\n");
  EXPECT_NE(r.out.find("LIST    |00080001|00120006|   HELLO            |0000|0101"), std::string::npos) << r.out;
}

// CTL is shown by the INPUT's own line: the console's next line is read
// like any input and sets CTL again.
TEST(WindowTaskCommands, FunctionKeyTexts) {
  struct Case {
    const char* fkeys;
    const char* typed;  // after the F1 key
    const char* shown;
  } cases[] = {
      {"", "\n", "[]  1"},                                       // no text: F1 ends the input
      {"WINDOW FKEYS ($0106$+\"HELLO\"+$0D$)\n", "\n", "[HELLO]  0"},  // its CR ends it
      {"WINDOW FKEYS ($0102$+\"AB\")\n", "C\n", "[ABC]  0"},         // typed on after the text
  };
  for (const Case& c : cases) {
    const window_task::Run r = window_task::run(std::string(c.fkeys) +
                                                "INPUT A$; PRINT \"[\",A$,\"] \",CTL\n\x81\x41" + c.typed);
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.fkeys << r.out;
  }
  const window_task::Run r = window_task::run("WINDOW FKEYS ($0001$+\"X\")\n");
  EXPECT_NE(r.out.find("!ERROR=95  (Windows Error: Cannot Change a Function Key that Does Not Exist)"),
            std::string::npos);
}

// ---- At a real terminal ---------------------------------------------------------

class WindowTaskTmux : public ::testing::Test, protected TmuxServer {
 protected:
  WindowTaskTmux() : TmuxServer("kbwin34") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = "/tmp/" + socket_name();
    shell_output("mkdir -p " + dir_ + "/plain && touch " + dir_ + "/TERMINAL");
    std::ofstream(dir_ + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\n"
                                             "DEV T0,5,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
    const std::string kbasic = KBASIC_PATH;
    shell_output("cp " + kbasic.substr(0, kbasic.rfind('/')) + "/TCONFIGW " + dir_);
    tmux("new-session -d -x 80 -y 24 -s t \"cd " + dir_ + " && " KBASIC_PATH "; sleep 60\"");
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    kill_server();
    shell_output("rm -rf " + dir_);
  }
  std::string row(size_t n) {
    std::istringstream in(screen());
    std::string l;
    for (size_t i = 0; i <= n && std::getline(in, l); ++i) {
    }
    return l;
  }
  void type(const std::string& keys) {
    tmux("send-keys -t t: " + keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::string dir_;
};

TEST_F(WindowTaskTmux, WindowsAndTheEditorsInsertMarker) {
  type("'WINDOW CREATE (10,5,995,0)' Enter");
  ASSERT_TRUE(wait_for("!ERROR=87  (Windows Error: New Window or I/O Region Will Not Fit)")) << screen();
  type("'10 PRINT 1' Enter 'EDIT 10' Enter IC");
  ASSERT_TRUE(wait_for("<>")) << screen();
  EXPECT_EQ(row(0).substr(78, 2), "<>") << screen();
  type("Enter");
  type("'WINDOW CREATE (20,5,10,10)\"BORDER=CHAR *|TITLE=HELLO\"' Enter");
  ASSERT_TRUE(wait_for("**HELLO*************")) << screen();
  EXPECT_EQ(row(11).substr(10, 20), "*>                 *") << screen();
}

// The plain console at a terminal has a terminal definition but no window
// driver.
TEST_F(WindowTaskTmux, ThePlainConsoleRefusesWindows) {
  // A run-time directory of its own: the task of the first window holds
  // the companion socket of the same task ID. "t:" is the session: a bare
  // "t" is first taken for a window whose name starts with it, and the
  // first window is called "tmux" until its command has started, so the
  // window would not be made and the keys would go to the first task.
  tmux("new-window -t t: -n plain \"cd " + dir_ + "/plain && XDG_RUNTIME_DIR=" + dir_ + "/plain " KBASIC_PATH
       "; sleep 60\"");
  ASSERT_TRUE(wait_for("READY")) << screen();
  type("'WINDOW CREATE (10,10,5,5)' Enter");
  ASSERT_TRUE(wait_for("!ERROR=70  (Windows Terminal Driver Was Not Selected When This Task Started)")) << screen();
  type("'A$=WIN(GETLIST)' Enter");
  EXPECT_TRUE(wait_for("!ERROR=70", 2)) << screen();
}

}  // namespace
