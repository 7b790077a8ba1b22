// Paths of the file statements found wanting in business use, typed at a
// headless kbasic: SIZ= on TEXT reads, IND= requests that fail, SERIAL
// files of record length 0, full path names, and the error numbers the
// failures end with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"

namespace {

using filetest::kOk;
using filetest::session_dir;
using filetest::type_lines;
using filetest::Typed;

// Flattens a session into one string for failure messages: each typed line gives its error in
// brackets, then its printed lines, each closed by a bar. A line that ended with error 2 and
// printed nothing shows as [2], and one that printed b without an error as [-99999]b|, since kOk
// is -99999.
std::string joined(const std::vector<Typed>& typed) {
  std::string s;
  for (const Typed& t : typed) {
    s += "[" + std::to_string(t.error) + "]";
    for (const std::string& p : t.printed) s += p + "|";
  }
  return s;
}

TEST(FileLayerPaths, TextReadsTakeTheStatementsSize) {
  const std::string dir = session_dir();
  // The first line holds 25 letters, so reads of SIZ=10 must split it 10 + 10 + 5. The third read
  // stops at the line end instead of filling up from SECOND, and the unsized read after it gets
  // SECOND whole, with no trace of the CR LF.
  filetest::write_text(dir + "/T1", "ABCDEFGHIJKLMNOPQRSTUVWXY\r\nSECOND\r\n");
  const auto typed = type_lines(dir, {
                                         "OPEN (1,OPT=\"TEXT\")\"T1\"",
                                         "READ (1,SIZ=10)A$; PRINT LEN(A$),A$",
                                         "READ (1,SIZ=10)A$; PRINT LEN(A$),A$",
                                         "READ (1,SIZ=10)A$; PRINT LEN(A$),A$",
                                         "READ (1)A$; PRINT LEN(A$),A$",
                                         "CLOSE (1); OPEN (1,OPT=\"TEXT\")\"T1\"",
                                         "READ RECORD (1,SIZ=10)A$; PRINT LEN(A$),A$",
                                     });
  ASSERT_EQ(typed.size(), 7u) << joined(typed);
  // The number prints with a leading blank and the comma adds no gap, so length and text run
  // together.
  EXPECT_EQ(typed[1].printed, std::vector<std::string>{" 10ABCDEFGHIJ"}) << joined(typed);
  EXPECT_EQ(typed[2].printed, std::vector<std::string>{" 10KLMNOPQRST"}) << joined(typed);
  EXPECT_EQ(typed[3].printed, std::vector<std::string>{" 5UVWXY"}) << joined(typed);
  EXPECT_EQ(typed[4].printed, std::vector<std::string>{" 6SECOND"}) << joined(typed);
  // Entry 5 is the CLOSE and OPEN, which puts the channel back at the start, so READ RECORD must
  // return the first ten letters again.
  EXPECT_EQ(typed[6].printed, std::vector<std::string>{" 10ABCDEFGHIJ"}) << joined(typed);
}

// A READ or WRITE by IND= that fails leaves the channel where the last
// record was read, whatever the reason it failed.
TEST(FileLayerPaths, FailedIndexRequestsLeaveThePosition) {
  const std::string dir = session_dir();
  // The three writes fill indexes 0 to 2. After IND=0 the failed IND=5 must not move the channel,
  // so the plain READ gives b from index 1. IND=3 is the first index past the capacity of 3, and
  // the READ after that failure gives c.
  const auto typed = type_lines(dir, {
                                         "INDEXED \"I1\",3,10",
                                         "OPEN (1)\"I1\"; WRITE (1)\"a\"; WRITE (1)\"b\"; WRITE (1)\"c\"",
                                         "READ (1,IND=0)A$",
                                         "READ (1,IND=5)A$",
                                         "READ (1)A$; PRINT A$",
                                         "WRITE (1,IND=3)\"z\"",
                                         "READ (1)A$; PRINT A$",
                                         "READ (1,IND=0)A$",
                                         "WRITE (1,IND=1)\"0123456789X\"",
                                         "READ (1)A$; PRINT A$",
                                     });
  ASSERT_EQ(typed.size(), 10u) << joined(typed);
  EXPECT_EQ(typed[3].error, 2) << joined(typed);
  EXPECT_EQ(typed[4].printed, std::vector<std::string>{"b"}) << joined(typed);
  EXPECT_EQ(typed[5].error, 2) << joined(typed);
  EXPECT_EQ(typed[6].printed, std::vector<std::string>{"c"}) << joined(typed);
  EXPECT_EQ(typed[8].error, 1) << joined(typed);
  // Eleven characters do not fit a record of 10. Reading b here shows two things: the channel
  // still stood at index 0, and the refused write left record 1 as it was.
  EXPECT_EQ(typed[9].printed, std::vector<std::string>{"b"}) << joined(typed);
}

// A SERIAL file created with record length 0 opens as SERIAL: its records
// go behind its headers, which stay as they were made.
TEST(FileLayerPaths, SerialOfRecordLengthZeroKeepsItsHeader) {
  const std::string dir = session_dir();
  const auto typed = type_lines(dir, {
                                         "SERIAL \"S0\",10,0",
                                         "OPEN (1)\"S0\"; LOCK (1); WRITE (1)\"hello\"; WRITE (1)\"world\"",
                                         "CLOSE (1); OPEN (1)\"S0\"; READ (1)A$; READ (1)B$; PRINT A$,B$",
                                         "READ (1)A$",
                                     });
  ASSERT_EQ(typed.size(), 4u) << joined(typed);
  EXPECT_EQ(typed[1].error, kOk) << joined(typed);
  EXPECT_EQ(typed[2].printed, std::vector<std::string>{"helloworld"}) << joined(typed);
  // Both records have been read by now, so a third READ must end with 2 and not return header
  // bytes or an empty record.
  EXPECT_EQ(typed[3].error, 2) << joined(typed);
  const auto bytes = filetest::read_bytes(dir + "/S0");
  // The two headers take 37 bytes. hex() silently stops at the end of its data, so a short file is
  // caught here first.
  ASSERT_GE(bytes.size(), 37u);
  EXPECT_EQ(filetest::hex(bytes, 0, 10), "53302020202020200100");  // "S0", SERIAL, key 0
  // These are the last two bytes of the second header, the same as in a newly made SERIAL file. A
  // first record written too early would overwrite them.
  EXPECT_EQ(filetest::hex(bytes, 35, 2), "5301");
}

TEST(FileLayerPaths, FullPathNamesOpenWhereTheyWereCreated) {
  const std::string dir = session_dir();
  // Disk D0 is the session's own directory, so a file in this second directory is found only if
  // the full path is used as typed.
  const std::string other = make_temp_dir();
  const auto typed = type_lines(dir, {
                                         "SERIAL \"" + other + "/ABS\",10,0",
                                         "OPEN (2)\"" + other + "/ABS\"; PRINT FID(2)",
                                         "CLOSE (2); OPEN (2)\"" + other + "/NOSUCH\"",
                                         "SERIAL \"" + other + "/ABS\",10,0",
                                     });
  ASSERT_EQ(typed.size(), 4u) << joined(typed);
  EXPECT_EQ(typed[0].error, kOk) << joined(typed);
  EXPECT_EQ(typed[1].error, kOk) << joined(typed);
  EXPECT_EQ(typed[2].error, 12) << joined(typed);
  // The line before closed channel 2, so the refusal comes from the file's existence; a file still
  // in use would give 0.
  EXPECT_EQ(typed[3].error, 12) << joined(typed);
  EXPECT_TRUE(filetest::exists(other + "/ABS"));
}

}  // namespace
