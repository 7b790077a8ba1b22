// NEA(, STL(, TBL( and CPL( through kbasic: what a program learns of its
// arrays and strings, translation tables and the compiler's own records.
#include <gtest/gtest.h>

#include <string>

#include "support/run_kbasic.h"

namespace {

std::string run(const std::string& input) {
  const KbasicRun r = run_kbasic(input, {}, {}, "", 60);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string banner_end = "READY\n";
  const size_t at = r.out.find(banner_end);
  return at == std::string::npos ? r.out : r.out.substr(at + banner_end.size());
}

struct Case {
  const char* input;
  const char* expected;
};

TEST(ProgramFunctions, ArraysStringsTablesAndCompiledRecords) {
  const Case cases[] = {
      {"30 DIM A[5]; DIM B[2:5]; DIM C[3,4]\n"
       "50 PRINT STR(NEA(\"A\",0))+\"|\"+STR(NEA(\"A\",1))+\"|\"+STR(NEA(\"A\",2))+\"|\"+STR(NEA(\"B\",-1))+\"|\"+"
       "STR(NEA(\"B\",1))+\"|\"+STR(NEA(\"C\",0))+\"|\"+STR(NEA(\"Q\",0))+\"|\"+HTA(TBL(\"ABD\",$0F001122$))\nRUN\n",
       "1|5|0|2|3|2|0|112204\n"},
      {"10 REM\n20 REM\n30 DIM A[5]; DIM B[2:5]; DIM C[3,4]\n40 X$=PGM(15); Y$=PGM(-15); Z$=PGM(-5)\n"
       "50 PRINT STR(DEC(X$(1,2)))+\"|\"+STR(DEC(Y$(1,2)))+\"|\"+STR(LEN(Z$))+\"|\"+STR(NEA(\"A\",0))+\"|\"+"
       "STR(NEA(\"A\",1))+\"|\"+STR(NEA(\"A\",2))+\"|\"+STR(NEA(\"B\",-1))+\"|\"+STR(NEA(\"B\",1))+\"|\"+"
       "STR(NEA(\"C\",0))+\"|\"+STR(NEA(\"Q\",0))+\"|\"+HTA(TBL(\"ABD\",$0F001122$))\nRUN\n",
       "20|10|0|1|5|0|2|3|2|0|112204\n"},
      // PGM( of a line's number gives that line; past the last line, the
      // closing line.
      {"10 REM\n20 X$=PGM(20); Y$=PGM(-20); W$=PGM(5)\n30 PRINT DEC(X$(1,2)),DEC(Y$(1,2)),DEC(W$(1,2))\nRUN\n",
       " 20 20 10\n"},
      {"PRINT PGM(70000)\n", "!ERROR=41"},
      {"DIM S$[3]\nPRINT NEA(\"S$\",0),NEA(\"S$\",1)\n", " 1 3\n"},
      {"X=1\nPRINT NEA(\"X\",0)\n", " 0\n"},
      {"PRINT NEA(\"A\",4)\n", "!ERROR=41"},
      {"A$=\"HELLO\"\nPRINT STL(A$),STL(Q$)\n", " 5 0\n"},
      {"10 TABLE 0F001122\n20 PRINT HTA(TBL(\"ABD\",TBL=10))\nRUN\n", "112204\n"},
      {"10 X: TABLE 0F001122\n20 PRINT HTA(TBL(\"ABD\",TBL=X))\nRUN\n", "112204\n"},
      {"10 REM\n20 PRINT TBL(\"A\",TBL=10)\nRUN\n", "!ERROR=45"},
      {"20 PRINT TBL(\"A\",TBL=15)\nRUN\n", "!ERROR=21"},
      {"PRINT TBL(\"A\",\"\")\n", "!ERROR=46"},
      // A statement that does not compile gives its error record (0xF3 and
      // the error number), not an error.
      {"A$=CPL(\"PRINT ((\")\nPRINT HTA(A$(1,4))\n", "0000F314\n"},
      {"A$=CPL(\"10 PRINT 1\")\nPRINT HTA(A$(1,8))\n", "000A25F4F1EB01F2\n"},
  };
  for (const Case& c : cases) {
    const std::string out = run(c.input);
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.input << "\n---\n" << out;
  }
}

}  // namespace
