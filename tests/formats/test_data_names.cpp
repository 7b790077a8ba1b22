// Formats and data names as a user reaches them: FORMATINCLUDE from a data
// dictionary, LET and PRINT of data names, and the errors of a missing
// dictionary, format, field or a value a field cannot hold.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;
using fmttest::Line;

TEST(DataNames, NoDictionaryAnywhereGives168) {
  const std::string dir = filetest::session_dir();
  // The codes differ by what is missing: including needs a dictionary (168), while a data name
  // needs its format included first (161).
  const Line lines[] = {
      {"FORMATINCLUDE #ORDERS", 168, {}},
      {"LET #ORDERS.AMT=1", 161, {}},
  };
  fmttest::expect_lines(dir, lines);
  std::string raw;
  // expect_lines keeps the session's raw text to itself, so a second session is run to see the
  // message.
  filetest::type_lines(dir, {"FORMATINCLUDE #ORDERS"}, &raw);
  EXPECT_NE(raw.find("!ERROR=168  (Undefined Data Dictionary)"), std::string::npos) << raw;
}

TEST(DataNames, StoredAndReadAsTheDictionaryLaysThemOut) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  // The lines share one session, so their order matters. ORDERS puts QTY at byte 1, AMT at 2 to 5,
  // DUE at 6, D7 at 12, YN at 15 and PRICE at 16 to 23. PREC=3 keeps two decimals: 123.45 is
  // stored as 12345, hex 3039, and 1.005 rounds to 1.01. QTY is one byte without decimals, so 255
  // fits while 1000 and -1 give 167. A refused value leaves the field as it was: YN still prints
  // Y. PRICE -12.5 becomes 1250 in eight digits, the final 0 turned into p by the minus sign.
  const Line lines[] = {
      {"FORMATINCLUDE #NOPE", 161, {}},
      {"FORMATINCLUDE #ORDERS", kOk, {}},
      {"LET #ORDERS.AMT=123.45", kOk, {}},
      {"PRINT #ORDERS.AMT", kOk, {" 123.45"}},
      {"X$=#ORDERS", kOk, {}},
      {"PRINT HTA(X$(2,4)),LEN(X$)", kOk, {"00003039 23"}},
      {"LET #ORDERS.AMT=1.005", kOk, {}},
      {"PRINT #ORDERS.AMT", kOk, {" 1.01"}},
      {"LET #ORDERS.QTY=1000", 167, {}},
      {"PRINT DNE,\"|\"", kOk, {"#ORDERS.QTY                   |"}},
      {"LET #ORDERS.QTY=-1", 167, {}},
      {"LET #ORDERS.QTY=255", kOk, {}},
      {"PRINT #ORDERS.QTY", kOk, {" 255"}},
      {"LET #ORDERS.QTY(1)=5", 164, {}},
      {"LET #ORDERS.QTY=\"ABC\"", 166, {}},
      {"LET #ORDERS.YN=\"Y\"", kOk, {}},
      {"LET #ORDERS.YN=\"X\"", 167, {}},
      {"LET #ORDERS.YN=\" \"", 167, {}},
      {"PRINT #ORDERS.YN", kOk, {"Y"}},
      {"LET #ORDERS.PRICE=-12.5", kOk, {}},
      {"PRINT #ORDERS.PRICE", kOk, {" -12.5"}},
      {"X$=#ORDERS", kOk, {}},
      {"PRINT X$(16)", kOk, {"0000125p"}},
      {"LET X=#ORDERS.NOPE", 163, {}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(DataNames, DateKindsReadInTheirValueForm) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  // DUE keeps two year digits, with a letter from 2000 on: A5 is 2005, and 19991231 is stored as
  // 991231. D7 holds year since 1900, month and day in a byte each, all one higher: 6A 0C 1F is
  // 106, 12, 31, so 11/30/2005, and 02292004 becomes 69 03 1E. A year of the 1900s prints with two
  // digits. X$(1,11) carries over the 11 bytes before D7.
  const Line lines[] = {
      {"FORMATINCLUDE #ORDERS", kOk, {}},
      {"LET #ORDERS.DUE=\"A51231\"", kOk, {}},
      {"PRINT #ORDERS.DUE", kOk, {"20051231"}},
      {"LET #ORDERS.DUE=\"19991231\"", kOk, {}},
      {"X$=#ORDERS", kOk, {}},
      {"PRINT X$(6,6)", kOk, {"991231"}},
      {"LET #ORDERS.DUE=\"991332\"", 167, {}},
      {"LET #ORDERS=X$(1,11)+ATH(\"6A0C1F\")", kOk, {}},
      {"PRINT #ORDERS.D7", kOk, {"11302005"}},
      {"LET #ORDERS=X$(1,11)+ATH(\"5A0C1F\")", kOk, {}},
      {"PRINT #ORDERS.D7", kOk, {"113089"}},
      {"LET #ORDERS.D7=\"02292004\"", kOk, {}},
      {"X$=#ORDERS", kOk, {}},
      {"PRINT HTA(X$(12,3))", kOk, {"69031E"}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(DataNames, ProgramsKeepTheirFormatsBetweenLines) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  std::string raw;
  const auto got = filetest::type_lines(
      dir, {"10 FORMATINCLUDE #ORDERS\n20 LET #ORDERS.AMT=7.5\n30 PRINT #ORDERS.AMT\n40 FORMATDELETE #ORDERS\n"
            "50 PRINT #ORDERS.AMT\nRUN"},
      &raw);
  ASSERT_EQ(got.size(), 1u) << raw;
  EXPECT_EQ(got[0].printed.front(), " 7.5") << raw;
  EXPECT_EQ(got[0].error, 161) << raw;
}

TEST(DataNames, InitialisationAndDefaults) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  // The image is 11 bytes: CODE three times 2, then NOTE with 5. Including leaves it blank;
  // FORMATDEFAULT makes it ABABABhello, and FORMATINIT blanks it again rather than restoring
  // defaults. CODE needs a subscript from 1 to 3, so none, 0 and 4 all give 165.
  const Line lines[] = {
      {"FORMATINCLUDE #LINES", kOk, {}},
      {"X$=#LINES", kOk, {}},
      {"PRINT \"[\",X$,\"]\"", kOk, {"[           ]"}},
      {"PRINT #LINES.CODE", 165, {}},
      {"FORMATDEFAULT #LINES", kOk, {}},
      {"PRINT #LINES.CODE(3),#LINES.NOTE", kOk, {"ABhello"}},
      {"LET #LINES.CODE(2)=\"XY\"", kOk, {}},
      {"PRINT #LINES", kOk, {"ABXYABhello"}},
      {"LET #LINES.CODE(4)=\"XY\"", 165, {}},
      {"LET #LINES.CODE(0)=\"XY\"", 165, {}},
      {"FORMATINIT #LINES", kOk, {}},
      {"X$=#LINES", kOk, {}},
      {"PRINT \"[\",X$,\"]\"", kOk, {"[           ]"}},
      {"FORMATINIT #ORDERS", 162, {}},
      {"FORMATDELETE #LINES", kOk, {}},
      {"PRINT #LINES", 161, {}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace

// Zero is a value of every numeric storage type, whether the field scales
// it or not; the binary forms once took a decimal zero for a fraction.
TEST(DataNames, ZeroIsStoredInEveryNumericType) {
  std::string text = "FORMAT ZEROS\n";
  struct Type {
    int type;
    int length;
  };
  // Type 4 appears with two lengths, and a field is named by its place in this list: T3 and T4 are
  // both type 4, T0 is type 1.
  const Type types[] = {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {4, 1}, {5, 2}, {6, 2}, {7, 4},
                        {8, 4}, {9, 8}, {10, 2}, {11, 2}, {12, 2}, {13, 2}, {14, 2}, {15, 2}};
  for (size_t i = 0; i < std::size(types); ++i)
    text += "FIELD T" + std::to_string(i) + " LEN=" + std::to_string(types[i].length) +
            " TYPE=" + std::to_string(types[i].type) + " PREC=1\n";
  text += "FIELD SCALED LEN=2 TYPE=4 PREC=3\n";
  const std::string dir = fmttest::dictionary_dir(text);
  std::vector<std::string> typed = {"FORMATINCLUDE #ZEROS"};
  for (size_t i = 0; i < std::size(types); ++i) {
    const std::string name = "#ZEROS.T" + std::to_string(i);
    // A computed zero and a literal one are both stored, as they may reach the field in different
    // forms.
    typed.push_back("LET " + name + "=5-5");
    typed.push_back("LET " + name + "=0");
    typed.push_back("PRINT " + name);
  }
  typed.push_back("LET #ZEROS.SCALED=0");
  typed.push_back("PRINT #ZEROS.SCALED");
  std::string raw;
  const auto got = filetest::type_lines(dir, typed, &raw);
  ASSERT_EQ(got.size(), typed.size()) << raw;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].error, kOk) << typed[i] << "\n" << raw;
    // The blank before the 0 is the place of the sign. LET lines are checked for their error
    // alone.
    if (typed[i].rfind("PRINT", 0) == 0) {
      EXPECT_EQ(got[i].printed, std::vector<std::string>{" 0"}) << typed[i];
    }
  }
}

// A format name in a program line has 3 to 8 characters after its sigil;
// a shorter or longer one is a syntax error whether typed or stored; given
// as a string it is looked up (the dictionary holds no such format).
TEST(DataNames, FormatNamesInLinesHaveThreeToEightCharacters) {
  const std::string dir =
      fmttest::dictionary_dir("FORMAT ABC\nFIELD X LEN=2\nFORMAT ABCDEFGH\nFIELD X LEN=2\n");
  const Line lines[] = {
      {"FORMATINCLUDE #AB", 20, {}},
      {"PRINT #AB.X", 20, {}},
      {"FORMATINCLUDE %A", 20, {}},
      {"FORMATINCLUDE #ABCDEFGHI", 20, {}},
      {"10 FORMATINCLUDE #ABC\n20 LET #ABC.X=\"ok\"\n30 PRINT #ABC.X\nRUN", kOk, {"ok"}},
      {"10 FORMATINCLUDE #ABCDEFGH\n20 LET #ABCDEFGH.X=\"ok\"\n30 PRINT #ABCDEFGH.X\nRUN", kOk, {"ok"}},
      {"10 FORMATINCLUDE #AB\n20 PRINT \"ran\"\nRUN", 20, {"00010 FORMATINCLUDE #AB"}},
      {"A$=\"#AB\"", kOk, {}},
      {"FORMATINCLUDE A$", 161, {}},
      {"PRINT FMD(\"#AB\",1)", 17, {}},
  };
  fmttest::expect_lines(dir, lines);
}
