// DUMP sections that report the terminal and the host: the windows of a
// window terminal (DUMPWINDOWS, DUMP ALL), the IPL configuration's layout,
// the global ESCAPE WHEN condition, and the version and SYSTEM lines with
// this machine's own facts.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"
#include "tests/terminals/window_task.h"

namespace {

// Fills up to n with blanks and leaves a longer text whole, since the target size is never below
// the current one.
std::string host_padded(std::string s, size_t n) {
  s.resize(n > s.size() ? n : s.size(), ' ');
  return s;
}

// The lines printed between the marker lines "<from>" and "<to>".
std::vector<std::string> report_lines(const std::string& out, const std::string& from, const std::string& to) {
  // The newline is part of the search text, so a marker counts only where it ends a line. PRINT
  // "<W>" in a program listing does not match, because a quote follows the ">".
  const size_t begin = out.find("<" + from + ">\n");
  const size_t end = out.find("<" + to + ">\n");
  std::vector<std::string> lines;
  // A missing or misplaced marker gives an empty list, so a check that some line is absent proves
  // nothing unless another check shows that the section was found.
  if (begin == std::string::npos || end == std::string::npos || end < begin) return lines;
  // The 3 stands for "<", ">" and the newline: for "W" the text starts 4 characters after the
  // marker begins.
  size_t at = begin + from.size() + 3;
  while (at < end) {
    // A newline is always found, since the closing marker itself ends with one.
    const size_t eol = out.find('\n', at);
    lines.push_back(out.substr(at, eol - at));
    at = eol + 1;
  }
  return lines;
}

// The whole line must be equal, trailing blanks included, so the expected texts carry their
// padding.
bool report_has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string report_text(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace

TEST(DumpWindows, TheWindowsOfAWindowTerminal) {
  const window_task::Run r = window_task::run(
      "10 WINDOW CREATE (10,5,20,6) \"BORDER=CHAR *|NAME=POPUP\"\n"
      "20 WINDOW CREATE (2,3,10,4) \"NAME=W2\"\n"
      "30 DUMPWINDOWS (R$[ALL]); DUMPWINDOWS (S$[ALL]) \"NAME=MAIN\"; DUMPALL (T$[ALL])\n"
      "40 WINDOW DELETE (\"W2\"); WINDOW DELETE (\"POPUP\")\n"
      "50 PRINT \"<W>\"; I=1\n"
      "60 PRINT R$[I]; I=I+1; IF R$[I-1]<>\"*** END OF DUMP\" THEN GOTO 60\n"
      "70 PRINT \"<M>\"; I=1\n"
      "80 PRINT S$[I]; I=I+1; IF S$[I-1]<>\"*** END OF DUMP\" THEN GOTO 80\n"
      "90 PRINT \"<A>\"; I=1\n"
      "100 PRINT T$[I]; I=I+1; IF T$[I-1]<>\"*** END OF DUMP\" THEN GOTO 100\n"
      "110 PRINT \"<E>\"\n"
      "RUN\n");
  const std::vector<std::string> whole = report_lines(r.out, "W", "M");
  const std::vector<std::string> expected_head = {"*** WINDOW INFORMATION",
                                                  "",
                                                  "Number of windows = 3",
                                                  "Current window = W2      ",
                                                  "",
                                                  "Terminal Information:",
                                                  "  Model code = WINDOWS "};
  ASSERT_GE(whole.size(), expected_head.size()) << r.out;
  // The range taken from whole is only valid because the size was asserted first.
  EXPECT_EQ(std::vector<std::string>(whole.begin(), whole.begin() + expected_head.size()), expected_head)
      << report_text(whole);
  // The plain literals are wrapped in std::string because a braced list in a range-for needs a
  // single element type. The POPUP figures follow from WINDOW CREATE (10,5,20,6): 10 columns, 5
  // rows, starting at column 20 and row 6.
  for (const std::string& line :
       {host_padded("  Line graphics = Yes", 40) + "Full graphics set = Yes", std::string("  Mnemonics: "),
        host_padded("    BR/ER defined ", 40) + "BD defined ", host_padded("    Light red defined ", 40) + "Red defined ",
        std::string("Window name = POPUP   "), host_padded("  Starting column = 20", 40) + "Starting row = 6",
        host_padded("  Number of columns = 10", 40) + "Number of rows = 5",
        host_padded("    Type = Character *", 40) + "Highlighted = No", std::string("Window name = Main window"),
        host_padded("  Scroll = On", 40) + "Wrap = On", std::string("  Paint mode = Top-down")})
    EXPECT_TRUE(report_has(whole, line)) << line << "\n" << report_text(whole);
  // From the current window down the stack.
  const auto w2 = std::find(whole.begin(), whole.end(), "Window name = W2      ");
  const auto popup = std::find(whole.begin(), whole.end(), "Window name = POPUP   ");
  const auto main_window = std::find(whole.begin(), whole.end(), "Window name = Main window");
  // A name that is not found yields end(), which would sort last. A missing W2 therefore fails
  // here, while a missing main window is caught by the loop above.
  EXPECT_TRUE(w2 < popup && popup < main_window) << report_text(whole);

  const std::vector<std::string> main_lines = report_lines(r.out, "M", "A");
  EXPECT_TRUE(report_has(main_lines, "Window name = Main window")) << r.out;
  // This carries weight only together with the check before it, which proves that the section is
  // not empty.
  EXPECT_FALSE(report_has(main_lines, "Window name = POPUP   ")) << r.out;
  EXPECT_TRUE(report_has(report_lines(r.out, "A", "E"), "*** WINDOW INFORMATION")) << r.out;
}

TEST(DumpWindows, NothingWithoutTheWindowSystem) {
  const KbasicRun r = run_kbasic("PRINT \"<W>\"; DUMPWINDOWS; PRINT \"<E>\"\n");
  // Without the window system the report has no heading either, just an empty line and the closing
  // line; no error is expected.
  EXPECT_EQ(report_lines(r.out, "W", "E"), (std::vector<std::string>{"", "*** END OF DUMP"})) << r.out;
}

TEST(DumpHostFacts, IplConfigLayoutEscapeConditionVersionAndShell) {
  const std::string dir = filetest::session_dir();
  // Each marker closes one report and opens the next. X is not assigned in the program, so the
  // condition X=99 stays false and can be reported without interrupting the later dumps.
  const KbasicRun r = run_kbasic(
      "10 PRINT \"<C>\"; DUMPIPLCONFIG; PRINT \"<I>\"; DUMPIPLINFO\n"
      "20 GLOBAL ESCAPE WHEN X=99\n"
      "30 PRINT \"<W>\"; DUMPESCAPEWHEN; PRINT \"<V>\"; DUMPVERSION; PRINT \"<P>\"; DUMPIPLPRMS; PRINT \"<E>\"\n"
      "RUN\n",
      {}, {"TZ=UTC"}, dir);
  // One empty line between the heading and the first item.
  const std::vector<std::string> config = report_lines(r.out, "C", "I");
  ASSERT_GE(config.size(), 4u) << r.out;
  EXPECT_EQ(std::vector<std::string>(config.begin(), config.begin() + 4),
            (std::vector<std::string>{"", "*** IPL ENVIRONMENT INFORMATION", "", "Device definitions = 2"}))
      << r.out;
  const std::vector<std::string> all = report_lines(r.out, "I", "W");
  ASSERT_GE(all.size(), 5u) << r.out;
  // DUMPIPLINFO shares its heading with DUMPIPLCONFIG but names the input file before the device
  // count, so the two layouts are checked separately.
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5),
            (std::vector<std::string>{"", "*** IPL ENVIRONMENT INFORMATION", "", "IPL input file = IPLINPUT.TXT",
                                      "Device definitions = 2"}))
      << r.out;

  EXPECT_EQ(report_lines(r.out, "W", "V"),
            (std::vector<std::string>{"", "*** GLOBAL ESCAPE WHEN INFORMATION", "    Breakpoint:", "--->X=99", "",
                                      "*** END OF DUMP"}))
      << r.out;

  // The expected lines come from uname at run time, so the test is not tied to one machine or
  // system release.
  utsname host{};
  ASSERT_EQ(uname(&host), 0);
  const std::vector<std::string> version = report_lines(r.out, "V", "P");
  EXPECT_TRUE(report_has(version, std::string("Computer: ") + host.machine)) << r.out;
  EXPECT_TRUE(report_has(version, std::string("OS Name/Level: ") + host.sysname + " " + host.release)) << r.out;
  const std::vector<std::string> prms = report_lines(r.out, "P", "E");
  // The inner padding puts the value after 29 characters and the outer one puts the "Default" mark
  // after 49.
  EXPECT_TRUE(report_has(prms, host_padded(host_padded("  SYSTEM", 29) + "/bin/sh", 49) + "<< Default >>")) << r.out;
  for (const std::string& l : prms) EXPECT_EQ(l.find("command.com"), std::string::npos) << l;
}
