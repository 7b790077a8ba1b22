// The ^ operator: small integer powers by repeated multiplication, all
// others through the logarithm and the power of ten, at precision 127.
#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/decimal_series.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

namespace {

int cell_sign(const ValueCell& c) {
  if (c.kind() == kCellDecimal) return (c.mantissa() > 0) - (c.mantissa() < 0);
  return (c.int_value() > 0) - (c.int_value() < 0);
}

// Raises with the caller's precision back in place.
void pow_error(int n) {
  g_precision = g_math_saved_precision;
  raise_error(n);
}

// Takes y - 1 multiplications, at most 49 within the bounds op_pow sets on y. An exponent of 0
// gives 1 for every x, zero included.
void integer_power(ValueCell* left, ValueCell x, int32_t y) {
  if (y == 0) {
    *left = make_integer_cell(1);
    return;
  }
  if (y < 0) {
    // The divisor comes first in the pair, so this is 1 / x, and the loop then raises the
    // reciprocal: 2 ^ -3 becomes 0.5 * 0.5 * 0.5. A zero x ends here with status 40.
    ValueCell pair[2] = {x, make_integer_cell(1)};
    g_math_status = divide_numbers(pair, 127);
    if (g_math_status) {
      pow_error(40);
      return;
    }
    x = pair[1];
    y = -y;
  }
  ValueCell product = x;
  for (int32_t i = 1; i < y; ++i) {
    ValueCell pair[2] = {x, product};
    g_math_status = multiply_numbers(pair);
    if (g_math_status) {
      pow_error(40);
      return;
    }
    product = pair[1];
  }
  *left = product;
}

// Works on the magnitude of x as 10 ^ (y * log10 x) and leaves the sign in g_math_negative for
// op_pow to apply.
void general_power(ValueCell* top, ValueCell* left) {
  ValueCell x = *left, y = *top;
  if (value_stack_free_cells() < 5) {
    pow_error(33);
    return;
  }
  int xs = cell_sign(x);
  if (xs == 0) {
    if (cell_sign(y) < 0) {
      pow_error(40);
      return;
    }
    *left = make_integer_cell(y.kind() == kCellInteger && y.int_value() == 0 ? 1 : 0);
    return;
  }
  g_math_negative = 0;
  if (xs < 0) {
    if (y.kind() != kCellInteger) {
      pow_error(40);  // the logarithm of a negative number
      return;
    }
    abs_number_in_place(&x);
    // (-2) ^ 51 is computed as 2 ^ 51 and negated at the end; an even exponent drops the sign.
    g_math_negative = (y.int_value() & 1) ? 1 : 0;
  }
  // The logarithm of 10 is 1, so y is already the exponent for decimal_pow10.
  if (x.kind() == kCellInteger && x.int_value() == 10) {
    *top = y;
    decimal_pow10(top);
    *left = *top;
  } else {
    // The series work in the top cell and use the free cells below it.
    *top = x;
    decimal_log10(top);
    ValueCell pair[2] = {y, *top};
    g_math_status = multiply_numbers(pair);
    if (g_math_status) {
      pow_error(40);
      return;
    }
    round_to_precision(&pair[1]);
    *top = pair[1];
    decimal_pow10(top);
    *left = *top;
  }
}

}  // namespace

ValueCell* op_pow(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->is_string() || top->is_string()) {
    raise_error(kErrVariableUsage);
    return left;
  }
  g_math_saved_precision = g_precision;
  g_precision = 127;
  try {
    if (top->kind() == kCellInteger && top->int_value() >= -35 && top->int_value() <= 50) {
      integer_power(left, *left, top->int_value());
      // integer_power multiplies the sign in itself, (-2) ^ 3 giving -8, so a flag left set would
      // flip the result.
      g_math_negative = 0;
    } else {
      general_power(top, left);
    }
  } catch (const BasicError&) {
    // An error thrown without passing through pow_error would otherwise leave the precision at
    // 127.
    g_precision = g_math_saved_precision;
    throw;
  }
  g_precision = g_math_saved_precision;
  round_to_precision(left);
  if (g_math_negative) {
    op_neg(left);
    g_math_negative = 0;
  }
  return left;
}
