// WRITE, READ, EXTRACT and FIND on native files, end to end: files made at
// the access-routine level, then used by a headless kbasic through OPEN.
#include <gtest/gtest.h>

#include <string>

#include "support/run_kbasic.h"
#include "tests/channels/native_access_fixture.h"

namespace {

std::string session_in(const std::string& dir, const std::string& input) {
  KbasicRun r = run_kbasic(input, {}, {}, dir, 20);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  const std::string banner_end = "READY\n";
  const size_t at = r.out.find(banner_end);
  return at == std::string::npos ? r.out : r.out.substr(at + banner_end.size());
}

TEST(IoFiles, KeyedFileByKeyAndByIndex) {
  const std::string dir = make_temp_dir();
  TestChannel keyed(dir + "/CUST");
  ASSERT_EQ(keyed.create(kTypeSortDirect, 4, 20, 10), 0u);
  const std::string out = session_in(
      dir,
      "10 OPEN (1)\"CUST\"\n"
      "20 WRITE (1,KEY=\"K1\")\"ALPHA\",12\n"
      "30 WRITE (1,KEY=\"K2\")\"BETA\",34\n"
      "40 READ (1,KEY=\"K2\")A$,N\n"
      "50 PRINT A$,N\n"
      "60 EXTRACT (1,KEY=\"K1\")A$,N; PRINT A$,N\n"
      "70 FIND (1,KEY=\"K9\",DOM=90)A$\n"
      "80 PRINT \"NOT HERE\"\n"
      "90 PRINT \"MISSING\"\n"
      "100 READ (1,KEY=\"TOOLONG\")A$\n"
      "RUN\n"
      "READ (1,KEY=\"K1\")A$,N,X$; PRINT \"[\",X$,\"]\"\n"
      "WRITE (1,KEY=\"K3\")\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"\n");
  EXPECT_TRUE(contains(out, "BETA 34\nALPHA 12\nMISSING\n")) << out;
  EXPECT_FALSE(contains(out, "NOT HERE")) << out;
  EXPECT_TRUE(contains(out, "!ERROR=46")) << out;
  // The zero bytes that fill a record behind its fields read as empty
  // fields; a record of 27 bytes does not fit the record length of 20.
  EXPECT_TRUE(contains(out, "[]\n")) << out;
  EXPECT_TRUE(contains(out, "!ERROR=1  (End-of-Record)\n")) << out;
}

TEST(IoFiles, SerialFileToTheEndAndPastIt) {
  const std::string dir = make_temp_dir();
  TestChannel serial(dir + "/LOG");
  ASSERT_EQ(serial.create(kTypeSerial, 0, 40, 10), 0u);
  const std::string out = session_in(
      dir,
      "10 OPEN (1)\"LOG\"\n"
      "20 LOCK (1)\n"
      "30 FOR I=1 TO 3; WRITE (1)\"LINE\",I; NEXT I\n"
      "40 CLOSE (1); OPEN (1)\"LOG\"\n"
      "50 READ (1,END=80)A$,N\n"
      "60 PRINT A$,N\n"
      "70 GOTO 50\n"
      "80 PRINT \"DONE\"\n"
      "90 READ (1,IND=1)A$,N; PRINT \"AGAIN\",N\n"
      "100 READ (1,IND=7)A$,N\n"
      "RUN\n");
  EXPECT_TRUE(contains(out, "LINE 1\nLINE 2\nLINE 3\nDONE\nAGAIN 2\n")) << out;
  EXPECT_TRUE(contains(out, "!ERROR=2  (End-of-File)")) << out;
}

// Only a task holding a SERIAL file LOCKed may append to it; a channel opened
// with a record size of its own writes fixed records and is exempt.
TEST(IoFiles, SerialFileTakesRecordsOnlyWhileLocked) {
  const std::string dir = make_temp_dir();
  const std::string out = session_in(
      dir,
      "SERIAL \"LOG\",10,40\n"
      "OPEN (1)\"LOG\"\n"
      "PRINT \"A\"\n"
      "WRITE (1)\"REFUSED\"\n"
      "PRINT \"B\"\n"
      "PRINT (1)\"REFUSED\"\n"
      "PRINT \"C\"\n"
      "LOCK (1)\n"
      "WRITE (1)\"KEPT\",1\n"
      "UNLOCK (1)\n"
      "PRINT \"D\"\n"
      "WRITE (1)\"REFUSED\"\n"
      "CLOSE (1)\n"
      "PRINT \"E\"\n"
      "OPEN (1)\"LOG\"\n"
      "READ (1)A$,N; PRINT A$,N\n"
      "READ (1)A$\n"
      "PRINT \"F\"\n"
      "CLOSE (1)\n"
      "SERIAL \"FIXED\",10,40\n"
      "OPEN (2,ISZ=8)\"FIXED\"\n"
      "WRITE (2)\"FIXED\"\n"
      "PRINT \"G\"\n");
  // The transcript without the blank lines and prompts around each error.
  std::string lines;
  size_t from = 0;
  while (from < out.size()) {
    size_t end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(from, end - from);
    if (!line.empty() && line != "READY") lines += line + "\n";
    from = end + 1;
  }
  const std::string refused = "!ERROR=13  (File/Device Access)\n";
  // The refused writes left nothing behind: the one record is the LOCKed one.
  EXPECT_EQ(lines, "A\n" + refused + "B\n" + refused + "C\nD\n" + refused +
                       "E\nKEPT 1\n!ERROR=2  (End-of-File)\nF\nG\n");
}

}  // namespace

namespace {

// A TABLE line that maps A-D to 1-4 and leaves every other byte as it is.
std::string letters_to_digits_table(int line) {
  static const char* hex = "0123456789ABCDEF";
  std::string text = std::to_string(line) + " TABLE FF";
  for (int b = 0; b < 256; ++b) {
    const int to = b >= 'A' && b <= 'D' ? '1' + (b - 'A') : b;
    text += hex[to >> 4];
    text += hex[to & 15];
  }
  return text + "\n";
}

// TBL= translates the KEY= value, the record written and the record read.
TEST(IoFiles, TblTranslatesKeyAndRecords) {
  const std::string dir = make_temp_dir();
  const std::string out = session_in(
      dir, letters_to_digits_table(10) +
               "20 DIRECT \"KF\",4,20,10\n"
               "30 OPEN (2)\"KF\"\n"
               "40 WRITE (2,KEY=\"12\")\"UNTER 12\"; WRITE (2,KEY=\"AB\")\"UNTER AB\"\n"
               "50 READ (2,KEY=\"AB\",TBL=10)X$; PRINT X$\n"
               "60 WRITE (2,KEY=\"CD\",TBL=10)\"AB\"; READ (2,KEY=\"34\")Y$; PRINT Y$\n"
               "70 WRITE (2,KEY=\"Q\")\"CD\"; READ (2,KEY=\"Q\",TBL=10)Z$; PRINT Z$\n"
               "80 WRITE RECORD (2,KEY=\"R\",TBL=10)\"DCBA\"; READ RECORD (2,KEY=\"R\")R$; PRINT R$(1,4)\n"
               "90 READ (2,KEY=\"Q\",TBL=20)Z$\n"
               "RUN\n");
  EXPECT_TRUE(contains(out, "UNTER 12\n12\n34\n4321\n")) << out;
  // A TBL= line that holds no TABLE statement.
  EXPECT_TRUE(contains(out, "!ERROR=45")) << out;
}

}  // namespace
