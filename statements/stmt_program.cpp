// Least forms of RUN and LIST for a program held in memory.
#include "engine/fig_stack.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/value_stack.h"
#include "engine/variables.h"
#include "statements/statement_table.h"

ValueCell* stmt_run(ValueCell* top) {
  // A GLOBAL ESCAPE WHEN condition that fired is armed again.
  if (g_global_escape_code != nullptr) g_global_escape_armed = 1;
  if (g_continue_pending && g_console_mode && g_eval_base == top) {
    // Where an ESCAPE or an escape condition stopped the program.
    g_continue_pending = 0;
    g_console_mode = 0;
    g_console_pending = 0;
    g_code_ptr = nullptr;
    g_branch_pending = 1;
    return top;
  }
  g_continue_pending = 0;
  while (g_fig_top != nullptr && g_fig_top != g_cur_call_level) pop_fig_frame(g_fig_top);
  clear_variables();
  g_seterr_armed = g_seterr_line = 0;
  g_error_line = 0;
  g_console_mode = 0;
  g_console_pending = 0;
  g_next_line = 1;
  g_next_offset = 0;
  g_branch_pending = 1;
  g_code_ptr = nullptr;
  return top;
}

ValueCell* stmt_list(ValueCell* top) {
  int32_t from = 1, to = 65534;
  // LIST [from][,to]: both bounds are always compiled.
  if (g_eval_base - top >= 2) {
    to = top->int_value();
    from = (top + 1)->int_value();
    top += 2;
  }
  if (from < 1) from = 1;
  if (to > 65534) to = 65534;
  if (from <= to) list_program_lines(static_cast<uint16_t>(from), static_cast<uint16_t>(to));
  return top;
}
