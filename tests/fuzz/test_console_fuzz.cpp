// Random console sessions through the real top level: numbered lines and
// immediate statements mixed with RUN, LIST, GOTO, GOSUB, FOR/NEXT, DIM,
// string operations and errors. Each session must end in a report or a
// result, never a crash or a sanitizer report. The suite replays the
// checked-in corpus and runs a few seconds of sessions from a fixed seed;
// FUZZ_SECONDS and FUZZ_SEED make a long run (tests/fuzz/README.md).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "basic_text_gen.h"
#include "fuzz_runner.h"

namespace {

TEST(ConsoleFuzz, CorpusSessionsEndCleanly) {
  const auto files = fuzz_corpus("console");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    const FuzzOutcome r = run_console_session(fuzz_read_file(f.string()), 20);
    EXPECT_FALSE(r.finding) << f.filename() << ": " << r.what << "\n" << r.err;
    EXPECT_FALSE(r.timed_out) << f.filename();
  }
}

TEST(ConsoleFuzz, RandomSessionsEndCleanly) {
  const uint64_t seed = fuzz_seed(0x4B42);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(fuzz_seconds(3));
  unsigned runs = 0, timeouts = 0, findings = 0;
  for (uint64_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    FuzzRng rng(seed + i);
    const std::string input = basic_gen::session(rng);
    // Sessions may loop (a FOR over a huge range): running out of time is
    // counted, not failed.
    const FuzzOutcome r = run_console_session(input, 3);
    ++runs;
    if (r.timed_out) ++timeouts;
    if (r.finding) {
      ++findings;
      fuzz_save_finding("console", input, seed + i);
      ADD_FAILURE() << "seed " << (seed + i) << ": " << r.what << "\n--- input\n" << input << "--- stderr\n" << r.err;
      if (findings >= 5) break;
    }
  }
  std::cout << "console sessions: " << runs << " runs, " << timeouts << " out of time, " << findings << " findings\n";
  EXPECT_GT(runs, 0u);
}

}  // namespace
