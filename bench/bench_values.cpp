// Cost per operation of the value stack and the decimal routines on the
// three numeric kinds.
#include <benchmark/benchmark.h>

#include <cstring>

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/value_stack.h"

namespace {

// Times single engine calls with Google Benchmark: pushes and pops, normalising, rounding,
// number-to-text and text-to-number conversion, and add, multiply and divide. Where a benchmark
// takes an argument, it picks the numeric kind (0 integer, 1 hundredths, 2 decimal), which selects
// the input and the label on the result. Cell inputs are built once, kept in a CellSource and
// reloaded in each iteration, because several of the timed calls work on the cell in place. The
// push benchmarks need Regions alive around their loop, and those that set g_precision put the old
// value back.
ValueCell sample(int kind) {
  switch (kind) {
    case 0: return make_integer_cell(123456789);
    case 1: return make_hundredths_cell(-1234567);
    default: return make_decimal_cell(-12345678901234, -5);
  }
}
// Spells the same values as sample(): -1234567 hundredths is -12345.67, and -12345678901234 with
// exponent -5 is -123456789.01234. Change both together, or the two text conversions no longer
// measure matching numbers.
const char* sample_text(int kind) {
  switch (kind) {
    case 0: return "123456789";
    case 1: return "-12345.67";
    default: return "-123456789.01234";
  }
}
// The input cell comes from memory as one 8-byte load each iteration, as an
// operand would from a variable; building it from constants byte by byte
// would measure a store-forwarding stall of the harness instead.
struct CellSource {
  // Volatile, so that each get() performs a real load and the compiler cannot fold the operand
  // into a constant.
  volatile uint64_t raw;
  explicit CellSource(const ValueCell& c) {
    uint64_t r;
    std::memcpy(&r, c.b, 8);
    raw = r;
  }
  ValueCell get() const {
    uint64_t r = raw;
    ValueCell c;
    std::memcpy(c.b, &r, 8);
    return c;
  }
};

// The argument indexes names unchecked, so a registered range must stay within 0 to 2.
void label(benchmark::State& state) {
  static const char* names[] = {"integer", "hundredths", "decimal14"};
  state.SetLabel(names[state.range(0)]);
}

struct Regions {
  Regions() { init_value_regions(1 << 20); }
  ~Regions() { free_value_regions(); }
};

void BM_PushPopCell(benchmark::State& state) {
  Regions r;
  CellSource in(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    ValueCell* top = push_cell(in.get());
    benchmark::DoNotOptimize(top);
    // Pops by moving the top up one cell; without it each iteration would use up another cell of
    // the region.
    ++g_eval_top;
  }
  label(state);
}

void BM_PushPopString(benchmark::State& state) {
  Regions r;
  const uint8_t text[] = "ABCDEFGHIJKLMNOP";
  for (auto _ : state) {
    ValueCell* top = push_string(text, 16);
    benchmark::DoNotOptimize(top);
    // Gives the string's bytes back by resetting the string top to where this string starts, read
    // while its cell is still on the stack.
    g_string_top = cell_string(*top);
    ++g_eval_top;
  }
}

// Unnormalised inputs of each kind's path: hundredths that are whole, and a
// decimal carrying trailing zeros (which takes normalise_decimal first).
void BM_Normalise(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  CellSource in(kind == 0 ? make_integer_cell(5) : kind == 1 ? make_hundredths_cell(-123400) : make_decimal_cell(1234567890123, -3));
  for (auto _ : state) {
    ValueCell c = in.get();
    benchmark::DoNotOptimize(c);
    normalise_number(&c);
    benchmark::DoNotOptimize(c);
  }
  label(state);
}

void BM_NormaliseDecimal(benchmark::State& state) {
  // Two trailing zeros to strip: 12345678901200 with exponent -3 equals 123456789012 with exponent
  // -1.
  CellSource in(make_decimal_cell(12345678901200, -3));
  for (auto _ : state) {
    ValueCell c = in.get();
    benchmark::DoNotOptimize(c);
    normalise_decimal(&c);
    normalise_number(&c);
    benchmark::DoNotOptimize(c);
  }
}

void BM_Round(benchmark::State& state) {
  // g_precision is global, so a value left behind would change what later benchmarks measure.
  int8_t saved = g_precision;
  g_precision = 1;
  CellSource in(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    ValueCell c = in.get();
    benchmark::DoNotOptimize(c);
    round_to_precision(&c);
    benchmark::DoNotOptimize(c);
  }
  g_precision = saved;
  label(state);
}

void BM_NumberToText(benchmark::State& state) {
  CellSource in(sample(static_cast<int>(state.range(0))));
  uint8_t out[24];
  for (auto _ : state) {
    ValueCell c = in.get();
    benchmark::DoNotOptimize(c);
    uint8_t* last = format_number_text(&c, out);
    benchmark::DoNotOptimize(last);
    // Makes the bytes written to out count as used, so their stores are not dropped.
    benchmark::ClobberMemory();
  }
  label(state);
}

void BM_TextToNumber(benchmark::State& state) {
  const char* t = sample_text(static_cast<int>(state.range(0)));
  uint16_t n = static_cast<uint16_t>(std::strlen(t));
  for (auto _ : state) {
    ValueCell c;
    int rc = parse_number_text(reinterpret_cast<const uint8_t*>(t), n, &c);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(c);
  }
  label(state);
}

// One binary operator on a pair of the same kind, as the main loop runs it.
template <ValueCell* (*Op)(ValueCell*)>
void BM_Operator(benchmark::State& state) {
  int8_t saved = g_precision;
  g_precision = 2;
  int kind = static_cast<int>(state.range(0));
  CellSource a(kind == 0 ? make_integer_cell(12345) : kind == 1 ? make_hundredths_cell(123456)
                                                              : make_decimal_cell(-12345678901234, -5));
  CellSource b(kind == 0 ? make_integer_cell(977) : kind == 1 ? make_hundredths_cell(1234)
                                                            : make_decimal_cell(98765432109876, -9));
  ValueCell pair[2];
  for (auto _ : state) {
    // Both operands are reloaded each time, so a result written into the pair cannot feed the next
    // iteration.
    pair[1] = a.get();
    pair[0] = b.get();
    ValueCell* r = Op(pair);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  g_precision = saved;
  label(state);
}

}  // namespace

// DenseRange includes both ends, giving one run for each of the kinds 0, 1 and 2.
BENCHMARK_TEMPLATE(BM_Operator, op_add)->DenseRange(0, 2);
BENCHMARK_TEMPLATE(BM_Operator, op_mul)->DenseRange(0, 2);
BENCHMARK_TEMPLATE(BM_Operator, op_div)->DenseRange(0, 2);
BENCHMARK(BM_PushPopCell)->DenseRange(0, 2);
BENCHMARK(BM_PushPopString);
BENCHMARK(BM_Normalise)->DenseRange(0, 2);
BENCHMARK(BM_NormaliseDecimal);
BENCHMARK(BM_Round)->DenseRange(0, 2);
BENCHMARK(BM_NumberToText)->DenseRange(0, 2);
BENCHMARK(BM_TextToNumber)->DenseRange(0, 2);
