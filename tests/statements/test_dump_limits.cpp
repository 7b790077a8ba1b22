// Every DUMP keyword against deep CALL levels (60 of one program), an
// empty and a 32,767-element array and strings of 65,000 bytes. Each report ends with its end line or an error, and kbasic
// ends normally (the sanitizer builds run the same).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"

namespace {

const char* const kDumpKeywords[] = {
    "DUMP",          "DUMPALL",        "DUMPADDR",      "DUMPADDRPROGRAMS", "DUMPACTIVE",     "DUMPACTIVEPROGRAMS",
    "DUMPCALLSTACK", "DUMPCHANNELS",   "DUMPESCAPEWHEN", "DUMPFILES",       "DUMPIPLCONFIG",  "DUMPIPLFILE",
    "DUMPIPLINFO",   "DUMPIPLPRMS",    "DUMPPRINTERS",  "DUMPSYSCOMMON",    "DUMPSYSTEM",     "DUMPTERMINALS",
    "DUMPVERSION",   "DUMPVARS",       "DUMPNUMVARS",   "DUMPSTRVARS",      "DUMPINTVARS",    "DUMPARRAYS",
    "DUMPNUMARRAYS", "DUMPSTRARRAYS",  "DUMPINTARRAYS", "DUMPENV",          "DUMPENVIRONMENT", "DUMPFORLOOPS",
    "DUMPFORMATS",   "DUMPGHOSTS",     "DUMPGLOBALVARS", "DUMPGOSUBS",      "DUMPHELP",       "DUMPIPLDEVS",
    "DUMPNUMUSERFNS", "DUMPRETRY",     "DUMPSTACKINFO", "DUMPSTRUSERFNS",   "DUMPUSERFNS",    "DUMPWHILELOOPS",
    "DUMPWINDOWS",
};
constexpr size_t kKeywords = sizeof kDumpKeywords / sizeof kDumpKeywords[0];

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DumpLimits, EveryKeywordOnTheLargestValuesAtTheConsole) {
  std::string input =
      "DIM E[0]\nDIM N$[32766]\nN$[32766]=\"LAST\"\nDIM S$(65000)\nDIM T$(65000,\"\")\nX$=CGV(\"G\",S$(1,64990))\n"
      "FORMATINCLUDE #NONE\n";
  for (const char* kw : kDumpKeywords) input += std::string(kw) + "\n";
  for (const char* kw : kDumpKeywords) input += std::string(kw) + " (R$[ALL])\nDIM R$[1]\n";
  input += "PRINT \"DONE\"\n";
  const KbasicRun run = run_kbasic(input, {}, {}, filetest::session_dir(), 120);
  // DUMPGHOSTS' error reaches the console, so the run ends with status 1.
  EXPECT_EQ(run.status, script_status(run.out)) << run.err;
  EXPECT_EQ(run.err.find("ERROR: "), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("DONE"), std::string::npos);
  // The screen reports end with their end line, or with GHOSTS' error.
  EXPECT_EQ(count(run.out, "*** END OF DUMP"), kKeywords - 1);
  EXPECT_EQ(count(run.out, "!ERROR=-1 "), 2u);
  // The global of 64,990 bytes, in every report that has the common
  // globals: DUMP, DUMPALL, DUMPENV, DUMPENVIRONMENT, DUMPVARS, DUMPGLOBALVARS.
  EXPECT_EQ(count(run.out, "G" + std::string(38, ' ') + "Length = 64990"), 6u);
}

// One program CALLed 60 deep (what the test configuration's stack holds) runs every keyword at its deepest level; an
// error goes to the next line through ERR=.
TEST(DumpLimits, EveryKeywordSixtyCallsDeep) {
  const std::string dir = filetest::session_dir();
  std::string input = "10 ENTER N\n20 IF N>=60 THEN GOTO 100\n30 CALL \"R\",N+1\n40 EXIT\n";
  int line = 100;
  for (const char* kw : kDumpKeywords) {
    input += std::to_string(line) + " " + kw + " (0,ERR=" + std::to_string(line + 10) + ")\n";
    line += 10;
  }
  input += std::to_string(line) + " EXIT\nSAVE \"R\",4000\nCALL \"R\",0\nPRINT \"DONE\"\n";
  const KbasicRun run = run_kbasic(input, {}, {}, dir, 120);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("ERROR: "), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("DONE"), std::string::npos) << run.out.substr(run.out.size() > 3000 ? run.out.size() - 3000 : 0);
  EXPECT_EQ(count(run.out, "*** END OF DUMP"), kKeywords - 1);
  EXPECT_NE(run.out.find("*** ENVIRONMENT LEVEL = 60"), std::string::npos);
  EXPECT_NE(run.out.find("    Called by R at line number 30"), std::string::npos);
}

}  // namespace
