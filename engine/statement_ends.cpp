// The statement end: the executor call and the work after it, and the
// statement reset at boundaries.
#include "engine/console_output.h"
#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"

namespace {

bool assignment_list = false;  // a LET or DIM list is between its items

}  // namespace

uint8_t finish_statement(uint8_t end) {
  if (g_held_option_error != 0) {
    const int32_t e = g_held_option_error;
    g_held_option_error = 0;
    raise_error(e);
  }
  StatementExecutor executor = g_statement_table[g_stmt_code < kStatementSlots ? g_stmt_code : 0];
  g_eval_top = executor(g_eval_top);
  if (g_io_end_code != 0) {
    end = g_io_end_code;
    g_io_end_code = 0;
  }
  if (g_escape_hold == 2) {
    g_escape_hold = 1;
  } else if (g_stmt_code != kStmtRem && g_stmt_code != kStmtSetesc) {
    g_escape_hold = 0;
  }
  assignment_list = end == kCodeAssignSep;
  if (g_code_ptr == nullptr) {
    g_position_changed = 0;
    return 0;
  }
  if (g_position_changed) {
    g_position_changed = 0;
    end = g_code_ptr[-1];
  }
  if (end == kCodeLineEnd) return end;
  if (g_branch_pending || g_console_pending) return 0;
  if (g_escape_pending && !assignment_list && !g_escape_hold) return 0;
  if (g_stmt_reset_pending) reset_statement_state();
  return end;
}

void reset_statement_state() {
  g_stmt_reset_pending = 0;
  reset_value_regions();
  g_rounding_deferred = 0;
  g_opt_err = g_opt_fn_err = g_opt_erc = g_opt_fn_erc = 0;
  g_held_option_error = 0;
  if (g_retry_pending) {
    g_retry_pending = 0;
  } else if (!assignment_list) {
    g_stmt_code = 0;
  }
  g_channel_number = 0;
  if (g_io_options_set) {
    g_opt_edt_set = g_opt_opt_set = g_opt_srt_set = g_opt_tim_set = g_opt_pwd_set = 0;
    g_opt_key = g_opt_ind = 0;
    g_io_options_set = 0;
    g_opt_len = g_opt_tim = g_opt_siz = 0;
    g_opt_tbl = g_opt_dom = g_opt_end = 0;
  }
}

void end_program_run() {
  g_console_pending = 1;
  g_branch_pending = 0;
  g_code_ptr = nullptr;
}
