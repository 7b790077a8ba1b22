// Throughput of CRC(, HSH(, DCM( and UCM( on 64,000-byte strings (random
// and run-heavy), of the field codec (STR( and NUM( with NTP=) for types 0,
// 3, 6, 9 and 10 at SIZ=8, of PACK/UNPACK ARRAY of 10,000 elements, and the
// cost of SYSTEM "true" against a bare posix_spawn of sh -c true.
// The CRC peer figure comes from bench/peers/crc_peer.py (python3-crcmod's
// C extension).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/value_stack.h"
#include "functions/checksum_functions.h"
#include "functions/field_codec.h"

extern char** environ;

namespace {

constexpr uint32_t kBytes = 64000;

std::vector<uint8_t> sample_bytes(bool runs) {
  std::mt19937 rng(64000);
  std::vector<uint8_t> v(kBytes);
  for (uint32_t i = 0; i < kBytes;) {
    const uint32_t n = runs ? 1 + rng() % 40 : 1;
    const uint8_t b = static_cast<uint8_t>(rng());
    for (uint32_t k = 0; k < n && i < kBytes; ++k) v[i++] = b;
  }
  return v;
}

void label(benchmark::State& state) { state.SetLabel(state.range(0) ? "run-heavy" : "random"); }

// A headless kbasic in a scratch directory fed the program text.
void run_kbasic_program(const std::string& program) {
  static const std::string dir = [] {
    char t[] = "/tmp/kb_bench_XXXXXX";
    const char* made = mkdtemp(t);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  FILE* p = popen(("cd '" + dir + "' && " KBASIC_PATH " > /dev/null").c_str(), "w");
  if (p == nullptr) return;
  std::fwrite(program.data(), 1, program.size(), p);
  pclose(p);
}

void BM_Crc(benchmark::State& state) {
  const auto data = sample_bytes(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(crc_bytes(data.data(), kBytes, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
  label(state);
}

void BM_Hsh(benchmark::State& state) {
  const auto data = sample_bytes(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(hash16_update(data.data(), kBytes, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
  label(state);
}

void BM_Dcm(benchmark::State& state) {
  const auto data = sample_bytes(state.range(0) != 0);
  std::vector<uint8_t> out;
  out.reserve(70000);
  for (auto _ : state) {
    out.clear();
    compress_bytes(data.data(), kBytes, 1u << 20, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
  label(state);
}

void BM_Ucm(benchmark::State& state) {
  const auto data = sample_bytes(state.range(0) != 0);
  std::vector<uint8_t> packed, out;
  compress_bytes(data.data(), kBytes, 1u << 20, &packed);
  out.reserve(70000);
  for (auto _ : state) {
    out.clear();
    expand_bytes(packed.data(), static_cast<uint32_t>(packed.size()), 1u << 20, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
  label(state);
}

struct Regions {
  Regions() { init_value_regions(1 << 20); }
  ~Regions() { free_value_regions(); }
};

// One encoding and one decoding of 123456 (1234.56 for the text and IEEE
// types) per iteration; SIZ=8, but 6 for type 6, whose PCK( holds at most 6
// bytes.
void BM_FieldRoundTrip(benchmark::State& state) {
  Regions r;
  const int type = static_cast<int>(state.range(0));
  const ValueCell value = type == 6 || type == 3 || type == 10 ? make_integer_cell(123456) : make_hundredths_cell(123456);
  for (auto _ : state) {
    push_cell(value);
    push_integer(type);
    ValueCell* top = push_integer(type == 6 ? 6 : 8);
    ValueCell* field = op_number_to_field(top);
    g_eval_top = field;
    top = push_integer(type);
    ValueCell* number = op_field_to_number(top);
    benchmark::DoNotOptimize(number->b[0]);
    g_eval_top = g_eval_base;
    g_string_top = g_string_floor;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
  state.SetLabel("type " + std::to_string(type));
}

// A program that packs and unpacks a 10,000-element array 20 times.
void BM_PackUnpackArray(benchmark::State& state) {
  const std::string program =
      "10 DIM A$[9999]; FOR I=0 TO 9999; A$[I]=STR(I); NEXT I\n"
      "20 FOR N=1 TO 20; PACK ARRAY A$[ALL],P$; UNPACK ARRAY P$,B$[ALL]; NEXT N\n"
      "30 PRINT B$[9999]\nRUN\n";
  for (auto _ : state) run_kbasic_program(program);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 20);
}

void BM_SystemTrue(benchmark::State& state) {
  std::string program = "10 FOR N=1 TO 100; SYSTEM \"true\"; NEXT N\nRUN\n";
  for (auto _ : state) run_kbasic_program(program);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100);
}

void BM_SpawnShTrue(benchmark::State& state) {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
      int status;
      waitpid(pid, &status, 0);
    }
  }
}

}  // namespace

BENCHMARK(BM_Crc)->Arg(0)->Arg(1);
BENCHMARK(BM_Hsh)->Arg(0)->Arg(1);
BENCHMARK(BM_Dcm)->Arg(0)->Arg(1);
BENCHMARK(BM_Ucm)->Arg(0)->Arg(1);
BENCHMARK(BM_FieldRoundTrip)->Arg(0)->Arg(3)->Arg(6)->Arg(9)->Arg(10);
BENCHMARK(BM_PackUnpackArray)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SystemTrue)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SpawnShTrue)->Unit(benchmark::kMicrosecond);
