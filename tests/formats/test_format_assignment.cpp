// LET of a whole format from another, or from formats joined by "&": the
// target's fields take the values of the like-named fields of the sources,
// whatever their order, lengths and types.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;
using fmttest::Line;

// CUST2 has CUST's NAME longer, BAL as text, CODE shorter and occurring
// fewer times, and the fields in another order; PART has ZIP and CITY.
const char* kText =
    "FORMAT CUST\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "FIELD BAL LEN=4 TYPE=3 PREC=3\n"
    "FIELD CODE LEN=2 OCCURS=3\n"
    "FIELD QTY LEN=2 TYPE=4 PREC=1\n"
    "FORMAT CUST2\n"
    "FIELD BAL LEN=8\n"
    "FIELD CODE LEN=3 OCCURS=2\n"
    "FIELD NAME LEN=12\n"
    "FIELD ZIP LEN=5\n"
    "FIELD QTY LEN=2 TYPE=4 PREC=1\n"
    "FORMAT PART\n"
    "FIELD ZIP LEN=5\n"
    "FIELD CITY LEN=8\n";

const char* kFill =
    "LET #CUST.NAME=\"Widget\",#CUST.CITY=\"Paris\",#CUST.BAL=12.5,#CUST.CODE(1)=\"AA\",#CUST.CODE(2)=\"BB\","
    "#CUST.CODE(3)=\"CC\",#CUST.QTY=7";

TEST(FormatAssignment, LikeNamedFieldsAreCopiedWithConversion) {
  const std::string dir = fmttest::dictionary_dir(kText);
  const Line lines[] = {
      {"FORMATINCLUDE #CUST; FORMATINCLUDE #CUST2; FORMATINCLUDE #PART", kOk, {}},
      {kFill, kOk, {}},
      {"LET #CUST2.ZIP=\"99999\"", kOk, {}},
      {"LET #CUST2=#CUST", kOk, {}},
      // NAME is moved as text, BAL turned into text, CODE's first two
      // occurrences lengthened, QTY (same descriptor) copied; ZIP, which
      // CUST lacks, stays.
      {"PRINT \"[\"+#CUST2.NAME+\"]\",#CUST2.BAL,\"[\"+#CUST2.CODE(1)+#CUST2.CODE(2)+\"][\"+#CUST2.ZIP+\"]\",#CUST2.QTY",
       kOk,
       {"[Widget      ]12.5    [AA BB ][99999] 7"}},
      // And back: the text "12.5" becomes the number again.
      {"FORMATINIT #CUST", kOk, {}},
      {"LET #CUST=#CUST2", kOk, {}},
      {"PRINT \"[\"+#CUST.NAME+\"]\",#CUST.BAL+1,\"[\"+#CUST.CODE(1)+#CUST.CODE(3)+\"]\"", kOk,
       {"[Widget    ] 13.5[AA  ]"}},
      // A text the numeric field cannot hold.
      {"LET #CUST2.BAL=\"abc\"", kOk, {}},
      {"LET #CUST=#CUST2", 166, {}},
      // In a list of assignments.
      {"LET #CUST2=#CUST,Y=5; PRINT Y", kOk, {" 5"}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(FormatAssignment, JoinedSourcesTheLastGivenFirst) {
  const std::string dir = fmttest::dictionary_dir(kText);
  const Line lines[] = {
      {"FORMATINCLUDE #CUST; FORMATINCLUDE #CUST2; FORMATINCLUDE #PART", kOk, {}},
      {kFill, kOk, {}},
      {"LET #PART.ZIP=\"75001\",#PART.CITY=\"Lyon\"", kOk, {}},
      {"LET #CUST2=#CUST&#PART", kOk, {}},
      {"PRINT \"[\"+#CUST2.NAME+\"]\",#CUST2.BAL,\"[\"+#CUST2.ZIP+\"]\"", kOk, {"[Widget      ]12.5    [75001]"}},
      // CITY from PART, given last, although CUST has one too.
      {"FORMATINIT #CUST2; LET #CUST2.NAME=\"Bolt\"", kOk, {}},
      {"LET #CUST=#CUST2&#PART&#CUST2", kOk, {}},
      {"PRINT \"[\"+#CUST.NAME+\"][\"+#CUST.CITY+\"]\"", kOk, {"[Bolt      ][Lyon    ]"}},
      // The target among its own sources keeps what no later source has.
      {"LET #PART.CITY=\"Rome\"", kOk, {}},
      {"LET #CUST=#CUST&#PART", kOk, {}},
      {"PRINT \"[\"+#CUST.NAME+\"][\"+#CUST.CITY+\"]\",#CUST.QTY", kOk, {"[Bolt      ][Rome    ] 0"}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(FormatAssignment, OneFormatIntoItselfAndIntoItsOtherView) {
  const std::string dir = fmttest::dictionary_dir(kText);
  const Line lines[] = {
      {"FORMATINCLUDE #CUST; FORMATINCLUDE %CUST", kOk, {}},
      {kFill, kOk, {}},
      {"LET #CUST=#CUST", kOk, {}},
      {"PRINT #CUST.NAME+#CUST.CITY", kOk, {"Widget    Paris   "}},
      {"LET %CUST=#CUST", kOk, {}},
      {"PRINT %CUST.NAME+%CUST.CITY,%CUST.BAL", kOk, {"Widget    Paris    12.5"}},
      // A format given as text is still the record image.
      {"X$=#CUST; LET %CUST=X$(11,8)", kOk, {}},
      {"PRINT %CUST.NAME", kOk, {"Paris     "}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
