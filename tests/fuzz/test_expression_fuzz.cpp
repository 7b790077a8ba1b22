// Random expressions over the operators and the built-in functions, typed
// as immediate PRINT and LET lines, through the compiler and the main loop.
// Every line gives a value or an error number; nothing crashes, hangs or
// draws a sanitizer report. The suite replays the corpus and runs a few
// seconds from a fixed seed; FUZZ_SECONDS and FUZZ_SEED make a long run.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "basic_text_gen.h"
#include "fuzz_runner.h"

namespace {

TEST(ExpressionFuzz, CorpusLinesEndCleanly) {
  const auto files = fuzz_corpus("expressions");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    const FuzzOutcome r = run_console_session(fuzz_read_file(f.string()), 20);
    EXPECT_FALSE(r.finding) << f.filename() << ": " << r.what << "\n" << r.err;
    EXPECT_FALSE(r.timed_out) << f.filename();
  }
}

TEST(ExpressionFuzz, RandomExpressionsEndCleanly) {
  const uint64_t seed = fuzz_seed(0x45585052);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(fuzz_seconds(3));
  unsigned runs = 0, findings = 0;
  for (uint64_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    FuzzRng rng(seed + i);
    const std::string input = basic_gen::expression_session(rng);
    // No expression loops: a session that runs out of time is a hang.
    const FuzzOutcome r = run_console_session(input, 20);
    ++runs;
    if (r.finding || r.timed_out) {
      ++findings;
      fuzz_save_finding("expressions", input, seed + i);
      ADD_FAILURE() << "seed " << (seed + i) << ": " << (r.timed_out ? "hang" : r.what) << "\n--- input\n"
                    << input << "--- stderr\n" << r.err;
      if (findings >= 5) break;
    }
  }
  std::cout << "expression sessions: " << runs << " runs, " << findings << " findings\n";
  EXPECT_GT(runs, 0u);
}

}  // namespace
