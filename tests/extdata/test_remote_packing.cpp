// What goes on the wire for a request, packed at level 1 and plain at level
// 0, seen byte for byte by the test peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/remote_fixture.h"

namespace {

// The wire bytes of the first such request from the client, or an empty vector if there was none,
// so callers check the size before indexing.
std::vector<uint8_t> wire_of(const remote_peer::Peer& peer, uint16_t code) {
  for (const remote_peer::LogEntry& e : peer.log())
    if (e.from_client && !e.sync && e.code == code) return e.wire;
  return {};
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (uint8_t c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    s += b;
  }
  return s;
}

}  // namespace

TEST(RemotePackingWire, IndAndReleaseAtLevelsZeroAndOne) {
  for (uint8_t level : {1, 0}) {
    SCOPED_TRACE(static_cast<int>(level));
    RemoteSetup setup;
    setup.peer.level = level;
    RemoteFixture f(setup);
    remote_peer::Script ind;
    ind.code = 25;
    // Six big-endian bytes holding 5. The program prints 4, because the wire counts records from 1
    // and IND( from 0.
    ind.bytes = {0, 0, 0, 0, 0, 5};
    f.peer().script(ind);
    const KbasicRun r =
        f.run("INDEXED \"CUST\",10,20,1,0\nOPEN (1)\"CUST\"\nX=IND(1)\nPRINT \"<\"+STR(X)+\">\"\nRELEASE\n");
    EXPECT_NE(r.out.find("<4>"), std::string::npos) << r.out << r.err;
    const std::vector<uint8_t> w = wire_of(f.peer(), 25);
    ASSERT_GE(w.size(), 12u);
    if (level == 1) {
      // Bytes 4-5 are taken from the message itself, so the sequence number is not checked. The 33
      // zeros of bytes 10-42 shrink to the count 0x21: 10 + 2 = 12 bytes.
      EXPECT_EQ(hex(w), hex({0x04, 0, 0, 0x0C, w[4], w[5], 0, 0x19, 0, 1, 0, 0x21}));
    } else {
      EXPECT_EQ(w.size(), 43u);
      EXPECT_EQ(w[0], 0);
    }
    ASSERT_TRUE(f.peer().wait_for_requests(41, 1, 2000));
    const std::vector<uint8_t> end = wire_of(f.peer(), 41);
    if (level == 1) {
      ASSERT_EQ(end.size(), 10u);
      // With no channel set, the zeros start at byte 8: 35 of them, 0x23, giving 8 + 2 = 10 bytes.
      EXPECT_EQ(hex(end), hex({0x04, 0, 0, 0x0A, end[4], end[5], 0, 0x29, 0, 0x23}));
    }
  }
}
