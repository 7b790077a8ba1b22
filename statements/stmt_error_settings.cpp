// The error and escape settings: SETERR, SETESC, SETERR ON/OFF, SET ERC,
// CLEAR ERC.
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"


// Each executor here only stores a setting in a global; those that take an operand drop its one
// cell on the error path too, the others return the stack as it came.
int32_t g_setesc_line = 0;

ValueCell* stmt_seterr(ValueCell* top) {
  const int32_t target = top->int_value();
  if (top->kind() != kCellInteger || target > 65534) {
    raise_error(kErrLineNumber);
    return top + 1;
  }
  if (g_stmt_code == kStmtSetesc) {
    g_setesc_line = target;
  } else {
    g_seterr_line = target;
    g_seterr_armed = target;
  }
  return top + 1;
}

ValueCell* stmt_seterr_on(ValueCell* top) {
  // The flag is inverted: SETERR OFF stores 1, while SETERR ON stores 0.
  g_seterr_off = g_stmt_code == kStmtSeterrOff ? 1 : 0;
  return top;
}

ValueCell* stmt_set_erc(ValueCell* top) {
  if (top->kind() != kCellInteger) {
    raise_error(kErrRange);
    return top + 1;
  }
  g_set_erc = top->int_value();
  return top + 1;
}

ValueCell* stmt_clear_erc(ValueCell* top) {
  g_erc = 0;
  return top;
}
