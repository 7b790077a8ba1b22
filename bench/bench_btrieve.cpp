// Btrieve files against their native peers, as programs use them: kbasic
// runs the same program on a Btrieve DIRECT file (PRM BTRIEVE: every READ
// is a get with the lock bias, a get position and an unlock), on a native
// MSORT file with the same key as its only sort (the same engine under the
// ISAM layer) and on a native DIRECT file. 100,000 records of a 7-byte key
// and 40 bytes of data are written once; then 100,000 sequential READs,
// 100,000 READ KEY= in a scattered order and 10,000 EXTRACT/WRITE pairs,
// each by one task and by two at once. The times are whole runs of kbasic
// (start-up included, the same for every kind); the difference between the
// kinds is the layer's own cost.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRecords = 100000;

enum class Kind { kBtrieve, kMsort, kDirect };

std::string ipl(bool btrieve) {
  return std::string("CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=10,STACK=2048\n") +
         (btrieve ? "PRM BTRIEVE\n" : "") + "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The key of record i, and the statements that read and write it.
const char* kKeyOf = "K$=STR(1000000+J); K$=\"K\"+K$(2,6)";

std::string read_by_key() { return "READ (1,KEY=K$)A$"; }
std::string write_by_key(Kind k, const std::string& data) {
  return k == Kind::kMsort ? "WRITE (1)K$+" + data : "WRITE (1,KEY=K$)" + data;
}

std::string program(const std::string& body) {
  return "10 OPEN (1)\"F\"\n" + body + "\n9000 PRINT \"DONE\"\n9010 END\nRUN\n";
}

std::string g_dirs[3];

// The directories go when the run ends.
void remove_dirs() {
  for (const std::string& d : g_dirs)
    if (!d.empty() && std::system(("rm -rf '" + d + "'").c_str()) != 0) std::perror("rm");
}

// A directory with the file of kind k holding kRecords records.
std::string prepared(Kind k) {
  std::string* dirs = g_dirs;
  if (dirs[0].empty() && dirs[1].empty() && dirs[2].empty()) std::atexit(remove_dirs);
  std::string& dir = dirs[static_cast<int>(k)];
  if (!dir.empty()) return dir;
  char tmpl[] = "/tmp/kbbtrv.XXXXXX";
  dir = mkdtemp(tmpl);
  write_file(dir + "/IPLINPUT.TXT", ipl(k == Kind::kBtrieve));
  write_file(dir + "/TERMINAL", "");
  const std::string make = k == Kind::kMsort ? "MSORT \"F\",[1:7],100000,50\n" : "DIRECT \"F\",7,100000,40\n";
  write_file(dir + "/make.txt", make);
  write_file(dir + "/fill.txt",
             program("20 FOR J=0 TO " + std::to_string(kRecords - 1) + "\n30 " + kKeyOf + "\n40 " +
                            write_by_key(k, "\"DATA OF THE RECORD\"") + "\n50 NEXT J"));
  const std::string cmd = "cd '" + dir + "' && '" KBASIC_PATH "' < make.txt > /dev/null 2>&1 && '" KBASIC_PATH
                          "' < fill.txt > fill.out 2>&1";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "filling %s failed\n", dir.c_str());
  return dir;
}

// Runs the program in `tasks` kbasic processes at once; the seconds until
// the last one ends.
double run(Kind k, const std::string& name, const std::string& body, int tasks) {
  const std::string dir = prepared(k);
  write_file(dir + "/" + name + ".txt", program(body));
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (int t = 0; t < tasks; ++t) {
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string cmd = "cd '" + dir + "' && exec '" KBASIC_PATH "' < " + name + ".txt > " + name +
                              std::to_string(t) + ".out 2>&1";
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bench(benchmark::State& state, Kind k, const std::string& name, const std::string& body, int operations) {
  const int tasks = static_cast<int>(state.range(0));
  for (auto _ : state) state.SetIterationTime(run(k, name, body, tasks));
  state.counters["operations_per_second"] =
      benchmark::Counter(static_cast<double>(operations) * tasks * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

const std::string kSequential = "20 READ (1,KEY=\"K000000\")A$\n30 FOR I=2 TO " + std::to_string(kRecords) +
                                "\n40 READ (1)A$\n50 NEXT I";
std::string scattered() {
  return "20 FOR I=1 TO " + std::to_string(kRecords) + "\n30 J=MOD(I*7919," + std::to_string(kRecords) + ")\n40 " +
         kKeyOf + "\n50 " + read_by_key() + "\n60 NEXT I";
}
std::string changes(Kind k) {
  return "20 FOR I=1 TO 10000\n30 J=MOD(I*7919," + std::to_string(kRecords) + ")\n40 " + kKeyOf +
         "\n50 EXTRACT (1,KEY=K$)A$\n60 " + write_by_key(k, "\"CHANGED RECORD DATA\"") + "\n70 NEXT I";
}

void BM_SequentialRead(benchmark::State& state, Kind k) { bench(state, k, "seq", kSequential, kRecords); }
void BM_KeyedRead(benchmark::State& state, Kind k) { bench(state, k, "keyed", scattered(), kRecords); }
void BM_ExtractWrite(benchmark::State& state, Kind k) { bench(state, k, "change", changes(k), 10000); }

#define KB_BTRIEVE_BENCH(fn)                                                                                  \
  BENCHMARK_CAPTURE(fn, btrieve_direct, Kind::kBtrieve)->Arg(1)->Arg(2)->UseManualTime()->Iterations(3);     \
  BENCHMARK_CAPTURE(fn, native_msort, Kind::kMsort)->Arg(1)->Arg(2)->UseManualTime()->Iterations(3);         \
  BENCHMARK_CAPTURE(fn, native_direct, Kind::kDirect)->Arg(1)->Arg(2)->UseManualTime()->Iterations(3)

KB_BTRIEVE_BENCH(BM_SequentialRead);
KB_BTRIEVE_BENCH(BM_KeyedRead);
KB_BTRIEVE_BENCH(BM_ExtractWrite);

}  // namespace
