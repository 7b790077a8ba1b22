// TFF( "X" typed at kbasic: a format's record written as XML elements and
// XML elements read back into its fields.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;
using fmttest::Line;

TEST(TffXml, WritesAndReadsElements) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  const Line lines[] = {
      {"FORMATINCLUDE #CUST", kOk, {}},
      {"LET #CUST.NAME=\"Widget\"", kOk, {}},
      {"PRINT TFF(\"#CUST\",\"XO\")", kOk, {"<NAME>Widget</NAME>"}},
      {"PRINT TFF(\"#CUST\",\"XOY\")", kOk, {"<NAME>Widget</NAME><CITY></CITY><CUST_NO>0</CUST_NO>"}},
      {"LET #CUST.NAME=\"A&B\"", kOk, {}},
      {"PRINT TFF(\"#CUST\",\"XOE\")", kOk, {"<NAME>A&amp;B</NAME>"}},
      {"PRINT TFF(\"#CUST\",\"XOe\")", kOk, {"<NAME>A&ampB</NAME>"}},
      {"PRINT TFF(\"#CUST\",\"XO\")", kOk, {"<NAME>A&B</NAME>"}},
      {"LET #CUST.CITY=\"5-\"", kOk, {}},
      {"LET #CUST.CUST-NO=42", kOk, {}},
      {"PRINT TFF(\"#CUST\",\"XOE\")", kOk, {"<NAME>A&amp;B</NAME><CITY>5-</CITY><CUST_NO>42</CUST_NO>"}},
      {"PRINT TFF(\"#CUST\",\"<ROOT><NAME>X</NAME><CUST_NO>7</CUST_NO></ROOT>\",\"XI\")", kOk, {}},
      {"PRINT #CUST.NAME,#CUST.CUST-NO", kOk, {"X          7"}},
      {"PRINT TFF(\"#CUST\",\"<CUST-NO>8</CUST-NO>\",\"XIL\")", kOk,
       {"<updatelist>CUST-NO             </updatelist>"}},
      {"PRINT TFF(\"#CUST\",\"<CUST_NO>ABC</CUST_NO>\",\"XI\")", kOk, {"<ERR>166CUST_NO</ERR>"}},
      {"PRINT TFF(\"#CUST\",\"<NAME>A&amp;B</NAME>\",\"XIE\")", kOk, {}},
      {"PRINT #CUST.NAME", kOk, {"A&B       "}},
      {"PRINT TFF(\"#CUST\",\"<NAME>A&ampB</NAME>\",\"XIE\")", kOk, {}},
      {"PRINT #CUST.NAME", kOk, {"A&ampB    "}},
      {"PRINT TFF(\"#CUST\",\"XOL\")", 17, {}},
      {"PRINT TFF(\"ABC\",\"XO\")", 17, {}},
      {"PRINT TFF(\"#ORDERS\",\"XO\")", 162, {}},
      {"PRINT TFF(\"#CUST\",\"NAME\",\"XO\")", 46, {}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
