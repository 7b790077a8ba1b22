// PR0( to PRA( and LET PR3 on field items built from descriptor bytes:
// typed at the console, plus random items into every handler.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/opcode_table.h"
#include "engine/value_stack.h"
#include "functions/record_fields.h"
#include "support/expect_printed.h"
#include "support/run_kbasic.h"

namespace {


// Field items: a 4-byte head (display width 8, tag 1) and a 13-byte
// descriptor, as hex for ATH(.
//   J$  justification 5, length 9        P$ presence rule 3, length 8
//   K$  date kind 2, length 6            S$ date kind 7, length 3
//   F$  date kind 5, length 4            N$ type 3 (binary), 2 decimals, length 2
//   D$  type 1 (no negatives), 2 decimals, length 8
const char kItems[] =
    "J$=ATH(\"04000008010D09002800000000000000000001\"); P$=ATH(\"04000008010D0800C000000000000000000001\"); "
    "K$=ATH(\"04000008010D06000200000000000000000001\"); S$=ATH(\"04000008010D03000700000000000000000001\"); "
    "F$=ATH(\"04000008010D04000500000000000000000001\"); N$=ATH(\"04000008010D02360000000000000000000003\"); "
    "D$=ATH(\"04000008010D08320000000000000000000001\")";

// All statements go into one kbasic run after the items, so variables set by one statement are
// still there for later ones. Callers compare by position and therefore need exactly one printed
// line from each statement.
std::vector<std::string> run_with_items(const std::vector<std::string>& statements, const std::string& cwd = "") {
  std::string input = std::string(kItems) + "\n";
  for (const std::string& s : statements) input += s + "\n";
  return printed_lines(run_kbasic(input, {}, {}, cwd).out);
}

TEST(RecordFields, JustifyCheckAndReadFields) {
  // The order of the rows matters: A$ is set in the first PR2 row and used by the PR2 and PR7 rows
  // after it. Dates of kind 2 are stored year first, with a letter for years from 2000 on:
  // "A50317" is 03172005, while "050317" is 031705. Kind 7 holds year, month and day in one byte
  // each, plus one, so 96, 4, 18 is 031795. In N$ the bytes 4 and 210 make 1234, which two
  // decimals turn into 12.34.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(PRINT PR5(J$,"123456789"))", "123-45-6789"},
      {R"(PRINT PR5(J$,"1234567890"))", "!ERROR=47  (Invalid Substring Reference)"},
      {R"(PRINT PR4(P$,""),PR4(P$,"ABCDEFGH"),PR4(P$,"ABC"),PR4(P$,"ABCDEFGHI"))", " 1 0 2 2"},
      {R"(PRINT PR3(K$,"A50317"))", "03172005"},
      {R"(PRINT PR3(K$,"050317"))", "031705"},
      {R"(PRINT PR3(S$,CHR(96)+CHR(4)+CHR(18)))", "031795"},
      {R"(PRINT "["+PR3(F$,CHR(128)+CHR(0)+CHR(0)+CHR(0))+"]")", "[      ]"},
      {R"(PRINT PR3(K$,"A503"))", "!ERROR=47  (Invalid Substring Reference)"},
      {R"(PRINT PR3(N$,"XX"+CHR(4)+CHR(210)))", "12.34"},
      {R"(PRINT PR1(K$,1),PR1(K$,2),PR1(K$,3),PR1(K$,9),PR1(N$,10),PR1(N$,2))", " 6 -1 1 2 3 2"},
      {R"(PRINT PR1(K$,15))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT PR8(K$,1,0),PR8(K$,9,0),PR8(K$,3,0),PR8(K$,4,0),PR8(K$,2,0))", " 0 0 1 8 0"},
      {R"(PRINT PR8(K$,14,0))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT PR6(D$,"12.345"),PR6(D$,"ABC"),PR6(D$,"12.3"),PR6(D$,"-5"),PR6(K$,"ABC"))", " 4 1 0 2 0"},
      {R"(PRINT HTA(PR0(ATH("0000080200000800"),4,ATH("AABBCCDDEEFF"),3,1)))", "040000080203DDEEFF"},
      {R"(PRINT HTA(PR0(ATH("0000080200000800"),4,ATH("AABBCCDDEEFF"),3,2)))", "040000080003000000"},
      {R"(PRINT PR0("",4,"",3,0))", "!ERROR=41  (Integer Range)"},
      {R"(PRINT HTA(PR9(ATH("02414200"))))", "00000004"},
      {R"(PRINT HTA(PR9(ATH("00FFFD00000000"))))", "20000001"},
      {R"(PRINT PR9(ATH("00FFFC00000000")))", "!ERROR=30  (Program Checksum Error)"},
      {R"(PRINT PR9(ATH("02414201")))", "!ERROR=30  (Program Checksum Error)"},
      {R"(PRINT PR9(""))", "!ERROR=46  (String Size)"},
      {R"(A$=ATH("04000008010D06000020000102030405060001"); PRINT PR2(A$,ATH("000000000006FF0103414243"),4))", "ABC"},
      {R"(PRINT HTA(PR2(A$,"",9))+"["+PR2(A$,ATH("0000"),7)+"]")", "010203040506[]"},
      {R"(PRINT PR2(A$,ATH("00000000000AFF0103"),4))", "!ERROR=47  (Invalid Substring Reference)"},
      {R"(PRINT HTA(PR7(A$,ATH("FF010C")+"@(5,3,R)Name",1)))", "1B0205031B42464E616D651B45521B5346"},
      {R"(PRINT HTA(PR7(A$,ATH("FF0104")+"Name",2)))", "1B0200001B53461B5346202020201B5346"},
      {R"(PRINT "["+PR7(A$,ATH("FF0107")+"@(5,3,Q",1)+"]")", "[]"},
      {R"(PRINT HTA(PRA(ATH("04000000000000000000000001"+"06010000000000000000000005"+"02000000000000000000000010"),13,"")))",
       "0001000A00100002"},
      {R"(PRINT HTA(PRA(ATH("04000000100000000000000001"),13,ATH("FE010003")+"Y")))", "000100040005000400090004"},
      {R"(PRINT PRA(ATH("04000000100000000000000001"),13,""))", "!ERROR=17  (Invalid Parameter)"},
      {R"(PRINT PRA(ATH("0400"),13,""))", "!ERROR=41  (Integer Range)"},
  };
  std::vector<std::string> statements;
  for (const auto& c : cases) statements.push_back(c.first);
  const std::vector<std::string> lines = run_with_items(statements);
  // A statement that prints no line or more than one would shift every later comparison, so the
  // count is checked before lines is indexed.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].second) << cases[i].first;
}

TEST(RecordFields, LetPr3StoresFields) {
  // The receiving string must already be long enough, since the assignment writes into it and does
  // not extend it; too short gives error 46 and, as the PRINT R$ row shows, leaves it unchanged.
  // For F$, 123199 is stored as hex 8EAC, day 36524 when 1 January 1900 is day 1, and an empty
  // date as 80000000. For N$, -1.5 becomes -150, hex FF6A, in the last two bytes, and the "AB"
  // before them stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(R$="      "; LET PR3(K$,R$)="03172005"; PRINT R$)", "A50317"},
      {R"(R$="XXX"; LET PR3(S$,R$)="031795"; PRINT HTA(R$))", "600412"},
      {R"(R$="XXXX"; LET PR3(F$,R$)=""; PRINT HTA(R$))", "80000000"},
      {R"(R$="XXXX"; LET PR3(F$,R$)="123199"; PRINT HTA(R$)+" "+PR3(F$,R$))", "00008EAC 123199"},
      {R"(R$="XXXX"; LET PR3(F$,R$)="12311899")", "!ERROR=41  (Integer Range)"},
      {R"(R$="XXX"; LET PR3(K$,R$)="03172005")", "!ERROR=46  (String Size)"},
      {R"(PRINT R$)", "XXX"},
      {R"(R$="      "; LET PR3(K$,R$)="03172405")", "!ERROR=41  (Integer Range)"},
      {R"(R$="      "; LET PR3(K$,R$)="0317")", "!ERROR=46  (String Size)"},
      {R"(R$="ABCD"; LET PR3(N$,R$)=-1.5; PRINT HTA(R$)+" "+PR3(N$,R$))", "4142FF6A -1.5"},
      {R"(DIM A$[3]; A$[2]="      "; LET PR3(K$,A$[2])="03172005"; PRINT A$[2]+"|"+A$[1]+"|")", "A50317||"},
      {R"(LET PR3(K$,Z$)="03172005")", "!ERROR=46  (String Size)"},
  };
  std::vector<std::string> statements;
  for (const auto& c : cases) statements.push_back(c.first);
  const std::vector<std::string> lines = run_with_items(statements);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].second) << cases[i].first;
}

// The date order comes from the system configuration, so this test starts kbasic in a directory
// with its own. Only the text form changes: 2005 is still stored as "A50317", just as with the
// month first.
TEST(RecordFields, YearFirstDateOrder) {
  const std::string dir = make_temp_dir();
  {
    // The block closes the stream at its end, so the configuration is completely written before
    // kbasic starts and reads it.
    std::ofstream ipl(dir + "/IPLINPUT.TXT");
    std::ofstream(dir + "/TERMINAL").flush();
    install_terminal_config(dir);
    ipl << "CNF 1,1,1,32,,0,0,Y,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\nDEV T0,7,0,0,0,0,0,CON\n"
           "DEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
  }
  const std::vector<std::string> lines = run_with_items(
      {R"(R$="      "; LET PR3(K$,R$)="20050317"; PRINT R$+" "+PR3(K$,R$))",
       R"(R$="      "; LET PR3(K$,R$)="950317"; PRINT R$)"},
      dir);
  ASSERT_EQ(lines.size(), 2u);
  // The century decides the length of the text form: a year from 2000 on is read back with four
  // digits. The second statement gives a two-digit year, which is stored as it stands, without a
  // letter.
  EXPECT_EQ(lines[0], "A50317 20050317");
  EXPECT_EQ(lines[1], "950317");
}

// Random items, heads, sections and layouts into every handler: each gives a
// value or an error, never a crash or a read outside its operands.
TEST(RecordFields, RandomItems) {
  // The handlers are called in this process and not through kbasic, so the test has to set up the
  // value regions itself and free them at the end.
  init_value_regions(300000);
  // The fixed seed makes every run produce the same items, so a failure can be repeated.
  std::mt19937 rng(18);
  auto random_bytes = [&](size_t max) {
    std::string s(rng() % max, '\0');
    // A quarter of the bytes are kept below 16, so that small lengths, kinds and counts turn up
    // far more often than evenly spread bytes would give them. The length runs from 0 to max - 1,
    // which includes the empty string.
    for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() % 16 : rng() % 256);
    return s;
  };
  BuiltinHandler two[] = {fn_pr1, fn_pr4, fn_pr5, fn_pr6, fn_pr2};
  for (int i = 0; i < 20000; ++i) {
    reset_value_regions();
    // Most random items are refused. With errors deferred, the handler has to carry on to a normal
    // return instead of throwing out of the loop.
    DeferredErrors deferred;
    std::string item = random_bytes(24);
    // About half of the items get the frame that kItems uses, a 4 before the head and a 13 before
    // the descriptor at index 5, so that handlers get past their first checks. An item of three to
    // five bytes has no index 5, and there the 13 replaces the 4 at the start.
    if (item.size() > 2 && rng() % 2) {
      item[0] = 4;
      item[5 < item.size() ? 5 : 0] = 13;
    }
    auto push_text = [&](const std::string& s) {
      return push_string(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
    };
    ValueCell* top = push_text(item);
    const int pick = static_cast<int>(rng() % 9);
    if (pick < 4) {
      // The second operand is text or an integer at random, so handlers also meet the kind they do
      // not expect.
      top = rng() % 2 ? push_text(random_bytes(12)) : push_integer(static_cast<int32_t>(rng() % 16));
      two[pick](top);
    } else if (pick == 5) {
      push_text(random_bytes(40));
      top = push_integer(static_cast<int32_t>(rng() % 11));
      fn_pr2(top);
      // The first call leaves its result on the stack. The regions are emptied and the item pushed
      // again, so that PR8 finds just its own three operands.
      reset_value_regions();
      push_text(item);
      push_integer(static_cast<int32_t>(rng() % 15));
      fn_pr8(push_integer(0));
    } else if (pick == 6) {
      push_text(random_bytes(12));
      push_text(random_bytes(12));
      top = push_text(random_bytes(12));
      fn_pr3(top);
    } else if (pick == 4) {
      // PR0 takes text, integer, text, integer, integer and no item, so the item pushed above is
      // dropped first. The integers start at -1 to include values below the valid range.
      reset_value_regions();
      push_text(random_bytes(24));
      push_integer(static_cast<int32_t>(rng() % 8) - 1);
      push_text(random_bytes(24));
      push_integer(static_cast<int32_t>(rng() % 16) - 1);
      fn_pr0(push_integer(static_cast<int32_t>(rng() % 8) - 1));
    } else if (pick == 7) {
      push_text(random_bytes(30));
      top = push_integer(static_cast<int32_t>(rng() % 3));
      fn_pr7(top);
    } else {
      // PR9 needs just the one string and takes the item as it is. PRA then gets a fresh stack
      // with a layout, an entry size from 0 to 19, which includes the 13 used in the console
      // cases, and a section.
      fn_pr9(top);
      reset_value_regions();
      top = push_text(random_bytes(60));
      push_integer(static_cast<int32_t>(rng() % 20));
      top = push_text(random_bytes(20));
      fn_pra(top);
    }
  }
  free_value_regions();
}

}  // namespace
