// A peer that answers badly: every reply the client cannot frame or trust
// ends the statement with a BASIC error within its deadline, never a crash
// or a hang; and a reply withheld brings the resynchronisation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/remote_fixture.h"

using remote_peer::Fault;
using remote_peer::Script;

namespace {

Script answer_open(Fault fault, std::vector<uint8_t> bytes, uint32_t error_number = 0) {
  Script s;
  s.code = 7;
  s.fault = fault;
  s.bytes = std::move(bytes);
  s.error_number = error_number;
  s.skip = 1;  // the look for the file before its creation
  return s;
}

}  // namespace

TEST(RemoteHostilePeer, BadRepliesEndTheStatementWithAnError) {
  std::vector<uint8_t> wide_key(14, 0);
  wide_key[5] = 200;  // a key longer than the key area
  wide_key[7] = 20;
  struct Case {
    const char* what;
    Script script;
    const char* shown;
    int deadline_seconds;
  } const cases[] = {
      {"length FFFFFF", answer_open(Fault::kCanned, {0, 0xFF, 0xFF, 0xFF}), "!ERROR=103", 5},
      {"packed count past the buffer", answer_open(Fault::kCanned, {4, 0, 0, 3, 1, 0xFF, 0xFF}), "!ERROR=103", 5},
      {"type 7", answer_open(Fault::kCanned, {7, 0, 0, 0}), "!ERROR=103", 5},
      {"closed mid-body", answer_open(Fault::kCloseMidBody, {}), "!ERROR=103", 5},
      {"key length 200", answer_open(Fault::kData, wide_key), "!ERROR=103", 5},
      {"error 107 without its values", answer_open(Fault::kError, {}, 107), "!ERROR=107", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteFixture f;
    f.peer().script(c.script);
    const auto start = std::chrono::steady_clock::now();
    const KbasicRun r = f.run("INDEXED \"CUST\",10,20,1,0\nOPEN (1)\"CUST\"\nPRINT \"AFTER\"\n", {}, 30);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("AFTER"), std::string::npos) << r.out;
    EXPECT_LT(r.status, 128) << "signal";
    EXPECT_LT(took, std::chrono::seconds(c.deadline_seconds));
  }
}

// Two bytes of a header and then nothing, not even answers to the
// resynchronisation requests: the wait ends at the silence limit (60 s
// without a byte) with 103, and the program goes on.
TEST(RemoteHostilePeer, HalfAHeaderThenSilenceEndsAtTheSilenceLimit) {
  RemoteFixture f;
  f.peer().script(answer_open(Fault::kHalfHeader, {}));
  const auto start = std::chrono::steady_clock::now();
  const KbasicRun r = f.run("INDEXED \"CUST\",10,20,1,0\nOPEN (1)\"CUST\"\nPRINT \"AFTER\"\n", {}, 120);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.out.find("!ERROR=103"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("AFTER"), std::string::npos) << r.out;
  EXPECT_LT(r.status, 128) << "signal";
  EXPECT_LT(took, std::chrono::seconds(75));
  // The client asked for a resynchronisation while it waited.
  size_t syncs = 0;
  for (const remote_peer::LogEntry& e : f.peer().log()) syncs += e.from_client && e.sync ? 1 : 0;
  EXPECT_GE(syncs, 2u);
}

TEST(RemoteHostilePeer, WithheldReplyBringsASyncRequestAndTheSameRequestAgain) {
  RemoteFixture f;
  Script hold;
  hold.code = 7;
  hold.fault = Fault::kWithhold;
  f.peer().script(hold);
  const auto start = std::chrono::steady_clock::now();
  const KbasicRun r = f.run("OPEN (1,ERR=20)\"CUST\"\n20 PRINT \"DONE\"\nRUN\n", {}, 30);
  (void)r;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(3500));
  const std::vector<remote_peer::LogEntry> log = f.peer().log();
  bool saw_sync = false;
  std::vector<uint16_t> open_sequences;
  for (const remote_peer::LogEntry& e : log) {
    if (!e.from_client) continue;
    if (e.sync) {
      EXPECT_EQ(e.wire, (std::vector<uint8_t>{'S', 'Y', 'N', 'C', 'R', 'E', 'Q', 0, 1}));
      saw_sync = true;
    } else if (e.code == 7) {
      open_sequences.push_back(e.sequence);
    }
  }
  EXPECT_TRUE(saw_sync);
  ASSERT_EQ(open_sequences.size(), 2u);
  EXPECT_EQ(open_sequences[0], open_sequences[1]);
}

TEST(RemoteHostilePeer, StrayAnswerAheadOfAReplyIsSkipped) {
  RemoteFixture f;
  Script stray;
  stray.code = 25;
  stray.fault = Fault::kSyncAckFirst;
  f.peer().script(stray);
  const KbasicRun r = f.run("INDEXED \"CUST\",10,20,1,0\nOPEN (1)\"CUST\"\nX=IND(1)\nPRINT \"<\"+STR(X)+\">\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("<"), std::string::npos);
  EXPECT_EQ(f.peer().requests(25).size(), 1u);
}

TEST(RemoteHostilePeer, MissingServerMapLeavesTheDeviceUnconnected) {
  RemoteFixture f;
  ASSERT_EQ(std::remove((f.dir() + "/SERVER.MAP").c_str()), 0);
  const KbasicRun r = f.run("INDEXED \"CUST\",10,20,1,0\nOPEN (1)\"CUST\"\nPRINT \"AFTER\"\n");
  EXPECT_NE(r.out.find("AFTER"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("!ERROR=12"), std::string::npos) << r.out;
  EXPECT_EQ(f.peer().connections_accepted(), 0);
}
