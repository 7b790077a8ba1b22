// What the client makes of the replies that carry a record or a key, and
// the current key of a remote SORT or DIRECT channel, driven through kbasic
// against the test peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/byte_text.h"
#include "support/remote_fixture.h"

namespace {

// Numbers the lines of `program` from 10 in steps of 10, "@" the disk.
std::string remote_reply_program(const std::string& program, char disk) {
  std::string out;
  int line = 10;
  size_t start = 0;
  while (start < program.size()) {
    const size_t end = program.find('\n', start);
    std::string text = program.substr(start, end - start);
    for (char& c : text)
      if (c == '@') c = disk;
    out += std::to_string(line) + " " + text + "\n";
    line += 10;
    start = end + 1;
  }
  return out + "RUN\n";
}

}  // namespace

// EXTRACT by key, then REMOVE without one, removes the held record on the
// remote disk as on the local one; a missing key leaves the place at that
// key.
TEST(RemoteCurrentKey, KeyedRequestsLeaveTheKeyTheLocalDiskLeaves) {
  const std::string program =
      "DIRECT \"CKEY\",4,10,20,@,0\n"
      "OPEN (1)\"CKEY\"\n"
      "WRITE (1,KEY=\"AAA\")\"REC-A\"\n"
      "WRITE (1,KEY=\"CCC\")\"REC-C\"\n"
      "WRITE (1,KEY=\"EEE\")\"REC-E\"\n"
      "EXTRACT (1,KEY=\"AAA\")A$\n"
      "REMOVE (1)\n"
      "READ (1,KEY=\"AAA\",ERR=100)A$\n"
      "PRINT \"STILL THERE\"\n"
      "PRINT \"REMOVED\"+STR(ERR)\n"
      "READ (1,KEY=\"CCC\")A$\n"
      "PRINT A$\n"
      "READ (1,KEY=\"DDD\",ERR=140)A$\n"
      "REMOVE (1,ERR=160)\n"
      "PRINT \"REMOVED DDD\"\n"
      "PRINT \"AFTER MISSING\"+STR(ERR)\n"
      "READ (1,KEY=\"EEE\")A$\n"
      "PRINT A$\n"
      "CLOSE (1)\n"
      "ERASE \"CKEY\"\n";
  RemoteFixture f;
  const KbasicRun local = f.run(remote_reply_program(program, '0'));
  const KbasicRun remote = f.run(remote_reply_program(program, '1'));
  EXPECT_EQ(script_status(local.out), 0) << local.out;
  const std::vector<std::string> lines = printed_lines(local.out);
  EXPECT_TRUE(has_line(lines, "REMOVED11")) << local.out;
  EXPECT_EQ(printed_lines(remote.out), lines) << remote.out << remote.err;
  EXPECT_FALSE(f.peer().requests(31).empty());
}

// A read without KEY= lands on a record whose key the server never sent:
// REMOVE without a key then gives 13 rather than removing the record of the
// key asked before.
TEST(RemoteCurrentKey, ReadWithoutAKeyLeavesNoStaleKeyToRemove) {
  RemoteFixture f;
  const KbasicRun r = f.run(remote_reply_program(
      "DIRECT \"CKEY\",4,10,20,@,0\n"
      "OPEN (1)\"CKEY\"\n"
      "WRITE (1,KEY=\"AAA\")\"REC-A\"\n"
      "WRITE (1,KEY=\"CCC\")\"REC-C\"\n"
      "READ (1,KEY=\"AAA\")A$\n"
      "READ (1)A$\n"
      "REMOVE (1,ERR=90)\n"
      "PRINT \"REMOVED\"\n"
      "PRINT \"ERROR\"+STR(ERR)\n"
      "READ (1,KEY=\"AAA\")A$\n"
      "PRINT A$\n",
      '1'));
  const std::vector<std::string> lines = printed_lines(r.out);
  EXPECT_TRUE(has_line(lines, "ERROR13")) << r.out << r.err;
  EXPECT_FALSE(has_line(lines, "REMOVED11")) << r.out;
  EXPECT_TRUE(has_line(lines, "REC-A")) << r.out;
}

// A SORT file holds keys only: a read keeps the key's bytes of the reply
// and no more.
TEST(RemoteReplies, SortFileReadKeepsOnlyTheKey) {
  RemoteFixture f;
  f.peer().script(remote_peer::data_reply(14, bytes_of("KEY-ONE123EXTRA-TAIL")));
  const KbasicRun r = f.run(remote_reply_program(
      "SORT \"SKEYS\",10,20,@,0\n"
      "OPEN (1)\"SKEYS\"\n"
      "READ RECORD (1,KEY=\"KEY-ONE123\")A$\n"
      "PRINT \"<\"+A$+\">\",LEN(A$)\n",
      '1'));
  EXPECT_TRUE(has_line(printed_lines(r.out), "<KEY-ONE123> 10")) << r.out << r.err;
}

// A key function's answer is as long as the file's key; anything else is
// the server's fault, 103, never taken as a key.
TEST(RemoteReplies, KeyReplyOfAnotherLengthGives103) {
  struct Case {
    const char* what;
    std::string body;
    const char* shown;
  } const cases[] = {
      {"the key's length", "KEY2", "<KEY2>"},
      {"empty", "", "!ERROR=103"},
      {"longer", "KEY2EXTRABYTES", "!ERROR=103"},
      {"shorter", "KE", "!ERROR=103"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteFixture f;
    f.peer().script(remote_peer::data_reply(23, bytes_of(c.body)));
    const KbasicRun r = f.run(remote_reply_program(
        "DIRECT \"KLEN\",4,10,20,@,0\n"
        "OPEN (1)\"KLEN\"\n"
        "WRITE (1,KEY=\"KEY1\")\"R1\"\n"
        "PRINT \"<\"+KEY(1)+\">\"\n",
        '1'));
    EXPECT_TRUE(contains(r.out, c.shown)) << r.out << r.err;
    if (c.body.size() != 4) {
      EXPECT_FALSE(contains(r.out, "<" + c.body + ">")) << r.out;
    }
  }
}
