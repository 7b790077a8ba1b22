// The gateway transport against a hostile or slow gateway, seen through
// CTC( (one request, one two-byte answer): answers to "PLEASESYNC" in
// front of a reply are dropped, a gateway that sends only those, a reply
// longer than the buffer or a closed connection fail the request and end
// the link, and silence is bridged by "PLEASESYNC".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "extdata/gateway_protocol.h"
#include "support/byte_text.h"
#include "support/gateway_fixture.h"
#include "support/run_kbasic.h"

namespace {

using Bytes = std::vector<uint8_t>;
using gateway_peer::Fault;

Bytes sync_answers(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.insert(b.end(), gateway::kGwSyncAnswer, gateway::kGwSyncAnswer + gateway::kGwSyncSize);
  return b;
}

Bytes ctc_reply(uint16_t value, uint16_t length = 12) {
  Bytes r(12);
  put_be16(r.data(), length);
  put_be16(r.data() + 10, value);
  return r;
}

size_t count_of(const std::string& in, const std::string& what) {
  size_t n = 0;
  for (size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) ++n;
  return n;
}

const char kTwoAsks[] = "A=CTC(\"D2\")\nPRINT \"V=\",A\nB=CTC(\"D2\")\nPRINT \"W=\",B\n";

}  // namespace

TEST(GatewayTransportHostile, BadRepliesFailTheRequestAndEndTheLink) {
  struct Case {
    const char* what;
    gateway_peer::Script script;
  };
  const std::vector<Case> cases = {
      {"only sync answers", gateway_peer::canned(30, joined(sync_answers(21), ctc_reply(5)))},
      {"length past the buffer", gateway_peer::canned(30, ctc_reply(5, 0xFFFF))},
      {"connection closed", gateway_peer::fault(30, Fault::kCloseNow)},
  };
  for (const Case& c : cases) {
    GatewayFixture f;
    f.peer().script(c.script);
    const KbasicRun r = f.run(kTwoAsks);
    EXPECT_EQ(count_of(r.out, "!ERROR=150"), 2u) << c.what << "\n" << r.out << r.err;
    // The second CTC( finds the link gone and asks nothing.
    EXPECT_EQ(f.peer().requests(30).size(), 1u) << c.what;
  }
}

TEST(GatewayTransportHostile, SyncAnswersAheadOfTheReplyAreDropped) {
  GatewayFixture f;
  f.peer().script(gateway_peer::canned(30, joined(sync_answers(20), ctc_reply(5))));
  const KbasicRun r = f.run(kTwoAsks);
  EXPECT_TRUE(shows(r, "V= 5")) << r.out << r.err;
  // The second answer is the gateway's own: its value 0 is a failure.
  EXPECT_EQ(count_of(r.out, "!ERROR=150"), 1u) << r.out;
  EXPECT_EQ(f.peer().requests(30).size(), 2u);
}

TEST(GatewayTransportSlow, SilenceIsBridgedByPleaseSync) {
  GatewayFixture f;
  f.peer().script(gateway_peer::fault(30, Fault::kWithholdUntilSync));
  const KbasicRun r = f.run("SET CTC 2,7\nA=CTC(\"D2\")\nPRINT \"V=\",A\n", {}, 40);
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_TRUE(shows(r, "V= 7")) << r.out;
  size_t syncs = 0;
  for (const auto& e : f.peer().log())
    if (e.from_client && e.sync) ++syncs;
  EXPECT_EQ(syncs, 1u);
}

TEST(GatewayTransportStatus, TheGatewaysOwnErrorCodeIsTcb20) {
  GatewayFixture f;
  f.peer().script(gateway_peer::status_reply(30, gateway_peer::kStatusFailed, 1017));
  const KbasicRun r = f.run("A=CTC(\"D2\")\nPRINT \"E=\",TCB(20)\n");
  EXPECT_EQ(count_of(r.out, "!ERROR=150"), 1u) << r.out << r.err;
  EXPECT_TRUE(shows(r, "E= 1017")) << r.out;
}
