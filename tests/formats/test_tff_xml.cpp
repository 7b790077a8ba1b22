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

// Presentation classes 4 (telephone), 5 (social security) and 6 (not
// read), a day count with a DM= date mask, the six-digit date kinds, a
// day count with its time and a binary number without decimals.
const char* kFormsText =
    "FORMAT XFORMS\n"
    "FIELD PHONE LEN=10 MASK=4\n"
    "FIELD SSN LEN=9 MASK=5\n"
    "FIELD NOTE LEN=4 MASK=6\n"
    "FIELD D1 LEN=6 DATE=1\n"
    "FIELD D3 LEN=6 DATE=3\n"
    "FIELD D6 LEN=6 DATE=6\n"
    "FIELD T5 LEN=6 DATE=5\n"
    "FIELD Q LEN=2 TYPE=3 PREC=1\n"
    "FIELD DUE LEN=4 DATE=5 DM=\"DD.MM.YYYY\"\n";

TEST(TffXml, PresentationFormsDateMasksAndDateKinds) {
  const std::string dir = fmttest::dictionary_dir(kFormsText);
  const Line lines[] = {
      {"FORMATINCLUDE #XFORMS", kOk, {}},
      {"LET #XFORMS.PHONE=\"5551234567\",#XFORMS.SSN=\"123456789\",#XFORMS.NOTE=\"ab\",#XFORMS.D1=\"123105\",#XFORMS.D3=\"311205\"", kOk,
       {}},
      {"LET #XFORMS.D6=\"12312005\",#XFORMS.T5=DTN(\"12312005 133000\",\"MMDDYYYY HHMISS\"),#XFORMS.Q=-7", kOk, {}},
      {"LET #XFORMS.DUE=DTN(\"12312005\",\"MMDDYYYY\")", kOk, {}},
      {"X$=TFF(\"#XFORMS\",\"XO\")", kOk, {}},
      {"PRINT X$", kOk,
       {"<PHONE>555 123-4567</PHONE><SSN>123-45-6789</SSN><NOTE>ab</NOTE><D1>12/31/05</D1><D3>12/31/05</D3>"
        "<D6>12/31/05</D6><T5>12/31/05 13:30:00</T5><Q>-7</Q><DUE>31.12.2005</DUE>"}},
      {"PRINT TFF(\"#XFORMS\",\"D6                  T5\"+DIM(18),\"XOC\")", kOk,
       {"<D6>12/31/2005</D6><T5>12/31/2005 13:30:00</T5>"}},
      // Read back: the forms lose their separators, class 6 is refused;
      // D6 was written without option C, so its year reads as 1905.
      {"LET #XFORMS.PHONE=\"\",#XFORMS.SSN=\"\",#XFORMS.D1=\"\",#XFORMS.D3=\"\",#XFORMS.D6=\"\",#XFORMS.T5=0,#XFORMS.Q=0,#XFORMS.DUE=0", kOk, {}},
      {"PRINT TFF(\"#XFORMS\",X$,\"XI\")", kOk, {"<ERR>-01NOTE</ERR>"}},
      {"PRINT #XFORMS.PHONE,\"|\",#XFORMS.SSN,\"|\",#XFORMS.D1,\"|\",#XFORMS.D3,\"|\",#XFORMS.D6,\"|\",#XFORMS.Q", kOk,
       {"5551234567|123456789|123105|311205|123105| -7"}},
      {"PRINT #XFORMS.T5=DTN(\"12312005 133000\",\"MMDDYYYY HHMISS\"),#XFORMS.DUE", kOk, {" 1 732313"}},
      // The start tag's own mask stands in place of the field's.
      {"PRINT TFF(\"#XFORMS\",\"<DUE DM=MM-DD-YYYY>02-07-2008</DUE><D1 DM=YYYYMMDD>20080207</D1>\",\"XI\")", kOk, {}},
      {"PRINT #XFORMS.DUE,#XFORMS.D1", kOk, {" 733081020708"}},
      {"PRINT TFF(\"#XFORMS\",\"<DUE>2008-02-07</DUE>\",\"XI\")", kOk, {"<ERR>026DUE</ERR>"}},
  };
  fmttest::expect_lines(dir, lines);
}

// Option D: the alternate names of the dictionary's language texts name
// the elements; a field without one keeps its own name.
TEST(TffXml, AlternateNamesUnderOptionD) {
  const std::string dir = fmttest::dictionary_dir(
      "FORMAT ALTS\n"
      "FIELD NAME LEN=10 ALT=KUNDE\n"
      "FIELD CUST-NO LEN=4 TYPE=4 PREC=1\n"
      "FIELD CITY LEN=8 ALT=ORT-NAME\n");
  const Line lines[] = {
      {"FORMATINCLUDE #ALTS", kOk, {}},
      {"LET #ALTS.NAME=\"Widget\",#ALTS.CUST-NO=42,#ALTS.CITY=\"Rome\"", kOk, {}},
      {"PRINT TFF(\"#ALTS\",\"XOD\")", kOk, {"<KUNDE>Widget</KUNDE><CUST_NO>42</CUST_NO><ORT_NAME>Rome</ORT_NAME>"}},
      {"PRINT TFF(\"#ALTS\",\"XO\")", kOk, {"<NAME>Widget</NAME><CUST_NO>42</CUST_NO><CITY>Rome</CITY>"}},
      {"PRINT ATR(\"#ALTS.CITY\",0,27),\"|\",ATR(\"#ALTS\",0,28)", kOk, {"ORT-NAME            |1"}},
      {"PRINT TFF(\"#ALTS\",\"<KUNDE>X</KUNDE><ORT_NAME>Y</ORT_NAME><CUST_NO>7</CUST_NO>\",\"XID\")", kOk, {}},
      {"PRINT #ALTS.NAME,\"|\",#ALTS.CITY,\"|\",#ALTS.CUST-NO", kOk, {"X         |Y       | 7"}},
      // Without D the alternate names name no field.
      {"PRINT TFF(\"#ALTS\",\"<KUNDE>Z</KUNDE><CITY>W</CITY>\",\"XIL\")", kOk,
       {"<updatelist>CITY                </updatelist>"}},
      {"PRINT #ALTS.NAME", kOk, {"X         "}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
