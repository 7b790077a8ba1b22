// A task killed inside a transaction whose log is on a remote server's
// disk: the next task's LOG OPEN of that log reads it back through the
// server (53 its end, 54 its blocks), undoes the unfinished transaction on
// the files it names, and closes it with a TR written through the server,
// as a local log's recovery does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extdata/remote_protocol.h"
#include "support/kbasic_task.h"
#include "support/kbasic_task_dir.h"
#include "support/remote_fixture.h"

namespace {

using kbtask::has;

uint16_t request_channel(const std::vector<uint8_t>& m) { return static_cast<uint16_t>(m[8] << 8 | m[9]); }

size_t count_on_log_channel(const std::vector<std::vector<uint8_t>>& requests) {
  size_t n = 0;
  for (const auto& m : requests) n += request_channel(m) == 65532 ? 1 : 0;
  return n;
}

}  // namespace

TEST(RemoteTransactionRecovery, NextLogOpenRestoresTheLastCommit) {
  RemoteFixture f;
  // A committed transaction, then one killed after a rewrite, an insert and
  // a remove: files and log all on the server.
  EXPECT_EQ(kbtask::run_and_kill(f.dir(), {"TEXT \"TLOG\",1,0", "DIRECT \"TXD\",4,100,10,1,0", "OPEN (4)\"TXD\"",
                   "WRITE (4,KEY=\"K1\")\"ONE\"", "WRITE (4,KEY=\"K3\")\"THREE\"", "CLOSE (4)",
                   "LOG OPEN \"TLOG\",\"REWIND\"", "OPEN (4)\"TXD\"",
                   "TRANSACTION BEGIN", "WRITE (4,KEY=\"K1\")\"UNO\"", "COMMIT", "TRANSACTION BEGIN",
                   "WRITE (4,KEY=\"K1\")\"TWO\"", "WRITE (4,KEY=\"K2\")\"NEW\"", "REMOVE (4,KEY=\"K3\")"}),
            "");
  const size_t reads_before = f.peer().requests(remote::kReqLogReadBlock).size();

  const KbasicRun r = f.run(
      "LOG OPEN \"TLOG\",\"REWIND\"\n"
      "OPEN (4)\"TXD\"\n"
      "10 READ (4,KEY=\"K1\")A$\n"
      "20 READ (4,KEY=\"K2\",ERR=30)B$\n"
      "30 READ (4,KEY=\"K3\",ERR=40)C$\n"
      "40 PRINT \"<\"+A$+\"><\"+B$+\"><\"+C$+\">\"\n"
      "50 LOG CLOSE\n"
      "RUN\n");
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out << r.err;
  // The commit's rewrite stays; the killed transaction's three changes go.
  EXPECT_TRUE(has(r.out, "<UNO><><THREE>")) << r.out;
  // The log came back from the server through 54 on its channel.
  const auto reads = f.peer().requests(remote::kReqLogReadBlock);
  ASSERT_GT(reads.size(), reads_before);
  EXPECT_GE(count_on_log_channel(reads), 1u);
}

TEST(RemoteTransactionRecovery, DamagedRemoteLogGives65AndTouchesNothing) {
  RemoteFixture f;
  EXPECT_EQ(kbtask::run_and_kill(f.dir(), {"TEXT \"TLOG\",1,0", "DIRECT \"TXD\",4,100,10,1,0", "OPEN (4)\"TXD\"",
                   "WRITE (4,KEY=\"K1\")\"ONE\"", "CLOSE (4)", "LOG OPEN \"TLOG\",\"REWIND\"", "OPEN (4)\"TXD\"",
                   "TRANSACTION BEGIN",
                   "WRITE (4,KEY=\"K1\")\"TWO\""}),
            "");
  const size_t cuts_before = f.peer().requests(remote::kReqLogCutBack).size();
  const size_t writes_before = f.peer().requests(remote::kReqLogWriteBlock).size();
  // The server answers the log's read-back short: no log this task wrote.
  f.peer().script(remote_peer::data_reply(remote::kReqLogReadBlock, {'M', 'r'}));
  const KbasicRun r = f.run(
      "LOG OPEN \"TLOG\",\"REWIND\"\n"
      "OPEN (4)\"TXD\"\n"
      "READ (4,KEY=\"K1\")A$\n"
      "PRINT \"<\"+A$+\">\"\n");
  EXPECT_TRUE(has(r.out, "!ERROR=65")) << r.out;
  EXPECT_TRUE(has(r.out, "<TWO>")) << r.out;
  // The log was neither cut back nor written.
  EXPECT_EQ(f.peer().requests(remote::kReqLogCutBack).size(), cuts_before);
  EXPECT_EQ(f.peer().requests(remote::kReqLogWriteBlock).size(), writes_before);
}
