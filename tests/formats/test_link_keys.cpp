// The key description of a link (its keys' parts by field name) is
// compiled when the link is first opened: XFD(ch,4) shows the key and
// record lengths worked out from it, a bad text stops the OPEN with 174,
// and a kind "I" link with two keys or more needs its sort file.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;

const char* kFormats =
    "FORMAT CUST\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "FIELD AMT LEN=4 TYPE=3 PREC=3\n"
    "FORMAT NOKEY\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "FORMAT YFM Y\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n";

struct Case {
  const char* format;
  const char* keys;  // "" none
  int error;
  // XFD(1,4) bytes 68-75: primary key length, sort key length, longest
  // secondary key, key count, most parts, record length (2), key length.
  const char* layout;
};

const Case kCases[] = {
    // Key 0 from the key field CNO, key 1 of 18 bytes: a sort key of 4 + 18 + 1.
    {"CUST", "1 NAME+CITY;", kOk, "0417120202001A04"},
    // Blanks: before a part any, after a name one; the last ";" left out.
    {"CUST", "1  NAME +  CITY ", kOk, "0417120202001A04"},
    {"CUST", "1 NAME  +CITY;", 174, ""},
    // Literals count their bytes, a start and length their length; a
    // numeric secondary part without length its display width and 1.
    {"CUST", "1 \"AB\"+$0a0B$+CITY(1,3); K2 AMT;", kOk, "04120D0303001A04"},
    // A key 0 of the text goes first; both option letters.
    {"CUST", "1 CITY; K0 NAME(C,D);", kOk, "0A13080201001A0A"},
    // Without key 0 nor key fields: no primary key; the sort key is the
    // key number, the secondary key and the 6 digits of the position.
    {"NOKEY", "1 CITY+NAME;", kOk, "0019120102001200"},
    // One key only: no sort file.
    {"CUST", "", kOk, "0400000101001A04"},
    // A "Y" format: 4 more key bytes, records of at least 64.
    {"YFM", "1 NAME;", kOk, "040F0A0201004008"},
    {"CUST", "1 NAME(CD);", 174, ""},
    {"CUST", "1 NAME(X);", 174, ""},
    {"CUST", "1NAME;", 174, ""},
    {"CUST", "1 $0G$;", 174, ""},
    {"CUST", "1 NA*ME;", 174, ""},
    {"CUST", "1 NAME+;", 174, ""},
    {"CUST", "1 \"AB;", 174, ""},
    {"CUST", "1 NAME(1,4,5);", 174, ""},
    {"CUST", "1 NAMEISLONGERTHANTWENTY;", 174, ""},
};

TEST(LinkKeys, TheKeyDescriptionGivesTheLinksLengths) {
  std::string text = kFormats;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    text += "LINK LK" + std::to_string(i) + " KIND=I DATA=CUST FORMAT=" + kCases[i].format + "\n";
    if (*kCases[i].keys) text += std::string("KEYS ") + kCases[i].keys + "\n";
  }
  const std::string dir = fmttest::dictionary_dir(text);
  std::vector<std::string> lines = {"DIRECT \"CUST\",4,10,30"};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    lines.push_back("OPEN (1,OPT=\"LINK\")\"LK" + std::to_string(i) + "\"; X$=XFD(1,4); PRINT HTA(X$(69,8))");
    // A refused OPEN leaves the channel closed.
    lines.push_back(kCases[i].error == kOk ? "CLOSE (1)" : "PRINT FID(1)");
  }
  std::string raw;
  const auto got = filetest::type_lines(dir, lines, &raw);
  ASSERT_EQ(got.size(), lines.size()) << raw;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& open = got[1 + 2 * i];
    EXPECT_EQ(open.error, kCases[i].error) << kCases[i].keys << "\n" << raw;
    if (kCases[i].error == kOk) {
      EXPECT_EQ(open.printed, std::vector<std::string>{kCases[i].layout}) << kCases[i].keys;
    }
    EXPECT_EQ(got[2 + 2 * i].error, kCases[i].error == kOk ? kOk : 14) << kCases[i].keys;
  }
}

TEST(LinkKeys, TwoKeysOrMoreNeedTheSortFile) {
  const std::string dir = fmttest::dictionary_dir(std::string(kFormats) +
                                                  "LINK ONE KIND=I DATA=CUST FORMAT=CUST\n"
                                                  "LINK TWO KIND=I DATA=CUST@ FORMAT=CUST\n"
                                                  "KEYS 1 NAME;\n");
  fmttest::Line lines[] = {
      {"DIRECT \"CUST\",4,10,30", kOk, {}},
      {"OPEN (1,OPT=\"DLINK\")\"ONE\"; X$=XFD(1,4); PRINT ASC(X$(81+ASC(X$(80,1))))", kOk, {" 0"}},
      {"OPEN (2,OPT=\"DLINK\")\"TWO\"", 12, {}},
      // The "sk" goes before a final "@".
      {"SORT \"CUSTsk\",15,20", kOk, {}},
      {"OPEN (2,OPT=\"DLINK\")\"TWO\"; X$=XFD(2,4); N=81+ASC(X$(80,1)); PRINT X$(N+1,ASC(X$(N,1)))", kOk,
       {"CUSTsk"}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
