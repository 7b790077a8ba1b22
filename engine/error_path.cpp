// The error path: after a raised error the top level re-enters the loop
// here, and the error goes to its ERC= or ERR= target, the SETERR line,
// back to the caller, or to the console.
#include <cstdio>

#include "engine/big_endian.h"
#include "engine/call_frames.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "startup/prm_options.h"
#include "statements/statement_table.h"
#include "statements/stmt_io.h"
#include "terminals/terminal_links.h"

uint16_t g_error_line = 0;
int32_t g_error_offset = 0;
uint16_t g_error_channel = 0;
uint8_t g_saved_stmt_code = 0;
int32_t g_seterr_line = 0;
int32_t g_seterr_armed = 0;
uint8_t g_seterr_off = 0;
int32_t g_set_erc = 0;
int32_t g_erc = 0;
uint8_t g_retry_pending = 0;

namespace {

void clear_error_targets() { g_opt_err = g_opt_fn_err = g_opt_erc = g_opt_fn_erc = 0; }

void record_error_position() {
  g_error_line = g_line_number;
  g_error_offset = g_stmt_offset;
  g_saved_stmt_code = g_stmt_code;
  if (g_channel_number != 0) g_error_channel = g_channel_number;
}

// A label number where a line is expected becomes the label's line.
int32_t target_line(int32_t target) {
  if (target >= 0) return target;
  const uint8_t* line = label_line(static_cast<uint16_t>(-target));
  return line == nullptr ? 0 : stored_line_number(line);
}

// An ERC error goes on with the statement after the failing one.
void continue_after_failing_statement() {
  const uint8_t* from = g_cur_line != nullptr ? g_cur_line + g_stmt_offset : nullptr;
  const uint8_t* next = from != nullptr ? next_statement_position(from) : nullptr;
  record_error_position();
  // The failed statement's channel and options must not reach the next
  // one: a PRINT without a channel would go to the channel that failed.
  reset_statement_state();
  if (next == nullptr || *next == kCodeLineEnd) {
    continue_with_next_line();
  } else {
    g_code_ptr = next;
    g_stmt_offset = static_cast<int32_t>(next - g_cur_line);
  }
}

// An ERC error in the condition of a WHILE, or of its WEND, ends the loop:
// WHILE runs again with a false condition and goes on behind its WEND; WEND
// drops the loop's frame and goes on behind itself.
bool end_failed_loop() {
  if (g_cur_line == nullptr || g_code_ptr == nullptr) return false;
  if (g_stmt_code == kStmtWhile) {
    record_error_position();
    g_stmt_reset_pending = 0;
    g_eval_top = stmt_while(push_onto(g_eval_base, make_integer_cell(0)));
    return true;
  }
  if (g_stmt_code == kStmtWend && g_fig_top != nullptr && g_fig_top != g_cur_call_level &&
      fig_kind(g_fig_top) == kFigWhile) {
    pop_fig_frame(g_fig_top);
  }
  return false;
}

}  // namespace

void run_error_path() {
  // Whatever the path runs (a WHILE ended, an exception program), the
  // boundary after it resets in full.
  struct LeaveStateDirty {
    ~LeaveStateDirty() { g_stmt_state_clean = 0; }
  } leave_dirty;
  g_stmt_state_clean = 0;
  pump_messages();
  g_exception_program_mark = 0;
  // Completed I/O requests count only for a statement the hot key's CALL
  // is about to run again.
  if (!g_hotkey_pending) {
    g_io_resume_count = 0;
    g_io_hotkey_interrupted = 0;
  }
  const int32_t number = g_error_number == 65535 ? -1 : (g_error_number == 65531 ? -5 : g_error_number);
  reset_value_regions();
  g_held_option_error = 0;
  if (!g_console_mode && (g_escape_when_line != 0 || g_global_escape_armed)) {
    // A condition that holds now stops the program and the error is dropped.
    const uint8_t* saved_code = g_code_ptr;
    g_code_ptr = nullptr;
    if (test_escape_when(g_eval_base, 0)) {
      clear_error_targets();
      return;
    }
    g_code_ptr = saved_code;
  }
  g_branch_pending = 0;
  if (g_console_pending && (number == kErrChecksum || number == kErrMemory) &&
      (g_trace_mode[kTraceStepMode] & kStepStopEach) == 0) {
    // The program cannot be continued and is stopping anyway: only the
    // line number is shown.
    clear_error_targets();
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05u", static_cast<unsigned>(g_line_number));
    console_write_text(digits);
    console_write_text("\033LF");
    return;
  }
  if (!g_console_mode && g_line_number == 0 && g_cur_line != nullptr && !is_program_end(g_cur_line)) {
    // The line EXECUTE placed has no number of its own: its error is the
    // program's, at the position the program resumes from.
    DeferredErrors deferred;
    const uint8_t* line = find_program_line(g_next_line);
    if (deferred.stored() == DeferredErrors::kNone && !is_program_end(line) && stored_line_number(line) == g_next_line) {
      g_cur_line = line;
      g_line_number = g_next_line;
      g_stmt_offset = g_next_offset > 0 ? g_next_offset : static_cast<int32_t>(stored_line_header(line)) + 2;
    }
  }
  int32_t target = 0;
  bool from_seterr = false;
  if (!g_console_mode && number != kErrUnwindCalls) {
    const int32_t erc = g_opt_fn_erc ? g_opt_fn_erc : (g_opt_erc ? g_opt_erc : g_set_erc);
    if (erc != 0) {
      clear_error_targets();
      g_erc = erc;
      if (end_failed_loop()) return;
      continue_after_failing_statement();
      if (g_trace_mode[kTraceStepMode] & kStepStopEach) record_statement_position(g_code_ptr, kCodeStmtSep);
      return;
    }
    target = g_opt_fn_err ? g_opt_fn_err : g_opt_err;
    if (target == 0 && g_seterr_armed != 0 && !g_seterr_off) {
      target = g_seterr_armed;
      g_seterr_line = g_seterr_armed;
      g_seterr_armed = 0;
      from_seterr = true;
    }
    target = target_line(target);
  }
  clear_error_targets();
  if (target != 0) {
    if (target != g_line_number || from_seterr) record_error_position();
    g_next_line = static_cast<uint16_t>(target);
    g_next_offset = 0;
    g_branch_pending = 1;
    g_code_ptr = nullptr;
    // Stepping goes on: the next step starts at the target.
    if (g_trace_mode[kTraceStepMode] & kStepStopEach) request_step_stop(g_next_line, 0);
    return;
  }
  // With PRM EDITPUBLICS a called program's error stops it at the console,
  // where it can be edited; FIXUP and the unwinding of CALLs return still.
  if (g_in_called_program && !g_console_mode &&
      (!g_prm_switches[kPrmEditPublics] || g_stmt_code == kStmtFixup || number == kErrUnwindCalls)) {
    return_from_called_program(g_eval_base, 0, number == 0 ? kErrZero : number);
    return;
  }
  if (!g_console_mode) {
    g_continue_pending = 0;
    if (escape_or_exception_prompt(1) == 0) g_console_pending = 1;
    if (!g_console_pending) {
      // The operator chose to go on: in the exception program, or (R) with
      // the line after the failing one.
      if (!g_branch_pending) continue_with_next_line();
      return;
    }
  }
  if (number == kErrUnwindCalls) {
    g_console_pending = 1;
  } else if (g_in_called_program && g_escape_stopped) {
    // The error that ends an escape in a called program is not reported.
    g_escape_stopped = 0;
    g_error_number = 0;
  } else {
    console_write_error_line(number);
  }
  if (!g_console_mode) {
    record_error_position();
    g_seterr_line = 0;
    // Code the lister cannot read is reported, not shown: an error raised
    // by the display would come back here for ever.
    try {
      show_failing_code();
    } catch (const BasicError&) {
    }
  }
  g_console_pending = 1;
  g_code_ptr = nullptr;
  end_stepping();
}
