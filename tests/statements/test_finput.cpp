// FINPUT and FPRINT at a headless console: the keys are the bytes that
// follow the statement on standard input, and the field's text is what the
// console shows of it. Descriptor faults give their errors.
#include <gtest/gtest.h>

#include <string>

#include "support/expect_printed.h"
#include "support/run_kbasic.h"

namespace {

struct FinputCase {
  const char* statement;
  const char* printed;
};

const char kShort10[] = "D$=CHR(5)+CHR(10)+CHR(3)+CHR(10)+CHR(10)";

}  // namespace

TEST(Finput, FieldIsShownPaddedAndStoredWithoutThePadding) {
  const KbasicRun r = run_kbasic(std::string("A$=\"AB\"; ") + kShort10 +
                                 "\nFINPUT (0,ATR=D$)A$; PRINT \"[\"+A$+\"]\"\n\n");
  EXPECT_NE(r.out.find("AB________[AB]"), std::string::npos) << r.out;
}

TEST(Finput, AValueLongerThanTheFieldIsKeptWhole) {
  const KbasicRun r = run_kbasic(
      "A$=\"ABCDEFGHIJKL\"; D$=CHR(5)+CHR(0)+CHR(0)+CHR(5)+CHR(5)\nFINPUT (0,ATR=D$)A$; PRINT \"[\"+A$+\"]\"\nXY\n");
  // Five positions show; typing changes only the cells it touched.
  EXPECT_NE(r.out.find("ABCDEXY[XYCDEFGHIJKL]"), std::string::npos) << r.out;
}

TEST(Finput, DescriptorFaultsAndDataNames) {
  const FinputCase cases[] = {
      {"D$=CHR(5)+CHR(80)+CHR(3)+CHR(5)+CHR(5); FINPUT (0,ATR=D$)A$", "!ERROR=41  (Integer Range)"},
      {"D$=CHR(5)+CHR(1)+CHR(24)+CHR(5)+CHR(5); FINPUT (0,ATR=D$)A$", "!ERROR=41  (Integer Range)"},
      {"D$=CHR(5)+CHR(1)+CHR(1)+CHR(5); FINPUT (0,ATR=D$)A$", "!ERROR=41  (Integer Range)"},
      {"D$=CHR(5)+CHR(1)+CHR(1)+CHR(5)+CHR(5)+CHR(0)+CHR(0)+CHR(0); FINPUT (0,ATR=D$)A$",
       "!ERROR=41  (Integer Range)"},
      {"D$=CHR(9)+CHR(1)+CHR(1)+CHR(5); FINPUT (0,ATR=D$)A$", "!ERROR=47  (Invalid Substring Reference)"},
      {"D$=CHR(5)+CHR(1)+CHR(1)+CHR(5)+CHR(5); FINPUT (0,ATR=D$)#CUST.NAME",
       "!ERROR=161  (Undefined Format Name)"},
      // A file is no terminal: nothing of the editor's is written into it.
      {"SERIAL \"SF\",10,20; OPEN (1)\"SF\"; FINPUT (1,ATR=D$)A$", "!ERROR=13  (File/Device Access)"},
      {"FPRINT (1,ATR=D$)\"X\":(\"\",\"\")", "!ERROR=13  (File/Device Access)"},
      {"READ (1,IND=0)X$", "!ERROR=2  (End-of-File)"},
  };
  expect_printed(cases);
}

TEST(Fprint, ShowsTheRecordFieldAsDisplayText) {
  // A field item at column 10, row 3, 8 wide: a date of kind 2.
  const FinputCase cases[] = {
      {"K$=ATH(\"040A0308010D06000200000000000000000001\"); FPRINT (0,ATR=K$)\"A50317\":(\"\",\"\"); PRINT \"|\"",
       "03172005|"},
      {"K$=ATH(\"04630308010D06000200000000000000000001\"); FPRINT (0,ATR=K$)\"A50317\":(\"\",\"\")",
       "!ERROR=41  (Integer Range)"},
  };
  expect_printed(cases);
}

TEST(Finput, AFieldOfWidthZeroIsNotDrawn) {
  const KbasicRun r = run_kbasic(
      "A$=\"AB\"; D$=CHR(5)+CHR(10)+CHR(3)+CHR(0)+CHR(10)\nFINPUT (0,ATR=D$)A$; PRINT \"[\"+A$+\"]\"\nXY\n");
  EXPECT_EQ(r.out.find("__"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[XY]"), std::string::npos) << r.out;
}
