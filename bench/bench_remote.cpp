// Remote file-server requests as a program meets them: kbasic against the
// stand-alone test peer (`remote_peer`, built with the tests) on loopback,
// writing and then reading by key --records= 100-byte records (default
// 100,000) of a DIRECT file on the server's disk, at server level 0, 1 and
// 2 with SECURE scrambling; and SAVE and LOAD of a 50 KB program. Each
// figure is the time of the whole program less that of the same program
// without the requests, per request. bench/run_remote_bench.sh adds the
// system calls per request (strace -c) and the floor, a plain C ping-pong
// of the same message sizes (bench/peers/remote_pingpong.c).
//
//   KB_REMOTE_PEER=build/tests/remote_peer build-bench/bench/bench_remote
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_records_main.h"

namespace {

uint32_t g_records = 100000;

std::string peer_path() {
  const char* p = std::getenv("KB_REMOTE_PEER");
  return p != nullptr ? p : std::string(KB_SOURCE_DIR) + "/build/tests/remote_peer";
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The stand-alone peer, serving until it is destroyed.
struct PeerProcess {
  pid_t pid = -1;
  int to_peer = -1;
  int port = 0;
  std::string root;

  PeerProcess(int level, int seed) {
    root = std::filesystem::temp_directory_path() / ("kb_remote_bench_peer_" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/srv");
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string exe = peer_path(), l = std::to_string(level), s = std::to_string(seed);
      execl(exe.c_str(), exe.c_str(), "--root", root.c_str(), "--level", l.c_str(), "--seed", s.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_peer = in[1];
    char line[32] = {};
    ssize_t n = read(out[0], line, sizeof line - 1);
    close(out[0]);
    port = n > 0 ? std::atoi(line) : 0;
  }
  ~PeerProcess() {
    if (to_peer >= 0) close(to_peer);
    if (pid > 0) waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(root);
  }
};

// An installation whose D1 is on the peer; kbasic runs there.
struct Installation {
  std::string dir;
  Installation(int port, bool secure) {
    dir = std::filesystem::temp_directory_path() / ("kb_remote_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write_file(dir + "/SERVER.MAP", "R1:127.0.0.1:" + std::to_string(port) + (secure ? ":SECURE" : "") + "\n");
    write_file(dir + "/IPLINPUT.TXT",
               "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=2,STACK=2048\n"
               "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nDEV D1,1,0,2,0,0,0,R1:/srv\nIPL 0,255,\nEND\n");
    write_file(dir + "/TERMINAL", "");
    const std::string kbasic = KBASIC_PATH;
    std::filesystem::copy_file(kbasic.substr(0, kbasic.rfind('/')) + "/TCONFIG8", dir + "/TCONFIG8",
                               std::filesystem::copy_options::overwrite_existing);
  }
  ~Installation() { std::filesystem::remove_all(dir); }

  // The best of three runs: the host's load only ever adds time.
  double best(const std::string& program) const {
    double least = -1;
    for (int i = 0; i < 3; ++i) {
      const double t = run(program);
      if (t < 0) return -1;
      if (least < 0 || t < least) least = t;
    }
    return least;
  }

  // Seconds the program took, or a negative number when it failed.
  double run(const std::string& program) const {
    const std::string input = dir + "/bench.in";
    write_file(input, program);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int in = open(input.c_str(), O_RDONLY);
      const int null = open("/dev/null", O_WRONLY);
      dup2(in, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(KBASIC_PATH, KBASIC_PATH, nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
  }
};

std::string records_program(bool write, bool read) {
  const std::string n = std::to_string(g_records);
  std::string p = "10 DIRECT \"BR\",10," + std::to_string(g_records + 16) + ",100,1,0\n"
                  "20 OPEN (1)\"BR\"\n"
                  "30 R$=\"\"; FOR I=1 TO 10; R$=R$+\"ABCDEFGHIJ\"; NEXT I\n";
  if (write) p += "40 FOR I=1 TO " + n + "; WRITE RECORD (1,KEY=STR(I:\"0000000000\"))R$; NEXT I\n";
  if (read) p += "50 FOR I=1 TO " + n + "; READ RECORD (1,KEY=STR(I:\"0000000000\"))A$; NEXT I\n";
  return p + "60 CLOSE (1)\n70 ERASE \"BR\"\n80 RELEASE\nRUN\n";
}

void records(benchmark::State& state, int level, bool secure) {
  PeerProcess peer(level, secure ? 77 : 0);
  Installation inst(peer.port, secure);
  double write_us = 0, request_us = 0;
  for (auto _ : state) {
    const double base = inst.best(records_program(false, false));
    const double writes = inst.best(records_program(true, false));
    const double both = inst.best(records_program(true, true));
    if (base < 0 || writes < 0 || both < 0) {
      state.SkipWithError("kbasic or the peer failed");
      return;
    }
    write_us = (writes - base) * 1e6 / g_records;
    request_us = (both - base) * 1e6 / (2.0 * g_records);
  }
  // The reads' own share is request_us * 2 - write_us.
  state.counters["write_us"] = write_us;
  state.counters["request_us"] = request_us;
}

void save_load(benchmark::State& state, int level, bool secure) {
  PeerProcess peer(level, secure ? 77 : 0);
  Installation inst(peer.port, secure);
  // A program of about 50 KB: 700 lines of 70 characters.
  std::string lines;
  for (int i = 1; i <= 700; ++i)
    lines += std::to_string(i * 10) + " PRINT \"" + std::string(60, static_cast<char>('A' + i % 26)) + "\"\n";
  const std::string save = lines + "SAVE \"BIG\",60000,1,0\nRELEASE\n";
  const std::string load = "LOAD \"BIG\"\nRELEASE\n";
  double save_ms = 0, load_ms = 0;
  for (auto _ : state) {
    // SAVE refuses a name that exists: one run of it, the others best of three.
    const double base = inst.best(lines + "RELEASE\n");
    const double saved = inst.run(save);
    const double start = inst.best("RELEASE\n");
    const double loaded = inst.best(load);
    if (base < 0 || saved < 0 || start < 0 || loaded < 0) {
      state.SkipWithError("kbasic or the peer failed");
      return;
    }
    save_ms = (saved - base) * 1e3;
    load_ms = (loaded - start) * 1e3;
    inst.run("ERASE \"BIG\"\nRELEASE\n");
  }
  state.counters["save_ms"] = save_ms;
  state.counters["load_ms"] = load_ms;
}

}  // namespace

BENCHMARK_CAPTURE(records, level0, 0, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(records, level1, 1, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(records, level2_secure, 2, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save_load, level1, 1, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save_load, level2_secure, 2, true)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return run_benchmarks_with_records(argc, argv, &g_records);
}
