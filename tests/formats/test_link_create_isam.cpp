// OPEN with CREATE of a missing MSORT ("M") or KISAM ("T") link file makes
// the pair with one sort per key of the link's key description, then opens
// it; a sort file named by SORT-FILE= takes the link's key length.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;

// Key 0 is the key field CNO; key 1 CITY and NAME; key 2 NAME descending
// (KISAM: its first three characters). YCUST's "Y" format has a text file.
const char* kCreateLinkText =
    "FORMAT CUST\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "LINK CUSTM KIND=M DATA=CUSTM FORMAT=CUST\n"
    "KEYS 1 CITY+NAME; K2 NAME(D);\n"
    "LINK CUSTK KIND=T DATA=CUSTK FORMAT=CUST\n"
    "KEYS 1 CITY+\"-\"; K2 NAME(D,1,3);\n"
    "FORMAT YCUST Y\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "LINK YCUSTM KIND=M DATA=YCUST FORMAT=YCUST\n"
    "KEYS 1 NAME;\n"
    // A "Y" link of kind "M": records of separated items, here one per
    // field (the format's field position table writes them so).
    "FORMAT ITEMS RECLEN=40 POSITIONS\n"
    "FIELD CNO LEN=4 KEY GROUPEND\n"
    "FIELD NAME LEN=10 GROUPEND\n"
    "FIELD CITY LEN=8 GROUPEND\n"
    "LINK ITEMY KIND=M DATA=ITEMY FORMAT=ITEMS Y\n"
    "KEYS 1 CITY(D);\n"
    // Keys no sort can hold: ZIP is the second field of CITY's item.
    "FORMAT GROUPS RECLEN=40\n"
    "FIELD CITY LEN=8\n"
    "FIELD ZIP LEN=5 GROUPEND\n"
    "LINK INGROUP KIND=M DATA=BAD1 FORMAT=GROUPS Y\n"
    "KEYS 1 ZIP;\n"
    "LINK NOFIELD KIND=T DATA=BAD2 FORMAT=CUST\n"
    "KEYS 1 CITY+STREET;\n"
    "LINK NINEPART KIND=T DATA=BAD3 FORMAT=CUST\n"
    "KEYS 1 NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME;\n"
    "LINK LONGKEY KIND=M DATA=BAD4 FORMAT=CUST\n"
    "KEYS 1 NAME(1,100)+NAME(1,50);\n";

// The numbers (first 4 bytes) of the records in each of sorts 0, 1 and 2,
// read from the link opened with `options`.
std::vector<std::string> sorted_numbers(const std::string& options, const std::string& link) {
  return {"10 OPEN (1,OPT=\"" + options + "\")\"" + link + "\"",
          "20 FOR S=0 TO 2",
          "30 T$=\"\"; READ RECORD (1,SRT=STR(S),END=60)X$",
          "40 T$=T$+X$(1,4)+\" \"",
          "50 READ RECORD (1,END=60)X$; GOTO 40",
          "60 PRINT T$; NEXT S",
          "70 CLOSE (1); END",
          "RUN"};
}

TEST(LinkCreateIsam, CreateMakesOneSortPerKeyAndReadsBackInEachSort) {
  const std::string dir = fmttest::dictionary_dir(kCreateLinkText);
  struct Case {
    const char* link;
    const char* options;
    const char* index;
  };
  const Case cases[] = {
      {"CUSTM", "LINK|CREATE", "CUSTM"},
      {"CUSTK", "DLINK|CREATE", "CUSTK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    fmttest::Line lines[] = {
        {std::string("OPEN (1,OPT=\"LINK\")\"") + c.link + "\"", 12, {}},
        {std::string("OPEN (1,OPT=\"") + c.options + "\")\"" + c.link + "\"", kOk, {}},
        {"WRITE RECORD (1)\"0001Bolt      Paris   \"", kOk, {}},
        {"WRITE RECORD (1)\"0002Widget    Berlin  \"", kOk, {}},
        {"WRITE RECORD (1)\"0003Anchor    Lyon    \"", kOk, {}},
        // The first sort is the primary key: a record with its key replaces
        // the one there.
        {"WRITE RECORD (1)\"0003Anchor    Lyon    \"", kOk, {}},
        {"CLOSE (1)", kOk, {}},
        // What was made agrees with the link.
        {std::string("OPEN (1,OPT=\"DLINK|DATA-FILE=") + c.index + "|CHECK\")\"" + c.link + "\"", kOk, {}},
        {"CLOSE (1)", kOk, {}},
    };
    fmttest::expect_lines(dir, lines);
    std::string raw;
    const auto got = filetest::type_lines(dir, sorted_numbers("LINK", c.link), &raw);
    ASSERT_FALSE(got.empty()) << raw;
    EXPECT_EQ(got.back().printed, (std::vector<std::string>{"0001 0002 0003 ", "0002 0003 0001 ", "0002 0001 0003 "}))
        << raw;
    EXPECT_TRUE(filetest::exists(dir + "/" + c.index + ".dat"));
  }
}

TEST(LinkCreateIsam, AYFormatGetsItsTextFileAsADirectFile) {
  const std::string dir = fmttest::dictionary_dir(kCreateLinkText);
  fmttest::Line lines[] = {
      {"OPEN (1,OPT=\"LINK|CREATE\")\"YCUSTM\"", kOk, {}},
      {"CLOSE (1)", kOk, {}},
      // The "Y" format's key has 4 bytes more, its records at least 64.
      {"OPEN (2)\"YCUST.TXT\"; X$=XFD(2,6); PRINT ASC(X$(1,1)),ASC(X$(2,1)),DEC(X$(7,2))", kOk, {" 2 8 64"}},
  };
  fmttest::expect_lines(dir, lines);
  EXPECT_TRUE(filetest::exists(dir + "/YCUST.dat"));
}

TEST(LinkCreateIsam, SeparatedItemsAreKeyedByTheirItemNumber) {
  const std::string dir = fmttest::dictionary_dir(kCreateLinkText);
  fmttest::Line lines[] = {
      {"OPEN (1,OPT=\"LINK|CREATE\")\"ITEMY\"", kOk, {}},
      {"WRITE (1)\"0001\",\"Bolt\",\"Berlin\"", kOk, {}},
      {"WRITE (1)\"0002\",\"Widget\",\"Paris\"", kOk, {}},
      {"WRITE (1)\"0003\",\"Anchor\",\"Lyon\"", kOk, {}},
      // The key is the third item, CITY descending.
      {"READ (1,SRT=\"1\")A$,B$,C$; READ (1)D$; READ (1)E$; PRINT A$,D$,E$", kOk, {"000200030001"}},
      {"READ RECORD (1,SRT=\"0\")X$; PRINT X$(1,9)=\"0001\"+$8A$+\"Bolt\"", kOk, {" 1"}},
      {"CLOSE (1)", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(LinkCreateIsam, AKeyNoSortCanHoldStopsTheOpen) {
  const std::string dir = fmttest::dictionary_dir(kCreateLinkText);
  fmttest::Line lines[] = {
      // A separated item is keyed from its start: not by its second field.
      {"OPEN (1,OPT=\"LINK|CREATE\")\"INGROUP\"", 174, {}},
      {"OPEN (1,OPT=\"LINK|CREATE\")\"NOFIELD\"", 174, {}},
      {"OPEN (1,OPT=\"LINK|CREATE\")\"NINEPART\"", 53, {}},
      {"OPEN (1,OPT=\"LINK|CREATE\")\"LONGKEY\"", 41, {}},
      {"PRINT FID(1)", 14, {}},
  };
  fmttest::expect_lines(dir, lines);
  for (const char* f : {"BAD1", "BAD2", "BAD3", "BAD4"}) EXPECT_FALSE(filetest::exists(dir + "/" + f)) << f;
}

}  // namespace
