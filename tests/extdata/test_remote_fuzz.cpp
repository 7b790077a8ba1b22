// Replies mutated at random on their way to the client during a scripted
// session: whatever arrives, kbasic ends every statement (with its result or
// an error) and the task ends, never with a crash or a hang.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/remote_fixture.h"

TEST(RemoteFuzzReplies, MutatedRepliesNeverCrashOrHang) {
  const std::string program =
      "INDEXED \"FZ\",10,20,1,0\nOPEN (1)\"FZ\"\nWRITE (1,IND=0)\"ABC\"\nREAD (1,IND=0)A$\n"
      "X=IND(1)\nA$=FID(1)\nCLOSE (1)\nDIRECT \"FK\",4,10,20,1,0\nOPEN (2)\"FK\"\n"
      "WRITE (2,KEY=\"K1\")\"R\"\nREAD (2,KEY=\"K1\")B$\nK$=KEY(2)\nCLOSE (2)\nERASE \"FK\"\nPRINT \"FINISHED\"\n";
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    RemoteFixture f;
    auto rng = std::make_shared<std::mt19937>(seed);
    f.peer().set_reply_filter([rng](uint16_t code, std::vector<uint8_t>& wire) {
      // The session start stays intact; every later reply may be hit.
      if (code == 65 || code == 70 || code == 61 || code == 62 || code == 64 || wire.empty()) return;
      std::uniform_int_distribution<int> pick(0, 2);
      if (pick(*rng) != 0) return;
      std::uniform_int_distribution<size_t> at(0, wire.size() - 1);
      std::uniform_int_distribution<int> value(0, 255);
      const int changes = 1 + pick(*rng);
      for (int i = 0; i < changes; ++i) wire[at(*rng)] = static_cast<uint8_t>(value(*rng));
    });
    const KbasicRun r = f.run(program, {}, 150);
    EXPECT_LT(r.status, 128) << "ended by a signal or the time limit\n" << r.out << r.err;
    EXPECT_NE(r.out.find("FINISHED"), std::string::npos) << r.out;
  }
}
