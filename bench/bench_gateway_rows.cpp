// Gateway tables through kbasic: a table of 200 ten-character columns
// behind the gateway test peer on 127.0.0.1, read from first to last row
// by READ RECORD and written by WRITE RECORD (each write a locked
// existence check and an insert). The figure is microseconds per row: the
// time of the run less that of a run that only opens and closes the table,
// divided by the rows; kbasic_cpu_us_per_row counts kbasic's own CPU time
// only (the peer's, which sorts its rows for every request, is left out).
// Run by hand (bench/README.md).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/gateway_peer.h"
#include "support/peer_installation.h"
#include "support/run_kbasic.h"
#include "tools/dict_build/dict_text.h"

namespace {

constexpr int kColumns = 200;
constexpr int kWidth = 10;
constexpr int kRows = 2000;

std::string dictionary() {
  std::string t = "FORMAT WIDE\n";
  for (int i = 1; i <= kColumns; ++i)
    t += "FIELD C" + std::to_string(i) + " LEN=" + std::to_string(kWidth) + (i == 1 ? " KEY\n" : "\n");
  return t + "LINK WIDE KIND=M DATA=D2:WIDE FORMAT=WIDE\n";
}

gateway_peer::Table wide_table(int rows) {
  gateway_peer::Table t;
  for (int i = 1; i <= kColumns; ++i) t.columns.push_back({"C" + std::to_string(i), kWidth});
  t.keys = {{gateway_peer::KeyPart{1}}};
  for (int r = 0; r < rows; ++r) {
    std::vector<std::string> row;
    char key[16];
    std::snprintf(key, sizeof key, "R%06d", r);
    row.push_back(key);
    // Half the columns full, half with trailing blanks, as rows are.
    for (int i = 2; i <= kColumns; ++i) row.push_back(i % 2 ? "ABCDEFGHIJ" : "ABC");
    t.rows.push_back(row);
  }
  return t;
}

struct Setup {
  gateway_peer::Peer peer;
  std::string dir;
  Setup() {
    dir = make_peer_installation("G1:127.0.0.1:" + std::to_string(peer.port()), "PRM WAITLOCK=9,STACK=2048\n",
                                 "DEV D2,1,0,1,0,0,0,G1:SCOTT/AB\n");
    run_kbasic(dictbuild::basic_script(dictbuild::build_records(dictionary())), {}, {}, dir, 120);
  }
};

double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Cost {
  double wall = 0, cpu = 0;
};

Cost cost_of(Setup& s, const std::string& program) {
  const double c0 = children_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  run_kbasic(program, {}, {}, s.dir, 600);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), children_cpu() - c0};
}

void per_row(benchmark::State& state, const Cost& run, const Cost& base) {
  state.counters["us_per_row"] = (run.wall - base.wall) / kRows * 1e6;
  state.counters["kbasic_cpu_us_per_row"] = (run.cpu - base.cpu) / kRows * 1e6;
}

const char* kOpenClose = "OPEN (1,OPT=\"LINK\")\"WIDE\"\nCLOSE (1)\n";

void BM_GatewayReadRow(benchmark::State& state) {
  Setup s;
  s.peer.put_table("WIDE", wide_table(kRows));
  const std::string reads =
      "10 OPEN (1,OPT=\"LINK\")\"WIDE\"\n20 READ RECORD (1,END=40)X$; N=N+1; GOTO 20\n40 PRINT N; CLOSE (1)\nRUN\n";
  for (auto _ : state) per_row(state, cost_of(s, reads), cost_of(s, kOpenClose));
}

void BM_GatewayWriteRow(benchmark::State& state) {
  for (auto _ : state) {
    Setup s;
    s.peer.put_table("WIDE", wide_table(0));
    std::string writes = "10 OPEN (1,OPT=\"LINK\")\"WIDE\"\n20 X$=DIM(" + std::to_string(kColumns * kWidth) +
                         ",\"A\")\n30 FOR I=1 TO " + std::to_string(kRows) +
                         "\n40 X$(1,6)=STR(I:\"000000\"); WRITE RECORD (1)X$\n50 NEXT I\n60 CLOSE (1)\nRUN\n";
    per_row(state, cost_of(s, writes), cost_of(s, kOpenClose));
  }
}

}  // namespace

BENCHMARK(BM_GatewayReadRow)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatewayWriteRow)->Iterations(3)->Unit(benchmark::kMillisecond);
