// A format named through a string variable: "#A$" stands for the format
// whose name A$ holds, in expressions, as an assignment target, as a whole
// I/O item and as the operand of the FORMAT statements.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;
using fmttest::Line;

TEST(FormatVariables, CompileAndListBack) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  std::string raw;
  const auto got = filetest::type_lines(dir,
                                        {"10 FORMATINCLUDE #A$,ERR=90", "20 LET #A$=X$,Y=1", "30 X$=#A$+%B$",
                                         "40 WRITE (1,KEY=\"K\")#A$", "50 READ (1,KEY=\"K\")%B$", "60 FORMATDELETE %B$",
                                         "LIST"},
                                        &raw);
  ASSERT_EQ(got.size(), 7u) << raw;
  for (const auto& t : got) EXPECT_EQ(t.error, kOk) << raw;
  EXPECT_EQ(got[6].printed, (std::vector<std::string>{"00010 FORMAT INCLUDE #A$,ERR=00090", "00020 LET #A$=X$,Y=1",
                                                      "00030 LET X$=#A$+%B$", "00040 WRITE (1,KEY=\"K\") #A$",
                                                      "00050 READ (1,KEY=\"K\") %B$", "00060 FORMAT DELETE %B$"}))
      << raw;
}

// The variable's format reads, takes assignments and moves through a file
// whole, like the format written by its name.
TEST(FormatVariables, TheFormatReadsAssignsAndMovesWhole) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  fmttest::expect_lines(dir, {
      {"A$=\"#ORDERS\"; FORMATINCLUDE #A$", kOk, {}},
      {"LET #ORDERS.QTY=7,#ORDERS.AMT=1.5", kOk, {}},
      {"X$=#A$; PRINT HTA(X$(1,5))", kOk, {"0700000096"}},
      {"LET #A$=$0B00000064$; PRINT #ORDERS.QTY,#ORDERS.AMT", kOk, {" 11 1"}},
      {"#A$=#A$; PRINT #ORDERS.QTY", kOk, {" 11"}},
      {"FORMATINIT #A$; PRINT #ORDERS.QTY", kOk, {" 0"}},
      {"LET #A$=$0B00000064$", kOk, {}},
      {"DIRECT \"DX\",4,10,40", kOk, {}},
      {"OPEN (1)\"DX\"", kOk, {}},
      {"WRITE (1,KEY=\"K1\")#A$", kOk, {}},
      {"READ RECORD (1,KEY=\"K1\")R$; PRINT HTA(R$(1,5))", kOk, {"0B00000064"}},
      {"LET #ORDERS.QTY=0", kOk, {}},
      {"READ (1,KEY=\"K1\")#A$; PRINT #ORDERS.QTY", kOk, {" 11"}},
      // The "%" view: its own copy of the format.
      {"C$=\"%ORDERS\"; FORMATINCLUDE %C$", kOk, {}},
      {"LET %C$=$05$; PRINT %ORDERS.QTY,#ORDERS.QTY", kOk, {" 5 11"}},
      {"FORMATDELETE #A$", kOk, {}},
      {"X$=#A$", 162, {}},
      {"PRINT LEN(%C$)", kOk, {" 23"}},
  });
}

// A name of the wrong shape is 161, a format not INCLUDEd 162; the error
// waits for the end of the statement, so an ERR= behind the operand takes it.
TEST(FormatVariables, BadNamesAndFormatsNotIncluded) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  struct Case {
    const char* value;
    const char* use;
    int error;
  } cases[] = {
      {"\"#ORDERS\"", "X$=#B$", 162},           // not INCLUDEd yet
      {"\"#NOPE\"", "FORMATINCLUDE #B$", 161},  // not in the dictionary
      {"\"#AB\"", "X$=#B$", 161},               // 3 characters in all
      {"\"#ABCDEFGHI\"", "X$=#B$", 161},        // 10
      {"\"ORDERS\"", "X$=#B$", 161},            // no sigil
      {"\"#ORDERS\"", "FORMATINCLUDE %B$", 161},  // the sigil the operand was not written with
      {"\"\"", "X$=#N$", 161},                 // a variable never set is empty
  };
  for (const Case& c : cases) {
    const std::string set = std::string("B$=") + c.value;
    EXPECT_EQ(filetest::last_error(dir, {set, c.use}), c.error) << c.value << " " << c.use;
  }
  fmttest::expect_lines(dir, {
      {"10 FORMATINCLUDE #B$,ERR=30", kOk, {}},
      {"20 PRINT \"in\"; STOP", kOk, {}},
      {"30 PRINT \"err\",ERR; FORMATINCLUDE #ORDERS; B$=\"#ORDERS\"; GOTO 10", kOk, {}},
      {"B$=\"#X\"", kOk, {}},
      {"RUN", kOk, {"err 161", "in"}},
  });
}

}  // namespace
