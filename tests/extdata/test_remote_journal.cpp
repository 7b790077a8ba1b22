// The journal layer on a remote disk: a transaction log opened on D1 takes
// its records through the server's log requests (55 write, 52 cut back, 54
// read back at ROLLBACK), the server hears every change of the journal
// state (56) and the release of a transaction's locks (57); the before-
// image of a remote MSORT record is read with 42.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extdata/remote_protocol.h"
#include "support/remote_fixture.h"

namespace {

uint32_t be32_at(const std::vector<uint8_t>& m, size_t at) {
  return static_cast<uint32_t>(m[at]) << 24 | static_cast<uint32_t>(m[at + 1]) << 16 |
         static_cast<uint32_t>(m[at + 2]) << 8 | m[at + 3];
}
uint16_t channel_of(const std::vector<uint8_t>& m) { return static_cast<uint16_t>(m[8] << 8 | m[9]); }

}  // namespace

TEST(RemoteJournalLog, TransactionLogOnTheServersDisk) {
  RemoteFixture f;
  const KbasicRun r = f.run(
      "TEXT \"TLOG\",1,0\n"
      "DIRECT \"TXD\",4,100,10,1,0\n"
      "LOG OPEN \"TLOG\",\"REWIND\"\n"
      "OPEN (4)\"TXD\"\n"
      "TRANSACTION BEGIN\n"
      "WRITE (4,KEY=\"K1\")\"ONE\"\n"
      "COMMIT\n"
      "TRANSACTION BEGIN\n"
      "WRITE (4,KEY=\"K1\")\"TWO\"\n"
      "WRITE (4,KEY=\"K2\")\"NEW\"\n"
      "ROLLBACK\n"
      "10 READ (4,KEY=\"K1\")A$\n"
      "20 READ (4,KEY=\"K2\",ERR=30)B$\n"
      "30 PRINT \"<\"+A$+\"><\"+B$+\">\"\n"
      "40 LOG CLOSE\n"
      "RUN\n");
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out << r.err;
  std::string codes;
  for (uint16_t c : f.peer().request_codes()) codes += std::to_string(c) + " ";
  EXPECT_NE(r.out.find("<ONE><>"), std::string::npos) << r.out << codes;

  // The state changes: log open, each BEGIN, COMMIT and ROLLBACK, log close.
  std::vector<uint32_t> states;
  for (const auto& m : f.peer().requests(remote::kReqJournalState)) {
    states.push_back(be32_at(m, remote::kOffItem5Length));
    EXPECT_EQ(channel_of(m), 65532);
  }
  EXPECT_EQ(states, (std::vector<uint32_t>{1, 3, 1, 3, 1, 0}));
  // The records went to the server: the header at 0 first, a cut back at
  // each end of a transaction, the before-images read back at ROLLBACK.
  const auto writes = f.peer().requests(remote::kReqLogWriteBlock);
  ASSERT_GE(writes.size(), 6u);
  EXPECT_EQ(be32_at(writes[0], remote::kOffItem5Length), 80u);
  EXPECT_EQ(channel_of(writes[0]), 65532);
  EXPECT_GE(f.peer().requests(remote::kReqLogCutBack).size(), 3u);
  EXPECT_EQ(f.peer().requests(remote::kReqLogReadBlock).size(), 2u);
  EXPECT_EQ(f.peer().requests(remote::kReqReleaseLocks).size(), 2u);
}

// Inside a transaction a rewrite of a remote MSORT record reads what it
// replaces with request 42, the record behind the key area; ROLLBACK puts
// it back.
TEST(RemoteJournalLog, MsortBeforeImageComesWithRequest42) {
  RemoteFixture f;
  const KbasicRun r = f.run(
      "MSORT \"D1:MS\",[1:4],100,20,1,0\n"
      "TRANSACTION BEGIN\n"
      "COMMIT\n"
      "OPEN (1)\"D1:MS\"\n"
      "WRITE RECORD (1)\"K001OLD\"\n"
      "TRANSACTION BEGIN\n"
      "WRITE RECORD (1)\"K001NEW\"\n"
      "ROLLBACK\n"
      "READ RECORD (1,KEY=\"K001\")A$\n"
      "PRINT \"<\"+A$(1,7)+\">\"\n");
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("<K001OLD>"), std::string::npos) << r.out;
  const auto asked = f.peer().requests(remote::kReqBeforeImage);
  ASSERT_EQ(asked.size(), 1u);
  const std::vector<uint8_t>& m = asked[0];
  EXPECT_EQ(channel_of(m), 1);
  EXPECT_EQ(m[remote::kOffFlags], 0);  // the key comes from the record
  const std::string data(m.begin() + remote::kOffItems, m.end());
  EXPECT_NE(data.find("K001NEW"), std::string::npos);
}

// The removes a transaction does on a remote MSORT file name their record
// by key: the ROLLBACK of an insert and a REMOVE held back until COMMIT
// each send the record's key with request 31, whatever key length the last
// statement before them left (here a sequential read, which gives none).
TEST(RemoteJournalLog, MsortUndoAndCommitRemovesCarryTheKey) {
  RemoteFixture f;
  const KbasicRun r = f.run(
      "MSORT \"MS\",[1:4],100,20,1,0\n"
      "TEXT \"TLOG\",1,0\n"
      "LOG OPEN \"TLOG\",\"REWIND\"\n"
      "OPEN (5)\"MS\"\n"
      "WRITE RECORD (5)\"M001ONE\"\n"
      "WRITE RECORD (5)\"M002TWO\"\n"
      "WRITE RECORD (5)\"M004FOUR\"\n"
      "TRANSACTION BEGIN\n"
      "WRITE RECORD (5)\"M003NEW\"\n"
      "ROLLBACK\n"
      "TRANSACTION BEGIN\n"
      "REMOVE (5,KEY=\"M001\")\n"
      "READ RECORD (5,KEY=\"M002\")A$\n"
      "READ RECORD (5)A$\n"
      "COMMIT\n"
      "10 READ RECORD (5,KEY=\"M003\",ERR=20)A$; PRINT \"M003 KEPT\"\n"
      "20 READ RECORD (5,KEY=\"M001\",ERR=30)A$; PRINT \"M001 KEPT\"\n"
      "30 READ RECORD (5,KEY=\"M002\")A$; PRINT \"<\"+A$(1,7)+\">\"\n"
      "RUN\n");
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("KEPT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<M002TWO>"), std::string::npos) << r.out;
  std::vector<std::string> keys;
  for (const auto& m : f.peer().requests(remote::kReqRemove)) {
    ASSERT_GE(m.size(), remote::kOffItems + m[remote::kOffItem1Length] + m[remote::kOffItem2Length] + m[remote::kOffItem3Length]);
    const size_t at = remote::kOffItems + m[remote::kOffItem1Length] + m[remote::kOffItem2Length];
    keys.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(at),
                      m.begin() + static_cast<std::ptrdiff_t>(at + m[remote::kOffItem3Length]));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"M003", "M001"}));
}

// A remote server's keyed read looks the key up in the channel's current
// sort, and no read of the first sort's key leaves that sort where it is:
// inside a transaction, a REMOVE under the second sort cannot take its
// record for the transaction, and is refused (61) rather than done at once
// out of reach of ROLLBACK. Under the second sort (the third byte) "K" is
// the key of another record, J, and "L" of none; every record stays.
TEST(RemoteJournalLog, MsortRemoveUnderTheSecondSortIsRefusedInATransaction) {
  RemoteFixture f;
  const KbasicRun r = f.run(
      "MSORT \"MS\",[1:1],\"S2\":[3:1],100,10,1,0\n"
      "TEXT \"TLOG\",1,0\n"
      "LOG OPEN \"TLOG\",\"REWIND\"\n"
      "OPEN (5)\"MS\"\n"
      "WRITE RECORD (5)\"J0K\"\n"
      "WRITE RECORD (5)\"K0x\"\n"
      "WRITE RECORD (5)\"L0w\"\n"
      "TRANSACTION BEGIN\n"
      "READ RECORD (5,SRT=\"S2\")A$\n"
      "10 REMOVE (5,KEY=\"K\",ERR=20); PRINT \"K REMOVED\"\n"
      "20 PRINT \"K:\",ERR\n"
      "30 REMOVE (5,KEY=\"L\",ERR=40); PRINT \"L REMOVED\"\n"
      "40 PRINT \"L:\",ERR\n"
      "RUN\n"
      "ROLLBACK\n"
      "CLOSE (5)\n"
      "OPEN (5)\"MS\"\n"
      "READ RECORD (5,KEY=\"J\")A$\n"
      "READ RECORD (5,KEY=\"K\")B$\n"
      "READ RECORD (5,KEY=\"L\")C$\n"
      "PRINT \"<\"+A$(1,3)+B$(1,3)+C$(1,3)+\">\"\n");
  EXPECT_EQ(r.out.find("REMOVED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("K: 61"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("L: 61"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<J0KK0xL0w>"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(f.peer().requests(remote::kReqRemove).empty());
}
