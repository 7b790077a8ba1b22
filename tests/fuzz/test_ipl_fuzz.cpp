// Fuzzed IPL configuration files through the real start-up of the kbasic
// binary: random bytes, huge numbers, a missing END line, INCLUDE lines
// that name each other or the file itself, lines over 150 characters. Each
// start ends in a configuration report or at READY, never in a crash, a
// hang or a sanitizer report. The suite replays the corpus and starts from a
// fixed seed for a few seconds; FUZZ_SECONDS and FUZZ_SEED make a long run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include "fuzz_runner.h"
#include "ipl_text_gen.h"

namespace {

// Starts kbasic on the configuration in `dir`.
FuzzOutcome start_with(const std::string& dir, const ipl_gen::IplFiles& f) {
  std::ofstream(dir + "/FUZZIPL.TXT", std::ios::binary) << f.main;
  std::ofstream(dir + "/INC1.TXT", std::ios::binary) << f.inc1;
  std::ofstream(dir + "/INC2.TXT", std::ios::binary) << f.inc2;
  // The task lock file a configured start claims its slot in.
  std::ofstream(dir + "/TERMINAL", std::ios::app).flush();
  // A partition the machine cannot give must be reported, not abort.
  const KbasicRun run = run_kbasic("PRINT 1\nRELEASE\n", {"FUZZIPL.TXT"},
                                   {"ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0", "SIZE=64000"}, dir, 30);
  FuzzOutcome r;
  r.out = run.out;
  r.err = run.err;
  if (run.status == 128 + SIGKILL) {
    r.finding = true;
    r.what = "hang";
  } else if (run.status > 128) {
    r.finding = true;
    r.what = "signal " + std::to_string(run.status - 128);
  }
  if (fuzz_sanitizer_report(run.err)) {
    r.finding = true;
    r.what = "sanitizer report";
  }
  return r;
}

TEST(IplFuzz, CorpusFilesGiveAReportOrStart) {
  const std::string dir = make_temp_dir();
  const auto files = fuzz_corpus("ipl");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    ipl_gen::IplFiles f;
    f.main = fuzz_read_file(path.string());
    f.inc1 = "PRM WAITLOCK=5\nINCLUDE INC2.TXT\nDEV T1,7,0,0,0,0,0,CON\n";
    f.inc2 = "INCLUDE INC1.TXT\nDEV D1,1,0,,0,0,0,.\n";
    const FuzzOutcome r = start_with(dir, f);
    EXPECT_FALSE(r.finding) << path.filename() << ": " << r.what << "\n" << r.err;
  }
}

TEST(IplFuzz, RandomFilesGiveAReportOrStart) {
  const std::string dir = make_temp_dir();
  const uint64_t seed = fuzz_seed(0x49504C);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(fuzz_seconds(3));
  unsigned runs = 0, started = 0, findings = 0;
  for (uint64_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    FuzzRng rng(seed + i);
    const ipl_gen::IplFiles f = ipl_gen::files(rng);
    const FuzzOutcome r = start_with(dir, f);
    ++runs;
    if (r.out.find("READY") != std::string::npos) ++started;
    if (r.finding) {
      ++findings;
      fuzz_save_finding("ipl", f.main, seed + i);
      ADD_FAILURE() << "seed " << (seed + i) << ": " << r.what << "\n--- FUZZIPL.TXT\n"
                    << f.main << "--- INC1.TXT\n" << f.inc1 << "--- INC2.TXT\n" << f.inc2 << "--- stderr\n" << r.err;
      if (findings >= 5) break;
    }
  }
  std::cout << "IPL files: " << runs << " starts, " << started << " reached READY, " << findings << " findings\n";
  EXPECT_GT(runs, 0u);
}

}  // namespace
