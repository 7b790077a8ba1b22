// EDIT as a scripted user types it at the console: change commands behind
// the line reference, the errors of a bad reference or command, EDIT in a
// running program, EDIT alone calling the editor program, and the line
// editor read from piped keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "startup/prm_options.h"
#include "support/console_session.h"
#include "support/resident_programs.h"

namespace {

const std::string kSyntax = "\n!ERROR=20  (Statement Structure (Syntax))\n\nREADY\n";
const std::string kNoLine = "\n!ERROR=21  (Statement Number Error)\n\nREADY\n";

TEST(EditStatement, ChangeCommandsStoreAndListTheLine) {
  struct Case {
    const char* what;
    const char* commands;
    std::string shown;  // what the console shows after "100 PRINT A" and the EDIT
  };
  const Case cases[] = {
      {"find, then write over", "EDIT 100 C[PRINT ] R[B]", "00100 PRINT B\n"},
      {"delete", "EDIT 100 D[ A]", "00100 PRINT \n"},
      {"insert at the cursor, letters in either case", "EDIT 100 c[PRINT ][B,]", "00100 PRINT B,A\n"},
      {"write over past the end extends the line", "EDIT 100 C[PRINT A] R[,\"XY\"]", "00100 PRINT A,\"XY\"\n"},
      {"searches start at the cursor", "EDIT 100 C[A] D[PRINT]", kSyntax},
      {"no such letter", "EDIT 100 X[A]", kSyntax},
      {"text the line lacks", "EDIT 100 C[ZZ]", kSyntax},
      {"no closing bracket", "EDIT 100 C[PRINT", kSyntax},
      {"a letter without brackets", "EDIT 100 C PRINT", kSyntax},
      {"a single character behind the reference", "EDIT 100 C", kSyntax},
      {"no such line", "EDIT 999", kNoLine},
      {"line 0", "EDIT 0 C[A]", kNoLine},
      {"no such label", "EDIT NOWHERE C[A]", kNoLine},
      {"a new number stores a copy", "EDIT 100 R[00200]", "00200 PRINT A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(console_after_banner(std::string("100 PRINT A\n") + c.commands + "\n"), c.shown);
  }
  // What was stored is what LIST shows.
  EXPECT_EQ(console_after_banner("100 PRINT A\nEDIT 100 C[PRINT ] R[B]\nLIST\n"), "00100 PRINT B\n00100 PRINT B\n");
  EXPECT_EQ(console_after_banner("100 PRINT A\nEDIT 100 R[00200]\nLIST\n"),
            "00200 PRINT A\n00100 PRINT A\n00200 PRINT A\n");
}

TEST(EditStatement, LabelReferenceAndPrograms) {
  // A label names the line it is defined on.
  EXPECT_EQ(console_after_banner("10 DONE:\n20 PRINT 1\nEDIT DONE C[ ][REM ]\nLIST\n"),
            "00010 REM DONE:\n00010 REM DONE:\n00020 PRINT 1\n");
  // EDIT is for the console only.
  EXPECT_EQ(console_after_banner("10 EDIT 100 C[A]\n100 PRINT A\nRUN\nLIST 100\n"),
            "\n!ERROR=45  (Statement Usage)\n00010 EDIT 100 C[A]\n\nREADY\n00100 PRINT A\n");
  // A program stopped inside the edited line goes on at the line's start.
  const std::string out = console_after_banner(
      "10 PRINT 1; PRINT 11; PRINT 111; ESCAPE; PRINT 2\n20 PRINT \"END\"\nRUN\n"
      "EDIT 10 D[ PRINT 11; PRINT 111;]\nRUN\nRUN\n");
  EXPECT_TRUE(contains(out, "00010 PRINT 1; ESCAPE ; PRINT 2\n 1\n")) << out;
  EXPECT_TRUE(contains(out, " 2\nEND\n")) << out;
  EXPECT_FALSE(contains(out, "!ERROR")) << out;
}

TEST(EditStatement, EditAloneCallsTheEditorProgram) {
  // The program PRM EDIT= names (the child running the console inherits
  // the setting).
  std::memset(g_prm_edit_program, ' ', 64);
  std::memcpy(g_prm_edit_program, "MYEDIT", 6);
  const ResidentProgram editor{"MYEDIT", {"10 ENTER", "20 PRINT \"EDITOR\"", "30 EXIT"}};
  const std::string out = run_with_programs({editor}, "EDIT\nPRINT \"BACK\"\n");
  EXPECT_TRUE(contains(out, "EDITOR\nBACK\n")) << out;
  // The default, "*EDIT*", is looked for on disk like any program.
  EXPECT_TRUE(contains(console_after_banner("EDIT\n"), "!ERROR=12")) << "";
}

TEST(EditStatement, LineEditorOnPipedKeys) {
  // Headless, each byte is a key: RETURN keeps the line as it stands,
  // characters write over it from its start.
  std::string out = console_after_banner("100 PRINT A\nEDIT 100\n\nLIST\n");
  EXPECT_TRUE(contains(out, "00100 PRINT A\n00100 PRINT A\n")) << out;
  out = console_after_banner("100 PRINT A\nEDIT 100\n003\nLIST\n");
  EXPECT_TRUE(contains(out, "00300 PRINT A\n00100 PRINT A\n00300 PRINT A\n")) << out;
  // The input ends in the middle of the edit: the line stays as it was.
  out = console_after_banner("100 PRINT A\nEDIT 100\n003");
  EXPECT_FALSE(contains(out, "00300")) << out;
}

}  // namespace
