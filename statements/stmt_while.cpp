// WHILE and WEND. WHILE keeps where its condition's code lies so that WEND
// can evaluate it again in place; a false WHILE scans forward to its own
// WEND, skipping nested pairs.
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "statements/stmt_loops_position.h"
#include "statements/statement_table.h"

namespace {


// A decimal counts by its whole mantissa: one whose low word happens to be
// zero is still not zero.
bool condition_true(const ValueCell& c) {
  if (c.kind() == kCellDecimal) return c.mantissa() != 0;
  return c.int_value() != 0;
}

// The first code byte of a stored line's first statement.
const uint8_t* line_code_start(const uint8_t* line) {
  const uint8_t* p = line + stored_line_header(line) + 2;
  if (*p > 0xAF && *p != kCodeErrorLine) ++p;
  return p;
}

// Scans from p (inside the current line) for the WEND that closes the WHILE
// just run; continues behind it, or raises 28 at the program's end.
void skip_to_matching_wend(const uint8_t* line, const uint8_t* p) {
  int depth = 1;
  bool at_start = true;
  for (;;) {
    const uint32_t n = opcode_length(p, at_start);
    if (n == 0) {
      line = program_line_after(line);
      if (is_program_end(line)) throw_error(kErrNextWithoutFor);
      p = line_code_start(line);
      at_start = true;
      continue;
    }
    if (p[0] == kCodeExtendedStmt && (p[1] == kStmtWhile || p[1] == kStmtWend)) {
      depth += p[1] == kStmtWhile ? 1 : -1;
      if (depth == 0) {
        resolve_branch_target(stored_line_number(line), line, p + 2);
        return;
      }
    }
    at_start = p[0] == kCodeStmtSep;
    p += n;
  }
}

}  // namespace

void resolve_branch_target(uint16_t line_number, const uint8_t* line, const uint8_t* behind) {
  const uint8_t* at = skip_fillers(behind);
  if (*at == kCodeLineEnd) {
    branch_to_position(line_number, kNextLineOffset);
  } else {
    branch_to_position(line_number, static_cast<uint32_t>(at - line));
  }
}

ValueCell* stmt_while(ValueCell* top) {
  if (g_console_mode) throw_error(kErrStatementUsage);
  const bool truth = condition_true(*top);
  if (top->is_string()) g_string_top = cell_string(*top);
  if (!truth) {
    const uint8_t* from = g_code_ptr;
    const uint8_t* line = g_cur_line;
    if (from[-1] == kCodeLineEnd) {
      line = program_line_after(line);
      if (is_program_end(line)) throw_error(kErrNextWithoutFor);
      from = line_code_start(line);
    }
    skip_to_matching_wend(line, from);
    return top + 1;
  }
  uint8_t* frame = push_fig_frame(kFigWhile);
  if (frame == nullptr) {
    raise_error(kErrStackOverflow);
    return top + 1;
  }
  const LoopPosition body = following_position();
  const uint32_t cond_in_line = static_cast<uint32_t>(g_stmt_offset) + 2;
  set_fig_u32(frame, kWhileBodyPos, body.code_offset);
  set_fig_u32(frame, kWhileCondPos, static_cast<uint32_t>(g_line_offset) + cond_in_line);
  set_fig_u32(frame, kWhileLineOffset, static_cast<uint32_t>(g_line_offset));
  set_fig_u32(frame, kWhileLine, g_line_number);
  set_fig_u32(frame, kWhileBodyLine, body.line);
  set_fig_u32(frame, kWhileBodyOffset, body.in_line);
  set_fig_u32(frame, kWhileCondOffset, cond_in_line);
  return top + 1;
}

ValueCell* stmt_wend(ValueCell* top) {
  if (g_console_mode) throw_error(kErrStatementUsage);
  uint8_t* frame = g_fig_top;
  if (frame == nullptr || frame == g_cur_call_level || fig_kind(frame) != kFigWhile) {
    raise_error(kErrNextWithoutFor);
    return top;
  }
  const uint16_t while_line = static_cast<uint16_t>(fig_u32(frame, kWhileLine));
  const uint8_t* line = find_program_line(while_line);
  if (is_program_end(line) || stored_line_number(line) != while_line) {
    raise_error(kErrNextWithoutFor);
    return top;
  }

  // The condition runs as a nested expression in the WHILE's line; the
  // position of the WEND is put back on both exits.
  const uint8_t* saved_code = g_code_ptr;
  const uint8_t* saved_line = g_cur_line;
  const int32_t saved_offset = g_stmt_offset;
  const uint8_t saved_stmt = g_stmt_code;
  uint8_t* saved_strings = g_string_top;
  ValueCell* result = top - 1;
  *result = make_integer_cell(0);
  g_eval_top = top;
  g_cur_line = line;
  g_code_ptr = line + fig_u32(frame, kWhileCondOffset);
  auto restore = [&] {
    g_code_ptr = saved_code;
    g_cur_line = saved_line;
    g_stmt_offset = saved_offset;
    g_stmt_code = saved_stmt;
    g_eval_top = top;
    g_string_top = saved_strings;
  };
  try {
    run_main_loop(kLoopCondition);
  } catch (...) {
    restore();
    throw;
  }
  const bool truth = condition_true(*result);
  restore();
  if (!truth) {
    pop_fig_frame(frame);
    return top;
  }
  branch_to_position(fig_u32(frame, kWhileBodyLine), fig_u32(frame, kWhileBodyOffset));
  return top;
}
