// Programs saved onto and loaded from a remote disk, plain and SECURE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "support/remote_fixture.h"

// Builds a numbered program of over 52000 bytes, saves it to the remote disk and loads it back in
// a second kbasic run, at level 1 and at level 2 with SECURE. The peer's request log shows how the
// save was sent, and the output of the last line shows that the whole program came back.
TEST(RemoteProgramsSaveLoad, LargeProgramRoundTrips) {
  std::string program;
  int line = 10;
  for (; program.size() < 52000; line += 10)
    program += std::to_string(line) + " LET A$=\"" + std::string(40, static_cast<char>('A' + line % 26)) + "\"\n";
  // The loop has already stepped the number past its last LET line, so this line sorts last. STR
  // joins the number at run time, so the expected text can't come from an echo of the source.
  program += std::to_string(line) + " PRINT \"LAST\"+STR(" + std::to_string(line) + ")\n";
  const std::string expected = "LAST" + std::to_string(line);
  struct Case {
    const char* what;
    uint8_t level;
    const char* options;
  } const cases[] = {{"level 1", 1, ""}, {"level 2 SECURE", 2, "SECURE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteSetup setup;
    setup.peer.level = c.level;
    setup.peer.seed = 23;
    setup.map_options = c.options;
    // A new fixture for each case, so the exact request counts below start from zero.
    RemoteFixture f(setup);
    const KbasicRun saved = f.run(program + "SAVE \"BIGPROG\",60000,1,0\n", {}, 60);
    EXPECT_EQ(script_status(saved.out), 0) << saved.out.substr(0, 400);
    EXPECT_EQ(f.peer().requests(28).size(), 1u);
    EXPECT_EQ(f.peer().requests(63).size(), 1u);
    std::vector<uint64_t> offsets;
    for (const auto& m : f.peer().requests(38)) offsets.push_back(load_be48(m.data() + 25));
    // Stops here when there are too few writes, as the next lines index three offsets.
    ASSERT_GE(offsets.size(), 3u);
    EXPECT_EQ(offsets[0], 0u);
    EXPECT_EQ(offsets[1], 26u);
    EXPECT_EQ(offsets[2], 38u);
    const KbasicRun loaded = f.run("LOAD \"BIGPROG\"\nRUN\n", {}, 60);
    EXPECT_NE(loaded.out.find(expected), std::string::npos) << loaded.out.substr(0, 400) << loaded.err;
    EXPECT_EQ(f.peer().requests(39).size(), 1u);
  }
}
