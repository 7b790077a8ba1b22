// The block of a variable by number, inline for the hot paths that read a
// plain numeric variable on every pass (operand fetch, NEXT). It is the
// lookup variable_block does in the heap's own file.
#pragma once
#include <cstdint>

#include "engine/value_stack.h"
#include "engine/variable_heap.h"

inline uint8_t* variable_block_inline(uint32_t number) {
  if (g_var_table == nullptr || number > block_u32(g_var_table, kVarTableHighest)) return nullptr;
  const uint32_t slot = load_le32(g_var_table + kVarTableSlots + 4u * number);
  return slot != 0 ? block_at_offset(slot) : nullptr;
}
