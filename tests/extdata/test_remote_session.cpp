// The session start against the test peer, as a user starts kbasic on an
// installation whose D1 lives on a remote file server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>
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

TEST(RemoteSessionStart, FailuresStopTheStartUp) {
  struct Case {
    const char* what;
    int64_t task_number;
    const char* map_options;
    uint8_t level;
    std::vector<std::string> args;
    bool rejected;
    const char* shown;
  } const cases[] = {
      {"given ID refused", 9, "", 1, {"T7"}, false, nullptr},
      {"client rejected", -1, "", 1, {}, true, " 127.0.0.1 (Client Rejected)    "},
      {"secure at level 1", -1, "SECURE", 1, {}, false, "An error occurred processing SERVER.MAP (Code 3)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteSetup setup;
    setup.peer.task_number = c.task_number;
    setup.peer.level = c.level;
    setup.peer.seed = 9;
    setup.map_options = c.map_options;
    RemoteFixture f(setup);
    if (c.rejected) {
      remote_peer::Script s;
      s.code = 65;
      s.fault = remote_peer::Fault::kData;
      const std::string body = "NOTALLOWED";
      s.bytes.assign(body.begin(), body.end());
      s.bytes.resize(28, 0);
      f.peer().script(s);
    }
    const KbasicRun r = f.run("PRINT \"STARTED\"\n", c.args);
    EXPECT_EQ(r.out.find("STARTED"), std::string::npos) << r.out;
    EXPECT_NE(r.status, 0);
    if (c.shown != nullptr) {
      EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    }
    // No session was announced to a server that did not agree.
    if (c.task_number == 9 || c.rejected) {
      EXPECT_EQ(f.peer().requests(62).size(), 0u);
    }
  }
}

TEST(RemoteSessionStart, SecureServerScramblesEveryLaterRequest) {
  RemoteSetup setup;
  setup.peer.level = 2;
  setup.peer.seed = 41;
  setup.map_options = "SECURE";
  RemoteFixture f(setup);
  const KbasicRun r = f.run("PRINT \"STARTED\"\n");
  EXPECT_NE(r.out.find("STARTED"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(f.peer().requests(58).size(), 1u);
  // After the seed, every request long enough to carry scrambled bytes
  // comes scrambled; shorter ones (62 packs to 10 bytes) never do.
  bool seeded = false;
  int scrambled = 0;
  for (const remote_peer::LogEntry& e : f.peer().log()) {
    if (!e.from_client || e.sync || e.wire.empty()) continue;
    if (seeded) {
      EXPECT_EQ((e.wire[0] & 0x10) != 0, e.wire.size() >= 13) << e.code;
      scrambled += (e.wire[0] & 0x10) != 0;
    }
    if (e.code == 61) seeded = true;
  }
  EXPECT_GE(scrambled, 1);
  EXPECT_EQ(f.peer().requests(64).size(), 1u);
}

// Tasks started together against one server each end with a task ID of
// their own: the server refuses a number another live session holds.
TEST(RemoteSessionStart, TasksStartedTogetherGetDistinctTaskIds) {
  RemoteFixture f;
  std::vector<std::future<KbasicRun>> runs;
  for (int i = 0; i < 5; ++i) {
    runs.push_back(std::async(std::launch::async, [&f] { return f.run("PRINT \"<\"+FID(0)+\">\"\nWAIT 4\n"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::set<std::string> ids;
  for (auto& run : runs) {
    const KbasicRun r = run.get();
    const size_t at = r.out.find('<');
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    ids.insert(r.out.substr(at, r.out.find('>', at) - at + 1));
  }
  EXPECT_EQ(ids.size(), 5u);
}
