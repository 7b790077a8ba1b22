// Links whose format has a field that occurs several times: OPEN with
// CREATE makes the files of an "I", "M" and "T" link, the linked I/O
// reads and writes every occurrence, and ATR( describes the field.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;

// CODE occurs three times (6 bytes from offset 4); key 0 is CNO, key 1 NOTE.
const char* kOccursText =
    "FORMAT ORD\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD CODE LEN=2 OCCURS=3\n"
    "FIELD NOTE LEN=5\n"
    "LINK ORDI KIND=I DATA=ORDI FORMAT=ORD\n"
    "KEYS 1 NOTE;\n"
    "KEYDEF 1 E1$(11,5)\n"
    "LINK ORDM KIND=M DATA=ORDM FORMAT=ORD\n"
    "KEYS 1 NOTE;\n"
    "LINK ORDT KIND=T DATA=ORDT FORMAT=ORD\n"
    "KEYS 1 NOTE;\n"
    // Records of separated items: TAG, marked "Y", is an item per
    // occurrence, so CITY is the fourth item.
    "FORMAT ITEMS RECLEN=40 POSITIONS\n"
    "FIELD CNO LEN=4 KEY GROUPEND\n"
    "FIELD TAG LEN=3 OCCURS=2Y\n"
    "FIELD CITY LEN=8 GROUPEND\n"
    "LINK ITEMY KIND=M DATA=ITEMY FORMAT=ITEMS Y\n"
    "KEYS 1 CITY(D);\n";

const char* kFill1 = "LET #ORD.CNO=\"0001\",#ORD.CODE(1)=\"AA\",#ORD.CODE(2)=\"BB\",#ORD.CODE(3)=\"CC\",#ORD.NOTE=\"zeta\"";
const char* kFill2 = "LET #ORD.CNO=\"0002\",#ORD.CODE(1)=\"DD\",#ORD.CODE(2)=\"XX\",#ORD.CODE(3)=\"YY\",#ORD.NOTE=\"alpha\"";

TEST(LinkOccurs, AttributesOfTheOccurringField) {
  const std::string dir = fmttest::dictionary_dir(kOccursText);
  fmttest::Line lines[] = {
      {"FORMATINCLUDE #ORD", kOk, {}},
      // Occurrences, the occurs mark, and the offset of the field behind it.
      {"PRINT ATR(\"#ORD.CODE\",0,18)+\"|\"+ATR(\"#ORD.CODE\",0,22)+\"|\"+ATR(\"#ORD.NOTE\",0,20)", kOk, {"3|N|10"}},
      {"PRINT \"[\"+ATR(\"#ORD.NOTE\",0,18)+ATR(\"#ORD.NOTE\",0,22)+\"]\"", kOk, {"[]"}},
  };
  fmttest::expect_lines(dir, lines);
}

// The "M" and "T" links: written and read through the format, by the
// primary key and by the sort of key 1.
TEST(LinkOccurs, CreateAndLinkedIoOfMsortAndKisamLinks) {
  for (const char* link : {"ORDM", "ORDT"}) {
    SCOPED_TRACE(link);
    const std::string dir = fmttest::dictionary_dir(kOccursText);
    fmttest::Line lines[] = {
        {std::string("OPEN (1,OPT=\"LINK|CREATE\")\"") + link + "\"", kOk, {}},
        {kFill1, kOk, {}},
        {"WRITE (1)#ORD", kOk, {}},
        {kFill2, kOk, {}},
        {"WRITE (1)#ORD", kOk, {}},
        {"FORMATINIT #ORD", kOk, {}},
        {"READ (1,KEY=\"0001\")#ORD; PRINT #ORD.CODE(1)+#ORD.CODE(2)+#ORD.CODE(3)+#ORD.NOTE", kOk, {"AABBCCzeta "}},
        {"READ (1,SRT=\"1\",KEY=\"alpha\")#ORD; PRINT #ORD.CNO+#ORD.CODE(3)", kOk, {"0002YY"}},
        {"CLOSE (1)", kOk, {}},
    };
    fmttest::expect_lines(dir, lines);
    EXPECT_TRUE(filetest::exists(dir + "/" + link + ".dat"));
  }
}

// The sort of CITY descending finds CITY in the item the record holds it
// in: the record's items and the link's columns count TAG's occurrences
// alike.
TEST(LinkOccurs, AMarkedOccurrenceIsAnItemOfItsOwn) {
  const std::string dir = fmttest::dictionary_dir(kOccursText);
  fmttest::Line lines[] = {
      {"OPEN (1,OPT=\"LINK|CREATE\")\"ITEMY\"", kOk, {}},
      {"FORMATINCLUDE #ITEMS", kOk, {}},
      {"LET #ITEMS.CNO=\"0001\",#ITEMS.TAG(1)=\"T1A\",#ITEMS.TAG(2)=\"T1B\",#ITEMS.CITY=\"Berlin\"", kOk, {}},
      {"WRITE (1)#ITEMS", kOk, {}},
      {"LET #ITEMS.CNO=\"0002\",#ITEMS.TAG(1)=\"T2A\",#ITEMS.TAG(2)=\"T2B\",#ITEMS.CITY=\"Paris\"", kOk, {}},
      {"WRITE (1)#ITEMS", kOk, {}},
      {"READ RECORD (1,KEY=\"0001\")X$; PRINT X$(1,21)=\"0001\"+$8A$+\"T1A\"+$8A$+\"T1B\"+$8A$+\"Berlin  \"", kOk,
       {" 1"}},
      {"READ (1,SRT=\"1\")#ITEMS; PRINT #ITEMS.CNO+#ITEMS.TAG(2)", kOk, {"0002T2B"}},
      {"READ (1)#ITEMS; PRINT #ITEMS.CNO+#ITEMS.TAG(1)", kOk, {"0001T1A"}},
      {"CLOSE (1)", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
}

// The "I" link: DLINK keeps the sort file of key 1 from the record image.
TEST(LinkOccurs, CreateAndLinkedIoOfAnIndexedLink) {
  const std::string dir = fmttest::dictionary_dir(kOccursText);
  fmttest::Line lines[] = {
      {"OPEN (1,OPT=\"DLINK|CREATE\")\"ORDI\"", kOk, {}},
      {"FORMATINCLUDE #ORD", kOk, {}},
      {kFill1, kOk, {}},
      {"WRITE RECORD (1)#ORD", kOk, {}},
      {kFill2, kOk, {}},
      {"WRITE RECORD (1)#ORD", kOk, {}},
      {"FORMATINIT #ORD", kOk, {}},
      {"READ RECORD (1,KEY=\"0001\")X$; LET #ORD=X$; PRINT #ORD.CODE(2)+#ORD.NOTE", kOk, {"BBzeta "}},
      {"READ RECORD (1,SRT=\"1\")X$; LET #ORD=X$; PRINT #ORD.CNO+#ORD.CODE(3)", kOk, {"0002YY"}},
      {"CLOSE (1)", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
  for (const char* f : {"ORDI", "ORDIsk"}) EXPECT_TRUE(filetest::exists(dir + "/" + f)) << f;
}

// A format with its "Y" flag widens the data file's key of an "I" link by
// four bytes; the sort-file entries still end in the four-byte primary key
// the sort key length counts, so writes keep the sort file in step (they
// failed with 107, the data record written and its key missing).
TEST(LinkOccurs, AnIndexedLinkOfAFormatWithItsYFlag) {
  const std::string dir = fmttest::dictionary_dir(
      "FORMAT YORD Y\n"
      "FIELD CNO LEN=4 KEY\n"
      "FIELD CODE LEN=2 OCCURS=3\n"
      "FIELD NOTE LEN=5\n"
      "LINK YORDI KIND=I DATA=YORDI FORMAT=YORD\n"
      "KEYS 1 NOTE;\n"
      "KEYDEF 1 E1$(11,5)\n");
  fmttest::Line lines[] = {
      {"OPEN (1,OPT=\"DLINK|CREATE\")\"YORDI\"", kOk, {}},
      {"FORMATINCLUDE #YORD", kOk, {}},
      {"LET #YORD.CNO=\"0001\",#YORD.CODE(2)=\"BB\",#YORD.NOTE=\"zeta\"", kOk, {}},
      {"WRITE (1)#YORD", kOk, {}},
      {"LET #YORD.CNO=\"0002\",#YORD.CODE(2)=\"XX\",#YORD.NOTE=\"alpha\"", kOk, {}},
      {"WRITE (1)#YORD", kOk, {}},
      // A rewrite moves the record's entry in the sort.
      {"LET #YORD.NOTE=\"omega\"", kOk, {}},
      {"WRITE (1)#YORD", kOk, {}},
      {"READ (1,SRT=\"1\")#YORD; PRINT #YORD.CNO+#YORD.NOTE", kOk, {"0002omega"}},
      {"READ (1)#YORD; PRINT #YORD.CNO+#YORD.CODE(2)+#YORD.NOTE", kOk, {"0001BBzeta "}},
      {"READ (1,SRT=\"0\",KEY=\"0002\")#YORD; PRINT #YORD.CODE(2)", kOk, {"XX"}},
      {"REMOVE (1,KEY=\"0002\")", kOk, {}},
      {"READ (1,SRT=\"1\")#YORD; PRINT #YORD.CNO", kOk, {"0001"}},
      {"READ (1)#YORD", 2, {}},
      {"CLOSE (1)", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
