// ERASE, INITFILE, RENAME, REMOVE, ADDSORT and REMSORT end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"

using filetest::exists;
using filetest::hex;
using filetest::kOk;
using filetest::read_bytes;

namespace {

// The error is compared with Typed::error, so success is written as kOk. A plain 0 is a real
// result here: the file is busy.
struct MaintCase {
  const char* statement;
  int error;
};

// Types all the cases into one session, so each statement sees the files and open channels left by
// those before it and their order matters. N comes from the array, so a session that ends early
// fails the size check before any index is used. That ASSERT leaves this helper but not the
// calling test, whose own checks still run.
template <size_t N>
void expect_errors(const std::string& dir, const MaintCase (&cases)[N], std::string* raw = nullptr) {
  std::vector<std::string> lines;
  for (const MaintCase& c : cases) lines.push_back(c.statement);
  const auto typed = filetest::type_lines(dir, lines, raw);
  ASSERT_EQ(typed.size(), N) << (raw ? *raw : "");
  for (size_t i = 0; i < N; ++i) EXPECT_EQ(typed[i].error, cases[i].error) << cases[i].statement;
}

}  // namespace

TEST(FileMaint, EraseAndInitfile) {
  const std::string dir = filetest::session_dir();
  // X is never created, yet its three cases end with -1, 17 and 20 instead of 12: the option is
  // judged before the file is looked for.
  const MaintCase cases[] = {
      {"ERASE \"\"", 10},
      {"ERASE \"   \"", 10},
      {"ERASE \"NOPE\"", 12},
      {"INITFILE \"NOPE\"", 12},
      {"INDEXED \"GONE\",10,20", kOk},
      {"ERASE \"GONE\"", kOk},
      {"ERASE \"GONE\"", 12},
      {"INDEXED \"BUSY\",10,20", kOk},
      {"OPEN (1)\"BUSY\"", kOk},
      {"ERASE \"BUSY\"", 0},     // a channel has it open
      {"INITFILE \"BUSY\"", 0},
      {"CLOSE (1)", kOk},
      {"ERASE \"BUSY\"", kOk},   // kept for reuse only: closed and erased
      {"ERASE \"X\",OPT=\"EXCLUSIVE\"", -1},
      {"ERASE \"X\",OPT=\"BOGUS\"", 17},
      {"INITFILE \"X\",OPT=\"SHMEM\"", 20},
  };
  std::string raw;
  expect_errors(dir, cases, &raw);
  EXPECT_FALSE(exists(dir + "/GONE"));
  EXPECT_FALSE(exists(dir + "/BUSY")) << raw;
}

TEST(FileMaint, InitfileEmptiesAFileKeepingItsShape) {
  const std::string dir = filetest::session_dir();
  const MaintCase cases[] = {
      {"SERIAL \"LOG\",10,40", kOk},
      {"OPEN (1)\"LOG\"", kOk},
      {"LOCK (1)", kOk},
      {"WRITE (1)\"ONE\"", kOk},
      {"WRITE (1)\"TWO\"", kOk},
      {"CLOSE (1)", kOk},
      {"INITFILE \"LOG\"", kOk},
  };
  std::string raw;
  expect_errors(dir, cases, &raw);
  // Two records were written before INITFILE, so a size of 37 means that both are gone and just
  // the two headers remain. The record length must still be 0028, which is 40.
  const std::vector<uint8_t> bytes = read_bytes(dir + "/LOG");
  EXPECT_EQ(bytes.size(), 37u) << raw;
  EXPECT_EQ(hex(bytes, 0, 12), "4C4F472020202020" "01" "00" "0028");
  EXPECT_EQ(hex(bytes, 26, 11), "0000010000000B00005301");
  // A second session in the same directory: last_error requires the OPEN to succeed, and the READ
  // then finds no record and ends with 2.
  EXPECT_EQ(filetest::last_error(dir, {"OPEN (1)\"LOG\"", "READ (1)A$"}), 2);
}

TEST(FileMaint, Rename) {
  const std::string dir = filetest::session_dir();
  // The optional first number is the disk. NEWNAME has to survive every refused RENAME in between,
  // because the last case renames it to LAST and expects no error.
  const MaintCase cases[] = {
      {"INDEXED \"OLD\",10,20", kOk},
      {"RENAME \"OLD\",\"NEWNAME\"", kOk},
      {"RENAME \"OLD\",\"OTHER\"", 12},
      {"RENAME 62,\"NEWNAME\",\"X\"", 41},
      {"RENAME 5,\"NEWNAME\",\"X\"", 17},   // no disk D5
      {"RENAME \"T0\",\"X\"", 13},          // a device
      {"RENAME \"NEWNAME\",\"T0\"", 13},
      {"INDEXED \"INUSE\",10,20", kOk},
      {"OPEN (2)\"INUSE\"", kOk},
      {"RENAME \"NEWNAME\",\"INUSE\"", 0},  // the new name is open on a channel
      {"RENAME \"INUSE\",\"ELSE\"", 0},
      {"CLOSE (2)", kOk},
      {"RENAME 0,\"NEWNAME\" TO \"LAST\"", kOk},
  };
  std::string raw;
  expect_errors(dir, cases, &raw);
  EXPECT_FALSE(exists(dir + "/OLD"));
  EXPECT_FALSE(exists(dir + "/NEWNAME"));
  EXPECT_TRUE(exists(dir + "/INUSE"));
  // The file was created as OLD and renamed twice, so a RENAME that changed just the directory
  // entry would leave the old id in these bytes.
  const std::vector<uint8_t> bytes = read_bytes(dir + "/LAST");
  // The header's file id follows the name.
  EXPECT_EQ(hex(bytes, 0, 8), "4C41535420202020") << raw;
}

TEST(FileMaint, RemoveRecords) {
  // KEYS has keys of 4 bytes and starts with AA and BB on channel 1; PLAIN is open on channel 2
  // and has no keys. Channel 9 is never opened.
  const std::vector<std::string> setup = {
      "DIRECT \"KEYS\",4,10,20",       "INDEXED \"PLAIN\",10,20",       "OPEN (1)\"KEYS\"",
      "WRITE (1,KEY=\"AA\")\"ONE\"", "WRITE (1,KEY=\"BB\")\"TWO\"", "OPEN (2)\"PLAIN\"",
  };
  // A failed channel statement ends its session: each case has a session
  // and a directory of its own.
  struct Session {
    // Typed after the setup lines. Just the last one may fail, and error is how it must end, so in
    // the second session the first REMOVE has to succeed for the repeat to give 11.
    std::vector<std::string> lines;
    int error;
  };
  const Session sessions[] = {
      {{"REMOVE (1,KEY=\"AA\")", "READ (1,KEY=\"BB\")A$"}, kOk},
      {{"REMOVE (1,KEY=\"AA\")", "REMOVE (1,KEY=\"AA\")"}, 11},
      {{"REMOVE (1,KEY=\"TOOLONG\")"}, 46},
      {{"OPEN (3)\"KEYS\"", "REMOVE (3)"}, 13},  // no current key after OPEN
      {{"REMOVE (2,IND=1)"}, 13},                  // IND= needs a dictionary link
      {{"REMOVE (2,KEY=\"A\")"}, 17},            // the file has no key
      {{"REMOVE (9,KEY=\"A\")"}, 14},
  };
  for (const Session& s : sessions) {
    std::vector<std::string> lines = setup;
    lines.insert(lines.end(), s.lines.begin(), s.lines.end());
    // A new directory for each session keeps the setup's DIRECT and INDEXED from meeting files
    // that already exist, which would end them with 12.
    EXPECT_EQ(filetest::last_error(filetest::session_dir(), lines), s.error) << s.lines.back();
  }
  // The keys left: after REMOVE of one by KEY=, and of the current one.
  std::vector<std::string> lines = setup;
  // With the six setup lines before them, the two PRINTs are entries 8 and 11. Removing AA from
  // AA, BB, CC leaves BB as the first key. READ makes CC the current key, REMOVE without a key
  // takes it away, and BB is then the last key too.
  lines.insert(lines.end(), {"WRITE (1,KEY=\"CC\")\"SIX\"", "REMOVE (1,KEY=\"AA\")", "PRINT FKY(1)",
                             "READ (1,KEY=\"CC\")A$", "REMOVE (1)", "PRINT LKY(1)"});
  std::string raw;
  const auto typed = filetest::type_lines(filetest::session_dir(), lines, &raw);
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  EXPECT_EQ(typed[8].printed, std::vector<std::string>{"BB"}) << raw;
  EXPECT_EQ(typed[11].printed, std::vector<std::string>{"BB"}) << raw;
}

TEST(FileMaint, RemoveOfAMissingKeyFollowsDom) {
  const std::string dir = filetest::session_dir();
  // Numbered lines are stored and run by RUN. The new file has no key ZZ, so REMOVE must branch to
  // 50. The END at 40 keeps the program from falling through to 50, so DOM alone in the output
  // proves the jump.
  const std::vector<std::string> lines = {
      "DIRECT \"KEYS\",4,10,20",
      "10 OPEN (1)\"KEYS\"",
      "20 REMOVE (1,KEY=\"ZZ\",DOM=50)",
      "30 PRINT \"NO\"",
      "40 END",
      "50 PRINT \"DOM\"",
      "RUN",
  };
  std::string raw;
  const auto typed = filetest::type_lines(dir, lines, &raw);
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  EXPECT_EQ(typed.back().printed, std::vector<std::string>{"DOM"}) << raw;
}

TEST(FileMaint, SortsOfFilesThatAreOpenOrNotIsam) {
  const std::string dir = filetest::session_dir();
  // NATIVE is no ISAM file, which by itself gives 17. The 21-character name, the key of 100 + 45 =
  // 145 bytes and disk 62 still report 55, 41 and 41, so those checks come before the file's kind
  // is looked at. While the file is open the answers are 14 and 12 instead.
  const MaintCase cases[] = {
      {"INDEXED \"NATIVE\",10,20", kOk},
      {"OPEN (1)\"NATIVE\"", kOk},
      {"ADDSORT \"NATIVE\",[1:2],0", 14},
      {"REMSORT \"NATIVE\",SRT=\"X\"", 12},
      {"CLOSE (1)", kOk},
      {"ADDSORT \"NATIVE\",\"ABCDEFGHIJKLMNOPQRSTU\":[1:2],0", 55},
      {"ADDSORT \"NATIVE\",[1:100]+[101:45],0", 41},
      {"ADDSORT \"NATIVE\",[1:2],62", 41},
      {"ADDSORT \"NATIVE\",[1:2],5", 17},
      {"ADDSORT \"NOFILE\",[1:2],0", 12},
      {"REMSORT \"NOFILE\",SRT=\"X\"", 12},
      // A native file has no sorts to add or remove.
      {"ADDSORT \"NATIVE\",[1:2],0", 17},
      {"REMSORT \"NATIVE\",SRT=\"X\"", 17},
  };
  expect_errors(dir, cases);
}
