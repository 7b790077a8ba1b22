// The remote fixture as the other remote tests use it: kbasic started in an
// installation whose D1 is on the test peer opens its session there.
#include <gtest/gtest.h>

#include "support/remote_fixture.h"

namespace {

TEST(RemoteFixtureSession, KbasicOpensItsSessionOnThePeerOnce) {
  RemoteFixture fx;
  const KbasicRun r = fx.run("PRINT \"UP\"\n", {}, 30);
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("UP"), std::string::npos) << r.out;
  const std::vector<uint16_t> codes = fx.peer().request_codes();
  const std::vector<uint16_t> session(codes.begin(), codes.begin() + std::min<size_t>(5, codes.size()));
  EXPECT_EQ(session, (std::vector<uint16_t>{65, 70, 61, 62, 64}));
  const auto checks = fx.peer().requests(65);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].size(), 43u);
  EXPECT_EQ(checks[0][23], 2);
  EXPECT_EQ(fx.peer().connections_accepted(), 1);
}

}  // namespace
