// DUMP's targets (a growing array, an array that keeps its elements, SERIAL
// and TEXT files, the channels it refuses), the fixed texts of the
// process-wide sections, FORMATS, the CALL levels and the control stack,
// and what a report never shows.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/formats/format_session.h"
#include "tests/statements/test_file_create_support.h"

namespace {

using filetest::kOk;

// Fills s with blanks up to column n and never cuts it: the resize takes the larger of n and the
// present length, so a text already longer than n comes back whole. Nested calls build a report
// row from the left, each n being the column where the next field starts, not that field's width.
std::string padded_to(std::string s, size_t n) {
  s.resize(n > s.size() ? n : s.size(), ' ');
  return s;
}

// Builds a BASIC statement that prints one element between brackets, for example PRINT
// "["+R$[5]+"]" for R$ and 5. The brackets make an empty element show as [] and keep blanks at
// either end visible.
std::string print_element(const std::string& array, int i) {
  return "PRINT \"[\"+" + array + "[" + std::to_string(i) + "]+\"]\"";
}

// The last two lines name this machine and its operating system.
std::vector<std::string> version_lines() {
  // Zeroed first, so that the fields read below are terminated strings even if uname fails.
  utsname host{};
  uname(&host);
  return {"Kestrelmount BASIC CLIENT Level 8.7.0  (04/15/09)", " Feature: Journaling", " Feature: ODBC Client",
          std::string("Computer: ") + host.machine, std::string("OS Name/Level: ") + host.sysname + " " + host.release};
}
// Used by position: [0] is the first line, [4] the operating system. An array report starts with a
// blank element 0, so kVersionLines[i] stands in element i+1, followed by a blank in 6 and the end
// line in 7.
const std::vector<std::string> kVersionLines = version_lines();

// 1,110 lines: the heading, one array of 1,103 elements, the end.
TEST(DumpTargets, ArraysGrowToTheReportOrKeepTheirElements) {
  const std::string dir = filetest::session_dir();
  // The result has one entry per typed line, numbered program lines included, so got[i] belongs to
  // the i-th string counted from 0. A line added in the middle shifts the indexes behind it; the
  // size check stops the test before one can run past the end.
  const auto got = filetest::type_lines(
      dir, {"DIM X[1102]", "DUMPNUMARRAYS (R$[ALL])", print_element("R$", 1109), "PRINT R$[1110]", "DIM K$[5]",
            "K$[5]=\"KEPT\"", "DUMPVERSION (K$[ALL])", print_element("K$", 5), print_element("K$", 7),
            print_element("K$", 13), "PRINT K$[14]", "DIM W$[2,3]", "DUMPVERSION (W$[ALL])",
            print_element("W$", 1) + "; " + print_element("W$", 7), "PRINT W$[8]"});
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(got[1].error, kOk);
  // The 1,110 lines fill elements 0 to 1109, so the end line is the last one and R$[1110] fails
  // with error 42.
  EXPECT_EQ(got[2].printed, std::vector<std::string>{"[*** END OF DUMP]"});
  EXPECT_EQ(got[3].error, 42);
  // DIM K$[5] makes elements 0 to 5, and the report goes behind them: its blank first line to 6,
  // the version line to 7 and the end line to 13, which is 6+7.
  EXPECT_EQ(got[7].printed, std::vector<std::string>{"[KEPT]"});
  EXPECT_EQ(got[8].printed, std::vector<std::string>{"[" + kVersionLines[0] + "]"});
  EXPECT_EQ(got[9].printed, std::vector<std::string>{"[*** END OF DUMP]"});
  EXPECT_EQ(got[10].error, 42);
  // Two dimensions are DIMed anew as one of 1,001 and trimmed to the report.
  EXPECT_EQ(got[13].printed, (std::vector<std::string>{"[" + kVersionLines[0] + "]", "[*** END OF DUMP]"}));
  // The report's eight lines take elements 0 to 7; the error at 8 shows that the rest of the 1,001
  // was cut off.
  EXPECT_EQ(got[14].error, 42);
}

TEST(DumpTargets, SerialRecordsTextLinesAndRefusedChannels) {
  const std::string dir = filetest::session_dir();
  filetest::write_text(dir + "/TX", "");
  const auto got = filetest::type_lines(
      dir, {"SERIAL \"LOG\",100,80", "OPEN (1)\"LOG\"", "LOCK (1)", "DUMPVERSION (1)", "CLOSE (1)", "OPEN (1)\"LOG\"",
            "10 READ RECORD (1,END=30)A$", "20 PRINT \"[\",A$,\"]\"; GOTO 10", "30 CLOSE (1)", "RUN",
            "OPEN (2,OPT=\"TEXT\")\"TX\"", "DUMPVERSION (2)", "CLOSE (2)", "DIRECT \"DR\",8,10,40", "OPEN (3)\"DR\"",
            "DUMPVERSION (3)", "DUMPVERSION (7)", "PRINT \"SANE\""});
  ASSERT_EQ(got.size(), 18u);
  // Nine records are expected: a blank one, the five version lines, a blank, the end line and a
  // last blank. The array form of the same report stops at the end line.
  std::vector<std::string> records = {"[]"};
  for (const std::string& l : kVersionLines) records.push_back("[" + l + "]");
  for (const char* l : {"", "*** END OF DUMP", ""}) records.push_back("[" + std::string(l) + "]");
  EXPECT_EQ(got[9].printed, records);
  // "\033LF" is three bytes, escape, L and F, not a line feed character. One closes each line,
  // blank lines included, so the file begins with one and has two behind the end line.
  std::string text = "\033LF";
  for (const std::string& l : kVersionLines) text += l + "\033LF";
  text += "\033LF*** END OF DUMP\033LF\033LF";
  const std::vector<uint8_t> bytes = filetest::read_bytes(dir + "/TX");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  // Channel 3 is open on a DIRECT file and gets error 17; channel 7 was not opened by any line
  // here and gets 14.
  EXPECT_EQ(got[15].error, 17);
  EXPECT_EQ(got[16].error, 14);
  // A refused channel goes back to its table: the console still prints.
  EXPECT_EQ(got[17].printed, std::vector<std::string>{"SANE"});
}

TEST(DumpFixedTexts, PrmDefaultsVersionAndDevices) {
  // The two devices differ only in the number before lpr. The listing checked further down shows
  // LP's 0 as 15 and L2's 40 unchanged.
  const std::string dir = filetest::session_dir("DEV LP,3,0,132,0,0,0,lpr\nDEV L2,3,0,132,0,0,40,lpr\n");
  const auto got = filetest::type_lines(
      dir, {"DUMPIPLPRMS",
            "DUMPVERSION (V$[ALL]); " + print_element("V$", 1) + "; " + print_element("V$", 5) + "; " +
                print_element("V$", 7),
            "DUMPIPLDEVS \"LOCKS=Y\"", "DUMPIPLDEVS", "DUMPIPLDEVS \"STATS=Y\"",
            "DUMPACTIVE", "DUMPADDR"});
  ASSERT_EQ(got.size(), 7u);
  const std::vector<std::string>& prms = got[0].printed;
  // Lays out the row of a setting left at its default: the name behind two blanks, the status from
  // column 29 and the mark from column 49.
  auto row = [](const char* name, const char* status) {
    return padded_to(padded_to(std::string("  ") + name, 29) + status, 49) + "<< Default >>";
  };
  // Each row is looked for anywhere in the report, so the order of the settings is not tested, but
  // a row must match to its last character.
  for (const auto& expected : {row("ALLOC", "Off"), row("DONTCHECKTEXT", "On"), row("LONGVAR", "On"),
                               row("EDIT", "*EDIT*"), row("EDITF", "8EDITF"), row("SYSTEM", "/bin/sh"),
                               row("SEP", "8A"), row("PGCHARBASE", "C"), row("UPPER", "Off"),
                               row("WINDOWCOUNT", "50")})
    EXPECT_NE(std::find(prms.begin(), prms.end(), expected), prms.end()) << expected;
  // A window count set is stored two higher.
  const std::string set_dir = filetest::session_dir();
  std::string ipl = filetest::ipl_text();
  // 10 is the length of "STACK=2048". If the text did not hold it, find would give npos and
  // replace would throw, so the test cannot go on with an unchanged configuration.
  ipl.replace(ipl.find("STACK=2048"), 10, "STACK=2048,WINDOWCOUNT=10");
  filetest::write_text(set_dir + "/IPLINPUT.TXT", ipl);
  const auto set = filetest::type_lines(set_dir, {"DUMPIPLPRMS"});
  ASSERT_EQ(set.size(), 1u);
  // The row ends right after the 12, since a value that was set carries no default mark.
  EXPECT_NE(std::find(set[0].printed.begin(), set[0].printed.end(), padded_to("  WINDOWCOUNT", 29) + "12"),
            set[0].printed.end());
  EXPECT_EQ(got[1].printed, (std::vector<std::string>{"[" + kVersionLines[0] + "]", "[" + kVersionLines[4] + "]",
                                                      "[*** END OF DUMP]"}));
  const std::vector<std::string>& locks = got[2].printed;
  ASSERT_GE(locks.size(), 4u);
  EXPECT_EQ(locks[3], "    D0     Yes     T30D     No      .");
  const std::vector<std::string>& devs = got[3].printed;
  EXPECT_NE(std::find(devs.begin(), devs.end(), padded_to(padded_to(padded_to(padded_to(padded_to("    LP", 11) + "0=No Spool", 26) + "132", 34) +
                                                                           "No", 42) + "15", 49) + "lpr"),
            devs.end());
  EXPECT_NE(std::find(devs.begin(), devs.end(), padded_to(padded_to(padded_to(padded_to(padded_to("    L2", 11) + "0=No Spool", 26) + "132", 34) +
                                                                           "No", 42) + "40", 49) + "lpr"),
            devs.end());
  EXPECT_EQ(got[4].printed, (std::vector<std::string>{"*** IPL ENVIRONMENT INFORMATION", "*** END OF DUMP"}));
  // DUMPACTIVE gives its end line alone here, without a heading, while DUMPADDR has a heading and
  // a line saying that there are none.
  EXPECT_EQ(got[5].printed, std::vector<std::string>{"*** END OF DUMP"});
  EXPECT_EQ(got[6].printed,
            (std::vector<std::string>{"*** ADDR'ED PROGRAMS", "    No programs currently ADDR'ed", "*** END OF DUMP"}));
}

// TSM stops at its first zero byte; the report shows the status text's 32
// bytes as they stand, here before any exception.
TEST(DumpFixedTexts, SystemVariablesShowTheWholeExceptionStatusText) {
  const auto got = filetest::type_lines(filetest::session_dir(), {"PRINT LEN(TSM)", "DUMPSYSTEM"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].printed, std::vector<std::string>{" 0"});
  const std::vector<std::string>& lines = got[1].printed;
  const auto tsm = std::find(lines.begin(), lines.end(), padded_to("TSM", 39) + "Length = 32");
  ASSERT_NE(tsm, lines.end());
  // Keeps tsm[1] and tsm[2] inside the report: the heading found and two rows must remain.
  ASSERT_GE(lines.end() - tsm, 3);
  // A row holds 20 bytes and is numbered from 1, so 32 bytes split into 20 and 12 and the second
  // row starts at 21. Each zero byte is a dot in the text and 00 in the hex part, in groups of
  // four bytes: five groups, then three.
  EXPECT_EQ(tsm[1], padded_to("     1: \"" + std::string(20, '.') + "\"", 32) + "$00000000 00000000 00000000 00000000 00000000$");
  EXPECT_EQ(tsm[2], padded_to("    21: \"" + std::string(12, '.') + "\"", 32) + "$00000000 00000000 00000000$");
}

// The configuration items, with the daylight-saving change points of the
// current year where the zone has them.
TEST(DumpFixedTexts, IplConfigurationWithDaylightSaving) {
  const std::string dir = filetest::session_dir();
  // The zone rule puts the changes on the second Sunday of March and the first Sunday of November,
  // so the day numbers differ from year to year.
  const KbasicRun dst = run_kbasic("DUMPIPLCONFIG\n", {}, {"TZ=EST5EDT,M3.2.0,M11.1.0"}, dir);
  const std::vector<std::string> lines = printed_lines(dst.out);
  ASSERT_EQ(lines.size(), 10u) << dst.out;
  EXPECT_EQ(lines[1], "Device definitions = 2");
  EXPECT_EQ(lines[3], "Date format = M");
  EXPECT_EQ(lines[5].substr(0, 16), "DST begin = MAR ");
  // "DST begin = MAR " is 16 characters long and the day takes the next two, so the fixed text
  // goes on at 18. The day itself is not compared.
  EXPECT_EQ(lines[5].substr(18), ", 02:00");
  EXPECT_EQ(lines[6].substr(0, 14), "DST end = NOV ");
  EXPECT_EQ(lines[7], "DST adjust = 60 minutes");
  EXPECT_EQ(lines[8], "Partition size = 4194304");
  const KbasicRun utc = run_kbasic("DUMPIPLCONFIG\n", {}, {"TZ=UTC"}, dir);
  // UTC has no change points, so the begin, end and adjust lines are missing: 10-3=7.
  EXPECT_EQ(printed_lines(utc.out).size(), 7u) << utc.out;
}

// A field whose bytes do not decode is shown as invalid and the report
// goes on.
TEST(DumpFormats, DataElementsWithTheirValues) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  // X$(16,8) overwrites eight bytes from the 16th on in a copy of the record, and the LET puts the
  // damaged copy back before the second report.
  const auto got = filetest::type_lines(
      dir, {"FORMATINCLUDE #ORDERS", "LET #ORDERS.AMT=123.45", "DUMPFORMATS \"NAME=#ORDERS\"",
            "X$=#ORDERS", "X$(16,8)=\"ZZZZZZZZ\"", "LET #ORDERS=X$", "DUMPFORMATS \"NAME=#ORDERS\""});
  ASSERT_EQ(got.size(), 7u);
  const std::vector<std::string>& a = got[2].printed;
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(a[0], "*** FORMATS/DATA NAMES");
  EXPECT_EQ(a[1], padded_to("#ORDERS", 39) + "Number of data elements = 6");
  EXPECT_EQ(a[2], "  .QTY = 0");
  EXPECT_EQ(a[3], "  .AMT = 123.45");
  EXPECT_EQ(a.back(), "*** END OF DUMP");
  EXPECT_EQ(got[6].error, kOk);
  const std::vector<std::string>& b = got[6].printed;
  // The lines are counted from the end because .PRICE is the last element. With fewer than four
  // lines the unsigned b.size() - 4 would wrap around.
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(b[b.size() - 4], "  .PRICE");
  EXPECT_EQ(b[b.size() - 3], padded_to("   >> Invalid data <<", 39) + "Length = 8");
  EXPECT_EQ(b[b.size() - 2], padded_to("     1: \"ZZZZZZZZ\"", 32) + "$5A5A5A5A 5A5A5A5A$");
  EXPECT_EQ(b.back(), "*** END OF DUMP");
}

TEST(DumpLevels, CalledProgramsReferencesAndTheControlStack) {
  const std::string dir = filetest::session_dir();
  // SUB is saved first, then PGA, which calls it with X. ENTER Y ties SUB's Y to that X, so the
  // report names the reference instead of a value.
  const auto got = filetest::type_lines(
      dir, {"10 ENTER Y", "20 Z=1", "30 DUMPVARS", "40 DUMPRETRY", "50 DUMPRETRY \"LEVEL=ALL\"", "60 EXIT",
            "SAVE \"SUB\",500", "NEW", "10 X=7", "20 CALL \"SUB\",X", "30 END", "SAVE \"PGA\",500", "NEW",
            "LOAD \"PGA\"", "RUN", "NEW",
            "10 FOR I=1 TO 5 STEP 2; WHILE I<9; GOSUB 100", "20 END", "100 DUMPSTACKINFO", "110 STOP", "RUN"});
  ASSERT_EQ(got.size(), 21u);
  const std::string level0 = padded_to("*** ENVIRONMENT LEVEL = 0", 39) + "PROGRAM = PGA";
  const std::string level1 = padded_to("*** ENVIRONMENT LEVEL = 1", 39) + "PROGRAM = SUB";
  // Three reports in a row, deepest level first. DUMPVARS covers both levels and the common
  // globals, plain DUMPRETRY only the running level, and LEVEL=ALL adds the caller's.
  EXPECT_EQ(got[14].printed,
            (std::vector<std::string>{level1, "    Called by PGA at line number 20", "Y refers to X in level 0", "Z = 1",
                                      level0, "X = 7", "*** COMMON GLOBAL VARIABLES", "*** END OF DUMP",
                                      level1, "    Called by PGA at line number 20", "RETRY not active",
                                      "*** END OF DUMP",
                                      level1, "    Called by PGA at line number 20", "RETRY not active",
                                      level0, "RETRY not active", "*** END OF DUMP"}));
  // The control stack is listed from the newest entry back: FOR was opened first and comes last.
  // level0 fits here too, because the heading still names PGA after NEW.
  EXPECT_EQ(got[20].printed,
            (std::vector<std::string>{level0, "GOSUB on line 10 going to line 100", "WHILE/WEND loop starting at line 10",
                                      "FOR/NEXT loop starting at line 10",
                                      padded_to(padded_to("  Variable = I", 34) + "Step value = 2", 59) + "Limit = 5",
                                      "*** END OF DUMP"}));
}

// The GOSUB frames of ON ... GOSUB (behind a LET, behind a label and a
// THEN) and of a GOSUB to a label.
TEST(DumpLevels, GosubFramesOfOnStatementsAndLabels) {
  const std::string dir = filetest::session_dir();
  const auto got = filetest::type_lines(
      dir, {"10 X=2; ON X GOSUB 100,200", "20 END", "100 RETURN", "200 GOSUB MYLAB", "210 RETURN",
            "300 MYLAB: IF X=2 THEN ON X-1 GOSUB 400", "310 RETURN", "400 DUMPGOSUBS", "410 RETURN", "RUN"});
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[9].printed,
            (std::vector<std::string>{padded_to("*** ENVIRONMENT LEVEL = 0", 39) + "PROGRAM = No program currently loaded",
                                      "ON GOSUB on line 300", "GOSUB on line 200 going to label MYLAB",
                                      "ON GOSUB on line 10", "*** END OF DUMP"}));
}

// A trapped error makes RETRY active: the statement is listed behind "-->",
// on the screen and as an element of its own.
TEST(DumpLevels, RetryShowsTheTrappedStatement) {
  const std::string dir = filetest::session_dir();
  const auto got = filetest::type_lines(
      dir, {"10 SETERR 100", "20 X=1; Y=X/0", "30 END", "100 DUMPRETRY", "110 DUMPRETRY (R$[ALL])",
            "120 " + print_element("R$", 3) + "; " + print_element("R$", 5) + "; " + print_element("R$", 6), "RUN"});
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[6].printed,
            (std::vector<std::string>{padded_to("*** ENVIRONMENT LEVEL = 0", 39) + "PROGRAM = No program currently loaded",
                                      "RETRY active", "  Statement:", "-->00020 LET Y=X/0", "*** END OF DUMP",
                                      "[RETRY active]", "[-->00020 LET Y=X/0]", "[]"}));
}

// A line that did not compile is kept as its text and fails when it runs:
// RETRY lists it whole, its closing quote included and no code byte after
// it.
TEST(DumpLevels, RetryListsALineThatDidNotCompileWhole) {
  const std::string dir = filetest::session_dir();
  const auto got = filetest::type_lines(
      dir, {"10 SETERR 100", "20 OPEN (3,PWD=\"K\")\"NOFILE\"", "30 END", "100 DUMPRETRY (R$[ALL])",
            "110 " + print_element("R$", 5), "RUN"});
  ASSERT_EQ(got.size(), 6u);
  // The statement stands in R$[5], as in the report of a compiled line.
  EXPECT_EQ(got[5].printed, std::vector<std::string>{"[-->00020 OPEN (3,PWD=\"K\")\"NOFILE\"]"});
}

// No part of a whole report shows a password the statements before it
// were given.
TEST(DumpSecrets, APasswordNeverReachesTheReport) {
  const std::string dir = filetest::session_dir();
  const auto got = filetest::type_lines(
      dir, {"10 X=1", "SAVE \"P\",2000", "ENCRYPT \"P\",\"PE\",PWD=\"KEY1\"", "LOAD \"P\",PWD=\"KEY1\"", "10 DUMPALL (R$[ALL])", "20 DUMPSTRARRAYS (C$[ALL]) \"NAME=R$[]\"",
            "30 N=NUM(C$[3](61)); K=0", "40 FOR I=0 TO N-1; IF POS(\"KEY1\"=R$[I])>0 THEN K=K+1", "50 NEXT I",
            "60 PRINT N>100,K", "RUN"});
  ASSERT_EQ(got.size(), 11u);
  // The 1 says that more than 100 elements were searched, so a nearly empty report cannot pass;
  // the 0 is the number of matches.
  EXPECT_EQ(got[10].printed, std::vector<std::string>{" 1 0"});
}

}  // namespace
