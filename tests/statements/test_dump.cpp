// DUMP typed at kbasic and run in programs: the report into a string array
// and on the screen, the value layouts, HELP, the options and their errors,
// the targets, the fixed texts of the process-wide sections and the CALL
// levels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"

namespace {

using filetest::kOk;

// Pads with blanks up to n but does not shorten: a plain resize to a smaller n would cut the text,
// so the larger of the two sizes is used. For example, "B$" padded to 39 gains 37 blanks.
std::string padded(std::string s, size_t n) {
  s.resize(n > s.size() ? n : s.size(), ' ');
  return s;
}

// A line that prints the elements first..last of an array, each in
// brackets.
std::string print_elements(int first, int last, const std::string& array = "R$") {
  std::string line;
  // All the PRINTs are joined into one typed line, so their output comes back as a single result
  // that can be compared with one list.
  for (int i = first; i <= last; ++i)
    line += std::string(line.empty() ? "" : "; ") + "PRINT \"[\"+" + array + "[" + std::to_string(i) + "]+\"]\"";
  return line;
}

// The brackets make empty elements and trailing blanks visible in a comparison.
std::vector<std::string> bracketed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back("[" + l + "]");
  return out;
}

// Used for reports printed straight to the screen, where the expected lists leave out the empty
// lines that the array form does contain.
std::vector<std::string> without_empty(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (!l.empty()) out.push_back(l);
  return out;
}

// Ten lines, elements 0 to 9 of the array form. The right-hand column starts after 39 characters
// in headings and after 32 in the string pieces.
const std::vector<std::string> kVarsReport = {
    "",
    padded("*** ENVIRONMENT LEVEL = 0", 39) + "PROGRAM = No program currently loaded",
    "",
    "A = 5",
    padded("B$", 39) + "Length = 2",
    padded("     1: \"AB\"", 32) + "$4142$",
    "",
    "*** COMMON GLOBAL VARIABLES",
    "",
    "*** END OF DUMP",
};

TEST(DumpReport, VarsGoIntoAnArrayOfExactlyTheLinesAndOnTheScreen) {
  const std::string dir = filetest::session_dir();
  // Each typed line yields one result, so got[3] belongs to RUN, got[4] to the ten PRINTs and
  // got[5] to R$[10], whose error 42 proves that the array has no eleventh element.
  const auto got = filetest::type_lines(
      dir, {"10 A=5", "20 B$=\"AB\"", "30 DUMPVARS (R$[ALL])", "RUN", print_elements(0, 9), "PRINT R$[10]"});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[3].error, kOk);
  EXPECT_EQ(got[4].printed, bracketed(kVarsReport));
  EXPECT_EQ(got[5].error, 42);

  const auto typed = filetest::type_lines(filetest::session_dir(), {"A=5", "B$=\"AB\"", "DUMPVARS"});
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[2].printed, without_empty(kVarsReport));
}

// The pieces of a string: positions 1, 21, 41, visible bytes or '.', the
// hexadecimal in groups of 8 digits; the elements of a two-dimensional
// array in storage order.
TEST(DumpReport, StringPiecesAndArrayElements) {
  const std::string dir = filetest::session_dir();
  const std::string forty_five = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghi";
  // The variable's own lines start at element 3, after the environment heading and the empty lines
  // around it. B$ also starts there although A$ exists, because NAME=B$ leaves A$ out.
  const auto got = filetest::type_lines(
      dir, {"A$=\"A\"+CHR(0)", "DUMPSTRVARS (R$[ALL])", print_elements(3, 4), "B$=\"" + forty_five + "\"",
            "DUMPSTRVARS (S$[ALL]) \"NAME=B$\"", print_elements(3, 7, "S$"), "DIM A[2,1]",
            "DUMPARRAYS (T$[ALL]) \"NAME=A[]\"", print_elements(3, 11, "T$")});
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[2].printed, bracketed({padded("A$", 39) + "Length = 2", padded("     1: \"A.\"", 32) + "$4100$"}));
  // Forty-five characters make pieces of 20, 20 and 5. A full piece shows five groups of four
  // bytes, and the last one ends with a group of a single byte, 69 for "i".
  EXPECT_EQ(got[5].printed,
            bracketed({padded("B$", 39) + "Length = 45",
                       padded("     1: \"ABCDEFGHIJKLMNOPQRST\"", 32) + "$41424344 45464748 494A4B4C 4D4E4F50 51525354$",
                       padded("    21: \"UVWXYZ0123456789abcd\"", 32) + "$55565758 595A3031 32333435 36373839 61626364$",
                       padded("    41: \"efghi\"", 32) + "$65666768 69$", ""}));
  // The last subscript runs fastest. DIM A[2,1] counts from 0 in both dimensions, hence 3 x 2 = 6
  // elements.
  EXPECT_EQ(got[8].printed,
            bracketed({padded("A[]", 39) + "Number of elements = 6", "  Defined dimensions = 0:2, 0:1", "  [0,0] = 0",
                       "  [0,1] = 0", "  [1,0] = 0", "  [1,1] = 0", "  [2,0] = 0", "  [2,1] = 0", ""}));
}

TEST(DumpReport, HelpListsTheSectionNamesThreeToALine) {
  const std::string dir = filetest::session_dir();
  const auto got = filetest::type_lines(
      dir, {"DUMPHELP (R$[ALL])", print_elements(0, 4), "PRINT R$[15],\"|\",R$[17]", "PRINT R$[18]",
            "DUMPHELP (U$[ALL]) \"USER\"", "PRINT U$[3]", "DUMPHELP (V$[ALL]) \"VAR\"", "PRINT V$[3]", "PRINT V$[4]",
            "DUMPHELP (Q$[ALL]) \"QQ\"", "PRINT Q$[1],\"|\",Q$[3],\"|\",Q$[4]"});
  ASSERT_EQ(got.size(), 11u);
  // The nested padding builds the three columns: the second name starts after 24 characters, the
  // third after 49, and a full line is 74 wide.
  EXPECT_EQ(got[1].printed, bracketed({"", "*** DUMP KEYWORDS", "", padded(padded("ALL", 24) + "VARS", 49) + padded("IPLINFO", 25),
                                       padded(padded("ENVIRONMENT", 24) + "INT VARS", 49) + padded("IPLFILE", 25)}));
  EXPECT_EQ(got[2].printed, std::vector<std::string>{padded(padded("SYSCOMMON", 24) + "FORMATS", 49) +
                                                     padded("HELP", 25) + "|*** END OF DUMP"});
  // Element 17 holds the closing line, so a failing subscript 18 shows that the array was sized to
  // the report.
  EXPECT_EQ(got[3].error, 42);
  EXPECT_EQ(got[5].printed,
            std::vector<std::string>{padded(padded("USER FNS", 24) + "NUM USER FNS", 49) + padded("STR USER FNS", 25)});
  // "VAR" selects five names, so the second line holds two and ends after 49 characters, with no
  // blank third column.
  EXPECT_EQ(got[7].printed, std::vector<std::string>{padded(padded("VARS", 24) + "NUM VARS", 49) + padded("STR VARS", 25)});
  EXPECT_EQ(got[8].printed, std::vector<std::string>{padded(padded("INT VARS", 24) + "GLOBAL VARS", 49)});
  // With no matching name the heading is followed by an empty line and the closing line, so
  // nothing stands between the two bars.
  EXPECT_EQ(got[10].printed, std::vector<std::string>{"*** DUMP KEYWORDS||*** END OF DUMP"});
}

TEST(DumpOptions, WordsValuesAndTheirErrors) {
  const std::string dir = filetest::session_dir();
  // Error 26 is for a value LEVEL cannot take, such as 5X or 123. Error 17 is for an unknown word,
  // a word without a value, or one the section does not accept: LEVEL is fine for DUMPVARS but not
  // for DUMPWINDOWS.
  struct Case {
    const char* typed;
    int error;
  } cases[] = {
      {"DUMPVARS \"LEVEL=5X\"", 26},      {"DUMPVARS \"LEVEL=123\"", 26},     {"DUMPWINDOWS \"LEVEL=1\"", 17},
      {"DUMPVARS \"TASK=T1\"", 17},       {"DUMPVARS \"NAME\"", 17},          {"DUMPFORMATS \"NAME=ABC\"", 17},
      {"DUMPVARS \"COLOR=1\"", 17},       {"DUMPVARS \"LEVEL=TOP\"", kOk},    {"DUMPVARS \"LEVEL=ALL\",\"\"", kOk},
      {"DUMPGLOBALVARS \"NAME=X\"", kOk}, {"DUMPIPLDEVS \"OPTIONS=Y\"", kOk}, {"DUMPGHOSTS \"TASK=T1\"", -1},
  };
  // The typed lines are built from the table in the same order, so one index serves the results,
  // the expected errors and the failure message.
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.typed);
  const auto got = filetest::type_lines(dir, lines);
  ASSERT_EQ(got.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i].error, cases[i].error) << lines[i];
}

TEST(DumpOptions, NameAndSeparatorSelectTheSameVariables) {
  const std::string dir = filetest::session_dir();
  // SEP=; replaces the bar as the option separator, so the second form must select exactly what
  // the first does.
  const auto got = filetest::type_lines(
      dir, {"A$=\"X\"", "B=1", "DUMPVARS \"NAME=A$|LEVEL=0\"", "DUMPVARS \"SEP=;NAME=A$;LEVEL=0\"",
            "DUMPVARS \"NAME=A$|LEVEL=1\""});
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::string> a_only = {padded("*** ENVIRONMENT LEVEL = 0", 39) + "PROGRAM = No program currently loaded",
                                           padded("A$", 39) + "Length = 1", padded("     1: \"X\"", 32) + "$58$",
                                           "*** COMMON GLOBAL VARIABLES", "*** END OF DUMP"};
  EXPECT_EQ(got[2].printed, a_only);
  EXPECT_EQ(got[3].printed, a_only);
  // Nothing is at level 1, so the environment heading goes as well and only the global section and
  // the closing line remain.
  EXPECT_EQ(got[4].printed, (std::vector<std::string>{"*** COMMON GLOBAL VARIABLES", "*** END OF DUMP"}));
}

}  // namespace
