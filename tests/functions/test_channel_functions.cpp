// The channel information functions end to end: FID( IND( KEY( PKY( LKY(
// FKY( UNT( HSA( SSZ( FST( DSD( DSK( CTC( IOL( on files a session makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"
#include "tests/support/typed_cases.h"

using filetest::Case;
using filetest::expect_cases;
using filetest::kOk;

// Types BASIC statements into sessions that work on real files in a session directory, then
// compares what each statement prints or the error number it ends with. Most tests pass a table of
// statement, expected error and expected text to expect_cases; the others type a list through
// type_lines and pick out results by position. Statements build on the ones before them: a file is
// created, opened on a channel and only then queried, so their order matters. A null text means
// that the row states no expected print.
TEST(ChannelFunctions, FileIdRecords) {
  const std::string dir = filetest::session_dir("DEV D1,1,0,,0,0,0,d1\n");
  // The DEV line handed to session_dir ends in d1, so that directory is made here, before
  // expect_cases runs the first statement.
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/d1'").c_str()), 0);
  // Numbers in the records are big-endian: 33 appears as 0021 and 300 as 00012C. The block count
  // rounds up: 300 records of 10 bytes are 3000 bytes, which take six 512-byte blocks. For KEYED
  // the key size is 8 + 4 + 2 = 14, shown as 0E and followed by 40000 as 009C40.
  const Case cases[] = {
      {"SERIAL \"CUSTOMER\",7,33,1,0", kOk, nullptr},
      {"OPEN (1)\"CUSTOMER\"", kOk, nullptr},
      // three zeros, CUSTOM, type 1, no key, count 7, length 33, one block,
      // volume 1, then the rest of the name
      {"PRINT HTA(FID(1))", kOk, "000000435553544F4D0100000007002100000101" "4552"},
      {"INDEXED \"ORDER\",300,10", kOk, nullptr},
      {"OPEN (2)\"ORDER\"", kOk, nullptr},
      {"PRINT HTA(FID(2))", kOk, "0000004F5244455220" "0000" "00012C" "000A" "000006" "00" "2020"},
      {"DIRECT \"KEYED\",8,40000,10", kOk, nullptr},
      {"OPEN (3)\"KEYED\"", kOk, nullptr},
      // key size: key length + 4, + 2 more above 32767 records
      {"B$=FID(3)", kOk, nullptr},
      {"PRINT HTA(B$(10,6))", kOk, "020E009C4000"},
      {"PRINT FID(0)", kOk, "T0"},
      {"PRINT FID(7)", 14, nullptr},
      {"PRINT FID(32765)", 41, nullptr},
      {"PRINT FID(-1)", 41, nullptr},
  };
  expect_cases(dir, cases);
}

TEST(ChannelFunctions, RecordIndex) {
  const std::string dir = filetest::session_dir();
  const std::vector<std::string> lines = {
      "INDEXED \"NUMS\",10,20",
      "OPEN (1)\"NUMS\"",
      "WRITE (1,IND=5)\"FIVE\"",
      "WRITE (1,IND=9)\"NINE\"",
      "READ (1,IND=5)A$",
      "PRINT IND(1)",
      "READ (1,IND=9)A$",
      "PRINT IND(1)",
      "CLOSE (1)",
      "10 OPEN (1)\"NUMS\"",
      "20 READ (1,IND=9)A$",
      "30 PRINT IND(1,END=60)",
      "40 PRINT \"NO\"",
      "50 END",
      "60 PRINT \"END\"",
      "RUN",
      "PRINT IND(0)",
  };
  std::string raw;
  const auto typed = filetest::type_lines(dir, lines, &raw);
  // Stops the test here on a short result, since the checks below index typed up to element 16.
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  // IND( gives the record after the one last read, so reading record 5 gives 6. After record 9 it
  // would be 10, which is past the end of a file of 10 records counted from 0.
  EXPECT_EQ(typed[5].printed, std::vector<std::string>{" 6"}) << raw;
  EXPECT_EQ(typed[7].error, 2) << raw;  // the record count is reached
  EXPECT_EQ(typed[15].printed, std::vector<std::string>{"END"}) << raw;
  EXPECT_EQ(typed[16].error, 0) << raw;  // the console is a device
}

TEST(ChannelFunctions, KeysOfKeyedChannels) {
  const std::string dir = filetest::session_dir();
  // The keys are written as BB, AA, CC, so a first key of AA and a last key of CC show key order
  // and not writing order. KEY(1) after reading AA gives the following key, BB.
  const Case cases[] = {
      {"DIRECT \"KEYS\",4,10,10", kOk, nullptr},
      {"OPEN (1)\"KEYS\"", kOk, nullptr},
      {"WRITE (1,KEY=\"BB\")\"2\"", kOk, nullptr},
      {"WRITE (1,KEY=\"AA\")\"1\"", kOk, nullptr},
      {"WRITE (1,KEY=\"CC\")\"3\"", kOk, nullptr},
      {"PRINT FKY(1),LKY(1)", kOk, "AACC"},
      {"READ (1,KEY=\"AA\")A$", kOk, nullptr},
      {"PRINT KEY(1)", kOk, "BB"},
      {"OPEN (2,OPT=\"REVERSED\")\"KEYS\"", kOk, nullptr},
      // a REVERSED channel swaps the pairs
      {"PRINT FKY(2),LKY(2)", kOk, "CCAA"},
      {"INDEXED \"NOKEY\",10,10", kOk, nullptr},
      {"OPEN (3)\"NOKEY\"", kOk, nullptr},
      {"PRINT KEY(3)", 13, nullptr},
      {"DIRECT \"NULS\",6,10,10", kOk, nullptr},
      {"OPEN (4)\"NULS\"", kOk, nullptr},
      {"WRITE (4,KEY=$000000$)\"Z\"", kOk, nullptr},
      // a key of NUL bytes comes back empty
      {"PRINT LEN(FKY(4))", kOk, " 0"},
  };
  expect_cases(dir, cases);
}

TEST(ChannelFunctions, DisksAndChannelsByName) {
  const std::string dir = filetest::session_dir("DEV D1,1,0,,0,0,0,.\n");
  // UNT( finds the open file although the name is padded with blanks, and gives 0 both for an
  // empty name and for one that is not open. HSA(62) and SSZ(5) fail with different numbers, 41
  // and 17.
  const Case cases[] = {
      {"PRINT HSA(0)", kOk, " 2147483647"},
      {"PRINT SSZ(1)", kOk, " 512"},
      {"PRINT HSA(62)", 41, nullptr},
      {"PRINT SSZ(5)", 17, nullptr},
      {"INDEXED \"ORDERS\",10,10", kOk, nullptr},
      {"OPEN (7)\"ORDERS\"", kOk, nullptr},
      {"PRINT UNT(\"ORDERS   \")", kOk, " 7"},
      {"PRINT UNT(\"\")", kOk, " 0"},
      {"PRINT UNT(\"OTHER\")", kOk, " 0"},
      // one volume, which answers as drive C
      {"PRINT DSK(\"\"),DSK(\"c:\"),DSK(2)", kOk, "C:C:C:"},
      {"PRINT DSK(\"A:\")", 17, nullptr},
      {"PRINT DSK(\"Q\")", 17, nullptr},
      {"PRINT CTC(1)", 14, nullptr},
      {"PRINT LEN(DSD(\"D0\"))", kOk, " 172"},
      {"PRINT LEN(DSD(\"T0\"))", kOk, " 20"},
      {"PRINT DSD(\"ZZ\")", 17, nullptr},
      {"PRINT DSD(\"D\")", 17, nullptr},
  };
  expect_cases(dir, cases);
}

TEST(ChannelFunctions, PathStatus) {
  const std::string dir = filetest::session_dir();
  // Written from outside the session, so this is a plain host file: FST( reports 000B for it even
  // in mode 1, where SER reports its file type 0001.
  filetest::write_text(dir + "/plain.txt", "hello");
  const Case cases[] = {
      {"SERIAL \"SER\",10,40", kOk, nullptr},
      {"PRINT LEN(FST(\"SER\",0))", kOk, " 118"},
      // bytes 4-5: a regular file (11), or with mode 1 its file type
      {"B$=FST(\"SER\",0)", kOk, nullptr},
      {"PRINT HTA(B$(5,2))", kOk, "000B"},
      {"B$=FST(\"SER\",1)", kOk, nullptr},
      {"PRINT HTA(B$(5,2))", kOk, "0001"},
      {"B$=FST(\"plain.txt\",1)", kOk, nullptr},
      {"PRINT HTA(B$(5,2))", kOk, "000B"},
      {"B$=FST(\".\",0)", kOk, nullptr},
      {"PRINT HTA(B$(5,2))", kOk, "000A"},
      {"PRINT FST(\"MISSING\",0)", 12, nullptr},
      {"PRINT FST(\"\\\\\\\\server\\\\x\",0)", 12, nullptr},
      {"PRINT FST(\"SER\",2)", 41, nullptr},
  };
  expect_cases(dir, cases);
}

TEST(ChannelFunctions, IolistRecord) {
  const std::string dir = filetest::session_dir();
  // The record is each value followed by a one-byte terminator: XY, terminator, 5, terminator.
  // That makes a length of 5 with the digit at position 4, hence the printed " 5XY5".
  const std::vector<std::string> lines = {
      "10 IOLIST A$,B",
      "20 A$=\"XY\"",
      "30 B=5",
      "40 R$=IOL(10)",
      "50 PRINT LEN(R$),R$(1,2),R$(4,1)",
      "RUN",
      "PRINT IOL(20)",
  };
  std::string raw;
  const auto typed = filetest::type_lines(dir, lines, &raw);
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  EXPECT_EQ(typed[5].printed, std::vector<std::string>{" 5XY5"}) << raw;
  EXPECT_EQ(typed[6].error, 45) << raw;  // line 20 is not an IOLIST
}
