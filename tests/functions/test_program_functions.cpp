// NEA(, STL(, TBL( and CPL( through kbasic: what a program learns of its
// arrays and strings, translation tables and the compiler's own records.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/run_kbasic.h"

namespace {

std::string run_program(const std::string& input) {
  const KbasicRun r = run_kbasic(input, {}, {}, "", 60);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  const std::string banner_end = "READY\n";
  const size_t at = r.out.find(banner_end);
  return at == std::string::npos ? r.out : r.out.substr(at + banner_end.size());
}

struct ProgramCase {
  const char* input;
  const char* expected;
};

TEST(ProgramFunctions, ArraysStringsTablesAndCompiledRecords) {
  const ProgramCase cases[] = {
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
      // CPP( builds a program file from statement texts; ADDR takes it.
      {"S$=\"Q       \"+$000A$+\"10 PRINT 7\"+$000A$+\"20 PRINT 8\"\nADDR \"Q\",CPP(S$)\nCALL \"Q\"\n", " 7\n 8\n"},
      {"S$=\"Q       \"+$000A$+\"10 PRINT 7\"+$000A$+\"10 PRINT 8\"\nX$=CPP(S$)\n",
       "!ERROR=19  (Program Format or Size)"},
      {"X$=CPP(\"Q       \"+$0008$+\"PRINT 1X\")\n", "!ERROR=21"},
      {"X$=CPP(\"Q       \"+$0009$+\"10 PRINT\")\n", "!ERROR=30"},
      {"X$=CPP(\"Q       \"+$00$)\n", "!ERROR=30"},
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
      // LST( inside a larger expression: its text, no header bytes, joined
      // to what stands before and after it; also of an error record and of
      // a variable, which keeps its record.
      {"A$=\"AB\"+LST(CPL(\"PRINT 1\"))+\"CD\"\nPRINT LEN(A$),A$\n", " 17AB00000 PRINT 1CD\n"},
      {"PRINT \"[\"+LST(CPL(\"10 PRINT ((\"))+\"]\"\n", "[00010 PRINT ((]\n"},
      {"B$=CPL(\"20 A=1\")\nPRINT \"Q\"+LST(B$)+\"R\",B$=CPL(\"20 A=1\")\n", "Q00020 LET A=1R 1\n"},
  };
  for (const ProgramCase& c : cases) {
    const std::string out = run_program(c.input);
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.input << "\n---\n" << out;
  }
}

}  // namespace

namespace {

// Random sources for CPP(: every one gives a program or an error, never a
// crash or a sanitizer report.
TEST(ProgramFunctions, CppOfRandomSourcesNeverCrashes) {
  std::mt19937 random(146);
  std::string program;
  const char* hex = "0123456789ABCDEF";
  for (int i = 0; i < 150; ++i) {
    std::string bytes = "51202020202020200";
    bytes.back() = '0';
    const int n = static_cast<int>(random() % 40);
    // Mostly well-formed records, some with random lengths and bytes.
    for (int k = 0; k < n; ++k) bytes += hex[random() % 16];
    if (bytes.size() % 2) bytes += '0';
    const int line = 100 + 10 * i;
    program += std::to_string(line) + " X$=CPP($" + bytes + "$,ERR=" + std::to_string(line + 5) + ")\n";
    program += std::to_string(line + 5) + " N=N+1\n";
  }
  program += "9000 PRINT \"END\",N\nRUN\n";
  const KbasicRun r = run_kbasic(program, {}, {}, "", 120);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  EXPECT_NE(r.out.find("END 150"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// PFP( merges each statement's names into an image string and renumbers the
// statement to it; PFL( gives the code its own tables back, so that LST(
// lists exactly what was compiled.
TEST(ProgramFunctions, PfpBuildsAnImageThatPflListsBack) {
  const std::string program =
      "10 I$=$00$\n"
      "20 A$=PFP(CPL(\"10 PRINT A,B$\"),I$); B$=PFP(CPL(\"20 LET B$=C$+STR(A); GOTO LAB\"),I$)\n"
      "30 C$=PFP(CPL(\"30 LAB: IF FNAB(A)=2 THEN PRINT FNQ$(B$)\"),I$)\n"
      "40 D$=PFP(CPL(\"40 PRINT #ABCD.FLD,%WXYZ\"),I$)\n"
      "50 PRINT HTA(I$)\n"
      "60 PRINT HTA(B$)\n"
      "70 PRINT LST(PFL(A$,I$)); PRINT LST(PFL(B$,I$)); PRINT LST(PFL(C$,I$)); PRINT LST(PFL(D$,I$))\n"
      "80 X$=PFL(B$,I$); PRINT HTA(X$(1,22))\n"
      "RUN\n";
  const std::string out = run_program(program);
  // Variables A B$ C$; the label LAB; the function AB; formats #ABCD and
  // %WXYZ (ordinals 1 and 2) with the data name .FLD.
  EXPECT_NE(out.find("014102422402432400FFFF000D034C41420000FFFF00FFFE000A024142FFFF00"
                     "FFFD001702052341424344042E464C4405255758595A00\n"),
            std::string::npos)
      << out;
  // B$ is image variable 2, C$ 3, A 1, LAB label 1.
  EXPECT_NE(out.find("001449CE0002CC0003C80001E300805FE736A10001F2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("00010 PRINT A,B$\n00020 LET B$=C$+STR(A); GOTO LAB\n"
                     "00030 LAB: IF FNAB(A)=2 THEN PRINT FNQ$(B$)\n00040 PRINT #ABCD.FLD,%WXYZ\n"),
            std::string::npos)
      << out;
  // PFL( renumbers to its own tables: B$ 1, C$ 2, A 3 in order of use.
  EXPECT_NE(out.find("001449CE0001CC0002C80003E300805FE736A10001F2"), std::string::npos) << out;
}

TEST(ProgramFunctions, PfpAndPflRefuseWhatIsNoStatementOrImage) {
  const ProgramCase cases[] = {
      // An error record comes back unchanged, cut to its code.
      {"I$=$00$\nX$=PFP(CPL(\"PRINT ((\"),I$)\nPRINT HTA(X$),LEN(I$)\n", "0000F31400103030205052494E54202828 1\n"},
      {"I$=$00$\nX$=PFP(\"ABC\",I$)\n", "!ERROR=30"},
      {"I$=$00$\nX$=PFP(CPL(\"10 PRINT A\")+$00$,I$)\n", "!ERROR=30"},
      {"X$=PFP(CPL(\"10 PRINT A\"),Q$)\n", "!ERROR=30"},
      {"I$=$0000$\nX$=PFP(CPL(\"10 PRINT A\"),I$)\n", "!ERROR=30"},
      {"I$=$00FFFF0004$\nX$=PFP(CPL(\"10 PRINT A\"),I$)\n", "!ERROR=30"},
      {"I$=$00FFFD0005$\nX$=PFL($000A25F2$,I$)\n", "!ERROR=30"},
      // A reference beyond the image's names.
      {"I$=$00$\nX$=PFL($000A25F4F0CA0001F2$,I$)\n", "!ERROR=30"},
      {"I$=$00$\nX$=PFL($000A$,I$)\n", "!ERROR=30"},
      // A label section the user wrote is taken as it is.
      {"I$=$014100FFFF000B014C0000FFFF00$\nX$=PFP(CPL(\"10 GOTO L\"),I$)\nPRINT HTA(X$),HTA(I$)\n",
       "000A36A10001F2014100FFFF000B014C0000FFFF00\n"},
      // A string-array element holds an image as well.
      {"DIM T$[3]\nT$[2]=$00$\nX$=PFP(CPL(\"10 PRINT ZZ,B\"),T$[2])\nPRINT HTA(T$[2]),HTA(X$)\n",
       "025A5A014200000A25F4F0CA0001F0CA0002F2\n"},
      {"I$=$00$\nX$=PFP(\"ABC\",I$,ERR=50)\n", "!ERROR=30"},
      {"10 I$=$00$\n20 X$=PFP(\"ABC\",I$,ERR=40)\n30 END\n40 PRINT \"TRAPPED\",ERR\nRUN\n", "TRAPPED 30\n"},
      // Inside an I/O statement.
      {"10 INDEXED \"G\",10,80\n20 OPEN (1)\"G\"\n30 I$=$00$\n40 WRITE (1) PFP(CPL(\"10 PRINT A\"),I$)\nRUN\n",
       "!ERROR=20"},
  };
  for (const ProgramCase& c : cases) {
    const std::string out = run_program(c.input);
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.input << "\n---\n" << out;
  }
}

TEST(ProgramFunctions, PfpRefusesAnImageAbove32714Bytes) {
  // Names of 30 characters: a thousand of them pass the limit.
  std::string program = "10 I$=$00$\n20 FOR K=1000 TO 2200\n"
                        "30 X$=PFP(CPL(\"10 ABCDEFGHIJKLMNOPQRSTUVWXYZ\"+STR(K)+\"=1\"),I$,ERR=60)\n"
                        "40 NEXT K\n50 END\n60 PRINT \"AT\",K,ERR,LEN(I$)\nRUN\n";
  const std::string out = run_program(program);
  EXPECT_NE(out.find("AT 2055 46 32706\n"), std::string::npos) << out;
}

// Random statements and images: every call gives a result or an error,
// never a crash or a sanitizer report.
TEST(ProgramFunctions, PfpAndPflOfRandomArgumentsNeverCrash) {
  std::mt19937 random(3146);
  const char* hex = "0123456789ABCDEF";
  auto random_hex = [&](int n) {
    std::string s;
    for (int k = 0; k < 2 * n; ++k) s += hex[random() % 16];
    return s;
  };
  std::string program = "10 I$=$00$\n";
  for (int i = 0; i < 120; ++i) {
    const int line = 100 + 10 * i;
    const std::string l = std::to_string(line), next = std::to_string(line + 5);
    switch (i % 4) {
      case 0:  // a real statement with random bytes put in its code
        program += l + " X$=CPL(\"10 IF A$(2,3)=B$ THEN GOTO L ELSE PRINT FNQ(1),#ABCD.X\"); X$(" +
                   std::to_string(3 + random() % 40) + ",1)=$" + random_hex(1) + "$; Y$=PFP(X$,I$,ERR=" + next +
                   "); Z$=LST(PFL(Y$,I$,ERR=" + next + "),ERR=" + next + ")\n";
        break;
      case 1:  // random code against the image built so far
        program += l + " Y$=PFL($000A" + random_hex(static_cast<int>(random() % 20)) + "F2$,I$,ERR=" + next +
                   "); Z$=LST(Y$,ERR=" + next + ")\n";
        break;
      case 2:  // a random image
        program += l + " J$=$00" + random_hex(static_cast<int>(random() % 12)) + "$; Y$=PFP(CPL(\"10 GOTO L\"),J$,ERR=" +
                   next + "); Y$=PFL(Y$,J$,ERR=" + next + ")\n";
        break;
      default:  // a random record
        program += l + " Y$=PFP($" + random_hex(static_cast<int>(15 + random() % 20)) + "$,I$,ERR=" + next + ")\n";
        break;
    }
    program += next + " N=N+1\n";
  }
  program += "9000 PRINT \"END\",N\nRUN\n";
  const KbasicRun r = run_kbasic(program, {}, {}, "", 120);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  EXPECT_NE(r.out.find("END 120"), std::string::npos) << r.out;
}

}  // namespace
