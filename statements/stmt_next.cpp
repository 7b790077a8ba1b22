// NEXT: steps the loop variable of the top FOR frame and either goes back to
// the loop body or closes the frame. The first pass through a NEXT marks its
// statement code with 0xA0; from then on the main loop hands the marked NEXT
// to exec_next_fast, which steps the same way and resumes the body without
// going through a statement boundary.
#include "statements/stmt_next.h"

#include <cstring>

#include "engine/arithmetic.h"
#include "engine/big_endian.h"
#include "engine/byte_primitives.h"
#include "engine/compare.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/step_markers.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_lookup.h"
#include "engine/variables.h"
#include "statements/statement_table.h"
#include "statements/stmt_loops_position.h"

namespace {


ValueCell frame_cell(const uint8_t* frame, uint32_t field) {
  ValueCell c;
  std::memcpy(c.b, frame + field, 8);
  return c;
}

bool step_is_negative(const ValueCell& step) {
  if (step.kind() == kCellDecimal) return step.mantissa() < 0;
  return step.int_value() < 0;
}

// The top FOR frame when it belongs to the variable; else 28 is raised and
// null returned (only the top frame counts).
uint8_t* loop_frame(uint16_t number) {
  uint8_t* frame = g_fig_top;
  if (number == 0 || frame == nullptr || frame == g_cur_call_level || fig_kind(frame) != kFigFor ||
      fig_u16(frame, kForVariable) != number) {
    raise_error(kErrNextWithoutFor);
    return nullptr;
  }
  return frame;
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

enum class Step { kAgain, kDone, kStopped };

// One step of the loop variable. integer_only: the fast NEXT of a "%"
// variable, where a cell that is not an integer raises 41 instead of
// taking the decimal path. kStopped: an error was stored under deferral and
// the loop stays as it stood.
Step step_loop(ValueCell* top, uint8_t* frame, uint16_t number, bool integer_only) {
  uint8_t* block = variable_block_inline(number);
  if (block == nullptr || block_kind(block) != kBlockNumeric) {
    raise_error(kErrVariableUsage);
    return Step::kStopped;
  }
  const ValueCell step = frame_cell(frame, kForStep);
  const ValueCell limit = frame_cell(frame, kForLimit);
  ValueCell value;
  std::memcpy(value.b, block + kNumValue, 8);

  if (step.kind() == kCellInteger && value.kind() == kCellInteger) {
    const int32_t v = value.int_value();
    if (frame[kForFastInt] && v < 16777215) {
      // Step at most 65535 and the value below 2^24: the sum cannot overflow.
      const int32_t next = v + step.int_value();
      put_le32(block + kNumValue + 4, static_cast<uint32_t>(next));
      return next > limit.int_value() ? Step::kDone : Step::kAgain;
    }
    uint8_t flags = 0;
    const int32_t next = add_int32_checked(v, step.int_value(), &flags);
    if ((flags & 2) == 0) {
      const ValueCell stepped = make_integer_cell(next);
      std::memcpy(block + kNumValue, stepped.b, 8);
      bool done;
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
      return done ? Step::kDone : Step::kAgain;
    }
  } else if (integer_only) {
    raise_error(kErrRange);
    return Step::kStopped;
  }
  bool stored = true;
  const bool done = general_step(top, number, value, step, limit, &stored);
  if (!stored) return Step::kStopped;
  return done ? Step::kDone : Step::kAgain;
}

// The FOR statement's own line, from the image offset the frame keeps (the
// offsets move with the text), when it still holds that line number; else
// the line looked up by number.
const uint8_t* loop_start_line(const uint8_t* image, const uint8_t* frame, uint32_t line_number) {
  if (fig_u32(frame, kForLine) == line_number) {
    const uint32_t at = fig_u32(frame, kForLineOffset);
    const uint32_t size = load_le32(image + kHdrAllocatedSize);
    if (at >= kHeaderSize && size > 3 && at < size - 3 && stored_line_number(image + at) == line_number &&
        at + stored_line_length(image + at) <= size) {
      return image + at;
    }
  }
  return find_program_line(static_cast<uint16_t>(line_number));
}

// Resumes the loop body kept in the frame directly; false when its line is
// gone, so that a branch finds the line the program then reads.
bool resume_loop_body(const uint8_t* frame, uint32_t line_number, uint32_t in_line) {
  const uint8_t* image = g_cur_program == kMainProgramHandle ? g_main_program : current_image();
  if (image == nullptr) return false;
  const uint8_t* line = loop_start_line(image, frame, line_number);
  if (is_program_end(line) || stored_line_number(line) != line_number) return false;
  if (in_line == kNextLineOffset) {
    line = program_line_after(line);
    if (is_program_end(line)) return false;
    in_line = 0;
  }
  const uint32_t first = stored_line_header(line) + 2;
  if (in_line != 0 && (in_line < first || in_line >= stored_line_length(line))) return false;
  g_cur_line = line;
  g_line_number = stored_line_number(line);
  const uintptr_t at = reinterpret_cast<uintptr_t>(line) - reinterpret_cast<uintptr_t>(image);
  g_line_offset = at < load_le32(image + kHdrAllocatedSize) ? static_cast<int32_t>(at) : 0;  // wraps when below
  g_next_line = g_line_number;
  if (in_line == 0) {
    // As a line is started at a boundary.
    g_stmt_offset = static_cast<int32_t>(first);
    g_code_ptr = line + first;
    if (*g_code_ptr > 0xAF && *g_code_ptr != kCodeErrorLine) ++g_code_ptr;
  } else {
    g_stmt_offset = static_cast<int32_t>(in_line);
    g_code_ptr = line + in_line;
  }
  return true;
}

// Behind a fast NEXT whose loop ended (or that was given up after a
// deferred error): 1 when another statement follows on the line.
int leave_fast_next() {
  const uint8_t* p = g_code_ptr;
  while (*p == kCodeStructEnd) ++p;
  const uint8_t end = *p++;
  g_code_ptr = p;
  return end == kCodeStmtSep ? 1 : 0;
}

// Marks the NEXT just executed for the fast path, when the program runs
// from its stored lines.
void mark_fast_next() {
  if (g_line_number == 0 || g_cur_line == nullptr || g_escape_when_line != 0) return;
  uint8_t* code = const_cast<uint8_t*>(g_cur_line) + g_stmt_offset;
  if (*code != kStmtNext) return;
  *code = kCodeFastNext;
  g_step_markers_set = 1;
}

}  // namespace

ValueCell* stmt_next(ValueCell* top) {
  if (g_console_mode) throw_error(kErrStatementUsage);
  if (top->kind() != kCellVarRef) {
    raise_error(kErrSyntax);
    return top + 1;
  }
  const uint16_t number = top->var_number();
  uint8_t* frame = loop_frame(number);
  if (frame == nullptr) return top + 1;
  const Step result = step_loop(top, frame, number, false);
  if (result == Step::kStopped) return top + 1;
  if (result == Step::kDone) {
    pop_fig_frame(frame);
    return top + 1;
  }
  if (g_resume_by_pointer) mark_fast_next();
  branch_to_position(fig_u32(frame, kForLoopLine), fig_u32(frame, kForLoopOffset));
  return top + 1;
}

int exec_next_fast(ValueCell* top) {
  uint8_t* marker = const_cast<uint8_t*>(g_code_ptr - 1);
  if ((g_mode != kLoopRun && g_mode != kLoopError) || !g_resume_by_pointer || g_escape_when_line != 0) {
    // Something watches every statement: this NEXT runs as written.
    *marker = kStmtNext;
    g_code_ptr = marker;
    return 1;
  }
  g_stmt_code = kStmtNext;
  g_stmt_offset = static_cast<int32_t>(marker - g_cur_line);
  const uint8_t* p = g_code_ptr;
  const bool integer_ref = *p == kCodeIntVar;
  if (integer_ref) ++p;
  const uint16_t name = load_be16(p + 1) & kVarRefNumberMask;
  g_code_ptr = p + 3;
  // An error report and RETRY show and run the statement as written.
  try {
    if (g_console_mode) throw_error(kErrStatementUsage);
    // The operand fetch's kept binding of the name: no walk of the image's
    // name table on every pass.
    const BoundName* bound = name != 0 ? bound_name(name) : nullptr;
    uint8_t* frame = loop_frame(bound != nullptr ? bound->number : 0);
    if (frame == nullptr) {
      *marker = kStmtNext;
      return leave_fast_next();
    }
    const Step result = step_loop(top, frame, fig_u16(frame, kForVariable), integer_ref);
    if (result == Step::kStopped) {
      *marker = kStmtNext;
      return leave_fast_next();
    }
    if (result == Step::kDone) {
      pop_fig_frame(frame);
      return leave_fast_next();
    }
    const uint32_t line = fig_u32(frame, kForLoopLine);
    const uint32_t in_line = fig_u32(frame, kForLoopOffset);
    if (!g_escape_pending && resume_loop_body(frame, line, in_line)) return 1;
    branch_to_position(line, in_line);
    return 0;
  } catch (...) {
    *marker = kStmtNext;
    throw;
  }
}
