// Least forms of the branch statements: IF, RETURN and RETRY.
#include "engine/call_frames.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/plain_statement.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"


// Carries out branches by moving the interpreter's position, not by running the target. IF steps
// g_code_ptr over code in its own line; RETURN and RETRY put the target in g_next_line and
// g_next_offset, null g_code_ptr and set g_branch_pending.
ValueCell* stmt_if(ValueCell* top) {
  // Only an integer zero is false; a string, even an empty one, counts as true.
  const bool truth = !(top->kind() == kCellInteger && top->int_value() == 0);
  if (top->is_string()) g_string_top = cell_string(*top);
  ++top;
  uint32_t skip;
  uint32_t operand;
  if (*g_code_ptr == kCodeByte) {
    skip = g_code_ptr[1];
    operand = 2;
  } else {
    skip = load_be16(g_code_ptr + 3);
    operand = 5;
  }
  g_code_ptr += operand;
  // A numeric condition leaves the statement reset nothing of its own.
  g_plain_statement = 1;
  if (truth) return top;
  if (skip == 0) {
    continue_with_next_line();
    return top;
  }
  // The distance counts from behind the operand: a byte operand with skip 10 moves the pointer 2 +
  // 10 = 12 bytes.
  g_code_ptr = skip_fillers(g_code_ptr + skip);
  if (*g_code_ptr == kCodeLineEnd) continue_with_next_line();
  return top;
}

ValueCell* stmt_return(ValueCell* top) {
  if (g_console_mode) throw_error(kErrStatementUsage);
  uint8_t* frame = g_fig_top;
  if (frame == nullptr || frame == g_cur_call_level) throw_error(kErrReturn);
  const uint32_t kind = fig_kind(frame);
  if (kind == kFigGosub) {
    // Both values are read before the pop gives up the frame.
    const uint32_t line = fig_u32(frame, kGosubLine);
    const uint32_t in_line = fig_u32(frame, kGosubLineInOffset);
    // The GOSUB ran its subroutine untraced (SKIPGOSUBS).
    if ((fig_u32(frame, kGosubSkipMark) & 0xFF) != 0) restore_suspended_trace_mode();
    pop_fig_frame(frame);
    g_next_line = static_cast<uint16_t>(line);
    g_next_offset = in_line == 0xFFFFFFFFu ? -1 : static_cast<int32_t>(in_line);
    g_code_ptr = nullptr;
    g_branch_pending = 1;
    return top;
  }
  if (kind == kFigEscapeReturn) {
    g_next_line = static_cast<uint16_t>(fig_u32(frame, kEscapeLine));
    g_next_offset = static_cast<int32_t>(fig_u32(frame, kEscapeStmtOffset));
    pop_fig_frame(frame);
    g_code_ptr = nullptr;
    g_branch_pending = 1;
    return top;
  }
  // Another kind of frame on top, such as an open FOR's, is an error; RETURN does not search
  // beneath it.
  throw_error(kErrReturn);
}

ValueCell* stmt_retry(ValueCell* top) {
  if (g_console_mode) throw_error(kErrStatementUsage);
  if (g_error_line == 0) throw_error(kErrReturn);
  g_stmt_code = g_saved_stmt_code;
  g_saved_stmt_code = 0;
  g_next_line = g_error_line;
  g_next_offset = g_error_offset;
  if (g_trace_mode[kTraceStepMode] & kStepStopEach) g_line_number = g_error_line;
  // With the line cleared, a second RETRY raises kErrReturn until an error line is set again.
  g_error_line = 0;
  g_error_offset = 0;
  g_code_ptr = nullptr;
  g_branch_pending = 1;
  // A handler armed in the meantime wins over the saved one.
  if (g_seterr_armed == 0) g_seterr_armed = g_seterr_line;
  g_seterr_line = 0;
  g_retry_pending = 1;
  return top;
}
