// The statement end: the executor call and the work after it, and the
// statement reset at boundaries.
#include <cstring>

#include "engine/call_frames.h"
#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/statement_end.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "channels/channel_layer.h"
#include "formats/format_services.h"
#include "statements/stmt_io.h"
#include "statements/stmt_open.h"
#include "startup/monitor_link.h"
#include "statements/statement_table.h"
#include "terminals/terminal_links.h"

uint8_t g_assignment_list = 0;
// Set at the start: the first boundary takes it from the conditions.
uint8_t g_statement_end_attention = 1;
uint32_t g_statements_before_attention = 0;

void refresh_statement_end_attention() {
  g_statement_end_attention = g_held_option_error != 0 ||
                              (g_remote_console != 0 && g_statements_before_attention == 0) || g_escape_hold != 0 ||
                              g_escape_when_line != 0 || g_global_escape_armed != 0 || g_escape_pending != 0 ||
                              g_hotkey_pending != 0 || g_monlink_block != nullptr || g_run_immediate != 0;
}

void count_down_escape_hold() {
  if (g_escape_hold == 2) {
    g_escape_hold = 1;
  } else if (g_stmt_code != kStmtRem && g_stmt_code != kStmtSetesc) {
    g_escape_hold = 0;
  }
}

uint8_t statement_end_attention(uint8_t end) {
  if (g_remote_console) connector_statement_end();
  end = take_io_end_code(end);
  if (g_escape_hold != 0) count_down_escape_hold();
  if ((g_escape_when_line != 0 || g_global_escape_armed) && test_escape_when(g_eval_top, end)) return 0;
  refresh_statement_end_attention();
  return end;
}

uint8_t finish_statement(uint8_t end) { return finish_statement_in_line(end); }

void call_from_boundary(const uint8_t* name, uint32_t length) {
  if (g_cur_line == nullptr) return;
  g_stmt_code = kStmtCall;
  g_eval_top = push_string(name, length);
  g_hotkey_call = 1;
  try {
    finish_statement(kCodeStmtSep);
  } catch (...) {
    g_hotkey_call = 0;
    throw;
  }
  g_hotkey_call = 0;
}

void run_hotkey_call() {
  // Taken once, even when its program cannot be CALLed, so that a missing
  // program does not stop every boundary after it.
  g_hotkey_pending = 0;
  uint32_t length = 0;
  const uint8_t* name = hotkey_program_name(&length);
  call_from_boundary(name, length);
}

void resume_assignment_list(uint8_t stmt_code) {
  g_assignment_list = 1;
  g_stmt_code = stmt_code;
}

uint8_t g_stmt_state_clean = 0;
uint8_t g_plain_statement = 0;


void clear_io_options() {
  g_opt_edt_set = g_opt_opt_set = g_opt_srt_set = g_opt_tim_set = g_opt_pwd_set = g_opt_dev_set = 0;
  // A password outlives its statement nowhere.
  std::memset(g_opt_pwd, 0, sizeof g_opt_pwd);
  g_opt_key = g_opt_ind = 0;
  g_io_options_set = 0;
  g_opt_len = g_opt_tim = g_opt_siz = 0;
  g_opt_tbl = g_opt_dom = g_opt_end = 0;
  // The request the options went with is over: its signal bits, the open
  // flags of DDE and LINK, its status, operation and format resolution
  // must not reach the next statement's request.
  g_opt_signal = 0;
  g_open_dde = g_open_link = 0;
  g_io_status = 0;
  g_io_op = 0;
  g_format_state = kFormatStateNone;
}

void finish_reset_slow() {
  if (g_io_options_set & ~kResetHeapDue) clear_io_options();
  g_io_options_set = 0;
  if (g_heap_compact_due) compact_heap_at_reset();
}

void compact_heap_at_reset() {
  // Free blocks beyond the partition's reserve, or more than the string
  // area has left, are given back to the string area now, between
  // statements, where no value points into the heap.
  if (g_heap_free <= g_partition_reserve && g_heap_free <= static_cast<uint64_t>(g_string_end - g_string_top)) {
    g_heap_compact_due = 0;
    return;
  }
  compact_heap(kCompactPlain);
  reset_value_regions();
}

void reset_statement_state() { reset_statement_state_in_line(); }

uint16_t g_escape_when_line = 0;
int32_t g_escape_when_offset = 0;
uint8_t g_escape_stop_reason = 0;

void set_program_escape_when(uint16_t line, int32_t offset) {
  g_escape_when_line = line;
  if (line != 0) mark_statement_end_attention();
  g_escape_when_offset = line != 0 ? offset : 0;
  uint8_t* image = current_image();
  if (image == nullptr) return;
  put_le16(image + kHdrEscapeWhenLine, g_escape_when_line);
  put_le32(image + kHdrEscapeWhenOffset, static_cast<uint32_t>(g_escape_when_offset));
}

void load_program_escape_when() {
  const uint8_t* image = current_image();
  g_escape_when_line = image != nullptr ? load_le16(image + kHdrEscapeWhenLine) : 0;
  if (g_escape_when_line != 0) mark_statement_end_attention();
  g_escape_when_offset = g_escape_when_line != 0 ? static_cast<int32_t>(load_le32(image + kHdrEscapeWhenOffset)) : 0;
}

namespace {

// Evaluates the condition code at `code` (the line or buffer holding it is
// `line`) in the loop's condition mode, with its result in the cell just
// above `top`. An error inside the condition counts as false and never
// reaches the program. The execution position is the same afterwards.
bool condition_holds(const uint8_t* line, const uint8_t* code, ValueCell* top) {
  const uint8_t* saved_code = g_code_ptr;
  const uint8_t* saved_line = g_cur_line;
  const int32_t saved_offset = g_stmt_offset;
  const uint8_t saved_reset = g_stmt_reset_pending;
  const uint8_t saved_stmt = g_stmt_code;
  uint8_t* saved_string_top = g_string_top;
  ValueCell* result = top - 1;
  *result = make_integer_cell(0);
  g_eval_top = top;
  g_cur_line = line;
  g_code_ptr = code;
  int32_t value = 0;
  bool failed = false;
  {
    DeferredErrors deferred;
    try {
      run_main_loop(kLoopCondition);
    } catch (const BasicError&) {
      failed = true;
    }
    failed = failed || deferred.stored() != DeferredErrors::kNone;
    value = result->int_value();
  }
  g_code_ptr = saved_code;
  g_cur_line = saved_line;
  g_stmt_offset = saved_offset;
  g_stmt_reset_pending = saved_reset;
  g_stmt_code = saved_stmt;
  g_eval_top = top;
  g_string_top = saved_string_top;
  return !failed && value != 0;
}

// A condition fired: the program stops behind the statement that ran (or
// where a pending branch was going).
void stop_for_condition(uint8_t reason, uint8_t end_code) {
  g_escape_stop_reason = reason;
  g_console_pending = 1;
  if (!g_branch_pending) {
    g_next_line = g_line_number;
    if (g_code_ptr == nullptr || end_code == kCodeLineEnd || *skip_fillers(g_code_ptr) == kCodeLineEnd) {
      g_next_offset = -1;
    } else {
      g_next_offset = static_cast<int32_t>(skip_fillers(g_code_ptr) - g_cur_line);
    }
  }
  g_branch_pending = 0;
  g_continue_pending = 1;
  g_code_ptr = nullptr;
}

}  // namespace

bool test_escape_when(ValueCell* top, uint8_t end_code) {
  if (g_console_mode) return false;
  if (g_escape_when_line != 0) {
    const uint8_t* line = find_program_line(g_escape_when_line);
    if (is_program_end(line) || stored_line_number(line) != g_escape_when_line ||
        g_escape_when_offset < 3 || static_cast<uint32_t>(g_escape_when_offset) >= stored_line_length(line)) {
      set_program_escape_when(0, 0);
    } else if (condition_holds(line, line + g_escape_when_offset, top)) {
      // It fires once.
      set_program_escape_when(0, 0);
      stop_for_condition(kStopProgramCondition, end_code);
      return true;
    }
  }
  if (g_global_escape_armed && g_global_escape_bound != nullptr &&
      condition_holds(g_global_escape_bound, g_global_escape_bound + kGlobalEscapeConditionAt, top)) {
    // Set aside until the next RUN.
    g_global_escape_armed = 0;
    stop_for_condition(kStopGlobalCondition, end_code);
    return true;
  }
  return false;
}

void end_program_run() {
  // Stepping past the end stops stepping: the console shows READY and no
  // step count is left to run the program again.
  if (g_trace_mode[kTraceStepMode] & kStepStopEach) end_stepping();
  g_continue_pending = 0;
  g_console_pending = 1;
  g_branch_pending = 0;
  g_code_ptr = nullptr;
}
