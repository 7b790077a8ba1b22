/*
 * Statements without work of their own: two codes pass silently, others raise kErrNotProvided, and
 * a label reference is stepped over.
 */
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"

ValueCell* stmt_noop(ValueCell* top) {
  if (g_stmt_code == kStmtRem || g_stmt_code == kStmtNoop) return top;
  raise_error(kErrNotProvided);
  return top;
}

ValueCell* stmt_skip_to_next_line(ValueCell* top) {
  g_code_ptr += 3;  // the label reference behind the head end
  // When more code follows the reference, g_code_ptr just stays on it.
  if (*g_code_ptr == kCodeLineEnd) continue_with_next_line();
  return top;
}
