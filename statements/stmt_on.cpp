// ON ... GOTO and ON ... GOSUB: the index selects one entry of the target
// list that follows the statement's end code.
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "statements/stmt_loops_position.h"
#include "statements/statement_table.h"

namespace {


bool is_target_entry(const uint8_t* p) { return *p == kCodeLineRef || *p == kCodeLabelRef; }

// The selected target (a line number, or a negative label number) and, in
// *after, the position behind the whole list. False when an error was
// deferred.
bool select_target(const ValueCell& index, int32_t* target, const uint8_t** after) {
  if (index.kind() != kCellInteger || index.int_value() > 32768) {
    raise_error(kErrRange);
    return false;
  }
  int32_t n = index.int_value() < 0 ? 0 : index.int_value();
  const uint8_t* p = g_code_ptr;
  const uint8_t* chosen = nullptr;
  for (int32_t i = 0; is_target_entry(p); p += 3, ++i) {
    if (i <= n) chosen = p;
  }
  *after = p;
  if (chosen == nullptr) {
    raise_error(kErrLineNumber);
    return false;
  }
  const int32_t value = load_be16(chosen + 1);
  if (value == 0) {
    raise_error(kErrLineNumber);
    return false;
  }
  *target = *chosen == kCodeLabelRef ? -value : value;
  return true;
}

}  // namespace

ValueCell* stmt_on_goto(ValueCell* top) {
  int32_t target = 0;
  const uint8_t* after = nullptr;
  if (select_target(*top, &target, &after)) request_branch(target);
  return top + 1;
}

ValueCell* stmt_on_gosub(ValueCell* top) {
  int32_t target = 0;
  const uint8_t* after = nullptr;
  if (!select_target(*top, &target, &after)) return top + 1;
  if (g_console_mode) throw_error(kErrStatementUsage);
  uint8_t* frame = push_fig_frame(kFigGosub);
  if (frame == nullptr) {
    raise_error(kErrStackOverflow);
    return top + 1;
  }
  const LoopPosition ret = position_behind(after);
  set_fig_u32(frame, kGosubReturnPos, ret.in_line == kNextLineOffset ? 0 : ret.in_line);
  set_fig_u32(frame, kGosubLineOffset, static_cast<uint32_t>(g_line_offset));
  set_fig_u32(frame, kGosubLine, ret.line);
  set_fig_u32(frame, kGosubLineInOffset, ret.in_line);
  set_fig_u16(frame, kGosubUnset, 0);
  set_fig_u32(frame, kGosubSkipMark, 0);
  try {
    request_branch(target);
  } catch (...) {
    // An undefined label leaves no frame behind.
    pop_fig_frame(frame);
    throw;
  }
  return top + 1;
}
