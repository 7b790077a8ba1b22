// Small helpers the string functions share for reading operand cells and
// leaving their results on the value stack and in the string area.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"
#include "engine/value_stack.h"

// The lowest string among the n cells from top down (the first consumed
// string), or the string-area top when none of them is a string.
inline uint8_t* consumed_strings_base(const ValueCell* top, int n) {
  for (int i = n - 1; i >= 0; --i)
    if (top[i].is_string()) return cell_string(top[i]);
  return g_string_top;
}

// The cell becomes the string of n bytes at at; the area ends just past it.
inline ValueCell* leave_string(ValueCell* cell, uint8_t* at, uint32_t n) {
  cell->clear();
  cell->b[0] = kCellString;
  cell->set_str_length(static_cast<uint16_t>(n));
  cell->set_str_offset(partition_offset(at));
  g_string_top = at + n;
  return cell;
}

// The cell becomes an integer; the consumed strings from base up are released.
inline ValueCell* leave_integer(ValueCell* cell, uint8_t* base, int32_t v) {
  *cell = make_integer_cell(v);
  g_string_top = base;
  return cell;
}

inline bool is_integer_cell(const ValueCell& c) { return c.kind() == kCellInteger; }
