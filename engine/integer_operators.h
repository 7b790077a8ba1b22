// The operators of two integer operands taken by the main loop itself,
// without the handler call: a counter's sum and the comparisons. The
// handlers give the same results for them (and take every other case).
#pragma once
#include <cstdint>

#include "engine/internal_code.h"
#include "engine/value_cell.h"

static_assert(kCellInteger == 0, "one OR of the two kinds tests both for integers");

// Leaves the result in top[1] and returns true, or returns false (nothing
// written) when the handler must run: an operand that is not an integer, a
// sum that overflows, an operator other than these.
[[gnu::always_inline]] inline bool integer_operator(uint8_t code, ValueCell* top) {
  ValueCell* left = top + 1;
  if ((left->kind() | top->kind()) != kCellInteger) return false;
  const int32_t a = left->int_value();
  const int32_t b = top->int_value();
  if (code == kOpAdd) {
    int32_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return false;
    left->set_int_value(sum);
    return true;
  }
  if (code < kOpEq || code > kOpLt) return false;
  // Bit 0, 1 or 2 of an operator's entry: its truth for left below, equal
  // to or above right.
  static constexpr uint8_t kTruth[kOpLt - kOpEq + 1] = {
      0b010,  // =
      0b100,  // >
      0b101,  // <>
      0b011,  // <=
      0b110,  // >=
      0b001,  // <
  };
  const int bit = (a > b) - (a < b) + 1;
  const bool truth = (kTruth[code - kOpEq] >> bit & 1) != 0;
  *left = make_integer_cell(truth ? 1 : 0);
  return true;
}
