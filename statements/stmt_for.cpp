// FOR: opens a loop frame and assigns the initial value. The frame keeps the
// step and limit cells so that NEXT never re-evaluates them.
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "statements/stmt_loops_position.h"
#include "statements/statement_table.h"

namespace {


// NEXT may add without an overflow test when both step and limit are small
// non-negative integers.
uint8_t fast_loop_flag(const ValueCell& step, const ValueCell& limit) {
  if (step.kind() != kCellInteger || limit.kind() != kCellInteger) return 0;
  const uint32_t s = static_cast<uint32_t>(step.int_value());
  const uint32_t l = static_cast<uint32_t>(limit.int_value());
  return s >= 1 && s <= 65535 && l <= 16777215 ? 1 : 0;
}

}  // namespace

ValueCell* stmt_for(ValueCell* top) {
  if (g_console_mode) throw_error(kErrStatementUsage);
  const ValueCell step = top[0];
  const ValueCell limit = top[1];
  ValueCell* ref = top + 3;
  if (ref->kind() != kCellVarRef || !step.is_numeric() || !limit.is_numeric()) {
    raise_error(kErrSyntax);
    return ref + 1;
  }
  if (step.kind() == kCellInteger && step.int_value() == 0) {
    raise_error(kErrStepZero);
    return ref + 1;
  }
  uint8_t* frame = push_fig_frame(kFigFor);
  if (frame == nullptr) {
    raise_error(kErrStackOverflow);
    return ref + 1;
  }
  const LoopPosition body = following_position();
  set_fig_u32(frame, kForLoopPos, body.code_offset);
  set_fig_u32(frame, kForLineOffset, static_cast<uint32_t>(g_line_offset));
  set_fig_u32(frame, kForLine, g_line_number);
  set_fig_u32(frame, kForLoopLine, body.line);
  set_fig_u32(frame, kForLoopOffset, body.in_line);
  set_fig_u16(frame, kForVariable, ref->var_number());
  frame[kForFastInt] = fast_loop_flag(step, limit);
  for (int i = 0; i < 8; ++i) {
    frame[kForStep + i] = step.b[i];
    frame[kForLimit + i] = limit.b[i];
  }
  return stmt_let(top + 2);
}
