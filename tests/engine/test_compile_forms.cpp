// Every statement and function form compiles, and the operands that the
// source leaves out are written as their default constants, so that each
// executor and handler finds a fixed set of operands.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "compile_support.h"

namespace {

class CompileForms : public ::testing::Test {
 protected:
  CompilerRegions regions;
};

TEST_F(CompileForms, EveryFormCompilesWithoutErrorRecord) {
  std::ifstream in(std::string(KB_FIXTURE_DIR) + "/compiler/forms.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++count;
    std::vector<uint8_t> rec = compile_line_text(10, line);
    ASSERT_GE(rec.size(), 3u);
    EXPECT_NE(rec[2], 0xF3) << line << " (error " << int(rec.size() > 3 ? rec[3] : 0) << " at "
                            << (rec.size() > 5 ? load_be16(rec.data() + 4) - 9 : 0) << ")";
    EXPECT_FALSE(compiled_code(rec).empty()) << line;
  }
  EXPECT_GT(count, 300);
}

struct FormGolden {
  const char* text;
  const char* code;
};

// One representative of every family of left-out operands.
TEST_F(CompileForms, DefaultConstantsOfLeftOutOperands) {
  const FormGolden cases[] = {
      // FOR without STEP: 1.
      {"FOR I=1 TO 10", "00 0A 3A CA 00 01 EB 01 EB 0A EB 01 F2"},
      // File creation: the last two numbers 0, 0, before the error option.
      {"DIRECT \"F\",1,2,3", "00 0A 15 E3 01 46 EB 01 EB 02 EB 03 EB 00 EB 00 F2"},
      {"DIRECT \"F\",1,2,3,ERR=100", "00 0A 15 E3 01 46 EB 01 EB 02 EB 03 EB 00 EB 00 E0 00 64 B4 F2"},
      {"TEXT \"F\"", "00 0A 8E 72 E3 01 46 EB 00 EB 00 F2"},
      {"SAVE \"P\",1", "00 0A 10 E3 01 50 EB 01 EB 00 EB 00 F2"},
      {"PSAVE \"P\",1", "00 0A 8E 51 E3 01 50 EB 01 EB 00 EB 00 F2"},
      // Sort definitions: empty name, field 0, empty modes, the counts; a
      // number in place of definitions is followed by -1.
      {"MSORT \"F\",5,1,2", "00 0A 8E 62 E3 01 46 EB 05 EB 01 60 EB 01 EB 02 EB 00 EB 00 F2"},
      {"MSORT \"F\",[1:2],1,2",
       "00 0A 8E 62 E3 01 46 E3 00 EB 00 EB 01 EB 02 E3 00 E3 00 EB 01 EB 01 EB 01 EB 02 EB 00 EB 00 F2"},
      {"ADDSORT \"F\",[1:2],5", "00 0A 8E 63 E3 01 46 E3 00 EB 00 EB 01 EB 02 E3 00 E3 00 EB 01 EB 05 F2"},
      // INSERT ARRAY: missing pairs 0, 0, then the array as the operand.
      {"INSERTARRAY A$[(1,2),(3,4)],ERR=100",
       "00 0A 8E 6C EB 01 EB 02 EB 03 EB 04 EB 00 EB 00 A2 CC 00 01 E0 00 64 B4 F2"},
      // LIST and DELETE ranges.
      {"DELETE", "00 0A 0C E0 00 01 E0 FF FE F2"},
      {"DELETE 100", "00 0A 0C E0 00 64 E0 00 64 F2"},
      // LET FMD: missing numbers 0.
      {"LETFMD(\"A\")=\"B\"", "00 0A 8E 84 E3 01 41 EB 00 EB 00 E3 01 42 F2"},
      // Selector statements.
      {"FORMATDEFAULT ALL", "00 0A 8E 7D EB 02 EB 00 F2"},
      {"SYMTABCURRENT ,A$[ALL]", "00 0A 8E 75 EB 01 CE E0 01 F2"},
      {"DUMP NUM VARS (1) \"A*\"", "00 0A 8E 78 EB 08 EB 01 E1 E3 02 41 2A F2"},
      {"WINDOWDELETE (ALL)", "00 0A 8E 61 EB 81 EB 02 F2"},
      {"WINDOWSHAPE (LINE,HORIZONTAL,1,2,3)\"A\"", "00 0A 8E 61 EB 89 EB 0D EB 0E EB 01 EB 02 EB 03 E3 01 41 F2"},
      {"WINDOWSCROLL (DOWN,3),ERR=100", "00 0A 8E 61 EB 8B EB 07 EB 03 E0 00 64 B4 F2"},
      // Functions: LOG( base 10, MNE( and CGV( 0, DIM( a blank, NTD( and
      // DTN( empty, POS( 1 1, SWP( 1 or 2, PAD( and PR3( empty, FMD( 0 0,
      // STR( an empty mask, counts for MAX(, TFF(, API( and WIN(.
      {"A=LOG(5,ERR=100)", "00 0A 49 CA 00 01 EB 05 EB 0A E0 00 64 BC 89 F2"},
      {"A$=MNE(\"CS\")", "00 0A 49 CE 00 01 E3 02 43 53 EB 00 8D 9F F2"},
      {"A$=CGV(\"X\")", "00 0A 49 CE 00 01 E3 01 58 EB 00 8D C5 F2"},
      {"A$=DIM(5,ERR=100)", "00 0A 49 CE 00 01 EB 05 E3 01 20 E0 00 64 BC 8D A7 F2"},
      {"A$=NTD(1)", "00 0A 49 CE 00 01 EB 01 E3 00 8D A9 F2"},
      {"A=POS(\"A\"=B$)", "00 0A 49 CA 00 01 E3 01 41 EB 54 CC 00 02 EB 01 EB 01 7D F2"},
      {"A=POS(\"A\"<>B$,2)", "00 0A 49 CA 00 01 E3 01 41 EB 56 CC 00 02 EB 02 EB 01 7D F2"},
      {"A$=SWP(A$)", "00 0A 49 CE 00 01 CC 00 01 EB 01 8D BE F2"},
      {"A$=SWP(A$,B$)", "00 0A 49 CE 00 01 CC 00 01 CC 00 02 EB 02 8D BE F2"},
      {"A$=PAD(A$,5)", "00 0A 49 CE 00 01 CC 00 01 EB 05 E3 00 E3 00 8D C1 F2"},
      {"A$=PR3(A$,B$,ERR=100)", "00 0A 49 CE 00 01 CC 00 01 CC 00 02 E3 00 E3 00 E0 00 64 BC 8D A8 F2"},
      {"A$=FMD(A$,1)", "00 0A 49 CE 00 01 CC 00 01 EB 01 EB 00 8D DB F2"},
      {"A$=FMT(A$)", "00 0A 49 CE 00 01 CC 00 01 EB 00 EB 00 E3 00 8D DF F2"},
      {"A$=STR(1,ERR=100)", "00 0A 49 CE 00 01 EB 01 E3 00 E0 00 64 BC 80 F2"},
      {"A$=TFF(A$,1,B$)", "00 0A 49 CE 00 01 CC 00 01 EB 01 CC 00 02 EB 03 8D E5 F2"},
      {"A$=WIN(GETCURSOR,PHYSICAL)", "00 0A 49 CE 00 01 EB 81 EB 00 EB 02 8D B0 F2"},
      {"A$=WIN(SUCK,\"X\")", "00 0A 49 CE 00 01 EB 83 E3 01 58 EB 02 8D B0 F2"},
      {"A$=WIN(GETSCREEN,ERR=100)", "00 0A 49 CE 00 01 EB 04 EB 01 E0 00 64 BC 8D B0 F2"},
      {"A$=API(\"L\",\"F\",A,C%,1+2)",
       "00 0A 49 CE 00 01 E3 01 4C E3 01 46 A2 C8 00 02 A2 A3 C8 00 03 EB 01 EB 02 5E EB 05 8D E2 F2"},
      {"A$=@(TOPBORDER,2)", "00 0A 49 CE 00 01 E3 01 54 EB 02 F7 F2"},
      {"A=ERR(1,2)", "00 0A 49 CA 00 01 EB 01 EB 02 EB 02 6C F2"},
      {"A$=PGM(1,MAIN)", "00 0A 49 CE 00 01 EB 01 FE 84 F2"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_hex(10, c.text), c.code) << c.text;
}

TEST_F(CompileForms, RulesTheGrammarDoesNotExpress) {
  const char* const rejected[] = {
      "PRINT (1,IND=1,KEY=\"K\")A",  // at most one of IND=, KEY=, LEN=
      "READ (1,SRT=\"A\",SRT=\"B\")A",  // at most one SRT=
      "A$=KEY(1,SRT=\"A\",SRT=\"B\")",  // SRT= once in KEY(
      "PRINT 1;TABLE 00",              // TABLE must begin its line
      "PRINT 1;DEF FNA(X)=X",
      "INPUT A$:(\"Y\">100)",          // only "=" pairs a value with a line
      "GOTO 10;END",                   // after GOTO only a REM
      "DEF FNA(X)=X;PRINT",
      "FI",                            // FI without IF
      "MSORT \"F\",[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1]+[1:1],1,2",
      "A=#CU",                         // format names have 3 to 8 characters
      "A=#CUSTOMERS",
      "A=#CUST.ABCDEFGHIJKLMNOPQRSTU",  // data names 2 to 21 characters with the dot
      "OPENCOMMAND (1,2)\"X\";PRINT",
  };
  for (const char* t : rejected) {
    std::vector<uint8_t> rec = compile_line_text(10, t);
    EXPECT_EQ(rec[2], 0xF3) << t;
    EXPECT_EQ(rec[3], 20) << t;
  }
  // After a label a first-only statement may follow directly.
  EXPECT_NE(compile_line_text(10, "HERE: TABLE 0A")[2], 0xF3);
  EXPECT_NE(compile_line_text(10, "RETURN;REM done")[2], 0xF3);
  EXPECT_NE(compile_line_text(10, "A$=PKY(1,SRT=\"A\",SRT=\"B\")")[2], 0xF3);
}

}  // namespace
