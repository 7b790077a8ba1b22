// INSERT ARRAY, DELETE ARRAY, PACK ARRAY and UNPACK ARRAY as programs use
// them.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "support/console_session.h"
#include "support/expect_printed.h"
#include "support/run_kbasic.h"

namespace {

// The rows of a table are not independent: later rows use arrays and strings that earlier rows
// made, so their order matters and a row cannot be moved or dropped alone.
struct Case {
  const char* statement;
  const char* printed;
};

// The pair (2,3) means start 2, count 3. The old elements 2 to 9 move to 5 to 12, so A$[5] holds
// "2", A$[12] holds "9", and the new A$[2] is empty. Printed together they give "29 0", where the
// blank belongs to the number LEN returns. Subscript 13 lies just past the new upper bound.
TEST(Arrays, InsertMovesTheElementsBehind) {
  const std::string out = console_after_banner(
      "10 DIM A$[9]\n20 FOR I=0 TO 9\n30 A$[I]=STR(I)\n40 NEXT I\n50 INSERT ARRAY A$[(2,3)]\n"
      "60 PRINT A$[5],A$[12],LEN(A$[2])\n70 PRINT A$[13]\nRUN\n");
  const std::vector<std::string> lines = printed_lines(out);
  // Both lines are indexed below, so the test has to stop here when either is absent.
  ASSERT_GE(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0], "29 0");
  EXPECT_EQ(lines[1], "!ERROR=42  (Nonexistent Subscript)");
}

// Each dimension takes its own (start,count) pair, and a count of 0 leaves that dimension alone.
// For N the element at [1,1,1] moves by 1, 1 and 2 places, so the 7 is found at [2,2,3] and the
// inserted [2,2,1] reads 0.
TEST(Arrays, InsertAndDeleteAlongEveryDimension) {
  // T$ grows from 3 x 2 to 3 x 3 and then shrinks to 2 x 3, which is why T$[2,0] no longer exists.
  // V has one dimension, so two pairs are refused, and (1,4) is refused because only elements 1 to
  // 3 remain from start 1.
  static const Case cases[] = {
      // 3 x 2 of "ij"; a column inserted at 1, then the first row deleted.
      {"DIM T$[2,1]; T$[0,0]=\"00\"; T$[0,1]=\"01\"; T$[1,0]=\"10\"; T$[1,1]=\"11\"; T$[2,0]=\"20\"; "
       "T$[2,1]=\"21\"; PRINT \"made\"",
       "made"},
      {"INSERT ARRAY T$[(0,0),(1,1)]; PRINT T$[0,0]+\"|\"+T$[0,1]+\"|\"+T$[0,2]+\"|\"+T$[2,2]", "00||01|21"},
      {"DELETE ARRAY T$[(0,1),(0,0)]; PRINT T$[0,0]+\"|\"+T$[1,2]", "10|21"},
      {"PRINT T$[2,0]", "!ERROR=42  (Nonexistent Subscript)"},
      // Bounds: a start of 5 is the first element of DIM B[5:9].
      {"DIM B[5:9]; B[5]=1; B[6]=2; DELETE ARRAY B[(5,1)]; PRINT B[5],B[8]", " 2 0"},
      {"DIM N[1,1,1]; N[1,1,1]=7; INSERT ARRAY N[(0,1),(0,1),(1,2)]; PRINT N[2,2,1],N[2,2,3]", " 0 7"},
      {"INSERT ARRAY N[(0,0),(0,0),(9,1)]", "!ERROR=42  (Nonexistent Subscript)"},
      {"INSERT ARRAY N[(0,65000)]", "!ERROR=42  (Nonexistent Subscript)"},
      {"INSERT ARRAY N[(0,1.5)]", "!ERROR=41  (Integer Range)"},
      {"DIM V[3]; INSERT ARRAY V[(0,1),(0,1)]", "!ERROR=42  (Nonexistent Subscript)"},
      {"INSERT ARRAY NOSUCH$[(0,1)]", "!ERROR=42  (Nonexistent Subscript)"},
      {"DELETE ARRAY V[(1,4)]", "!ERROR=42  (Nonexistent Subscript)"},
      // Deleting a whole dimension removes the array.
      {"DIM W$[2]; W$[1]=\"X\"; DELETE ARRAY W$[(0,3)]; PRINT W$[1]", "!ERROR=42  (Nonexistent Subscript)"},
  };
  expect_printed(cases);
}

TEST(Arrays, FailedInsertLeavesTheArrayAsItWas) {
  // Growth the string area cannot hold is refused before anything moves.
  const std::string dir = make_temp_dir();
  // The session gets its own configuration so that 20001 elements fit in memory while 40000 more
  // do not.
  std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,1000000\nPRM WAITLOCK=15,STACK=2048\n"
                                          "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
  install_terminal_config(dir);
  // The temporary stream is destroyed at the end of the statement, so the empty file exists and is
  // closed before the interpreter starts.
  std::ofstream(dir + "/TERMINAL");
  const KbasicRun r = run_kbasic(
      "DIM G$[20000]; G$[1]=\"ONE\"; G$[20000]=\"END\"\nINSERT ARRAY G$[(0,40000)]\n"
      "PRINT G$[1]+\"|\"+G$[20000]+\"|\"+STR(LEN(G$[0]))\nPRINT G$[20001]\n",
      {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  // The insert starts at 0, so a half-done move would have displaced "ONE" and "END". Both still
  // answer at 1 and 20000, and 20001 still fails, which shows that the upper bound did not grow
  // either.
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{"!ERROR=33  (Memory Capacity)", "ONE|END|0",
                                                            "!ERROR=42  (Nonexistent Subscript)"}))
      << r.out;
}

TEST(Arrays, PackAndUnpackKeepBoundsAndContents) {
  // P$ carries the packed text from one row to the next. C$ has bounds 2:4, so after the round
  // trip D$[1,0] must fail instead of being renumbered from 0. Numeric arrays are refused with 26,
  // and a third operand of 2 with 41 although 1 is accepted.
  static const Case cases[] = {
      {"DIM A$[1]; A$[0]=\"AB\"; PACK ARRAY A$[ALL],P$; PRINT HTA(P$)", "010000000000000001000241420000"},
      {"PACK ARRAY A$[ALL],P$,1; PRINT HTA(P$)", "1100000000000000010004800241420000"},
      {"DIM C$[2:4,1]; C$[3,1]=\"XYZ\"; C$[2,0]=\"AAAAAAAAAAAAAAAAAAAA\"; PACK ARRAY C$[ALL],P$,1; PRINT \"packed\"",
       "packed"},
      {"UNPACK ARRAY P$,D$[ALL]; PRINT D$[3,1]+\"|\"+D$[2,0]+\"|\"+STR(LEN(D$[4,1]))", "XYZ|AAAAAAAAAAAAAAAAAAAA|0"},
      {"PRINT D$[1,0]", "!ERROR=42  (Nonexistent Subscript)"},
      {"PACK ARRAY C$[ALL],P$; UNPACK ARRAY P$,E$[ALL]; PRINT E$[3,1]+\"|\"+E$[2,0]", "XYZ|AAAAAAAAAAAAAAAAAAAA"},
      // A text with fewer items than elements fills the leading ones.
      {"UNPACK ARRAY $010000000000000009000141$,F$[ALL]; PRINT F$[0]+\"|\"+STR(LEN(F$[9]))", "A|0"},
      {"DIM N[3]; PACK ARRAY N[ALL],P$", "!ERROR=26  (Variable Usage)"},
      {"PACK ARRAY A$[ALL],P$,2", "!ERROR=41  (Integer Range)"},
      {"UNPACK ARRAY $10$,B$[ALL]", "!ERROR=46  (String Size)"},
      {"UNPACK ARRAY $0100000000$,B$[ALL]", "!ERROR=46  (String Size)"},
      {"UNPACK ARRAY $01000000000000000900$,B$[ALL]", "!ERROR=46  (String Size)"},
      {"UNPACK ARRAY $11000000000000000000024141$,B$[ALL]", "!ERROR=20  (Statement Structure (Syntax))"},
  };
  expect_printed(cases);
}

TEST(Arrays, RandomPackedTextNeverCrashes) {
  // The fixed seed, used without a library distribution, gives the same 300 texts on each run, so
  // a failure can be repeated.
  std::mt19937 rng(140);
  std::string input;
  const int statements = 300;
  for (int i = 0; i < statements; ++i) {
    std::string hex;
    const int n = static_cast<int>(rng() % 30);
    static const char digits[] = "0123456789ABCDEF";
    // A plausible header most of the time: mode 0 or 1, small bounds.
    if (n > 0 && rng() % 2 == 0) {
      hex += rng() % 2 ? "11" : "01";
      hex += "00000000000000";
      // The last header byte runs from 00 to 3F, because its first digit is taken from 0 to 3
      // only.
      hex += digits[rng() % 4];
      hex += digits[rng() % 16];
    }
    for (int k = 0; k < n; ++k) {
      hex += digits[rng() % 16];
      hex += digits[rng() % 16];
    }
    // The "=" is printed only when the UNPACK succeeds, so each statement is expected to leave one
    // line: "=" or an error.
    input += "UNPACK ARRAY ATH(\"" + hex + "\"),R$[ALL]; PRINT \"=\"\n";
  }
  const KbasicRun run = run_kbasic(input);
  ASSERT_EQ(run.status, script_status(run.out)) << run.err;
  const std::vector<std::string> lines = printed_lines(run.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(statements)) << run.out;
  for (const std::string& line : lines) {
    // A match at position 0 makes this a prefix test, and the blank after the number keeps 20 from
    // matching a longer number such as 200.
    const bool ok = line == "=" || line.rfind("!ERROR=20 ", 0) == 0 || line.rfind("!ERROR=41 ", 0) == 0 ||
                    line.rfind("!ERROR=46 ", 0) == 0 || line.rfind("!ERROR=33 ", 0) == 0 ||
                    line.rfind("!ERROR=32 ", 0) == 0;
    EXPECT_TRUE(ok) << line;
  }
}

}  // namespace
