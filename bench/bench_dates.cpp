// NTD( and DTN( over 100,000 consecutive days under "DD-MON-YYYY HH:MI:SS",
// and DAY and TIM, each called as the main loop calls them. Compare with
// bench/bench_dates.py, which times Python's datetime on the same days.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/value_stack.h"
#include "functions/date_functions.h"

namespace {

// Times the date conversions in both directions and the two clock variables by putting operands on
// the value stack and calling the functions directly. Each benchmark owns its value regions
// through a local Regions object, and each call is preceded by a reset, so operands and results do
// not pile up over the 100,000 days.
constexpr int32_t kDays = 100000;
// The last day is 693598 + 99999 = 793597, 15 October 2173, so the range takes in 2000, a leap
// year, and 2100, which is not one.
constexpr int32_t kFirstDay = 693598;  // 1 January 1900
const char kMask[] = "DD-MON-YYYY HH:MI:SS";

struct Regions {
  Regions() { init_value_regions(1 << 20); }
  ~Regions() { free_value_regions(); }
};

ValueCell* push_text(const std::string& s) {
  return push_string(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

void BM_NtdHundredThousandDays(benchmark::State& state) {
  Regions regions;
  const std::string mask = kMask;
  for (auto _ : state) {
    for (int32_t d = 0; d < kDays; ++d) {
      reset_value_regions();
      push_integer(kFirstDay + d);
      // The function is handed the top cell alone, so the day number must already lie beneath the
      // mask.
      ValueCell* r = fn_ntd(push_text(mask));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDays);
}

void BM_DtnHundredThousandDays(benchmark::State& state) {
  Regions regions;
  const std::string mask = kMask;
  std::vector<std::string> texts;
  for (int32_t d = 0; d < kDays; ++d) {
    uint8_t out[64];
    uint32_t n = 0;
    // The texts are made ahead of the timed loop, so formatting them does not count. The length
    // comes from n; no terminator is relied on.
    write_date_text(make_integer_cell(kFirstDay + d), reinterpret_cast<const uint8_t*>(mask.data()),
                    static_cast<uint32_t>(mask.size()), out, sizeof out, &n);
    texts.emplace_back(reinterpret_cast<char*>(out), n);
  }
  for (auto _ : state) {
    for (const std::string& t : texts) {
      reset_value_regions();
      push_text(t);
      ValueCell* r = fn_dtn(push_text(mask));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDays);
}

void BM_Day(benchmark::State& state) {
  Regions regions;
  for (auto _ : state) {
    reset_value_regions();
    benchmark::DoNotOptimize(sysvar_day(g_eval_top));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Tim(benchmark::State& state) {
  Regions regions;
  for (auto _ : state) {
    reset_value_regions();
    benchmark::DoNotOptimize(sysvar_tim(g_eval_top));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_NtdHundredThousandDays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtnHundredThousandDays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Day);
BENCHMARK(BM_Tim);
