// The lines the boundary went to after a jump, kept by number, with the
// lookup inline for the main loop (its two jump paths each hold a copy).
#pragma once
#include <cstdint>

#include "engine/binding_shape.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"

constexpr uint32_t kJumpLines = 64;
extern JumpLine g_jump_lines[kJumpLines];

// Searches line n in the current program and keeps it in its entry.
const JumpLine* keep_jump_entry(uint16_t n);

// find_program_line for the boundary after a jump, as its kept entry (the
// line is the entry's line).
[[gnu::always_inline]] inline const JumpLine* find_jump_entry(uint16_t n) {
  const uint8_t* image = g_cur_program == kMainProgramHandle ? g_main_program : current_image();
  const JumpLine& e = g_jump_lines[n % kJumpLines];
  if (e.shape == g_binding_shape && e.image == image && e.number == n && image != nullptr) return &e;
  return keep_jump_entry(n);
}
