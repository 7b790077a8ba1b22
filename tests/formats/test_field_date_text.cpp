// Dates and signed amounts in the texts a user sees and types: FMT(,
// LET FMT, XML and formatted records, under each date order of the CNF
// line. A date must show in the installation's order and read back to the
// same stored value; an amount carries one sign and reads back.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;
using fmttest::Line;

// Date kinds 2 (YYMMDD with a decade letter), 5 (four-byte day count),
// 7 (three binary bytes) and 8 (day number in a numeric field), and two
// amounts with two decimals: binary (type 3) and zoned digits (type 13).
const char* kDatesText =
    "FORMAT DATES POSITIONS\n"
    "FIELD D2 LEN=6 DATE=2\n"
    "FIELD D5 LEN=4 DATE=5\n"
    "FIELD D7 LEN=3 DATE=7\n"
    "FIELD D8 LEN=6 TYPE=1 PREC=1 DATE=8\n"
    "FIELD AMT LEN=4 TYPE=3 PREC=3\n"
    "FIELD PR LEN=8 TYPE=13 PREC=3\n";

// A dictionary session whose CNF line sets the date order and delimiter.
std::string session_in_order(char order, char delimiter) {
  const std::string dir = fmttest::dictionary_dir(kDatesText);
  std::string ipl = filetest::ipl_text();
  const std::string from = ",M,/\n";
  ipl.replace(ipl.find(from), from.size(), std::string(",") + order + "," + delimiter + "\n");
  filetest::write_text(dir + "/IPLINPUT.TXT", ipl);
  return dir;
}

const char* kSetValueForms =
    "LET #DATES.D2=\"20051231\",#DATES.D5=DTN(\"12312005\",\"MMDDYYYY\"),#DATES.D7=\"12312005\","
    "#DATES.D8=DTN(\"12312005\",\"MMDDYYYY\")";
const char* kClear = "LET #DATES.D2=\"\",#DATES.D5=0,#DATES.D7=\"\",#DATES.D8=0";
const char* kValueForms = "PRINT #DATES.D2,\"|\",#DATES.D5,\"|\",#DATES.D7,\"|\",#DATES.D8";
const char* kShown =
    "PRINT FMT(\"#DATES.D2\"),\"|\",FMT(\"#DATES.D5\"),\"|\",FMT(\"#DATES.D7\"),\"|\",FMT(\"#DATES.D8\")";
const char* kShownMasked =
    "PRINT FMT(\"#DATES.D2\"):\"DNM\",\"|\",FMT(\"#DATES.D5\"):\"DNM\",\"|\",FMT(\"#DATES.D7\"):\"DNM\",\"|\","
    "FMT(\"#DATES.D8\"):\"DNM\"";

struct OrderCase {
  char order, delimiter;
  std::string long_date, short_date;  // 31 December 2005 in the order
  std::string masked_long, masked_short;
  std::string xml_long, xml_short;  // with option C and without
  std::string typed_long, typed_short;  // 7 February 2008 in the order
  std::string wrong_order;              // 31 December 2005 in another order
};

TEST(FieldDateText, DatesShowAndReadBackInTheInstallationsOrder) {
  const OrderCase cases[] = {
      {'M', '/', "12312005", "123105", "12/31/2005", "12/31/05", "12/31/2005", "12/31/05", "02072008", "020708",
       "31122005"},
      {'D', '-', "31122005", "311205", "31-12-2005", "31-12-05", "31-12-2005", "31-12-05", "07022008", "070208",
       "12312005"},
      {'Y', '/', "20051231", "051231", "2005/12/31", "05/12/31", "2005/12/31", "05/12/31", "20080207", "080207",
       "12312005"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(std::string("date order ") + c.order);
    const std::string dir = session_in_order(c.order, c.delimiter);
    const std::string xml_c = "<D2>" + c.xml_long + "</D2><D5>" + c.xml_long + "</D5><D7>" + c.xml_long +
                              "</D7><D8>" + c.xml_long + "</D8>";
    const std::string xml = "<D2>" + c.xml_short + "</D2><D5>" + c.xml_short + "</D5><D7>" + c.xml_short +
                            "</D7><D8>" + c.xml_short + "</D8>";
    const std::string stored = "20051231| 732313|12312005| 732313";
    const std::string d = std::string(1, c.delimiter);
    const Line lines[] = {
        {"FORMATINCLUDE #DATES", kOk, {}},
        {kSetValueForms, kOk, {}},
        // Kinds 6 and 7 keep their month-first form in FMT( (its masks
        // are not ordered); the others follow the installation.
        {kShown, kOk, {c.long_date + "|" + c.short_date + "|12312005|" + c.short_date}},
        {kShownMasked, kOk, {c.masked_long + "|" + c.masked_short + "|12" + d + "31" + d + "2005|" + c.masked_short}},
        {"PRINT FMT(\"#DATES.D5\"):\"00/00/00\"", kOk, {c.short_date.substr(0, 2) + "/" + c.short_date.substr(2, 2) +
                                                           "/" + c.short_date.substr(4)}},
        // What FMT( shows, LET FMT takes.
        {"LET FMT(\"#DATES.D2\")=\"" + c.typed_long + "\"", kOk, {}},
        {"LET FMT(\"#DATES.D5\")=\"" + c.typed_short + "\"", kOk, {}},
        {"LET FMT(\"#DATES.D7\")=\"02072008\"", kOk, {}},
        {"LET FMT(\"#DATES.D8\")=\"" + c.typed_long + "\"", kOk, {}},
        {kValueForms, kOk, {"20080207| 733081|02072008| 733081"}},
        {kShown, kOk, {c.typed_long + "|" + c.typed_short + "|02072008|" + c.typed_short}},
        {"LET FMT(\"#DATES.D2\")=\"" + c.wrong_order + "\"", 167, {}},
        {"LET FMT(\"#DATES.D5\")=\"" + c.wrong_order + "\"", 167, {}},
        {"LET FMT(\"#DATES.D2\")=\"" + c.short_date + "\"", kOk, {}},
        {"PRINT #DATES.D2", kOk, {"051231"}},
        // A record written through the format and read back.
        {kSetValueForms, kOk, {}},
        {"DIRECT \"F\",4,4,40", kOk, {}},
        {"OPEN (1)\"F\"", kOk, {}},
        {"WRITE (1,KEY=\"A\")#DATES", kOk, {}},
        {kClear, kOk, {}},
        {"READ (1,KEY=\"A\")#DATES", kOk, {}},
        {kValueForms, kOk, {stored}},
        {kShown, kOk, {c.long_date + "|" + c.short_date + "|12312005|" + c.short_date}},
        // XML in the installation's order, and back.
        {"PRINT TFF(\"#DATES\",\"XO\")", kOk, {xml}},
        {"X$=TFF(\"#DATES\",\"XOC\")", kOk, {}},
        {"PRINT X$", kOk, {xml_c}},
        {kClear, kOk, {}},
        {"PRINT TFF(\"#DATES\",X$,\"XI\")", kOk, {}},
        {kValueForms, kOk, {stored}},
        // Without option C a two-digit year reads back in the base
        // year's century (kinds 2 and 7 store no more).
        {"PRINT TFF(\"#DATES\",\"" + std::string("<D2>") + c.xml_short + "</D2><D7>" + c.xml_short +
             "</D7><D5>" + c.xml_short + "</D5>\",\"XI\")",
         kOk, {}},
        {kValueForms, kOk, {"051231| 732313|123105| 732313"}},
    };
    fmttest::expect_lines(dir, lines);
  }
}

TEST(FieldDateText, NegativeAmountsCarryOneSignAndReadBack) {
  struct Amount {
    std::string typed, shown, xml_binary, xml_digits;
  };
  const Amount amounts[] = {
      {"-5.5", "-5.5", "-5.50", "5.50-"},
      {"-0.5", "-.5", "-.50", "0.50-"},
      {"-12.5", "-12.5", "-12.50", "12.50-"},
      {"-1234.56", "-1234.56", "-1234.56", "1234.56-"},
  };
  const std::string dir = fmttest::dictionary_dir(kDatesText);
  std::vector<Line> lines = {{"FORMATINCLUDE #DATES", kOk, {}},
                             {"DIRECT \"F\",4,4,40", kOk, {}},
                             {"OPEN (1)\"F\"", kOk, {}}};
  for (const Amount& a : amounts) {
    const std::string xml = "<AMT>" + a.xml_binary + "</AMT><PR>" + a.xml_digits + "</PR>";
    const std::vector<Line> more = {
        {"LET #DATES.AMT=" + a.typed + ",#DATES.PR=" + a.typed, kOk, {}},
        {"PRINT FMT(\"#DATES.AMT\"),\"|\",FMT(\"#DATES.PR\")", kOk, {a.shown + "|" + a.shown}},
        {"X$=TFF(\"#DATES\",\"XO\")", kOk, {}},
        {"PRINT X$", kOk, {xml}},
        {"LET #DATES.AMT=0,#DATES.PR=0", kOk, {}},
        {"PRINT TFF(\"#DATES\",X$,\"XI\")", kOk, {}},
        {"PRINT FMT(\"#DATES.AMT\"),\"|\",FMT(\"#DATES.PR\")", kOk, {a.shown + "|" + a.shown}},
        {"WRITE (1,KEY=\"A\")#DATES", kOk, {}},
        {"LET #DATES.AMT=0,#DATES.PR=0", kOk, {}},
        {"READ (1,KEY=\"A\")#DATES", kOk, {}},
        {"PRINT FMT(\"#DATES.AMT\"),\"|\",FMT(\"#DATES.PR\")", kOk, {a.shown + "|" + a.shown}},
    };
    lines.insert(lines.end(), more.begin(), more.end());
  }
  fmttest::expect_lines(dir, lines);
}

}  // namespace
