// Shared pieces of the generator-driven fuzzers: a seeded random source, a
// run of the real top level in a child process with a time limit, and the
// verdict on how the child ended. A sanitizer report, a signal other than
// the time limit's, or a hang where the input cannot loop is a finding.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "frontend/instance.h"
#include "support/run_kbasic.h"
#include "terminals/host_console.h"

// splitmix64: small, fast and the same on every machine for a given seed.
struct FuzzRng {
  uint64_t state;
  explicit FuzzRng(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
  bool chance(uint32_t percent) { return below(100) < percent; }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
};

struct FuzzOutcome {
  bool finding = false;    // crash or sanitizer report
  bool timed_out = false;  // the child ran into the time limit
  std::string out, err;
  std::string what;        // why it is a finding
};

inline std::string fuzz_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool fuzz_sanitizer_report(const std::string& err) {
  return err.find("AddressSanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos ||
         err.find("LeakSanitizer") != std::string::npos;
}

// The verdict on a child's wait status and its standard error.
inline void fuzz_judge(int status, FuzzOutcome* r) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGALRM || sig == SIGKILL) {
      r->timed_out = true;
    } else {
      r->finding = true;
      r->what = "signal " + std::to_string(sig);
    }
  }
  if (fuzz_sanitizer_report(r->err)) {
    r->finding = true;
    r->what = "sanitizer report";
  }
}

// Types `input` at the console of the real top level, run in a forked
// child of this process (as the CALL tests do); the child ends when the
// input runs out or after `seconds`.
inline FuzzOutcome run_console_session(const std::string& input, unsigned seconds) {
  static const std::string dir = make_temp_dir();
  const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  {
    std::ofstream(in_path, std::ios::binary) << input;
  }
  const pid_t child = fork();
  if (child == 0) {
    const int in_fd = open(in_path.c_str(), O_RDONLY);
    const int out_fd = open(out_path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    const int err_fd = open(err_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(err_fd, 2);
    if (chdir(dir.c_str()) != 0) _exit(4);
    signal(SIGALRM, SIG_DFL);
    alarm(seconds);
    host_console_start_mode(in_fd, out_fd, false);
    if (grow_io_buffer(40000) != 0) _exit(3);
    open_console_channel();
    ensure_interpreter_memory();
    g_console_pending = 1;
    run_top_level();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  FuzzOutcome r;
  r.out = fuzz_read_file(out_path);
  r.err = fuzz_read_file(err_path);
  fuzz_judge(status, &r);
  return r;
}

// The files of a checked-in corpus folder, sorted.
inline std::vector<std::filesystem::path> fuzz_corpus(const std::string& name) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir = std::filesystem::path(KB_SOURCE_DIR) / "tests/fuzz/corpus" / name;
  if (std::filesystem::is_directory(dir))
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// How long the random part runs: FUZZ_SECONDS (long runs by hand), else
// the short default of the suite; the seed from FUZZ_SEED, else fixed.
inline double fuzz_seconds(double fallback) {
  const char* s = std::getenv("FUZZ_SECONDS");
  return s && *s ? std::atof(s) : fallback;
}
inline uint64_t fuzz_seed(uint64_t fallback) {
  const char* s = std::getenv("FUZZ_SEED");
  return s && *s ? std::strtoull(s, nullptr, 0) : fallback;
}
// Where a long run keeps the inputs of its findings (FUZZ_SAVE_DIR), so
// that they can join the corpus.
inline void fuzz_save_finding(const std::string& kind, const std::string& input, uint64_t seed) {
  const char* d = std::getenv("FUZZ_SAVE_DIR");
  if (!d || !*d) return;
  std::filesystem::create_directories(d);
  std::ofstream(std::string(d) + "/" + kind + "_" + std::to_string(seed), std::ios::binary) << input;
}
