// The system variables, ERM(, ERR(, TCB(, TSK(, INF(, ARG(, CGV( and the
// DEF FN call, end to end through the headless kbasic: what a program that
// handles its errors, logs its position and keeps globals sees.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/run_kbasic.h"

namespace {

// What the task printed after its banner.
std::string run_in(const std::string& input, const std::string& cwd = "") {
  const KbasicRun r = run_kbasic(input, {}, {}, cwd, 60);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  const std::string banner_end = "READY\n";
  const size_t at = r.out.find(banner_end);
  return at == std::string::npos ? r.out : r.out.substr(at + banner_end.size());
}

struct VariableCase {
  const char* input;
  const char* expected;
};

void check_cases(const VariableCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string out = run_in(cases[i].input);
    EXPECT_TRUE(contains(out, cases[i].expected)) << cases[i].input << "\n---\n" << out;
  }
}

void make_indexed_file(const std::string& path, const std::string& id) {
  std::string bytes = id;
  bytes.resize(8, ' ');
  const unsigned char rest[18] = {0, 0, 0, 100, 0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  bytes.append(reinterpret_cast<const char*>(rest), sizeof rest);
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SystemVariables, ErrorHandlersReadTheErrorAndWhereItHappened) {
  const VariableCase cases[] = {
      {"10 OPEN (1,ERR=100)\"NOFILE\"\n20 END\n100 PRINT \"ERR\",ERR\n110 PRINT ERM(ERR)\nRUN\n",
       "ERR 12\nUndefined or Duplicate File ID\n"},
      {"10 SETERR 100\n20 X=NUM(\"ABC\")\n30 END\n"
       "100 PRINT STR(ERR)+\"|\"+STR(ERR(20,26,12))+\"|\"+STR(TCB(5))\nRUN\n",
       "26|2|20\n"},
      {"10 SET ERC 7\n20 X=1/0\n30 PRINT ERC,ERR\nRUN\n", " 7 40\n"},
      // ERR( gives the first position that matches; 0 when none does.
      {"10 SETERR 100\n20 OPEN (1)\"NOFILE\"\n100 PRINT ERR(12,14,12),ERR(13)\nRUN\n", " 1 0\n"},
      {"PRINT ERR(256)\n", "!ERROR=41"},
      // TCB(4) is the current line, TCB(7) the armed SETERR target, TCB(13)
      // the CALL depth, TCB(2) the channel of the last error.
      {"10 SETERR 500\n20 PRINT TCB(4),TCB(7),TCB(13)\nRUN\n", " 20 500 0\n"},
      {"10 SETERR 100\n20 OPEN (3)\"NOFILE\"\n100 PRINT TCB(2)\nRUN\n", " 3\n"},
      {"PRINT TCB(7)\n", " 0\n"},
      {"10 SETERR DONE\n20 PRINT TCB(7)\n30 DONE:\nRUN\n", " 30\n"},
  };
  check_cases(cases, std::size(cases));
}

TEST(SystemVariables, TypedAtTheConsole) {
  const VariableCase cases[] = {
      {"PRINT ERM(-1)\n", "Directive or Function not available in this version of BASIC\n"},
      {"PRINT ERM(4)\n", "!ERROR=41  (Integer Range)"},
      {"PRINT ERM(65535)\n", "!ERROR=41  (Integer Range)"},
      {"PRINT SYS(0)\n", "!ERROR=-1  (Directive or Function not available in this version of BASIC)"},
      {"PRINT STR(TCB(1001))+STR(TCB(1030))\n", "01\n"},
      {"PRINT TCB(10)\n", "!ERROR=41  (Integer Range)"},
      // No monitor attached, no server failure reported yet.
      {"PRINT TCB(0),TCB(20),TCB(40),TCB(43)\n", " 0 0 0 0\n"},
      {"PRINT TCB(44)\n", "!ERROR=41  (Integer Range)"},
      {"PRINT TSK(9)\n", "!ERROR=41  (Integer Range)"},
      {"PRINT LEN(TSK(2)),LEN(TSK(8))\n", " 0 0\n"},
      {"PRINT ARG(ARGC)\n", "!ERROR=17  (Invalid Parameter)"},
      {"PRINT ARGC\n", " 1\n"},
      {"PRINT INF(0,0)+\"/\"+INF(0,1)+\"/\"+INF(1,0)\n", "Windows XP/5.1.2600/INTEL 80386\n"},
      {"PRINT INF(3,3),LEN(INF(3,0)),LEN(INF(3,1)),LEN(INF(3,4))\n", "NO NAMES IN DOS 2 8 4\n"},
      {"PRINT INF(2,0)\n", "!ERROR=41"},
      {"PRINT INF(4,100000)\n", "!ERROR=41"},
      {"PRINT SYS\n", "MS Windows 8.7.0;W\n"},
      {"PRINT PRC\n", " 2\n"},
      {"PRINT HTA(QUO+ESC+SEP)\n", "221B8A\n"},
      {"PRINT HTA(PGCHARBASE)\n", "C0\n"},
      {"PRINT HTA(PRM)\n", "00000000\n"},
      {"PRINT TRACEMODE\n", "FULL\n"},
      {"SET TRACEMODE \"PARTIAL|DELAY=5\"\nPRINT TRACEMODE\n", "PARTIAL|DELAY=5\n"},
      {"PRINT LEN(HOTKEY),LEN(ERRBUF),LEN(FMTNL),LEN(DNE),LEN(TSM)\n", " 0 0 0 0 0\n"},
      {"PRINT BSZ(2),BSZ(7)\n", " 0 0\n"},
      {"PRINT BSZ(8)\n", "!ERROR=41"},
      {"PRINT PUB(3)+\"|\"+PUB(2)+\"|\"\n", "||\n"},
      {"PRINT PUB(0)\n", "!ERROR=41"},
      {"PRINT CTL\n", " 0\n"},
  };
  check_cases(cases, std::size(cases));
}

TEST(SystemVariables, MemoryFiguresAgree) {
  // The partition is the heap, the free room and the strings: DSZ below
  // PTN, BSZ(1) at least DSZ, and a new variable takes room from DSZ.
  const std::string out = run_in(
      "A=DSZ\nDIM B$(1000)\nC=DSZ\nPRINT A<PTN,C<A,BSZ(1)>=C,PSZ>0\n");
  EXPECT_TRUE(contains(out, " 1 1 1 1\n")) << out;
}

TEST(SystemVariables, ChannelsDirectoryAndFileDescriptors) {
  const std::string dir = make_temp_dir();
  make_indexed_file(dir + "/CUST", "CUST");
  std::string out = run_in("PRINT UNT;PRINT LEN(OCH)\n", dir);
  EXPECT_TRUE(contains(out, " 1\n 0\n")) << out;
  out = run_in("OPEN (1)\"CUST\"\nOPEN (2)\"CUST\"\nOPEN (5)\"CUST\"\nPRINT UNT;PRINT HTA(OCH)\n", dir);
  EXPECT_TRUE(contains(out, " 3\n000100020005\n")) << out;
  out = run_in("PRINT DIR\n", dir);
  EXPECT_TRUE(contains(out, dir + "/\n")) << out;
  out = run_in("PRINT FDT>0\n", dir);
  EXPECT_TRUE(contains(out, " 1\n")) << out;
}

TEST(UserFunctions, DefFnCalls) {
  const VariableCase cases[] = {
      {"10 DEF FNA(X)=X*2+1\n20 PRINT FNA(3)\nRUN\n", " 7\n"},
      {"10 DEF FNR(X)=FNR(X+1)\n20 PRINT FNR(1)\nRUN\n", "!ERROR=33  (Memory Capacity)"},
      {"10 DEF FNA(X)=X*2+1\n20 PRINT FNA(1,2)\nRUN\n", "!ERROR=20"},
      {"10 DEF FNA(X,Y)=X+Y\n20 PRINT FNA(1)\nRUN\n", "!ERROR=20"},
      {"10 DEF FNA(X)=X\n20 PRINT FNA(\"S\")\nRUN\n", "!ERROR=20"},
      {"10 PRINT FNQ(1)\nRUN\n", "!ERROR=25  (Undefined Function)"},
      {"10 DEF FNPRICE(Q,P)=Q*P*0.9\n20 PRINT FNPRICE(10,2.5)\nRUN\n", " 22.5\n"},
      {"10 DEF FNJOIN$(A$,N)=A$+\"-\"+STR(N)\n20 PRINT FNJOIN$(\"X\",5)\nRUN\n", "X-5\n"},
      // Nested calls, a call inside an argument, and a call in a condition.
      {"10 DEF FNA(X)=X+1\n20 DEF FNB(X)=FNA(X)*FNA(X+1)\n30 PRINT FNB(FNA(1))\nRUN\n", " 12\n"},
      {"10 DEF FNA(X)=X*X\n20 IF FNA(3)=9 THEN PRINT \"NINE\"\nRUN\n", "NINE\n"},
      // Parameters are program variables: the call leaves its argument there.
      {"10 DEF FNA(X)=X\n20 Y=FNA(4)\n30 PRINT X\nRUN\n", " 4\n"},
      // An error inside the function goes to the caller's ERR= handling.
      {"10 DEF FNA(X)=1/X\n20 SETERR 100\n30 PRINT FNA(0)\n40 END\n100 PRINT \"ERR\",ERR,TCB(5)\nRUN\n",
       "ERR 40 30\n"},
      // A 100-deep recursion still works.
      {"10 DEF FNS(N)=FNT(N)\n20 DEF FNT(N)=N\n30 PRINT FNS(5)\nRUN\n", " 5\n"},
      // Parameters are variables: an array element or a substring is not one.
      {"10 DIM X[2]\n20 DEF FNA(X[1])=X[1]*2\n30 PRINT FNA(3)\nRUN\n", "!ERROR=20"},
      {"10 DEF FNB$(A$(2,1))=A$\n20 PRINT FNB$(\"Q\")\nRUN\n", "!ERROR=20"},
      // The function's own type decides what "+" does with it, not its
      // last argument's.
      {"10 DEF FNL(Y$)=LEN(Y$)\n20 DEF FNS$(N)=STR(N)\n30 PRINT 1+FNL(\"ABC\"),\"X\"+FNS$(5)+FNS$(FNL(\"AB\"))\nRUN\n",
       " 4X52\n"},
      // The first call makes the parameter variable; what the PRINT list
      // built before it stays as it was.
      {"10 DEF FNA(X)=X+100\n20 PRINT \"ABCDEFGHIJKLMNOPQRSTUVWXYZ\",\" PGN=\",FNA(1)\nRUN\n",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ PGN= 101\n"},
      {"10 DEF FNA(X)=X+100\n20 INPUT \"ABCDEFGHIJKLMNOPQRSTUVWXYZ\",FNA(1),Q\n30 PRINT Q\nRUN\n5\n",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ101"},
  };
  check_cases(cases, std::size(cases));
}

// A CALL's arguments are evaluated when the called program's ENTER takes
// them, with the called program current: the user functions they call are
// still the caller's, and their parameters the caller's variables.
TEST(UserFunctions, CalledAsArgumentsOfACall) {
  const std::string dir = make_temp_dir();
  run_in("10 ENTER X,Y$\n20 PRINT \"GOT\",X,Y$\n30 EXIT\nSAVE \"P\",2000\n", dir);
  const std::string out =
      run_in("10 DEF FNA(Z)=Z*2+1\n15 DEF FNB$(Q$)=Q$+\"!\"\n20 CALL \"P\",FNA(3),FNB$(\"HI\")\n30 PRINT Z,Q$\n"
          "35 CALL \"P\",FNA(FNA(1)),FNB$(FNB$(\"X\"))\n40 CALL \"P\",FNC(3),\"A\"\nRUN\nPRINT TCB(1)\n",
          dir);
  EXPECT_TRUE(contains(out, "GOT 7HI!\n 3HI\nGOT 7X!!\n")) << out;
  EXPECT_TRUE(contains(out, "!ERROR=25  (Undefined Function)\n00040")) << out;
  // A function the argument's function calls has its parameter made in the
  // caller as well: the variable outlives the CALL.
  const std::string nested =
      run_in("10 DEF FNB(W)=W+1\n15 DEF FNA(Z)=FNB(Z)*2\n20 CALL \"P\",FNA(3),\"X\"\n30 W=W+5; PRINT Z,W\nRUN\n", dir);
  EXPECT_TRUE(contains(nested, "GOT 8X\n 3 8\n")) << nested;
  // The refused CALL gave its program slot back.
  std::string fresh = run_in("PRINT TCB(1)\n", dir);
  const size_t at = fresh.find('\n');
  EXPECT_TRUE(contains(out, fresh.substr(0, at + 1))) << out << "\n---\n" << fresh;
}

TEST(GlobalVariables, SetReadListAndClear) {
  const VariableCase cases[] = {
      {"A$=CGV(\"A\",\"1\"); A$=CGV(\"B\",\"2\"); A$=CGV(\"A\",\"3\")\n"
       "PRINT HTA(CGV(\"!LIST\",0))+\"|\"+CGV(\"A\",0)\n",
       "42004100|3\n"},
      {"PRINT CGV(\"Z\",0)\n", "!ERROR=49  (Global Variable Error)"},
      {"PRINT CGV(\"!CLEAR\",0)\n", "!ERROR=49"},
      {"PRINT CGV(\"!LIST\",\"A\")\n", "!ERROR=49"},
      {"PRINT CGV(\"123456789012345678901234567890123\",\"X\")\n", "!ERROR=46"},
      {"PRINT CGV(5,\"X\")\n", "!ERROR=41"},
      {"A$=CGV(\"!X\",\"1\"); A$=CGV(\"B\",\"2\"); A$=CGV(\"!CLEARALL\",0)\nPRINT HTA(CGV(\"!LIST\",0))\n",
       "215800\n"},
      {"A$=CGV(\"A\",\"1\"); A$=CGV(\"B\",\"2\"); A$=CGV(\"!C\",\"3\"); A$=CGV(\"D\",\"4\")\n"
       "A$=CGV(\"!CLEARTO\",\"B\")\nPRINT HTA(CGV(\"!LIST\",0))\n",
       "4100214300\n"},
      {"A$=CGV(\"A\",\"1\"); A$=CGV(\"B\",\"2\"); A$=CGV(\"!CLEAR\",\"A\")\nPRINT HTA(CGV(\"!LIST\",0))\n",
       "4200\n"},
      // A called program sees the globals of its caller.
      {"10 A$=CGV(\"K\",\"V\")\n20 CLEAR\n30 PRINT CGV(\"K\",0)\nRUN\n", "V\n"},
  };
  check_cases(cases, std::size(cases));
}

}  // namespace

namespace {

TEST(SystemInformation, MneGivesTheTerminalsSequenceOrTheRightError) {
  const VariableCase cases[] = {
      // The headless console answers from its model as a terminal does:
      // the built-in model's clear screen and line graphics.
      {"PRINT HTA(MNE(\"CS\"))\n", "1B3300\n"},
      {"PRINT HTA(MNE(\"CS\",0))\n", "1B3300\n"},
      {"PRINT HTA(MNE(\"G5\"))\n", "1B4701C51B4700\n"},
      {"PRINT MNE(\"QQ\")\n", "!ERROR=29"},
      {"PRINT MNE(\"C\")\n", "!ERROR=29"},
      {"PRINT MNE(\"CSX\")\n", "!ERROR=29"},
      {"PRINT MNE(5)\n", "!ERROR=41"},
      {"PRINT MNE(\"CS\",7)\n", "!ERROR=14"},
      {"PRINT MNE(\"CS\",-1)\n", "!ERROR=41"},
  };
  check_cases(cases, sizeof cases / sizeof cases[0]);
}

}  // namespace

namespace {

TEST(SystemInformation, WinNeedsAWindowTerminalAndNoStatementChannel) {
  const VariableCase cases[] = {
      // The headless console has no terminal definition.
      {"X$=WIN(GETCURSOR)\n", "!ERROR=70"},
      {"10 X$=WIN(GETCHAR,1,2,3)\n20 PRINT \"NOT HERE\"\nRUN\n", "!ERROR=70"},
      // Inside PRINT the console is the statement's channel already.
      {"PRINT WIN(GETLIST)\n", "!ERROR=20"},
      {"10 X$=WIN(GETROW,4)\nLIST\n", "00010 LET X$=WIN(GET ROW,4)\n"},
  };
  check_cases(cases, sizeof cases / sizeof cases[0]);
}

}  // namespace
