// Dispatch speed of the main loop: the operands of typical statements
// evaluated for their values, and LET items run through their executor.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/compile_statement.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"

namespace {

// The immediate line compiled from text, with the position of its first
// operand (behind the statement code).
const uint8_t* immediate(const std::string& text) {
  ensure_interpreter_memory();
  reset_value_regions();
  const std::vector<uint8_t> rec = compile_line_text(0, text);
  return set_immediate_line(rec.data(), static_cast<uint32_t>(rec.size()));
}

void BM_EvaluateExpression(benchmark::State& state) {
  const uint8_t* line = immediate("PRINT 2*(A+B*3-C/4)+X*0");
  for (auto _ : state) {
    reset_value_regions();
    g_cur_line = line;
    g_code_ptr = line + 6;
    benchmark::DoNotOptimize(run_main_loop(kLoopValues));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LetItems(benchmark::State& state) {
  const uint8_t* line = immediate("LET A=A+1,B$=\"ABCDEF\",B$(3,2)=\"WXYZ\"");
  for (auto _ : state) {
    g_cur_line = line;
    g_code_ptr = line + 4;
    for (int item = 0; item < 3; ++item) {
      reset_value_regions();
      g_stmt_code = kStmtLet;
      run_main_loop(kLoopOperands);
      g_eval_top = stmt_let(g_eval_top);
    }
  }
  state.SetItemsProcessed(state.iterations() * 3);
}

}  // namespace

BENCHMARK(BM_EvaluateExpression);
BENCHMARK(BM_LetItems);
