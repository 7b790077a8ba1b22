// Dispatch speed of the main loop: the operands of typical statements
// evaluated for their values, and LET items run through their executor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/compile_statement.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "frontend/instance.h"
#include "statements/statement_table.h"
#include "support/held_program.h"
#include "terminals/host_console.h"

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

// CALL of a program held in memory with five arguments, its ENTER and its
// EXIT, run by the real top level in a child process (a resident program
// cannot be set up from the console). Each iteration is one child running
// kCalls calls; the time per call is reported.
void BM_CallEnterExit(benchmark::State& state) {
  constexpr int kCalls = 20000;
  char dir_template[] = "/tmp/kbbench.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string in_path = dir + "/in";
  const std::string input = "10 FOR I=1 TO " + std::to_string(kCalls) +
                            "\n20 CALL \"SUB\",X,Y,Z,P$,Q$\n30 NEXT I\n40 PRINT X\nRUN\n";
  const int fd = open(in_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0 || write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    state.SkipWithError("cannot write the console input");
    return;
  }
  close(fd);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      const int in_fd = open(in_path.c_str(), O_RDONLY);
      const int out_fd = open("/dev/null", O_WRONLY);
      if (chdir(dir.c_str()) != 0) _exit(4);
      host_console_start_mode(in_fd, out_fd, false);
      if (grow_io_buffer(40000) != 0) _exit(3);
      open_console_channel();
      ensure_interpreter_memory();
      hold_program_in_memory("SUB", {"10 ENTER A,B,C,D$,E$", "20 A=A+1; E$=D$", "30 EXIT"});
      g_console_pending = 1;
      run_top_level();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds / kCalls);
  }
  state.SetItemsProcessed(state.iterations());
  unlink(in_path.c_str());
  rmdir(dir.c_str());
}

}  // namespace

BENCHMARK(BM_EvaluateExpression);
BENCHMARK(BM_LetItems);
BENCHMARK(BM_CallEnterExit)->UseManualTime()->Iterations(5);
