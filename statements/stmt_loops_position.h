// Where the statement after the current one starts, in the form the loop
// frames keep: a line number with an offset in it, where the offset
// kNextLineOffset stands for the first statement of the line after it (so
// lines entered in between are found as the program then reads).
#pragma once
#include <cstdint>

constexpr uint32_t kNextLineOffset = 0xFFFFFFFFu;

struct LoopPosition {
  uint32_t line;
  uint32_t in_line;
  uint32_t code_offset;  // in the program text; 0 with kNextLineOffset
};

// The position behind the statement whose end code lies just before
// g_code_ptr (fillers and the end code skipped).
LoopPosition following_position();
LoopPosition position_behind(const uint8_t* p);

// Continues at a kept position by a branch request.
void branch_to_position(uint32_t line, uint32_t in_line);

// Continues behind a position found by scanning the code of the stored line
// `line` (fillers skipped; at the line's end, the next line).
void resolve_branch_target(uint16_t line_number, const uint8_t* line, const uint8_t* behind);
