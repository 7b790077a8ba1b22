// The work after a statement's end code, for the main loop to run in line
// (finish_statement is the same for the other callers).
#pragma once
#include <cstdint>

#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/plain_statement.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_lookup.h"
#include "frontend/front_end_flags.h"
#include "statements/statement_table.h"
#include "terminals/terminal_transport.h"
#include "terminals/terminal_links.h"

// The statement reset (reset_statement_state), for the loop to run in line;
// the option state of I/O statements is cleared out of line.
void clear_io_options();
// The reset's rare work, out of line, led by g_io_options_set (which a
// heap compaction that became due marks with kResetHeapDue as well):
// clear_io_options when options were given, compact_heap_at_reset when it
// is due. The string area and the value stack are empty when it runs.
void finish_reset_slow();
// Compacts the heap when its free blocks exceed the partition reserve or
// the room left in the string area (which the compaction gives them to).
void compact_heap_at_reset();
[[gnu::always_inline]] inline void reset_statement_state_in_line() {
  g_stmt_reset_pending = 0;
  reset_value_regions();
  g_rounding_deferred = 0;
  g_opt_err = g_opt_fn_err = g_opt_erc = g_opt_fn_erc = 0;
  g_held_option_error = 0;
  if (g_retry_pending) {
    g_retry_pending = 0;
  } else if (!g_assignment_list) {
    g_stmt_code = 0;
  }
  g_channel_number = 0;
  // One test for the reset's rare work: the option state, the heap.
  if (g_io_options_set) finish_reset_slow();
  g_stmt_state_clean = kStateClean;
}

// The end code an I/O executor left in place of the statement's own, and
// whether the statement ends between the items of a LET or DIM list.
[[gnu::always_inline]] inline uint8_t take_io_end_code(uint8_t end) {
  if (g_io_end_code != 0) {
    end = g_io_end_code;
    g_io_end_code = 0;
  }
  g_assignment_list = end == kCodeAssignSep;
  return end;
}

// The statement end's part for the rare conditions (g_statement_end_attention
// set); 0 when an ESCAPE WHEN condition stopped the program.
uint8_t statement_end_attention(uint8_t end);
// A statement of g_stmt_code has ended: the escape hold a CALL set counts
// down (2 to 1, then to 0 after a statement other than REM and SETESC).
// Branches the loop carries out itself end their statement here too.
void count_down_escape_hold();

// The statement reset after a plain statement: the value stack and the
// statement code; a heap compaction that became due is still looked at.
[[gnu::always_inline]] inline void reset_after_plain_statement() {
  g_stmt_reset_pending = 0;
  g_eval_top = g_eval_base;
  if (g_io_options_set) finish_reset_slow();
  reset_after_clean_branch();
}

// IF whose condition holds, when nothing but its own work is due: every
// code since the reset was plain (so no option, I/O end code or value is
// left), no rare condition, branch, console stop or stepping waits. It does
// what the executor, the statement end and the plain reset would do for it
// (the condition's operand is passed, the reset's work done) and returns
// true; false leaves everything to finish_statement_in_line.
[[gnu::always_inline]] inline bool finish_true_plain_if() {
  const ValueCell* condition = g_eval_top;
  if (condition->kind() != kCellInteger || condition->int_value() == 0) return false;
  if ((g_statement_end_attention | g_branch_pending | g_console_pending | g_trace_mode[kTraceStepMode]) != 0 ||
      g_stmt_state_clean != kStateClean) {
    return false;
  }
  count_plain_statement_end();
  const uint8_t* p = g_code_ptr;
  g_code_ptr = p + (*p == kCodeByte ? 2 : 5);
  g_plain_statement = 1;
  g_assignment_list = 0;
  reset_after_plain_statement();
  return true;
}

// LET of a plain numeric variable at the end of its line or before the
// next statement, on the same terms as finish_true_plain_if (and no branch
// or console stop waiting): the value stored as stmt_let stores it, the
// statement end's work done; true. False (nothing done) for every other
// assignment, a value the variable does not take, rounding left to do.
[[gnu::always_inline]] inline bool finish_plain_let(uint8_t end) {
  if ((g_statement_end_attention | g_branch_pending | g_console_pending | g_trace_mode[kTraceStepMode]) != 0 ||
      g_stmt_state_clean != kStateClean || (end != kCodeLineEnd && end != kCodeStmtSep)) {
    return false;
  }
  ValueCell* value = g_eval_top;
  ValueCell* ref = value + 1;
  if (ref->kind() != kCellVarRef || (ref->ref_flags() & (kRefString | kRefSubscriptMask | kRefSubstringMask)) != 0 ||
      value->is_string() || (g_prm_noround && g_rounding_deferred) || !store_numeric_inline(ref->var_number(), *value)) {
    return false;
  }
  count_plain_statement_end();
  g_plain_statement = 1;
  g_assignment_list = 0;
  if (end == kCodeLineEnd) {
    // The boundary runs the reset.
    g_eval_top = ref + 1;
    g_stmt_state_clean = kStateCleanPlain;
  } else {
    reset_after_plain_statement();
  }
  return true;
}

// The statements the loop finishes itself when it can (IF, LET); false
// leaves the statement to finish_statement_in_line.
[[gnu::always_inline]] inline bool finish_plain_statement(uint8_t end) {
  if (g_stmt_code == kStmtIf) return end == kCodeStmtSep && finish_true_plain_if();
  return g_stmt_code == kStmtLet && finish_plain_let(end);
}

[[gnu::always_inline]] inline uint8_t finish_statement_in_line(uint8_t end) {
  if (g_statement_end_attention != 0 && g_held_option_error != 0) {
    const int32_t e = g_held_option_error;
    g_held_option_error = 0;
    raise_error(e);
  }
  StatementExecutor executor = g_statement_table[g_stmt_code < kStatementSlots ? g_stmt_code : 0];
  // Every code fetched since the reset was plain.
  const bool plain_codes = g_stmt_state_clean == kStateClean;
  g_plain_statement = 0;
  g_eval_top = executor(g_eval_top);
  // After the executor: a program it ran may have reset the state since.
  g_stmt_state_clean = plain_codes && g_plain_statement != 0 ? kStateCleanPlain : 0;
  if (g_statement_end_attention != 0) {
    // What the rare conditions' work does is not looked at.
    g_stmt_state_clean = 0;
    end = statement_end_attention(end);
    if (end == 0) return 0;
  } else {
    count_plain_statement_end();
    end = take_io_end_code(end);
  }
  if (g_trace_mode[kTraceStepMode] & kStepStopEach) record_statement_position(g_code_ptr, end);
  if (g_code_ptr == nullptr) {
    g_position_changed = 0;
    g_exception_program_mark = 0;
    return 0;
  }
  if (g_position_changed) {
    g_position_changed = 0;
    end = g_code_ptr[-1];
  }
  if (end == kCodeLineEnd) return end;
  if (g_branch_pending || g_console_pending) return 0;
  if (g_statement_end_attention != 0) {
    if (g_escape_pending && !g_assignment_list && !g_escape_hold) return 0;
    if (g_hotkey_pending) return 0;
  }
  if (g_stmt_reset_pending) {
    if (g_stmt_state_clean == kStateCleanPlain) {
      reset_after_plain_statement();
    } else {
      reset_statement_state_in_line();
    }
  }
  return end;
}
