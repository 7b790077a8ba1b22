// EXITTO leaves the innermost loop or subroutine for a line; goto_line_value
// is the same jump for a target that an executor holds as a value.
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/main_loop.h"
#include "statements/statement_table.h"

namespace {


// The target must name a line before any frame is given up.
bool target_defined(int32_t target) {
  if (target == 0) return false;
  return target > 0 || label_line(static_cast<uint16_t>(-target)) != nullptr;
}

}  // namespace

ValueCell* stmt_exitto(ValueCell* top) {
  if (g_console_mode) throw_error(kErrStatementUsage);
  if (top->kind() != kCellInteger) {
    raise_error(kErrSyntax);
    return top + 1;
  }
  const int32_t target = top->int_value();
  if (!target_defined(target)) {
    raise_error(kErrLineNumber);
    return top + 1;
  }
  uint8_t* frame = g_fig_top;
  const uint32_t kind = frame == nullptr || frame == g_cur_call_level ? kFigCallLevel : fig_kind(frame);
  if (kind != kFigFor && kind != kFigGosub && kind != kFigEscapeReturn && kind != kFigWhile) {
    raise_error(kErrReturn);
    return top + 1;
  }
  pop_fig_frame(frame);
  request_branch(target);
  return top + 1;
}

ValueCell* goto_line_value(ValueCell* top) {
  if (top->kind() != kCellInteger) {
    raise_error(kErrSyntax);
    return top + 1;
  }
  request_branch(top->int_value());
  return top + 1;
}
