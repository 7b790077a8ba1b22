// Multiplication: the truncating product core and the * operator.
#include <cstdint>

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"

namespace {

using Wide = unsigned __int128;  // a 96-bit product of two 48-bit magnitudes

// A number as sign, magnitude and power of ten; a hundredths cell of 150 becomes 150 at exponent
// -2.
struct SignedMagnitude {
  bool negative;
  uint64_t magnitude;
  int exponent;
};

// Widens to 64 bits before negating, so the most negative 32-bit integer still gets its magnitude,
// 2147483648.
SignedMagnitude split_number(const ValueCell* c) {
  if (c->kind() == kCellDecimal) {
    int64_t m = c->mantissa();
    return {m < 0, static_cast<uint64_t>(m < 0 ? -m : m), c->exponent()};
  }
  int64_t v = c->int_value();
  return {v < 0, static_cast<uint64_t>(v < 0 ? -v : v), c->kind() == kCellHundredths ? -2 : 0};
}

}  // namespace

int multiply_numbers(ValueCell* top) {
  ValueCell* left = top + 1;
  SignedMagnitude a = split_number(left), b = split_number(top);
  int e = a.exponent + b.exponent;
  bool negative = a.negative != b.negative;
  Wide product;
  if (a.magnitude <= 0xFFFFFFFFu && b.magnitude <= 0xFFFFFFFFu) {
    // Two factors below 2^32 give an exact product below 2^64.
    uint64_t p = a.magnitude * b.magnitude;
    // -1.50 * 3 gives p = 450 at exponent -2 and is stored as hundredths -450; a positive product
    // at -2 goes on to the decimal store.
    if (p < (uint64_t{1} << 31) && (e == 0 || (e == -2 && negative))) {
      int32_t v = static_cast<int32_t>(p);
      *left = e == 0 ? make_integer_cell(negative ? -v : v) : make_hundredths_cell(-v);
      if (p == 0) *left = make_integer_cell(0);
      return 0;
    }
    product = p;
  } else {
    product = static_cast<Wide>(a.magnitude) * b.magnitude;
  }
  // Cut the product to 47 bits, dropping digits (truncation).
  while (product >> 64) {
    // A product of at least 2^64 is still above 2^47 after losing five digits, so this coarse step
    // drops none that the next loop would keep.
    product /= 100000;
    e += 5;
  }
  while (product >= (Wide{1} << 47)) {
    product /= 10;
    ++e;
  }
  // Tested after the cut, which raises e; on 40 the left cell still holds its operand.
  if (e < -128 || e > 127) return 40;
  int64_t m = static_cast<int64_t>(product);
  store_normalised_decimal(left, negative ? -m : m, e);
  return 0;
}

ValueCell* op_mul(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->is_string() || top->is_string()) {
    raise_error(kErrVariableUsage);
    return left;
  }
  g_math_status = multiply_numbers(top);
  if (g_math_status) raise_error(kErrOverflow);
  round_to_precision(left);
  return left;
}
