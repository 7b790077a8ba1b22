// The OPEN options of linked channels: CREATE makes the missing files from
// the link, CHECK measures the files against it, ALIAS= gives the channel
// a format of its own, TEXT-FILE= names the link's text file (LINK with
// TEXT opens it), and REMOVE with IND= on a link without key.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;

// CUSTD: key CNO (4), records of 22 bytes, two secondary keys (the sort
// file's key: 1 + 12 + 4 = 17). ITEML: no key, one secondary key (the
// sort file's key: 1 + 8 + 6 position digits = 15).
const char* kOptionsLinkText =
    "FORMAT CUST\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "LINK CUSTD KIND=I DATA=CUST FORMAT=CUST TEXTFILE=CUSTTX\n"
    "KEYS 1 CITY+NAME(1,4); K2 NAME;\n"
    "KEYDEF 1 E1$(15,8)+E1$(5,4)\n"
    "KEYDEF 2 E1$(5,10)\n"
    "LINK PLAIN KIND=I DATA=PLAIN FORMAT=CUST\n"
    "FORMAT ITEM\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "LINK ITEML KIND=I DATA=ITEMS FORMAT=ITEM\n"
    "KEYS 1 CITY;\n"
    "KEYDEF 1 E1$(11,8)\n"
    "LINK NOTES KIND=U DATA=NOTES FORMAT=ITEM\n";

TEST(LinkOpenOptions, CreateMakesTheMissingFilesFromTheLink) {
  const std::string dir = fmttest::dictionary_dir(kOptionsLinkText);
  fmttest::Line lines[] = {
      {"OPEN (1,OPT=\"DLINK\")\"CUSTD\"", 12, {}},
      {"OPEN (1,OPT=\"DLINK|CREATE\")\"CUSTD\"", kOk, {}},
      {"WRITE RECORD (1)\"0001Widget    Paris   \"", kOk, {}},
      {"READ RECORD (1,SRT=\"2\")X$; PRINT X$(1,4)", kOk, {"0001"}},
      {"CLOSE (1)", kOk, {}},
      // The files made agree with the link in every length it checks.
      {"OPEN (1,OPT=\"DLINK|DATA-FILE=CUST|CHECK\")\"CUSTD\"", kOk, {}},
      {"CLOSE (1)", kOk, {}},
      // A file that is there already is used as it is.
      {"OPEN (1,OPT=\"DLINK|CREATE\")\"CUSTD\"", kOk, {}},
      {"READ RECORD (1,KEY=\"0001\")X$; PRINT X$(5,6)", kOk, {"Widget"}},
      {"CLOSE (1)", kOk, {}},
      // LINK with CREATE makes the data file only.
      {"OPEN (1,OPT=\"LINK|CREATE\")\"PLAIN\"", kOk, {}},
      {"WRITE RECORD (1,KEY=\"0009\")\"0009Bolt      Lyon    \"", kOk, {}},
      {"CLOSE (1)", kOk, {}},
      // No key: an INDEXED file of 300 records and its sort file.
      {"OPEN (1,OPT=\"DLINK|CREATE\")\"ITEML\"", kOk, {}},
      {"CLOSE (1)", kOk, {}},
      {"OPEN (1,OPT=\"DLINK|DATA-FILE=ITEMS|CHECK\")\"ITEML\"", kOk, {}},
      {"CLOSE (1)", kOk, {}},
      // A text link makes a TEXT file.
      {"OPEN (1,OPT=\"LINK|CREATE\")\"NOTES\"", kOk, {}},
      {"CLOSE (1)", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
  for (const char* f : {"CUST", "CUSTsk", "PLAIN", "ITEMS", "ITEMSsk", "NOTES"}) EXPECT_TRUE(filetest::exists(dir + "/" + f)) << f;
  EXPECT_FALSE(filetest::exists(dir + "/PLAINsk"));
}

TEST(LinkOpenOptions, CreateLeavesAnExistingDataFileAndMakesTheMissingSortFile) {
  const std::string dir = fmttest::dictionary_dir(kOptionsLinkText);
  fmttest::Line lines[] = {
      {"DIRECT \"CUST\",4,50,22", kOk, {}},
      {"OPEN (1,OPT=\"DLINK|CREATE\")\"CUSTD\"", kOk, {}},
      {"WRITE RECORD (1)\"0002Bolt      Lyon    \"", kOk, {}},
      {"CLOSE (1)", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
  std::string raw;
  std::vector<std::string> listing = fmttest::keyed_file_listing("CUSTsk");
  const auto got = filetest::type_lines(dir, listing, &raw);
  ASSERT_FALSE(got.empty()) << raw;
  EXPECT_EQ(got.back().printed, (std::vector<std::string>{"014C796F6E20202020426F6C7430303032",
                                                          "02426F6C7420202020202030303032"}))
      << raw;
}

TEST(LinkOpenOptions, CheckRefusesAFileThatDisagreesWithTheLink) {
  const std::string dir = fmttest::dictionary_dir(kOptionsLinkText);
  fmttest::Line lines[] = {
      {"DIRECT \"CUST\",4,50,22", kOk, {}},
      {"SORT \"CUSTsk\",17,200", kOk, {}},
      {"DIRECT \"KEY5\",5,50,22", kOk, {}},
      {"DIRECT \"LEN30\",4,50,30", kOk, {}},
      {"INDEXED \"IDX\",50,22", kOk, {}},
      {"SORT \"SORT16\",16,200", kOk, {}},
      {"OPEN (1,OPT=\"DLINK|DATA-FILE=CUST|CHECK\")\"CUSTD\"", kOk, {}},
      {"CLOSE (1)", kOk, {}},
      {"OPEN (1,OPT=\"DLINK|DATA-FILE=KEY5|CHECK\")\"CUSTD\"", 17, {}},
      {"OPEN (1,OPT=\"DLINK|DATA-FILE=LEN30|CHECK\")\"CUSTD\"", 17, {}},
      {"OPEN (1,OPT=\"DLINK|DATA-FILE=IDX|CHECK\")\"CUSTD\"", 17, {}},
      {"OPEN (1,OPT=\"DLINK|SORT-FILE=SORT16|CHECK\")\"CUSTD\"", 17, {}},
      // Without CHECK the same files open; a refused channel stays closed.
      {"PRINT FID(1)", 14, {}},
      {"OPEN (1,OPT=\"DLINK|DATA-FILE=LEN30|SORT-FILE=CUSTsk\")\"CUSTD\"", kOk, {}},
      {"CLOSE (1)", kOk, {}},
      {"OPEN (1,OPT=\"DLINK|SORT-FILE=SORT16\")\"CUSTD\"", kOk, {}},
      {"CLOSE (1)", kOk, {}},
      // The link is released after every refusal: it opens again.
      {"OPEN (1,OPT=\"DLINK\")\"CUSTD\"", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(LinkOpenOptions, AliasGivesTheChannelAFormatOfItsOwn) {
  const std::string dir = fmttest::dictionary_dir(kOptionsLinkText);
  fmttest::Line lines[] = {
      {"DIRECT \"CUST\",4,50,22", kOk, {}},
      {"SORT \"CUSTsk\",17,200", kOk, {}},
      {"OPEN (1,OPT=\"LINK|ALIAS=#CUS2\")\"CUSTD\"", kOk, {}},
      {"X$=XFD(1,4); PRINT X$(4,1),X$(25,9)", kOk, {"A#CUS2    "}},
      {"PRINT #CUST.NAME", 161, {}},
      {"LET #CUS2.NAME=\"Widget\"; LET #CUS2.CNO=\"0001\"", kOk, {}},
      {"WRITE RECORD (1,KEY=\"0001\")#CUS2", kOk, {}},
      {"OPEN (2,OPT=\"LINK\")\"CUSTD\"", kOk, {}},
      {"LET #CUST.NAME=\"Other\"; PRINT #CUS2.NAME", kOk, {"Widget    "}},
      // The alias name is taken, or names a format of the dictionary.
      {"OPEN (3,OPT=\"LINK|ALIAS=#CUS2\")\"CUSTD\"", 177, {}},
      {"OPEN (3,OPT=\"LINK|ALIAS=#ITEM\")\"CUSTD\"", 178, {}},
      {"OPEN (3,OPT=\"LINK|ALIAS=#CUST\")\"CUSTD\"", 178, {}},
      // A "%" alias lives in the global view; DLINK with an alias uses it
      // in place of the link view.
      {"OPEN (3,OPT=\"LINK|ALIAS=%GLB2\")\"CUSTD\"", kOk, {}},
      {"X$=XFD(3,4); PRINT X$(25,9)", kOk, {"%GLB2    "}},
      {"LET %GLB2.NAME=\"Global\"; PRINT %GLB2.NAME", kOk, {"Global    "}},
      {"PRINT #GLB2.NAME", 161, {}},
      {"OPEN (4,OPT=\"DLINK|ALIAS=#DLK2\")\"CUSTD\"", kOk, {}},
      {"X$=XFD(4,4); PRINT X$(1,1),X$(25,9)", kOk, {"D#DLK2    "}},
      {"READ (4,KEY=\"0001\")#DLK2; PRINT #DLK2.NAME", kOk, {"Widget    "}},
      // The alias goes with its channel.
      {"CLOSE (1)", kOk, {}},
      {"PRINT #CUS2.NAME", 161, {}},
      {"OPEN (1,OPT=\"LINK|ALIAS=#CUS2\")\"CUSTD\"", kOk, {}},
      {"PRINT #CUS2.NAME", kOk, {"          "}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(LinkOpenOptions, TextFileNamesTheLinksTextFile) {
  const std::string dir = fmttest::dictionary_dir(kOptionsLinkText);
  for (const char* f : {"CUSTTX", "MYTEXT"}) filetest::write_text(dir + "/" + f, "x\n");
  fmttest::Line lines[] = {
      {"DIRECT \"CUST\",4,50,22", kOk, {}},
      {"SORT \"CUSTsk\",17,200", kOk, {}},
      {"OPEN (1,OPT=\"DLINK|TEXT-FILE=MYTEXT\")\"CUSTD\"", kOk, {}},
      {"X$=XFD(1,4); PRINT X$(7,1)", kOk, {"T"}},
      {"CLOSE (1)", kOk, {}},
      // LINK with TEXT reads the link's text file.
      {"OPEN (1,OPT=\"LINK|TEXT\")\"CUSTD\"", kOk, {}},
      {"X$=XFD(1,4); PRINT X$(2,1),X$(81,ASC(X$(80,1)))", kOk, {"TCUSTTX"}},
      {"READ (1)A$; OPEN (2,OPT=\"TEXT\")\"CUSTTX\"; READ (2)B$; PRINT A$(1,1),A$=B$", kOk, {"x 1"}},
      {"CLOSE (1); CLOSE (2)", kOk, {}},
      {"OPEN (1,OPT=\"LINK|TEXT\")\"PLAIN\"", 12, {}},
      // ERASE takes the link's files: the text file named in place of the
      // link's own.
      {"ERASE \"CUSTD\",OPT=\"DLINK|TEXT-FILE=MYTEXT\"", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
  EXPECT_FALSE(filetest::exists(dir + "/CUST"));
  EXPECT_FALSE(filetest::exists(dir + "/CUSTsk"));
  EXPECT_FALSE(filetest::exists(dir + "/MYTEXT"));
  EXPECT_TRUE(filetest::exists(dir + "/CUSTTX"));
}

TEST(LinkOpenOptions, RemoveByIndexRewritesTheRecordAndDropsItsSecondaryKeys) {
  const std::string dir = fmttest::dictionary_dir(kOptionsLinkText);
  fmttest::Line lines[] = {
      {"INDEXED \"ITEMS\",50,18", kOk, {}},
      {"SORT \"ITEMSsk\",15,200", kOk, {}},
      {"OPEN (1,OPT=\"DLINK|ALIAS=#ITM2\")\"ITEML\"", kOk, {}},
      {"WRITE RECORD (1,IND=0)\"Widget    Paris   \"", kOk, {}},
      {"WRITE RECORD (1,IND=1)\"Bolt      Lyon    \"", kOk, {}},
      {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"Bolt"}},
      // The record the program leaves in the format replaces the removed one.
      {"LET #ITM2.NAME=\"gone\"; LET #ITM2.CITY=\"\"", kOk, {}},
      {"REMOVE (1,IND=1)", kOk, {}},
      {"READ RECORD (1,IND=1)X$; PRINT X$(1,4)", kOk, {"gone"}},
      {"REMOVE (1,IND=1000000)", 41, {}},
      {"REMOVE (1,IND=1.5)", 41, {}},
      {"CLOSE (1)", kOk, {}},
      // Only a link without key takes IND=.
      {"DIRECT \"CUST\",4,50,22", kOk, {}},
      {"SORT \"CUSTsk\",17,200", kOk, {}},
      {"OPEN (1,OPT=\"DLINK\")\"CUSTD\"", kOk, {}},
      {"REMOVE (1,IND=0)", 13, {}},
      {"CLOSE (1)", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
  std::string raw;
  const auto got = filetest::type_lines(dir, fmttest::keyed_file_listing("ITEMSsk"), &raw);
  ASSERT_FALSE(got.empty()) << raw;
  // Widget's entry is left; Bolt's went with it.
  EXPECT_EQ(got.back().printed, (std::vector<std::string>{"015061726973202020303030303030"})) << raw;
}

TEST(LinkOpenOptions, ASortFileNamedBySortFileTakesTheLinksKeyLength) {
  const std::string dir = fmttest::dictionary_dir(kOptionsLinkText);
  fmttest::Line lines[] = {
      {"DIRECT \"CUST\",4,50,22", kOk, {}},
      {"SORT \"SORT20\",20,200", kOk, {}},
      {"SORT \"SORT16\",16,200", kOk, {}},
      // The link's sort key is 17 bytes: a longer key is refused though
      // the file would take 20.
      {"OPEN (1,OPT=\"DLINK|SORT-FILE=SORT20\")\"CUSTD\"", kOk, {}},
      {"WRITE RECORD (1)\"0001Widget    Paris   \"", kOk, {}},
      {"READ RECORD (1,SRT=\"1\",KEY=$01$+\"Paris   Widg0001\")X$; PRINT X$(1,4)", kOk, {"0001"}},
      {"READ RECORD (1,SRT=\"1\",KEY=$01$+\"Paris   Widg0001X\")X$", 46, {}},
      {"CLOSE (1)", kOk, {}},
      // Entries too long for the file are refused, not cut short.
      {"OPEN (1,OPT=\"DLINK|SORT-FILE=SORT16\")\"CUSTD\"", kOk, {}},
      {"WRITE RECORD (1)\"0002Bolt      Lyon    \"", 107, {}},
      {"CLOSE (1)", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
