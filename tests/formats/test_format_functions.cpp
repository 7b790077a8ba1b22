// FMD(, FMT(, ATR(, LET FMD, LET FMT and format aliases typed at kbasic.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;
using fmttest::Line;

TEST(FormatFunctions, AttributesAndDisplayMasks) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  // PRINT puts nothing between these text values, so "642" is three answers: 6, the number of
  // fields in ORDERS, then 4 and 2. That count also explains why field 7 gives 163. A well-formed
  // name that is not included gives 161, but the two-letter #AB is refused with 17, as is a field
  // number added to a name that already has its field.
  const Line lines[] = {
      {"FORMATINCLUDE #ORDERS", kOk, {}},
      {"PRINT ATR(\"#ORDERS.PRICE\",0,24)", kOk, {"11"}},
      {"PRINT ATR(\"#ORDERS.PRICE\",0,25)", kOk, {"######.00-"}},
      {"PRINT ATR(\"#ORDERS.PRICE\",0,26)", kOk, {"###,###.00-"}},
      {"PRINT ATR(\"#ORDERS.QTY\",0,25)", kOk, {"###"}},
      {"PRINT ATR(\"#ORDERS\",0,0),ATR(\"#ORDERS\",2,1),ATR(\"#ORDERS.AMT\",0,29)", kOk, {"642"}},
      {"PRINT ATR(\"#ORDERS.DUE\",0,7),ATR(\"#ORDERS.D7\",0,7),ATR(\"#ORDERS.AMT\",0,20)", kOk, {"271"}},
      {"PRINT ATR(\"#ORDERS\",0,30)", 17, {}},
      {"PRINT ATR(\"#ORDERS\",0,1)", 17, {}},
      {"PRINT ATR(\"#ORDERS\",7,1)", 163, {}},
      {"PRINT ATR(\"#ORDERS.NOPE\",0,1)", 163, {}},
      {"PRINT ATR(\"ORDERS\",0,1)", 161, {}},
      {"PRINT ATR(\"#ABC\",0,1)", 161, {}},
      {"PRINT ATR(\"#AB\",0,1)", 17, {}},
      {"PRINT ATR(\"#ORDERS.AMT\",2,1)", 17, {}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(FormatFunctions, ValuesByRunTimeNames) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  // The lines share one session, and AMT is field 2, so a value set by name is read back by number
  // and the reverse. Without a field number FMD takes the whole record image, which is why "ABCDE"
  // lands in its first five bytes as 4142434445; FMT refuses field 0 with 17. AMT does not occur,
  // so subscript 1 gives 164, and negative numbers or 32768 give 41.
  const Line lines[] = {
      {"FORMATINCLUDE #ORDERS", kOk, {}},
      {"LET FMD(\"#ORDERS.AMT\")=12.5", kOk, {}},
      {"PRINT FMD(\"#ORDERS.AMT\"),FMD(\"#ORDERS\",2)", kOk, {" 12.5 12.5"}},
      {"PRINT FMT(\"#ORDERS.AMT\"):\"###.00\"", kOk, {" 12.50"}},
      {"PRINT \"[\",FMT(\"#ORDERS.AMT\"):\"DCM\",\"]\"", kOk, {"[        12.50 ]"}},
      {"LET FMT(\"#ORDERS\",0)=\"X\"", 17, {}},
      {"LET FMT(\"#ORDERS\",2)=7", kOk, {}},
      {"PRINT #ORDERS.AMT", kOk, {" 7"}},
      {"LET FMD(\"#ORDERS\",2,1)=3", 164, {}},
      {"PRINT FMD(\"#ORDERS\",-1)", 41, {}},
      {"PRINT FMT(\"#ORDERS\",-2)", 41, {}},
      {"LET FMD(\"#ORDERS\",-2)=1", 41, {}},
      {"PRINT FMD(\"#ORDERS\",1,32768)", 41, {}},
      {"LET FMD(\"#ORDERS\")=\"ABCDE\"", kOk, {}},
      {"X$=#ORDERS", kOk, {}},
      {"PRINT HTA(X$(1,5))", kOk, {"4142434445"}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(FormatFunctions, Aliases) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  // " 2.56" is the value 2.5 followed by the alias's field count, 6. The refusals then differ by
  // cause: an alias already in use (177), the name of a dictionary format (178), an alias of an
  // alias (175), and a % alias for a # format (176). A one-letter name and an unknown option both
  // give 17.
  const Line lines[] = {
      {"FORMATINCLUDE #ORDERS", kOk, {}},
      {"FORMATINCLUDE #ORDERS,OPT=\"ALIAS=#ORDALS\"", kOk, {}},
      {"LET #ORDALS.AMT=2.5", kOk, {}},
      {"PRINT #ORDALS.AMT,ATR(\"#ORDALS\",0,0)", kOk, {" 2.56"}},
      {"FORMATINCLUDE #ORDERS,OPT=\"ALIAS=#ORDALS\"", 177, {}},
      {"FORMATINCLUDE #ORDERS,OPT=\"ALIAS=#CUST\"", 178, {}},
      {"FORMATINCLUDE #ORDALS,OPT=\"ALIAS=#ORDAL2\"", 175, {}},
      {"FORMATINCLUDE #ORDERS,OPT=\"ALIAS=%ORDAL3\"", 176, {}},
      {"FORMATINCLUDE #ORDERS,OPT=\"ALIAS=#X\"", 17, {}},
      {"FORMATINCLUDE #ORDERS,OPT=\"BOGUS\"", 17, {}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace

namespace {

// Without a dictionary, or with the format not included, LET FMT checks
// its name and field number before it looks the format up.
TEST(FormatFunctions, LetFmtChecksTheFieldBeforeTheFormat) {
  const std::string dir = filetest::session_dir();
  // No format can be found here, so 17 shows a check made before the lookup and 161 a line that
  // got as far as the name. FMD accepts a whole format, so the same "#CUST" that FMT refuses with
  // 17 goes on to 161.
  const Line lines[] = {
      {"LET FMT(\"#CUST\")=\"X\"", 17, {}},
      {"LET FMT(\"#CUST\",0)=\"X\"", 17, {}},
      {"LET FMT(\"CUST\")=\"X\"", 161, {}},
      {"LET FMT(\"#CUST\",2)=\"X\"", 161, {}},
      {"LET FMT(\"#CUST.NAME\")=\"X\"", 161, {}},
      {"LET FMD(\"#CUST\")=\"X\"", 161, {}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
