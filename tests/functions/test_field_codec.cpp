// STR( and NUM( with NTP= as a program uses them, checked against a table
// computed independently (tests/fixtures/fields/gen_field_cases.py: Python's
// struct for IEEE fields, reference code for the packed, zoned and base-100
// forms), plus the cases that show each rule.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/console_session.h"
#include "support/expect_printed.h"
#include "support/run_kbasic.h"

namespace {

// Checks the field conversions by turning test data into PRINT statements and comparing what they
// print. The whole table goes through a single run, and its output lines are paired with the rows
// by position, so each statement must print exactly one line. Values carry a leading "=" to set
// them apart from error lines. The rule cases cover single limits and errors, another test
// reverses the byte order through the configuration, and the random one accepts a value or one of
// a few errors.
std::vector<std::string> tab_fields(const std::string& line) {
  std::vector<std::string> f;
  // An empty field between two tabs is kept, but a tab at the end of the line adds none, so a row
  // with an empty last column has four fields and fails the size check.
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, '\t')) f.push_back(part);
  return f;
}

// "ERR n" stands for the error line of n.
bool matches(const std::string& printed, const std::string& want) {
  // The blank after the number makes the match exact: "ERR 4" does not accept "!ERROR=41 ".
  if (want.rfind("ERR ", 0) == 0) return printed.rfind("!ERROR=" + want.substr(4) + " ", 0) == 0;
  return printed == "=" + want;
}

TEST(FieldCodec, MatchesTheIndependentTable) {
  std::ifstream in(std::string(KB_FIXTURE_DIR) + "/fields/field_cases.tsv");
  ASSERT_TRUE(in.good());
  // Applies to the statements after it and prints no line itself, so the line count still equals
  // the row count.
  std::string input = "FLOATING POINT\n";
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = tab_fields(line);
    // Must hold before f[4] is used, either here or in the comparison below.
    ASSERT_EQ(f.size(), 5u) << line;
    if (f[0] == "enc") {
      // Encoded bytes may be unprintable, so they are compared as hex digits.
      input += "PRINT \"=\"+HTA(STR(" + f[1] + ",NTP=" + f[2] + ",SIZ=" + f[3] + "))\n";
    } else {
      // A "-" in the table leaves SIZ= out altogether, which is a different call from one with a
      // size.
      const std::string siz = f[3] == "-" ? "" : ",SIZ=" + f[3];
      input += "PRINT \"=\"+STR(NUM(ATH(\"" + f[1] + "\"),NTP=" + f[2] + siz + "))\n";
    }
    rows.push_back(f);
  }
  const KbasicRun run = run_kbasic(input);
  ASSERT_EQ(run.status, script_status(run.out)) << run.err;
  const std::vector<std::string> lines = printed_lines(run.out);
  // Stops here on a missing or extra line, since the loop indexes lines by row and would compare
  // the wrong pairs.
  ASSERT_EQ(lines.size(), rows.size()) << run.out;
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_TRUE(matches(lines[i], rows[i][4])) << rows[i][0] << " " << rows[i][1] << " NTP=" << rows[i][2]
                                               << " SIZ=" << rows[i][3] << ": " << lines[i] << " wanted "
                                               << rows[i][4];
}

struct CodecCase {
  const char* statement;
  const char* printed;
};

TEST(FieldCodec, RulesOfTheTypes) {
  // The digits after the point in SIZ= are one more than the decimals: SIZ=4.03 stores 12.34 as
  // 1234, hex 000004D2, and SIZ=3.02 stores 1.5 as 15. Type 3 puts the high byte first, so "XY"
  // reads as 88*256 + 89 = 22617, while type 9 puts the low byte first. The cases share one
  // session: A$ is set in one and used in the next two.
  static const CodecCase cases[] = {
      {"PRINT HTA(STR(-5,NTP=3,SIZ=2))+\"|\"+HTA(STR(12345,NTP=10,SIZ=3))+\"|\"+HTA(STR(-12,NTP=13,SIZ=3))+\"|\"+"
       "STR(-12,NTP=15,SIZ=3)+\"|\"+HTA(STR(12.34,NTP=3,SIZ=4.03))+\"|\"+HTA(STR(-1,NTP=7,SIZ=2))+\"|\"+"
       "HTA(STR(1.5,NTP=9,SIZ=8))",
       "FFFB|12345C|303172|12-|000004D2|3E63|000000000000F83F"},
      {"PRINT STR(NUM($12345F$,NTP=10))+\"|\"+STR(NUM($000004D2$,NTP=3,SIZ=.03))+\"|\"+"
       "STR(NUM($FFFFFFFFFFFFFFFF$,NTP=9))",
       "-12345|12.34|0"},
      {"PRINT \"[\"+STR(12.5,NTP=0,SIZ=6)+\"]\"", "[  12.5]"},
      {"PRINT STR(12.5,NTP=0,SIZ=3)", "!ERROR=43  (Numeric Format Mask Overflow)"},
      {"PRINT STR(-5,NTP=4,SIZ=2)", "!ERROR=41  (Integer Range)"},
      {"PRINT STR(-5,NTP=1,SIZ=2)", "!ERROR=41  (Integer Range)"},
      {"PRINT STR(5,NTP=2,SIZ=2)", "!ERROR=41  (Integer Range)"},
      {"PRINT STR(5,NTP=16,SIZ=2)", "!ERROR=41  (Integer Range)"},
      {"PRINT STR(5,NTP=3,SIZ=65001)", "!ERROR=41  (Integer Range)"},
      {"PRINT STR(5,NTP=3,SIZ=2.16)", "!ERROR=41  (Integer Range)"},
      {"PRINT STR(1.5,NTP=10,SIZ=3)", "!ERROR=40  (Numeric Value Overflow)"},
      {"PRINT HTA(STR(1.5,NTP=10,SIZ=3.02))", "00015C"},
      {"PRINT STR(123456,NTP=3,SIZ=2.03)", "!ERROR=43  (Numeric Format Mask Overflow)"},
      {"PRINT STR(-12,NTP=14,SIZ=3)+\"|\"+STR(-12,NTP=14,SIZ=4)+\"|\"+HTA(STR(-12345,NTP=10,SIZ=3))", "-12|-012|12345D"},
      {"PRINT STR(NUM($12345F$,NTP=11))+\"|\"+STR(NUM(\"+0042\",NTP=14))+\"|\"+STR(NUM(\"42-\",NTP=15))", "12345|42|-42"},
      {"PRINT NUM(\"-5\",NTP=1)", "!ERROR=41  (Integer Range)"},
      {"PRINT NUM($FF$,NTP=5)+NUM($05$,NTP=4)", " 4"},
      {"PRINT NUM($05$,NTP=5)", "!ERROR=41  (Integer Range)"},
      {"PRINT NUM($0000$,NTP=9)", "!ERROR=46  (String Size)"},
      {"PRINT NUM($00$,NTP=3,SIZ=.16)", "!ERROR=41  (Integer Range)"},
      {"PRINT NUM($1A$,NTP=12)", "!ERROR=26  (Variable Usage)"},
      {"PRINT NUM($C5$,NTP=7)", "!ERROR=41  (Integer Range)"},
      {"PRINT HTA(STR(0,NTP=7,SIZ=2))+\"|\"+STR(NUM(STR(-123.45,NTP=7,SIZ=6),NTP=7))", "C100|-123.45"},
      // A variable's own bytes given where a number belongs stay untouched.
      {"A$=\"XY\"; PRINT STR(A$,NTP=3,SIZ=2)", "!ERROR=26  (Variable Usage)"},
      {"PRINT A$+\"|\"+STR(NUM(A$,NTP=0))", "!ERROR=26  (Variable Usage)"},
      {"PRINT A$+\"|\"+STR(NUM(A$,NTP=3))", "XY|22617"},
      {"PRINT HTA(STR(2.5,NTP=8,SIZ=4))+\"|\"+STR(NUM($00002040$,NTP=8))", "00002040|2.5"},
  };
  expect_printed(cases);
}

TEST(FieldCodec, SwappedIeeeBytesUnderPrmIeeeswap) {
  const std::string dir = make_temp_dir();
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before kbasic starts in the directory.
  std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048,IEEESWAP\n"
                                          "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
  install_terminal_config(dir);
  std::ofstream(dir + "/TERMINAL");
  const KbasicRun r =
      run_kbasic("PRINT HTA(STR(1.5,NTP=9,SIZ=8))+\"|\"+STR(NUM($3FF8000000000000$,NTP=9))\n", {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  // The parentheses around the vector keep the macro from splitting its arguments at a comma
  // inside the braces.
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{"3FF8000000000000|1.5"})) << r.out;
}

TEST(FieldCodec, RandomBytesNeverCrash) {
  // Every type and a few scales over random fields: each line ends in a
  // number or an error line of the codec's own.
  std::mt19937 rng(17);
  std::string input;
  int statements = 0;
  for (int i = 0; i < 400; ++i) {
    std::string hex;
    // Fields have 0 to 11 bytes, so empty ones and wrong lengths for a type are drawn too.
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      static const char digits[] = "0123456789ABCDEF";
      // Two digits are added per byte because ATH( is to get whole bytes.
      hex += digits[rng() % 16];
      hex += digits[rng() % 16];
    }
    const int type = static_cast<int>(rng() % 16);
    // About a third of the statements get a scale from .01 to .09 or .11 to .19, among them .16,
    // which the rule cases show is refused with 41.
    const std::string siz = rng() % 3 == 0 ? ",SIZ=." + std::string(1, static_cast<char>('0' + rng() % 2)) +
                                                 std::string(1, static_cast<char>('1' + rng() % 9))
                                           : "";
    input += "PRINT \"=\"+STR(NUM(ATH(\"" + hex + "\"),NTP=" + std::to_string(type) + siz + "))\n";
    ++statements;
  }
  const KbasicRun run = run_kbasic(input);
  ASSERT_EQ(run.status, script_status(run.out)) << run.err;
  const std::vector<std::string> lines = printed_lines(run.out);
  // A crash partway would leave fewer lines than statements, so the count is checked before the
  // contents.
  ASSERT_EQ(lines.size(), static_cast<size_t>(statements)) << run.out;
  for (const std::string& line : lines) {
    // Error 43 is not accepted here, as it belongs to results too wide for their field and these
    // statements only decode.
    const bool ok = line.rfind("=", 0) == 0 || line.rfind("!ERROR=26 ", 0) == 0 || line.rfind("!ERROR=40 ", 0) == 0 ||
                    line.rfind("!ERROR=41 ", 0) == 0 || line.rfind("!ERROR=46 ", 0) == 0;
    EXPECT_TRUE(ok) << line;
  }
}

}  // namespace
