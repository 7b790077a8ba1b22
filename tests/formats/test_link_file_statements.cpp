// The files of a dictionary link named by OPEN's DATA-FILE= and SORT-FILE=,
// and by ERASE, INITFILE and RENAME with OPT="LINK" or "DLINK".
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;

const char* kLinks =
    "FORMAT CUST\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "LINK CUSTD KIND=I DATA=CUST FORMAT=CUST\n"
    "KEYS 1 NAME;\n"
    "KEYDEF 1 E1$(5,10)\n";

TEST(LinkFileStatements, DataAndSortFileOptionsNameTheChannelsFiles) {
  const std::string dir = fmttest::dictionary_dir(kLinks);
  fmttest::Line lines[] = {
      {"DIRECT \"OTHER\",4,10,14", kOk, {}},
      {"SORT \"OTHERSK\",15,30", kOk, {}},
      {"OPEN (1,OPT=\"DLINK|DATA-FILE=OTHER\")\"CUSTD\"", 12, {}},  // its sort file is OTHERsk
      {"OPEN (1,OPT=\"DLINK|DATA-FILE=OTHER|SORT-FILE=OTHERSK\")\"CUSTD\"", kOk, {}},
      {"X$=XFD(1,4); PRINT X$(1,1),X$(5,2),X$(81,ASC(X$(80,1)))", kOk, {"DDSOTHER"}},
      {"WRITE RECORD (1)\"0001Widget    \"", kOk, {}},
      {"READ RECORD (1,SRT=\"1\")A$; PRINT A$", kOk, {"0001Widget    "}},
      {"CLOSE (1)", kOk, {}},
      {"OPEN (2)\"OTHERSK\"; PRINT HTA(KEY(2)); CLOSE (2)", kOk, {"015769646765742020202030303031"}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(LinkFileStatements, EraseInitfileAndRenameWorkOnTheLinksFiles) {
  const std::string dir = fmttest::dictionary_dir(kLinks);
  fmttest::Line lines[] = {
      {"ERASE \"CUSTD\",OPT=\"LINK\"", 12, {}},  // none of its files exists
      {"DIRECT \"CUST\",4,10,14", kOk, {}},
      {"SORT \"CUSTsk\",15,30", kOk, {}},
      {"OPEN (1)\"CUST\"; WRITE RECORD (1,KEY=\"0001\")\"0001Widget    \"; CLOSE (1)", kOk, {}},
      {"INITFILE \"CUSTD\",OPT=\"LINK\"", kOk, {}},
      {"OPEN (1)\"CUST\"; READ RECORD (1,KEY=\"0001\")A$", 11, {}},
      {"CLOSE (1)", kOk, {}},
      {"RENAME \"CUSTD\",\"CUSTOLD\",OPT=\"LINK\"", kOk, {}},
      {"OPEN (1)\"CUSTOLD\"; CLOSE (1)", kOk, {}},
      {"OPEN (1)\"CUST\"", 12, {}},
      {"RENAME \"CUSTOLD\",\"CUST\"", kOk, {}},
      // DLINK takes the sort file too; the link leaves no channel behind.
      {"ERASE \"CUSTD\",OPT=\"DLINK\"", kOk, {}},
      {"OPEN (1)\"CUST\"", 12, {}},
      {"OPEN (1)\"CUSTsk\"", 12, {}},
      {"ERASE \"CUSTD\",OPT=\"DLINK\"", 12, {}},
      {"ERASE \"NOSUCH\",OPT=\"LINK\"", 171, {}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
