// NEXT: steps the loop variable of the top FOR frame and either goes back to
// the loop body or closes the frame.
#include <cstring>

#include "engine/arithmetic.h"
#include "engine/byte_primitives.h"
#include "engine/compare.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "statements/stmt_loops_position.h"
#include "statements/statement_table.h"

namespace {

constexpr int32_t kErrSyntax = 20;
constexpr int32_t kErrUndefinedVariable = 26;
constexpr int32_t kErrNextWithoutFor = 28;
constexpr int32_t kErrStatementUsage = 45;

ValueCell frame_cell(const uint8_t* frame, uint32_t field) {
  ValueCell c;
  std::memcpy(c.b, frame + field, 8);
  return c;
}

bool step_is_negative(const ValueCell& step) {
  if (step.kind() == kCellDecimal) return step.mantissa() < 0;
  return step.int_value() < 0;
}

// Adds the step through the decimal operators and compares with the limit;
// true when the loop has run out. The work cells lie below `top`.
bool general_step(ValueCell* top, uint16_t number, const ValueCell& value, const ValueCell& step,
                  const ValueCell& limit, bool* stored) {
  g_eval_top = top;
  push_cell(value);
  ValueCell* sum = op_add(push_cell(step));
  g_eval_top = sum;
  *stored = assign_numeric(number, *sum);
  if (!*stored) return true;
  push_cell(limit);
  const int cmp = compare_values(g_eval_top);
  g_eval_top = top;
  const bool negative = step_is_negative(step);
  return (cmp > 0 && !negative) || (cmp < 0 && negative);
}

}  // namespace

ValueCell* stmt_next(ValueCell* top) {
  if (g_console_mode) throw_error(kErrStatementUsage);
  if (top->kind() != kCellVarRef) {
    raise_error(kErrSyntax);
    return top + 1;
  }
  const uint16_t number = top->var_number();
  uint8_t* frame = g_fig_top;
  if (frame == nullptr || frame == g_cur_call_level || fig_kind(frame) != kFigFor ||
      fig_u16(frame, kForVariable) != number) {
    raise_error(kErrNextWithoutFor);
    return top + 1;
  }
  uint8_t* block = variable_block(number);
  if (block == nullptr || block_kind(block) != kBlockNumeric) {
    raise_error(kErrUndefinedVariable);
    return top + 1;
  }
  const ValueCell step = frame_cell(frame, kForStep);
  const ValueCell limit = frame_cell(frame, kForLimit);
  ValueCell value;
  std::memcpy(value.b, block + kNumValue, 8);

  bool done = false;
  bool general = true;
  if (step.kind() == kCellInteger && value.kind() == kCellInteger) {
    const int32_t v = value.int_value();
    if (frame[kForFastInt] && v < 16777215) {
      const int32_t next = v + step.int_value();
      value.set_int_value(next);
      std::memcpy(block + kNumValue, value.b, 8);
      done = next > limit.int_value();
      general = false;
    } else {
      uint8_t flags = 0;
      const int32_t next = add_int32_checked(v, step.int_value(), &flags);
      if ((flags & 2) == 0) {
        ValueCell stepped = make_integer_cell(next);
        std::memcpy(block + kNumValue, stepped.b, 8);
        if (limit.kind() == kCellInteger) {
          done = step.int_value() >= 0 ? next > limit.int_value() : next < limit.int_value();
        } else {
          g_eval_top = top;
          push_cell(stepped);
          push_cell(limit);
          const int cmp = compare_values(g_eval_top);
          g_eval_top = top;
          done = step_is_negative(step) ? cmp < 0 : cmp > 0;
        }
        general = false;
      }
    }
  }
  if (general) {
    bool stored = true;
    done = general_step(top, number, value, step, limit, &stored);
    // A deferred error leaves the loop as it stood.
    if (!stored) return top + 1;
  }
  if (done) {
    pop_fig_frame(frame);
  } else {
    branch_to_position(fig_u32(frame, kForLoopLine), fig_u32(frame, kForLoopOffset));
  }
  return top + 1;
}
