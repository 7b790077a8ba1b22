// PRM switches as a user sets them: on a PRM line of IPLINPUT.TXT and with
// SET PRM typed at the console, each changing what it is for.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/console_session.h"
#include "support/resident_programs.h"
#include "support/run_kbasic.h"

namespace {

// SET PRM with switch n on (switch 0 is the top bit of the first byte).
std::string set_prm(int n) {
  const char* hex = "0123456789ABCDEF";
  std::string bits(8, '0');
  bits[n / 4] = hex[8 >> (n % 4)];
  return "SET PRM $" + bits + "$";
}

const std::vector<std::string> kProbe = {
    "A$=\"AB\"", "IF A$(4)=\"\" THEN PRINT \"IF47\" ELSE PRINT \"NO IF47\"", "PRINT STR(12345:\"###\")",
    "10 DIM X(5)", "LIST",
};
const std::vector<std::string> kSwitchesOff = {"!ERROR=47  (Invalid Substring Reference)", "12345",
                                               "00010 DIM X[5]"};
const std::vector<std::string> kSwitchesOn = {"IF47", "!ERROR=43  (Numeric Format Mask Overflow)",
                                              "00010 DIM X(5)"};

std::string typed(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace

TEST(PrmSwitchesEndToEnd, SetPrmSwitchesTakeEffect) {
  EXPECT_EQ(printed_lines(run_kbasic(typed(kProbe)).out), kSwitchesOff);
  // ERRMASK (3), IF47 (5) and LISTPAREN (11).
  std::vector<std::string> on = {"SET PRM $14100000$"};
  on.insert(on.end(), kProbe.begin(), kProbe.end());
  on.push_back("PRINT HTA(PRM)");
  std::vector<std::string> expected = kSwitchesOn;
  expected.push_back("14100000");
  EXPECT_EQ(printed_lines(run_kbasic(typed(on)).out), expected);
}

TEST(PrmSwitchesEndToEnd, SetPrmTakesFourBytes) {
  EXPECT_EQ(printed_lines(run_kbasic("SET PRM \"ABC\"\nSET PRM $0000000000$\nSET PRM 5\n").out),
            (std::vector<std::string>{"!ERROR=46  (String Size)", "!ERROR=46  (String Size)",
                                      "!ERROR=46  (String Size)"}));
}

TEST(PrmSwitchesEndToEnd, IplPrmLineSetsTheSwitches) {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/TERMINAL");
  std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,64000\nPRM IF47,ERRMASK,LISTPAREN\n"
                                          "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
  install_terminal_config(dir);
  EXPECT_EQ(printed_lines(run_kbasic(typed(kProbe), {}, {}, dir).out), kSwitchesOn);
}

TEST(PrmSwitchesEndToEnd, IplCmaskIsTheLocaleTheTaskStartsWith) {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/TERMINAL");
  std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,64000\nPRM CMASK=\",EUR\"\n"
                                          "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
  install_terminal_config(dir);
  EXPECT_EQ(printed_lines(run_kbasic("PRINT STR(1234.5:\"$###,##0.00\")\nPRINT 1.5\n", {}, {}, dir).out),
            (std::vector<std::string>{"  EUR1.234,50", " 1,5"}));
}

// A called program's error goes back to its caller; with EDITPUBLICS it
// stops the called program at the console, where it can be looked at.
TEST(PrmSwitchesEndToEnd, EditPublicsStopsACalledProgramAtItsError) {
  const ResidentProgram sub{"SUB", {"10 PRINT \"IN SUB\"", "20 X=1/0", "30 EXIT"}};
  const std::string main_program = "10 SETERR 100\n20 CALL \"SUB\"\n30 END\n100 PRINT \"CAUGHT \",ERR\nRUN\n";
  const std::string returned = run_with_programs({sub}, main_program);
  EXPECT_TRUE(contains(returned, "IN SUB\nCAUGHT  40")) << returned;

  const std::string stopped = run_with_programs({sub}, set_prm(24) + "\n" + main_program + "LIST\n");
  EXPECT_FALSE(contains(stopped, "CAUGHT")) << stopped;
  EXPECT_TRUE(contains(stopped, "!ERROR=40  (Numeric Value Overflow)\n00020 LET X=1/0")) << stopped;
  EXPECT_TRUE(contains(stopped, "00030 EXIT")) << stopped;
}
