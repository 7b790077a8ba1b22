// A link's resident program runs inside OPEN LINK before the file name is
// built: its answer lets the OPEN go on or stops it, and the statement that
// opened the link finds its options again.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;

const char* kProgramLinks =
    "FORMAT CUST\n"
    "FIELD NAME LEN=10\n"
    "LINK GOES KIND=I DATA=CUST FORMAT=CUST PROGRAM=LPDOT\n"
    "LINK STOPS KIND=I DATA=CUST FORMAT=CUST PROGRAM=LP12\n"
    "LINK FAILS KIND=I DATA=CUST FORMAT=CUST PROGRAM=LPDIV\n"
    "LINK MISSING KIND=I DATA=CUST FORMAT=CUST PROGRAM=NOPROG\n"
    "LINK PATHNAME KIND=I DATA=CUST FORMAT=CUST PROGRAM=../LP12\n";

// Saves each program (its lines) under its name, one kbasic run each.
void save_programs(const std::string& dir, const std::vector<std::pair<std::string, std::vector<std::string>>>& programs) {
  for (const auto& [name, lines] : programs) {
    std::vector<std::string> typed = lines;
    typed.push_back("SAVE \"" + name + "\",2000");
    const auto got = filetest::typed_errors(dir, typed);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kOk) << name << ": " << typed[i];
  }
}

TEST(LinkProgram, TheAnswerDecidesTheOpen) {
  const std::string dir = fmttest::dictionary_dir(kProgramLinks);
  save_programs(dir, {
                         // Sets the prefix and lets the OPEN go on; shows what it was given.
                         {"LPDOT",
                          {"10 PRINT CGV(\"_FSM$1\")+\"/\"+CGV(\"_FSM$2\")", "20 X$=CGV(\"]PFX$\",\"P\")",
                           "30 X$=CGV(\"_FSM$0\",\".\")", "40 EXIT"}},
                         {"LP12", {"10 X$=CGV(\"_FSM$0\",\"ERROR 12\")", "20 EXIT"}},
                         {"LPDIV", {"10 X=1/0", "20 EXIT"}},
                     });
  fmttest::Line lines[] = {
      {"INDEXED \"PCUST\",10,10", kOk, {}},
      {"OPEN (1,OPT=\"LINK\")\"GOES\"", kOk, {"GOES/CUST"}},
      {"X$=XFD(1,4); PRINT X$(81,ASC(X$(80,1)))", kOk, {"PCUST"}},
      {"OPEN (2,OPT=\"LINK\")\"STOPS\"", 12, {}},
      {"PRINT FID(2)", 14, {}},
      {"OPEN (2,OPT=\"LINK\")\"FAILS\"", 40, {}},
      {"OPEN (2,OPT=\"LINK\")\"MISSING\"", 12, {}},
      {"OPEN (2,OPT=\"LINK\")\"PATHNAME\"", 173, {}},
      // The OPEN's own ERR= survives the program's statements.
      {"10 OPEN (3,OPT=\"LINK\",ERR=30)\"STOPS\"", kOk, {}},
      {"20 PRINT \"opened\"; END", kOk, {}},
      {"30 PRINT \"refused\",ERR; END", kOk, {}},
      {"RUN", kOk, {"refused 12"}},
      {"CLOSE (1)", kOk, {}},
      {"OPEN (1,OPT=\"LINK\")\"GOES\"", kOk, {"GOES/CUST"}},
  };
  fmttest::expect_lines(dir, lines);
}

// The program a link made resident stays so while channels use the link
// and is dropped with the link's last close: the next OPEN loads it again,
// here from a file that is gone.
TEST(LinkProgram, TheLastCloseDropsTheProgram) {
  const std::string dir = fmttest::dictionary_dir(
      "FORMAT CUST\nFIELD NAME LEN=10\nLINK GOES KIND=I DATA=CUST FORMAT=CUST PROGRAM=LPV\n");
  save_programs(dir, {{"LPV", {"10 PRINT \"run\"", "20 EXIT"}}});
  fmttest::Line lines[] = {
      {"INDEXED \"CUST\",10,10", kOk, {}},
      {"OPEN (1,OPT=\"LINK\")\"GOES\"", kOk, {"run"}},
      {"ERASE \"LPV\"", kOk, {}},
      {"OPEN (2,OPT=\"LINK\")\"GOES\"", kOk, {"run"}},
      {"CLOSE (1)", kOk, {}},
      {"OPEN (1,OPT=\"LINK\")\"GOES\"", kOk, {"run"}},
      {"CLOSE (1); CLOSE (2)", kOk, {}},
      {"OPEN (1,OPT=\"LINK\")\"GOES\"", 12, {}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
