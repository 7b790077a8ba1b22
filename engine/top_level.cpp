#include "engine/top_level.h"

#include <new>

#include "engine/console_output.h"
#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "startup/session_stage.h"
#include "terminals/host_console.h"

namespace {

constexpr int32_t kErrMemory = 33;

bool s_trap_armed = false;
int s_remembered_mode = kLoopRun;

// Every entry in error mode starts again from the declared precision.
void reset_working_precision() { g_precision = g_declared_precision; }

// Where the loop goes on after a jump to the trap with this value.
int mode_after_jump(int32_t jump) {
  g_error_number = static_cast<uint16_t>(jump);
  if (jump == kErrRestart) {
    g_error_number = 0;
    return kLoopRun;
  }
  if (jump == kErrZero) g_error_number = 0;
  reset_working_precision();
  return kLoopError;
}

}  // namespace

int run_top_level() {
  if (s_trap_armed) {
    run_main_loop(s_remembered_mode);
    return 0;
  }
  s_trap_armed = true;
  int mode = kLoopRun;
  for (;;) {
    int32_t jump;
    try {
      run_main_loop(mode);
      return 0;
    } catch (const BasicError& e) {
      jump = e.number;
    } catch (const std::bad_alloc&) {
      jump = kErrMemory;
    }
    mode = mode_after_jump(jump);
    s_remembered_mode = mode;
  }
}

void finish_task(int exit_code) {
  host_console_stop();
  exit_after_release(exit_code);
}

void write_ready_cycle(int stop_reason, const char* global_condition_text, bool quiet) {
  g_console_mode = 1;
  if (stop_reason != kStopPlain) {
    console_write_text("\033LF>>ESCAPE CONDITION ENCOUNTERED<<\033LF");
    if (stop_reason == kStopGlobalCondition) {
      if (global_condition_text != nullptr) console_write_text(global_condition_text);
      console_write_text("\033LF");
    } else {
      show_current_statement(0, false);
    }
  }
  if (!quiet) console_write_text("\033LFREADY\033LF");
}

// No program store exists yet, so there is never a program statement to
// list: the displays stay silent until the lister stands behind them.
void show_current_statement(uint16_t channel, bool with_prefix) {
  (void)channel;
  (void)with_prefix;
}

void trace_current_line(uint16_t channel) { (void)channel; }

void show_step_statement(const uint8_t* code, uint8_t separator, uint16_t line_number) {
  (void)code;
  (void)separator;
  (void)line_number;
}

void record_statement_position(const uint8_t* code, uint8_t separator) {
  (void)code;
  (void)separator;
}
