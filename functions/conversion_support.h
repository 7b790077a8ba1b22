// String-area helpers shared by the conversion functions.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

// Where a consumed string began, when it is in the string area (else the
// current top): results are written there.
inline uint8_t* conv_release_point(const ValueCell& s) {
  uint8_t* p = cell_string(s);
  return (p >= g_string_floor && p <= g_string_top) ? p : g_string_top;
}

// Where the result of a function consuming the n cells from `cells` on may
// go: the lowest of their strings that lies in the string area, else the
// area top (a variable's own bytes stay untouched).
inline uint8_t* lowest_release_point(const ValueCell* cells, int n) {
  uint8_t* at = g_string_top;
  for (int i = 0; i < n; ++i)
    if (cells[i].is_string()) {
      uint8_t* p = conv_release_point(cells[i]);
      if (p < at) at = p;
    }
  return at;
}

// Puts bytes at dest in the string area as the result string of cell; dest
// may overlap bytes. False (33 raised) when they do not fit.
inline bool conv_place_string(ValueCell* cell, uint8_t* dest, const uint8_t* bytes, uint32_t n) {
  if (n > static_cast<uint32_t>(g_string_end - dest)) {
    raise_error(kErrMemory);
    return false;
  }
  if (n && dest != bytes) std::memmove(dest, bytes, n);
  ValueCell s{};
  s.b[0] = kCellString;
  s.set_str_length(static_cast<uint16_t>(n));
  s.set_str_offset(partition_offset(dest));
  *cell = s;
  g_string_top = dest + n;
  return true;
}

inline void conv_empty_string(ValueCell* cell, uint8_t* at) {
  ValueCell s{};
  s.b[0] = kCellString;
  s.set_str_offset(partition_offset(at));
  *cell = s;
  g_string_top = at;
}


// The bytes of a string operand as ours to change: a string outside the
// string area (a variable's own bytes) is first copied to the area top.
// Null (33 raised) when there is no room for the copy.
inline uint8_t* conv_own_string(ValueCell* s) {
  uint8_t* p = cell_string(*s);
  if (conv_release_point(*s) == p) return p;
  uint8_t* dest = g_string_top;
  if (!conv_place_string(s, dest, p, s->str_length())) return nullptr;
  return dest;
}
