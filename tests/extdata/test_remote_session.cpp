// The session start against the test peer, as a user starts kbasic on an
// installation whose D1 lives on a remote file server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/remote_fixture.h"

namespace {

size_t count_code(const std::vector<uint16_t>& codes, uint16_t code) {
  return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

}  // namespace

TEST(RemoteSessionStart, AsksOnceAndTakesTheServersTaskNumber) {
  RemoteSetup setup;
  setup.peer.task_number = 5;
  RemoteFixture f(setup);
  const KbasicRun r = f.run("PRINT \"<\"+FID(0)+\">\"\n");
  EXPECT_NE(r.out.find("<T5>"), std::string::npos) << r.out << r.err;
  const auto codes = f.peer().request_codes();
  for (uint16_t code : {65, 70, 61, 62, 64}) EXPECT_EQ(count_code(codes, code), 1u) << code;
  const auto check = f.peer().requests(65);
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].size(), 43u);
  EXPECT_EQ(check[0][23], 2);
}
