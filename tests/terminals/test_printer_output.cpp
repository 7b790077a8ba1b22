// Printers as programs use them: a DEV line of kind 3 in the task's own
// configuration, OPEN "LP", PRINT with columns and mnemonics, CLOSE, and
// the bytes the printer's file or spooling command received.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "support/shell_text.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/run_kbasic.h"

using namespace std::string_literals;

namespace {

using shell_text::write_file;

using shell_text::read_file;

// A task directory whose configuration holds the printer line given.
std::string printer_task(const std::string& dev_line) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  install_terminal_config(dir);
  write_file(dir + "/IPLINPUT.TXT",
             "CNF 1,1,1,32,,0,0,M,/\n"
             "PTN 1,30000\n"
             "DEV T0,7,0,0,0,0,0,CON\n"
             "DEV D0,1,0,,0,0,0,.\n" +
                 dev_line +
                 "\n"
                 "IPL 0,255,\n"
                 "END\n");
  return dir;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

std::string capture_tool() {
  std::string k = KBASIC_PATH;
  return k.substr(0, k.rfind('/')) + "/tests/capture_print";
}

// The output of a shell command (the poppler tools read the PDF).
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace

TEST(PrinterOutput, ChannelTableSkips) {
  const std::string table = "PRINT (1)'SL'+\"1......2.........\"+'EL',\n";
  struct Case {
    const char* kind;  // spool type field of the DEV line
    const char* lines;  // printed after the table is loaded
    const char* skip;
    std::string before, after;
  } cases[] = {
      {"0", "", "S2", "old", repeat("\r\n", 7) + "\r"},
      {"0", "", "S3", "old", repeat("\r\n", 17) + "\r"},  // no line marked 3: one whole form
      {"4", "", "S2", "old", "old" + repeat("\r\n", 7) + "\r"},
      // Each line feed counts a line of the form.
      {"0", "PRINT (1)\"a\"\nPRINT (1)\"b\"\n", "S2", "", "a\r\nb\r\n" + repeat("\r\n", 5) + "\r"},
      // A form feed skips to channel 1 once a table is loaded.
      {"0", "PRINT (1)\"a\"\n", "FF", "", "a\r\n" + repeat("\r\n", 16) + "\r"},
  };
  for (const Case& c : cases) {
    const std::string dir = printer_task("DEV LP,3,0,80,0,"s + c.kind + ",15,lp.out");
    if (!c.before.empty()) write_file(dir + "/lp.out", c.before);
    const KbasicRun r =
        run_kbasic("OPEN (1)\"LP\"\n" + table + c.lines + "PRINT (1)'" + c.skip + "',\nCLOSE (1)\n", {}, {}, dir);
    EXPECT_EQ(r.status, script_status(r.out));
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << c.skip << r.out;
    EXPECT_EQ(read_file(dir + "/lp.out"), c.after) << c.kind << " " << c.skip;
  }
}

TEST(PrinterOutput, ColumnsAndLinesLongerThanTheCarriage) {
  const std::string dir = printer_task("DEV LP,3,0,80,0,0,15,lp.out");
  const KbasicRun r = run_kbasic(
      "OPEN (1)\"LP\"\n"
      "PRINT (1)\"AB\",@(5),\"C\"\n"
      "PRINT (1)@(200),\"X\"\n"
      "PRINT (1)\"" + std::string(81, 'L') + "\"\n"
      "PRINT (1)\"" + std::string(80, 'M') + "\"\n"
      "PRINT (1)\"Z\",@(80)\n"
      "CLOSE (1)\n",
      {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out));
  size_t errors = 0;
  for (size_t at = r.out.find("!ERROR=32  (Record Too Large for Buffer)"); at != std::string::npos;
       at = r.out.find("!ERROR=32", at + 1))
    ++errors;
  EXPECT_EQ(errors, 2u) << r.out;
  // The refused lines leave nothing behind; the next line starts clean.
  EXPECT_EQ(read_file(dir + "/lp.out"), "AB   C\r\n" + std::string(80, 'M') + "\r\nZ" + std::string(79, ' ') + "\r\n");
}

TEST(PrinterOutput, MnemonicSetsAndTheirLoads) {
  const std::string dir = printer_task("DEV LP,3,0,80,0,0,15,lp.out");
  const KbasicRun r = run_kbasic(
      "OPEN (1)\"LP\"\n"
      "PRINT MNE(\"LF\",1)=$0D0A$,MNE(\"FF\",1)=$0C$,LEN(MNE(\"CS\",1))\n"
      "PRINT (1)'LT'+\"05024C460A\"+'LE',\n"
      "PRINT MNE(\"LF\",1)=$0A$\n"
      "PRINT MNE(\"CR\",1)\n"
      "PRINT (1)\"one\"\n"
      "PRINT (1)'LT'+'LE',\n"
      "PRINT MNE(\"CR\",1)=$0D$\n"
      "PRINT (1)'XQ'\n"
      "PRINT (1)'EM'+'XQ'+\"A\"\n"
      "PRINT (1)'BM'+'XQ'+\"B\"\n"
      "PRINT (1)'LT'+\"0305414201\"+'LE',\n"  // a record shorter than its name ends the load
      "PRINT MNE(\"AB\",1)\n"
      "CLOSE (1)\n",
      {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out));
  const std::vector<std::string> lines = printed_lines(r.out);
  const std::vector<std::string> expected = {
      " 1 1 0", " 1", "!ERROR=29  (Undefined Mnemonic Constant)", " 1",
      "!ERROR=29  (Undefined Mnemonic Constant)", "!ERROR=29  (Undefined Mnemonic Constant)",
      "!ERROR=29  (Undefined Mnemonic Constant)"};
  EXPECT_EQ(lines, expected) << r.out;
  EXPECT_EQ(read_file(dir + "/lp.out"), "one\nA\r\n");
}

TEST(PrinterOutput, PassThroughAndLineBreaks) {
  const std::string dir = printer_task("DEV LP,3,0,40,0,0,15,lp.out");
  // Pass-through text longer than the line buffer goes out whole; "PB"
  // prints the unfinished line; "ES" keeps the line open behind it.
  const KbasicRun r = run_kbasic(
      "OPEN (1)\"LP\"\n"
      "PRINT (1)'BO'+\"" + std::string(100, 'p') + "\"+'EO'+\"x\"+'PB',\n"
      "PRINT (1)\"a\"+'ES'+\"E\"\n"
      "CLOSE (1)\n",
      {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out));
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir + "/lp.out"), std::string(100, 'p') + "x" + "a\x1b" "E\r\n");
}

TEST(PrinterOutput, ChannelTableErrors) {
  const std::string dir = printer_task("DEV LP,3,0,132,0,0,15,lp.out");
  struct Case {
    std::string line;
    const char* error;
  } cases[] = {
      {"PRINT (1)'S1'", "!ERROR=29"},                                  // no table
      {"PRINT (1)'SL'+\"2..1\"+'EL'", "!ERROR=29"},                    // not starting with 1
      {"PRINT (1)'SL'+\"1" + std::string(88, '.') + "\"+'EL'", "!ERROR=32"},  // 89 lines
      {"PRINT (1)'EL'", "!ERROR=29"},                                  // no "SL"
      {"PRINT (1)'LT'+\"ZZ\"+'LE'", "!ERROR=29"},                      // not hexadecimal
      {"PRINT (1)$1B01$,", "!ERROR=29"},                               // no column after ESC 1
      {"PRINT (1)$1B01FF00$,", "!ERROR=29"},                           // a short 16-bit column
      {"PRINT (1)$1B05$+\"ABC\",", "!ERROR=29"},                        // a name shorter than its length
      {"PRINT (1)$1B02$", "!ERROR=103"},                               // ESC 2 is no printer command
  };
  for (const Case& c : cases) {
    const KbasicRun r = run_kbasic("OPEN (1)\"LP\"\n" + c.line + "\nCLOSE (1)\n", {}, {}, dir);
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.line << r.out;
  }
  // A width of 132 takes column 132 and refuses column 300 (a 16-bit column).
  const KbasicRun r = run_kbasic("OPEN (1)\"LP\"\nPRINT (1)@(132),\"\"\nPRINT (1)@(300)\nCLOSE (1)\n", {}, {}, dir);
  EXPECT_EQ(printed_lines(r.out), std::vector<std::string>{"!ERROR=32  (Record Too Large for Buffer)"}) << r.out;
}

TEST(PrinterOutput, BackEndFailuresReachTheProgram) {
  struct Case {
    const char* dev;
    const char* program;
    const char* error;
  } cases[] = {
      {"DEV LP,3,0,80,0,0,15,no/such/dir/lp.out", "OPEN (1)\"LP\"\n", "!ERROR=0  "},
      // A slave printer needs the remote console.
      {"DEV LP,3,0,80,0,2,15,CON", "OPEN (1)\"LP\"\n", "!ERROR=0  "},
      // The file's bytes are held back: CLOSE writes them, and fails.
      {"DEV LP,3,0,80,0,0,15,/dev/full", "OPEN (1)\"LP\"\nPRINT (1)\"X\"\nCLOSE (1)\n", "!ERROR=15  (Out of Disk Space)"},
      // Written before the task waited for the next line, they failed
      // there: the printer's next request reports it.
      {"DEV LP,3,0,80,0,0,15,/dev/full", "OPEN (1)\"LP\"\nPRINT (1)\"X\"\nPRINT (1)\"Y\"\n",
       "!ERROR=15  (Out of Disk Space)"},
      // A command gone early: the writes fail, the task goes on.
      {"DEV LP,3,0,80,0,1,15,true",
       "10 OPEN (1)\"LP\"\n20 FOR I=1 TO 100000\n30 PRINT (1,ERR=50)\"X\"\n40 NEXT I\n50 PRINT ERR\nRUN\n",
       " 103"},
  };
  for (const Case& c : cases) {
    const std::string dir = printer_task(c.dev);
    const KbasicRun r = run_kbasic(std::string(c.program) + "PRINT 5\n", {}, {}, dir);
    EXPECT_EQ(r.status, script_status(r.out));
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.dev << r.out;
    EXPECT_NE(r.out.find(" 5\n"), std::string::npos) << r.out;
  }
}

TEST(PrinterOutput, RandomOutputGivesErrorsNeverACrash) {
  const std::string dir = printer_task("DEV LP,3,0,40,0,0,15,lp.out");
  std::mt19937 rng(36);
  // Bytes biased towards the ones that start mnemonics and positions.
  const std::string alphabet = "\x1b\x1b\x1b\x01\x02\x03\x05\xff" "SLETOBMPV12345678ABCDEF0 ";
  std::ostringstream program;
  program << "10 OPEN (1)\"LP\"\n";
  int line = 20;
  for (int i = 0; i < 300; ++i) {
    std::string hex;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) {
      const uint8_t b = rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
      char two[3];
      std::snprintf(two, sizeof two, "%02X", b);
      hex += two;
    }
    program << line << " PRINT (1,ERR=" << line + 1 << ")ATH(\"" << hex << "\"),\n";
    ++line;
  }
  program << line << " CLOSE (1)\n" << line + 1 << " PRINT \"DONE\"\nRUN\n";
  const KbasicRun r = run_kbasic(program.str(), {}, {}, dir, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DONE"), std::string::npos) << r.out.substr(0, 2000);
}

TEST(PrinterOutput, TablesFromTheDataDictionary) {
  const std::string dir = printer_task("DEV LP,3,0,80,0,0,15,lp.out");
  // The printer's own table names EPSONX: LF is a bare line feed, BB bold.
  const KbasicRun made = run_kbasic(
      "DIRECT \"QDDBD\",11,20,256\n"
      "OPEN (2)\"QDDBD\"\n"
      "WRITE RECORD (2,KEY=ATH(\"00064C50202020\"))\"hhhhhhhEPSONX\"\n"
      "WRITE RECORD (2,KEY=ATH(\"FFFF704550534F4E583131\"))\"hhhhhhh\"+ATH(\"05024C460A060242421B45\")\n"
      "CLOSE (2)\n",
      {}, {}, dir);
  ASSERT_EQ(made.out.find("ERROR"), std::string::npos) << made.out;
  const KbasicRun r = run_kbasic(
      "OPEN (1)\"LP\"\n"
      "PRINT MNE(\"LF\",1)=$0A$\n"  // taken at start
      "PRINT (1)'LT'+'LE',\n"
      "PRINT MNE(\"LF\",1)=$0D0A$\n"
      "CLOSE (1)\n"
      "OPEN (1,OPT=\"INITTAB\")\"LP\"\n"
      "PRINT MNE(\"LF\",1)=$0A$\n"
      "CLOSE (1)\n"
      "OPEN (1,OPT=\"TABLE=NOSUCH\")\"LP\"\n"
      "OPEN (1,OPT=\"TABLE=EPSONX\")\"LP\"\n"
      "PRINT (1)\"X\"+'BB'\n"
      "CLOSE (1)\n"
      "OPEN (1,OPT=\"INITTAB\")\"D0\"\n",
      {}, {}, dir);
  const std::vector<std::string> expected = {" 1", " 1", " 1", "!ERROR=11  (Missing or Duplicate key)",
                                             "!ERROR=20  (Statement Structure (Syntax))"};
  EXPECT_EQ(printed_lines(r.out), expected) << r.out;
  EXPECT_EQ(read_file(dir + "/lp.out"), "X\x1b" "E\n");
}

TEST(PrinterSpool, BytesReachTheCommandUnchanged) {
  // The field's shell characters are arguments like any other.
  const std::string dir = printer_task("DEV LP,3,0,80,0,1,15," + capture_tool() + " out.txt ;rm -rf x \"a b\"");
  write_file(dir + "/x", "keep");
  const KbasicRun r = run_kbasic(
      "OPEN (1)\"LP\"\n"
      "PRINT (1)\"AB\",@(5),\"C\"\n"
      "PRINT (1)'BO'+ATH(\"00FF1B01\")+'EO',\n"
      "CLOSE (1)\n"
      "PRINT \"AFTER\"\n",
      {}, {}, dir);
  EXPECT_EQ(printed_lines(r.out), std::vector<std::string>{"AFTER"}) << r.out;
  EXPECT_EQ(read_file(dir + "/out.txt"), "AB   C\r\n\x00\xff\x1b\x01"s);
  EXPECT_EQ(read_file(dir + "/out.txt.args"), "out.txt\n;rm\n-rf\nx\na b\n");
  EXPECT_EQ(read_file(dir + "/x"), "keep");
}

TEST(PrinterSpool, CommandFailuresReachTheProgram) {
  const std::string dir = printer_task("DEV LP,3,0,80,0,1,15," + capture_tool() + " out.txt --exit=3");
  struct Case {
    std::string program;
    std::vector<std::string> printed;
  } cases[] = {
      // A command that fails is reported when the printer is closed (CLOSE
      // reports failures to an ERR= branch only).
      {"10 OPEN (1)\"LP\"\n20 PRINT (1)\"X\"\n30 CLOSE (1,ERR=50)\n40 STOP\n50 PRINT ERR\nRUN\n", {" 103"}},
      // A command that cannot be started fails the OPEN: its program is
      // not found.
      {"OPEN (1,DEV=\",,,,no-such-spooler-36 out.txt\")\"LP\"\nPRINT \"ON\"\n",
       {"!ERROR=12  (Undefined or Duplicate File ID)", "ON"}},
      // A command that fails fails its CLOSE, ERR= or not.
      {"OPEN (1)\"LP\"\nPRINT (1)\"X\"\nCLOSE (1)\nPRINT \"ON\"\n",
       {"!ERROR=103  (Unexpected Operating System Error)", "ON"}},
      // A DEV= command is split the same way: nothing is expanded.
      {"OPEN (1,DEV=\",,,," + capture_tool() + " dev.txt $HOME\")\"LP\"\nPRINT (1)\"Y\"\nCLOSE (1)\n", {}},
  };
  for (const Case& c : cases) {
    const KbasicRun r = run_kbasic(c.program, {}, {}, dir);
    std::vector<std::string> lines = printed_lines(r.out);
    for (std::string& l : lines)
      if (l.rfind("!ERROR=0  ", 0) == 0) l = "!ERROR=0";
    EXPECT_EQ(lines, c.printed) << c.program << r.out;
  }
  EXPECT_EQ(read_file(dir + "/out.txt"), "X\r\n");
  EXPECT_EQ(read_file(dir + "/dev.txt"), "Y\r\n");
  EXPECT_EQ(read_file(dir + "/dev.txt.args"), "dev.txt\n$HOME\n");
}

TEST(PrinterSpool, ACommandThatNeverReadsTimesOut) {
  const std::string dir = printer_task("DEV LP,3,0,80,0,1,1," + capture_tool() + " out.txt --hang");
  const auto start = std::chrono::steady_clock::now();
  // More than a pipe holds: a write waits for the time-out and gives up.
  const KbasicRun r = run_kbasic(
      "10 OPEN (1)\"LP\"\n"
      "20 FOR I=1 TO 2000\n"
      "30 PRINT (1,ERR=60)\"" + std::string(79, 'w') + "\"\n"
      "40 NEXT I\n"
      "50 PRINT \"NO TIME-OUT\"\n"
      "60 PRINT \"WRITE\",ERR\n"
      "70 CLOSE (1,ERR=90)\n"
      "80 PRINT \"CLOSED\"\n"
      "90 PRINT \"CLOSE\",ERR\n"
      "RUN\n",
      {}, {}, dir);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, script_status(r.out));
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{"WRITE 0", "CLOSE 0"})) << r.out;
  EXPECT_LT(seconds, 4.0);
}

TEST(PrinterDrawn, PagesOfTextBoldAndBoxesMakeAPdf) {
  const std::string dir = printer_task("DEV LP,3,0,80,0,3,15,out.pdf");
  const KbasicRun r = run_kbasic(
      "10 OPEN (1)\"LP\"\n"
      "20 PRINT (1)'ES'+\"P\"+CHR(66),\n"
      "30 FOR I=1 TO 70\n"
      "40 PRINT (1)\"LINE \"+STR(I)\n"
      "50 NEXT I\n"
      "60 PRINT (1)'ES'+\"B\"+$01$+\"BOLD \"+'ES'+\"G\"+$02$+'ES'+\"G\"+$00$+'ES'+\"G\"+$03$+'ES'+\"B\"+$00$+\" \"+ATH(\"E9\")+\"t\"\n"
      "70 PRINT (1)'FF',\n"
      "80 FOR I=1 TO 3\n"
      "90 PRINT (1)\"TAIL \"+STR(I)\n"
      "100 NEXT I\n"
      "110 CLOSE (1)\n"
      "RUN\n",
      {}, {"PAPERSIZE=letter"}, dir);
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  const std::string info = command_output("pdfinfo '" + dir + "/out.pdf'");
  EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
  EXPECT_NE(info.find("612 x 792"), std::string::npos) << info;
  std::string expected;
  for (int i = 1; i <= 66; ++i) expected += "LINE " + std::to_string(i) + "\n";
  expected += "\f";
  for (int i = 67; i <= 70; ++i) expected += "LINE " + std::to_string(i) + "\n";
  expected += "BOLD \u250C\u2500\u2510 \u00E9t\n\fTAIL 1\nTAIL 2\nTAIL 3\n\f";
  EXPECT_EQ(command_output("pdftotext -layout '" + dir + "/out.pdf' -"), expected);
}

TEST(PrinterDrawn, ATemporaryDocumentGoesToTheCommandAndIsRemoved) {
  const std::string dir = printer_task("DEV LP,3,0,80,0,3,15," + capture_tool() + " out.txt");
  const KbasicRun r = run_kbasic("OPEN (1)\"LP\"\nPRINT (1)\"X\"\nCLOSE (1)\n", {}, {"TMPDIR=" + dir}, dir);
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  const std::string args = read_file(dir + "/out.txt.args");
  const std::string prefix = "out.txt\n" + dir + "/kbprint-";
  ASSERT_EQ(args.compare(0, prefix.size(), prefix), 0) << args;
  const std::string path = args.substr(8, args.size() - 9);
  EXPECT_EQ(path.substr(path.size() - 4), ".pdf");
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);  // removed after the command ran
}

TEST(PrinterDrawn, TextTakesThePrinterFaceOfTheUserSettings) {
  const struct {
    const char* setting;  // pr_lfFaceName, or null for no settings file
    const char* font;     // in pdffonts' list
    const char* absent;
  } cases[] = {
      {nullptr, "LiberationMono", "DejaVu"},
      {"DejaVu Sans Mono", "DejaVuSansMono", "Liberation"},
      // Not fixed-pitch: the columns would not line up.
      {"DejaVu Serif", "DejaVuSansMono", "Serif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "no settings");
    const std::string dir = printer_task("DEV LP,3,0,80,0,3,15,out.pdf");
    if (c.setting != nullptr) {
      std::filesystem::create_directories(dir + "/Kestrelmount Software");
      write_file(dir + "/Kestrelmount Software/KMX.INI",
                 "[Font Information]\npr_lfFaceName="s + c.setting + "\n");
    }
    const KbasicRun r = run_kbasic("OPEN (1)\"LP\"\nPRINT (1)\"FACE TEST\"\nCLOSE (1)\n", {},
                                   {"XDG_CONFIG_HOME=" + dir}, dir);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    const std::string fonts = command_output("pdffonts '" + dir + "/out.pdf'");
    EXPECT_NE(fonts.find(c.font), std::string::npos) << fonts;
    EXPECT_EQ(fonts.find(c.absent), std::string::npos) << fonts;
    EXPECT_EQ(command_output("pdftotext -layout '" + dir + "/out.pdf' -"), "FACE TEST\n\f");
  }
}

// DEV= sets the printer up for the OPEN that gives it; the statements
// after it (another printer OPEN, the OPEN of a file) do not carry it.
TEST(PrinterOpen, DevEqualsBelongsToItsOwnOpen) {
  const std::string dir = printer_task("DEV LP,3,0,80,0,0,15,lp.out");
  const KbasicRun r = run_kbasic(
      "OPEN (1,DEV=\"80,0,0,15,\")\"LP\"\n"
      "CLOSE (1)\n"
      "DIRECT \"AFILE\",4,10,10\n"
      "OPEN (3)\"AFILE\"\n"
      // On one line, and after a statement that failed at its options.
      "OPEN (2,DEV=\"80,0,0,15,\")\"LP\"; CLOSE (2); OPEN (4)\"AFILE\"\n"
      "OPEN (2,DEV=\"80,0,0,15,\",BLK=-1)\"LP\"\n"
      "OPEN (5)\"AFILE\"\n"
      "OPEN (1)\"LP\"\n"
      "PRINT (1)\"AGAIN\"\n"
      "CLOSE (1)\n"
      "PRINT \"DONE\"\n",
      {}, {}, dir);
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{"!ERROR=41  (Integer Range)", "DONE"})) << r.out;
  EXPECT_EQ(read_file(dir + "/lp.out"), "AGAIN\r\n");
}

// The end of the console's input ends the task as RELEASE does: the
// printer's last, unfinished line goes out as its CLOSE would write it.
TEST(PrinterOutput, TheEndOfInputClosesThePrinter) {
  for (const char* end : {"", "RELEASE\n"}) {
    const std::string dir = printer_task("DEV LP,3,0,80,0,0,15,lp.out");
    const KbasicRun r = run_kbasic("OPEN (1)\"LP\"\nPRINT (1)\"TAIL\",\n"s + end, {}, {}, dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir + "/lp.out"), "TAIL") << end;
  }
  // Also where the input ends at the exception program's prompt.
  const std::string dir = printer_task("DEV LP,3,0,80,0,0,15,lp.out");
  std::string config = read_file(dir + "/IPLINPUT.TXT");
  config.replace(config.find("32,,"), 4, "32,EXC,");
  write_file(dir + "/IPLINPUT.TXT", config);
  const KbasicRun r = run_kbasic("10 OPEN (1)\"LP\"\n20 PRINT (1)\"TAIL\",\n30 X=1/0\nRUN\n", {}, {}, dir);
  EXPECT_NE(r.out.find("PROGRAM EXCEPTION ENCOUNTERED"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir + "/lp.out"), "TAIL");
}

// Print-outs are their user's: printer files and PDF documents are made
// for the owner alone, whatever the umask lets through, and so is an older
// file of the user's a print-out is written over. A file appended to keeps
// its mode, as does what is no regular file (a FIFO here).
TEST(PrinterOutput, FilesAreTheOwnersAlone) {
  enum Before { kNone, kFile, kFifo };
  const struct {
    const char* dev;
    Before before;  // what stands at the path before the OPEN, mode 0644
    mode_t mode;    // its mode after the CLOSE
  } cases[] = {
      {"DEV LP,3,0,80,0,0,15,lp.out", kNone, 0600},  {"DEV LP,3,0,80,0,0,15,lp.out", kFile, 0600},
      {"DEV LP,3,0,80,0,4,15,lp.out", kNone, 0600},  {"DEV LP,3,0,80,0,4,15,lp.out", kFile, 0644},
      {"DEV LP,3,0,80,0,3,15,lp.pdf", kNone, 0600},  {"DEV LP,3,0,80,0,3,15,lp.pdf", kFile, 0600},
      {"DEV LP,3,0,80,0,0,15,lp.out", kFifo, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dev) + " before: " + std::to_string(c.before));
    const std::string dir = printer_task(c.dev);
    const std::string path = dir + (std::string(c.dev).find(".pdf") != std::string::npos ? "/lp.pdf" : "/lp.out");
    if (c.before == kFile) write_file(path, "OLD\n");
    if (c.before == kFifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    if (c.before != kNone) {
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    const KbasicRun r = run_kbasic("OPEN (1)\"LP\"\nPRINT (1)\"X\"\nCLOSE (1)\n", {}, {}, dir);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.before == kFile && c.mode == 0644) {
      EXPECT_EQ(read_file(path), "OLD\nX\r\n");
    }
  }
}

// A print command that cannot start, or fails, is an error of the
// statement that meets it: the OPEN for a program that is not there (12),
// the CLOSE at the latest (103), also for a drawn printer's command that
// has gone or may no longer be run when the CLOSE starts it. A drawn
// document its command did not print is kept, and the user is told where.
TEST(PrinterSpool, FailedPrintOutsAreErrorsAndDrawnOnesAreKept) {
  struct Case {
    std::string dev;
    std::string path;  // PATH of the task; empty: the test's own
    std::vector<std::string> printed;
    bool kept;
    std::string before_close = "";  // a SYSTEM command between the PRINT and the CLOSE
  } cases[] = {
      {"DEV LP,3,0,80,0,3,15,no-such-printer-cmd-53", "", {"!ERROR=12  (Undefined or Duplicate File ID)", "ON"}, false},
      // The host's own "lp" when there is none.
      {"DEV LP,3,0,80,0,3,15,", "/nonexistent-53", {"!ERROR=12  (Undefined or Duplicate File ID)", "ON"}, false},
      {"DEV LP,3,0,80,0,1,15,", "/nonexistent-53", {"!ERROR=12  (Undefined or Duplicate File ID)", "ON"}, false},
      {"DEV LP,3,0,80,0,3,15," + capture_tool() + " out.txt --exit=3",
       "",
       {"!ERROR=103  (Unexpected Operating System Error)", "ON"},
       true},
      {"DEV LP,3,0,80,0,3,15,false", "", {"!ERROR=103  (Unexpected Operating System Error)", "ON"}, true},
      {"DEV LP,3,0,80,0,1,15,false", "", {"!ERROR=103  (Unexpected Operating System Error)", "ON"}, false},
      {"DEV LP,3,0,80,0,3,15,./pr.sh", "", {"!ERROR=103  (Unexpected Operating System Error)", "ON"}, true,
       "chmod -x pr.sh"},
      {"DEV LP,3,0,80,0,3,15,./pr.sh", "", {"!ERROR=103  (Unexpected Operating System Error)", "ON"}, true,
       "rm pr.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev + " " + c.before_close);
    const std::string dir = printer_task(c.dev);
    write_file(dir + "/pr.sh", "#!/bin/sh\nexit 0\n");
    chmod((dir + "/pr.sh").c_str(), 0700);
    std::vector<std::string> env = {"TMPDIR=" + dir};
    if (!c.path.empty()) env.push_back("PATH=" + c.path);
    const std::string between = c.before_close.empty() ? "" : "25 SYSTEM \"" + c.before_close + "\"\n";
    const KbasicRun r = run_kbasic(
        "10 OPEN (1)\"LP\"\n20 PRINT (1)\"X\"\n" + between + "30 CLOSE (1)\n40 PRINT \"ON\"\nRUN\nGOTO 40\n", {}, env, dir);
    std::vector<std::string> lines;
    for (const std::string& l : printed_lines(r.out))
      if (l.rfind("0", 0) != 0) lines.push_back(l);  // the failing statement's listing
    EXPECT_EQ(lines, c.printed) << r.out;
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("kbprint-", 0) == 0) kept.push_back(e.path().string());
    if (!c.kept) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u) << r.err;
    EXPECT_NE(r.err.find("could not be printed; it is kept in " + kept[0]), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(command_output("pdftotext '" + kept[0] + "' -").find("X"), std::string::npos);
  }
}

// The document's name is the PDF's title and the job title the host's
// "lp" is given; a path holding shell characters is one argument.
TEST(PrinterDrawn, TheDocumentNameAndPathsAsTheyStand) {
  const std::string dir = printer_task("DEV LP,3,0,80,0,3,15,");
  // An "lp" of the test's: its arguments, one a line, each run's ended by
  // "--".
  write_file(dir + "/lp", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> lp.args\n"
                          "echo -- >> lp.args\ncat > /dev/null\n");
  chmod((dir + "/lp").c_str(), 0700);
  const std::string tmp = dir + "/a;b $(x)";
  std::filesystem::create_directory(tmp);
  const KbasicRun r = run_kbasic(
      "OPEN (1)\"LP\"\nPRINT (1)\"X\"\nCLOSE (1)\n"
      "OPEN (1,DEV=\",,3,,c;d.pdf\")\"LP\"\nPRINT (1)\"Y\"\nCLOSE (1)\n"
      "OPEN (1,DEV=\",,1,,lp -o raw\")\"LP\"\nPRINT (1)\"Z\"\nCLOSE (1)\n",
      {}, {"TMPDIR=" + tmp, "PATH=" + dir + ":" + std::getenv("PATH")}, dir);
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_NE(command_output("pdfinfo '" + dir + "/c;d.pdf'").find("Title:           Kestrelmount Basic"),
            std::string::npos);
  EXPECT_EQ(command_output("pdftotext '" + dir + "/c;d.pdf' -"), "Y\n\n\f");
  const std::string args = read_file(dir + "/lp.args");
  const std::string drawn = "-t\nKestrelmount Basic\n" + tmp + "/kbprint-";
  ASSERT_EQ(args.compare(0, drawn.size(), drawn), 0) << args;
  const size_t end = args.find(".pdf\n--\n");
  ASSERT_NE(end, std::string::npos) << args;
  EXPECT_EQ(args.substr(end + 8), "-o\nraw\n-t\nKestrelmount Basic\n--\n");
}

namespace {

// The write calls a process has made so far (-1 when unknown).
long write_calls(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = 0;
  while (in >> key >> value)
    if (key == "syscw:") return value;
  return -1;
}

}  // namespace

// A printer file takes its lines in a buffer: thousands of lines are a few
// writes. What it holds goes out before the task waits for input; a task
// killed otherwise loses at most the buffer's 64 KiB.
TEST(PrinterFile, LinesAreHeldBackBoundedly) {
  const std::string dir = printer_task("DEV LP,3,0,80,0,0,15,lp.out");
  kbtask::Task t(dir);
  for (const char* line : {"10 OPEN (1)\"LP\"", "20 FOR I=1 TO 20000", "30 PRINT (1)\"LINE \"+STR(I)", "40 NEXT I",
                           "50 PRINT \"PRINTED\"", "60 INPUT X$", "70 FOR J=1 TO 20000", "80 PRINT (1)\"MORE \"+STR(J)",
                           "90 NEXT J", "100 PRINT \"AGAIN\"", "110 WAIT 60"})
    t.type(line);
  ASSERT_TRUE(t.input_taken());
  const long before = write_calls(t.pid());
  t.type("RUN");
  ASSERT_TRUE(t.wait_for("PRINTED\n", 60)) << t.output();
  const long after = write_calls(t.pid());
  ASSERT_GE(before, 0) << "no /proc/<pid>/io";
  EXPECT_LT(after - before, 200) << "20000 lines";
  std::string first, more;
  for (int i = 1; i <= 20000; ++i) first += "LINE " + std::to_string(i) + "\r\n";
  for (int i = 1; i <= 20000; ++i) more += "MORE " + std::to_string(i) + "\r\n";
  // The INPUT's wait writes them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(dir + "/lp.out").size() < first.size() && std::chrono::steady_clock::now() < deadline)
    usleep(10000);
  EXPECT_EQ(read_file(dir + "/lp.out"), first);
  t.type("GO");
  ASSERT_TRUE(t.wait_for("AGAIN\n", 60)) << t.output();
  t.kill_now();
  t.finish();
  const std::string got = read_file(dir + "/lp.out");
  const std::string all = first + more;
  ASSERT_LE(got.size(), all.size());
  EXPECT_EQ(got, all.substr(0, got.size()));
  EXPECT_LE(all.size() - got.size(), 64u * 1024u);
}
