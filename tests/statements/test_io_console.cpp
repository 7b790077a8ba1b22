// PRINT and INPUT on the console, end to end through the headless kbasic:
// item separation, prompts, one line per INPUT item, END= and ERR= at the
// end of the input, and a clean state after a failed statement.
#include <gtest/gtest.h>

#include <string>

#include "support/expect_printed.h"
#include "support/console_session.h"

namespace {

TEST(IoConsole, PrintItemsAndSeparators) {
  struct Case {
    const char* statement;
    const char* printed;
  } cases[] = {
      {"PRINT \"HELLO\",2+3", "HELLO 5"},
      {"PRINT -7/2,\"|\"", " -3.5|"},
      {"PRINT 1.50:\"##0.00\",\"|\"", "   1.50|"},
      {"PRINT \"A\",'CS',@(3),\"B\"", "AB"},
      {"PRINT \"X\",;PRINT \"Y\"", "XY"},
      {"A$=\"Q\";PRINT A$,A$", "QQ"},
  };
  expect_printed(cases);
}

TEST(IoConsole, InputGivesEachItemALineAndWritesPrompts) {
  const std::string out = console_after_banner(
      "INPUT \"NAME? \",A$,\"AGE? \",N\nann\n42\nPRINT A$,N+1\n"
      "INPUT X,*,Y$\n7\nskipped\nlast\nPRINT X,Y$\n"
      "INPUT (0)\nignored\nPRINT \"NEXT\"\n");
  EXPECT_NE(out.find("NAME? AGE? ann 43\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" 7last\n"), std::string::npos) << out;
  EXPECT_NE(out.find("NEXT\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("ignored"), std::string::npos) << out;
}

TEST(IoConsole, EndOfInputTakesEndThenErrElseRaises2) {
  const std::string end_branch =
      console_after_banner("10 INPUT (0,END=100,ERR=200)A$\n20 END\n100 PRINT \"AT END\"\n110 END\n200 PRINT \"AT ERR\"\nRUN\n");
  EXPECT_NE(end_branch.find("AT END\n"), std::string::npos) << end_branch;
  const std::string err_branch =
      console_after_banner("10 INPUT (0,ERR=200)A$\n20 END\n200 PRINT \"AT ERR\"\nRUN\n");
  EXPECT_NE(err_branch.find("AT ERR\n"), std::string::npos) << err_branch;
  const std::string raised = console_after_banner("INPUT A$\n");
  EXPECT_NE(raised.find("!ERROR=2  (End-of-File)"), std::string::npos) << raised;
}

TEST(IoConsole, FailedInputLeavesACleanStatementBehind) {
  const std::string out = console_after_banner(
      "INPUT X\nabc\nPRINT \"AFTER\",1+1\n"
      "10 INPUT (0,ERR=100)X\n20 END\n100 PRINT \"TRAPPED\",X\nRUN\nzz\n");
  EXPECT_NE(out.find("!ERROR=20"), std::string::npos) << out;
  EXPECT_NE(out.find("AFTER 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TRAPPED 0\n"), std::string::npos) << out;
}

// INPUT RECORD and READ RECORD take a piped line whole, commas and all, as
// they take a typed one at a terminal; the end of the input is END= or 2.
TEST(IoConsole, RecordFormsReadAWholeLine) {
  const std::string out = console_after_banner(
      "INPUT RECORD A$\nann,bob\nPRINT A$,\"|\",LEN(A$)\n"
      "READ RECORD B$\nx y,z\nPRINT B$,\"|\"\n"
      "10 INPUT RECORD (0,END=100)C$; PRINT \"GOT \",C$; GOTO 10\n100 PRINT \"AT END\"\nRUN\none\ntwo\n");
  EXPECT_NE(out.find("ann,bob| 7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x y,z|\n"), std::string::npos) << out;
  EXPECT_NE(out.find("GOT one\nGOT two\nAT END\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("!ERROR"), std::string::npos) << out;
}

}  // namespace
