/*
 * Turns a place in the running code into a position that outlasts the code pointer, and such a
 * position back into a pending branch. A line's end is kept as kNextLineOffset, which the branch
 * request passes on as offset -1.
 */
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "statements/stmt_loops_position.h"

LoopPosition position_behind(const uint8_t* p) {
  const uint8_t* at = skip_fillers(p);
  if (*at == kCodeLineEnd) return LoopPosition{g_line_number, kNextLineOffset, 0};
  const uint32_t in_line = static_cast<uint32_t>(at - g_cur_line);
  return LoopPosition{g_line_number, in_line, static_cast<uint32_t>(g_line_offset) + in_line};
}

LoopPosition following_position() {
  // Tested first because behind a line-end code g_code_ptr no longer points into this line.
  if (g_code_ptr[-1] == kCodeLineEnd) return LoopPosition{g_line_number, kNextLineOffset, 0};
  return position_behind(g_code_ptr);
}

void branch_to_position(uint32_t line, uint32_t in_line) {
  g_next_line = static_cast<uint16_t>(line);
  g_next_offset = in_line == kNextLineOffset ? -1 : static_cast<int32_t>(in_line);
  g_code_ptr = nullptr;
  g_branch_pending = 1;
}
