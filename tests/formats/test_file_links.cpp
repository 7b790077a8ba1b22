// OPEN with OPT="LINK": the dictionary link names the file, its name built
// for the installation's file suffix and the task; the link's format is
// included while a channel uses it.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;

// In CUSTL's DATA the @ gives way to FILE-SUFFIX and the # to the task's name: with suffix "01"
// under task T1, CUST@# becomes CUST01T1. NOFMT names a format that this text does not define, so
// its link is found but its format is not.
const char* kFileLinkText =
    "FORMAT QDSV\n"
    "FIELD FILE-SUFFIX LEN=2\n"
    "FORMAT CUST\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "LINK CUSTL KIND=I DATA=CUST@# FORMAT=CUST\n"
    "LINK NOFMT KIND=I DATA=X FORMAT=NOPE\n";

// Types the lines at a kbasic started as task T1 and splits its output at the marks, so that entry
// i of the result belongs to line i. The whole output goes to raw for the failure messages.
std::vector<filetest::Typed> run_as_t1(const std::string& dir, const std::vector<std::string>& lines,
                                       std::string* raw) {
  std::string input;
  // The mark is printed after each line, even one that failed or printed nothing; without it the
  // entries would no longer line up with the typed lines.
  for (const auto& l : lines) input += l + "\nPRINT \"" + filetest::kMark + "\"\n";
  const KbasicRun run = run_kbasic(input, {"T1"}, {}, dir, 60);
  *raw = run.out;
  std::vector<filetest::Typed> out;
  filetest::Typed cur;
  for (const std::string& line : printed_lines(run.out)) {
    if (line == filetest::kMark) {
      out.push_back(cur);
      cur = filetest::Typed{};
    } else if (line.find("!ERROR=") != std::string::npos) {
      // The 7 skips "!ERROR=" itself, and atoi stops at the first character that is no digit:
      // "!ERROR=160  (Program" gives 160. The message is not kept in printed.
      cur.error = std::atoi(line.c_str() + line.find("!ERROR=") + 7);
    } else {
      cur.printed.push_back(line);
    }
  }
  // An entry is stored only when its mark arrives, so output after the last mark is dropped and a
  // session that ends early returns fewer entries.
  return out;
}

TEST(FileLinks, MissingDictionaryAndLinkNames) {
  const std::string bare = filetest::session_dir();
  EXPECT_EQ(filetest::typed_errors(bare, {"OPEN (1,OPT=\"LINK\")\"CUSTL\""}), std::vector<int>{168});
  const std::string dir = fmttest::dictionary_dir(kFileLinkText);
  // A name too short, one too long and one merely unknown all give 171. NOFMT gets past the link
  // lookup and fails with 161 on its format, while a plain OPEN of a missing file gives 12.
  EXPECT_EQ(filetest::typed_errors(dir, {"OPEN (1,OPT=\"LINK\")\"AB\"", "OPEN (1,OPT=\"LINK\")\"TOOLONGNM\"",
                                         "OPEN (1,OPT=\"LINK\")\"NOSUCH\"", "OPEN (1,OPT=\"LINK\")\"NOFMT\"",
                                         "OPEN (1)\"X\"", "PRINT 1"}),
            (std::vector<int>{171, 171, 171, 161, 12, kOk}));
}

// The dictionary text refuses, naming its line, a name that would be cut
// short or that OPEN LINK could never take (a link "AB" was made, and
// opening it gave 171 "Undefined Link Name").
TEST(FileLinks, TheDictionaryTextRefusesNamesKbasicCannotReach) {
  // Each text breaks one rule: link names of two and nine characters, format names of nine and
  // two, a point inside a format name, and a field name of 22 characters.
  const char* bad[] = {
      "FORMAT CUST\nFIELD NAME LEN=10\nLINK AB KIND=I DATA=CUST FORMAT=CUST\n",
      "FORMAT CUST\nFIELD NAME LEN=10\nLINK TOOLONGNM KIND=I DATA=CUST FORMAT=CUST\n",
      "FORMAT CUSTOMERS\nFIELD NAME LEN=10\n",
      "FORMAT F1\nFIELD NAME LEN=10\n",
      "FORMAT CU.ST\nFIELD NAME LEN=10\n",
      "FORMAT CUST\nFIELD NAMEISLONGERTHANTWENTY LEN=10\n",
  };
  for (const char* text : bad) {
    try {
      dictbuild::build_records(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      // Searching backwards from position 0 can match only at the very start, so this is a test
      // for the prefix "line ".
      EXPECT_EQ(std::string(e.what()).rfind("line ", 0), 0u) << e.what();
    }
  }
  // The accepted side of the limits: a three-letter name, shared by a link and its format, and a
  // field name of exactly twenty characters.
  const std::string dir = fmttest::dictionary_dir(
      "FORMAT ABC\nFIELD NAMEISTWENTYCHARSLON LEN=10\nLINK ABC KIND=I DATA=CUST FORMAT=ABC\n");
  EXPECT_EQ(filetest::typed_errors(dir, {"INDEXED \"CUST\",10,10", "OPEN (1,OPT=\"LINK\")\"ABC\"",
                                         "LET #ABC.NAMEISTWENTYCHARSLON=\"x\"", "PRINT #ABC.NAMEISTWENTYCHARSLON"}),
            (std::vector<int>{kOk, kOk, kOk, kOk}));
}

TEST(FileLinks, TheFileNameIsBuiltForSuffixAndTask) {
  const std::string dir = fmttest::dictionary_dir(kFileLinkText);
  std::string raw;
  const auto got = run_as_t1(dir,
                             {"INDEXED \"CUST01T1\",10,18", "OPEN (1,OPT=\"LINK\")\"CUSTL\"", "FORMATINCLUDE #QDSV",
                              "LET #QDSV.FILE-SUFFIX=\"01\"", "OPEN (1,OPT=\"LINK\")\"CUSTL\"", "X$=XFD(1,4)",
                              "PRINT X$(1,1),X$(17,8),\"|\",X$(81,ASC(X$(80,1)))", "LET #CUST.NAME=\"Widget\"",
                              "WRITE RECORD (1)#CUST", "OPEN (2,OPT=\"LINK\")\"CUSTL\"", "CLOSE (1)",
                              "PRINT #CUST.NAME", "CLOSE (2)", "PRINT #CUST.NAME", "OPEN (2)\"CUST01T1\"",
                              "READ RECORD (2)A$", "PRINT A$(1,6)"},
                             &raw);
  // The checks below index up to got[16], so a short result must stop the test here.
  ASSERT_EQ(got.size(), 17u) << raw;
  EXPECT_EQ(got[1].error, 12) << raw;  // CUSTT1: no suffix yet
  EXPECT_EQ(got[4].error, kOk) << raw;
  // Byte 80 holds the length of the file name that starts at byte 81, here 8 for CUST01T1.
  EXPECT_EQ(got[6].printed, std::vector<std::string>{"LCUSTL   |CUST01T1"}) << raw;
  // Channel 1 is closed by now, but channel 2 was opened on the same link and keeps the format
  // included.
  EXPECT_EQ(got[11].printed, std::vector<std::string>{"Widget    "}) << raw;
  EXPECT_EQ(got[13].error, 161) << raw;  // the last channel on the link closed
  EXPECT_EQ(got[16].printed, std::vector<std::string>{"Widget"}) << raw;
}

TEST(FileLinks, ThePrefixGlobalStandsInFrontAndIsClearedForEachName) {
  const std::string dir = fmttest::dictionary_dir(kFileLinkText);
  filetest::write_text(dir + "/SUBCUST01T1", "");
  std::string raw;
  // Only the prefixed file PCUST01T1 is created, so the OPEN could succeed only if the prefix "P"
  // were still applied; error 12 shows that it was not.
  const auto got = run_as_t1(dir,
                             {"INDEXED \"PCUST01T1\",10,18", "FORMATINCLUDE #QDSV", "LET #QDSV.FILE-SUFFIX=\"01\"",
                              "X$=CGV(\"]PFX$\",\"P\")", "OPEN (1,OPT=\"LINK\")\"CUSTL\"", "X$=XFD(1,4)",
                              "PRINT X$(81,ASC(X$(80,1)))"},
                             &raw);
  ASSERT_EQ(got.size(), 7u) << raw;
  // The prefix a program set before is not the link's: the name has none.
  EXPECT_EQ(got[4].error, 12) << raw;
}

}  // namespace
