// SQR(, EXP(, LOG(, NLG(, SIN(, COS(, TAN(, ATN(, ATQ(, ASN( and ACS(: thin
// wrappers round the decimal series, computed at precision 127 and rounded
// to the caller's precision at the end.
#include <cstdint>

#include "engine/arithmetic.h"
#include "engine/compare.h"
#include "engine/decimal.h"
#include "engine/decimal_series.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "functions/numeric_functions.h"

namespace {

const ValueCell& C(int i) { return g_series_constants[i]; }

// A decimal cell carries its sign in the mantissa, the other numeric kinds in int_value. The
// result is -1, 0 or 1.
int raw_sign(const ValueCell& c) {
  if (c.kind() == kCellDecimal) return (c.mantissa() > 0) - (c.mantissa() < 0);
  return (c.int_value() > 0) - (c.int_value() < 0);
}

// Runs body at precision 127 with the caller's precision saved where the
// series restore it from; the caller's precision comes back on every exit
// and the result is rounded to it.
template <typename F>
void at_full_precision(ValueCell* result, F body) {
  int8_t caller = g_precision;
  // The previous saved precision is kept as well, so a run inside another one hands the outer
  // value back.
  int8_t outer_saved = g_math_saved_precision;
  g_math_saved_precision = caller;
  g_precision = 127;
  try {
    body();
  } catch (const BasicError&) {
    g_precision = caller;
    g_math_saved_precision = outer_saved;
    throw;
  }
  // The precision must be back before the rounding, which would otherwise work at 127. When the
  // body throws, the result cell stays unrounded.
  g_precision = caller;
  g_math_saved_precision = outer_saved;
  round_to_precision(result);
}

// The series take numbers only; a string leaves 0.
bool need_number(ValueCell* cell) {
  if (cell->is_numeric()) return true;
  raise_error(kErrVariableUsage);
  *cell = make_integer_cell(0);
  return false;
}

}  // namespace

ValueCell* fn_sqr(ValueCell* top) {
  if (need_number(top)) decimal_sqrt(top);  // rounds to the caller's precision itself
  return top;
}

ValueCell* fn_exp(ValueCell* top) {
  if (!need_number(top)) return top;
  at_full_precision(top, [&] {
    series_need_free_cells(5);
    // The exponential is formed as a power of ten, so x is scaled by a constant first.
    series_mul(top, C(9));
    decimal_pow10(top);
  });
  return top;
}

ValueCell* fn_log(ValueCell* top) {
  ValueCell* x = top + 1;
  if (!need_number(x) || !need_number(top)) return x;
  const ValueCell base = *top;
  at_full_precision(x, [&] {
    decimal_log10(x);
    // The first logarithm is already the answer for base 10. Other bases divide two logarithms:
    // LOG(8, 2) is about 0.903 / 0.301 = 3.
    if (base.kind() == kCellInteger && base.int_value() == 10) return;
    ValueCell b = base;
    decimal_log10(&b);
    series_div(x, b);  // base 1: log 1 is 0, a zero divisor
  });
  return x;
}

ValueCell* fn_nlg(ValueCell* top) {
  if (!need_number(top)) return top;
  at_full_precision(top, [&] {
    decimal_log10(top);
    series_mul(top, C(10));
  });
  return top;
}

ValueCell* fn_sin(ValueCell* top) {
  if (!need_number(top)) return top;
  at_full_precision(top, [&] { decimal_sin_cos(top, 0); });
  return top;
}

ValueCell* fn_cos(ValueCell* top) {
  if (!need_number(top)) return top;
  at_full_precision(top, [&] {
    // The cosine is the same for x and -x, so the sign can be dropped before the series.
    abs_number_in_place(top);
    decimal_sin_cos(top, 1);
  });
  g_opt_fn_err = 0;
  return top;
}

ValueCell* fn_tan(ValueCell* top) {
  if (!need_number(top)) return top;
  at_full_precision(top, [&] {
    series_need_free_cells(4);
    ValueCell y = *top;
    series_mul(&y, C(15));  // x in units of pi/4
    ValueCell n = y;
    integer_part_in_place(&n);
    // An x too large for its count of pi/4 steps to fit an integer cell gives 0.
    if (n.kind() != kCellInteger) {
      *top = make_integer_cell(0);
      return;
    }
    ValueCell f = y;
    fraction_part_in_place(&f);
    ValueCell s = make_integer_cell(1);
    int64_t k = n.int_value();
    // A negative fraction turns the step count positive and puts the sign into s and f. With y =
    // -1.25, f is -0.25, s is -1 and k is 1. A whole negative y has f = 0 and keeps its negative
    // k, which k & 3 still maps correctly: -1 becomes 3 and gives t = -1.
    if (raw_sign(f) < 0) {
      s = make_integer_cell(-1);
      k = -k;
    }
    ValueCell t;
    bool reciprocal = false;
    // Each quarter turn reduces to a t between -1 and 1, with the tangent or its reciprocal. For y
    // = 1.25, t is 0.75 and the result is 1/tan(t*pi/4); for y = 3.25, t is -0.75 and the tangent
    // is taken directly.
    switch (k & 3) {
      case 0:
        t = f;
        break;
      case 1:
        t = s;
        series_sub(&t, f);
        reciprocal = true;
        break;
      case 2:
        t = f;
        op_neg(&t);
        reciprocal = true;
        break;
      default:
        t = f;
        series_sub(&t, s);
        break;
    }
    // A whole t is 0, 1 or -1, and 1 and -1 are their own reciprocals. A reciprocal of 0 is the
    // pole, answered with a constant instead of a division by zero.
    if (t.kind() == kCellInteger) {
      *top = (reciprocal && t.int_value() == 0) ? C(16) : t;
      return;
    }
    ValueCell g = t;
    // For a tiny t the linear term alone is enough. Otherwise the tangent is t*p/q, with p and q
    // evaluated in w = t*t.
    if (decimal_digits_before_point(&t) < -6) {
      series_mul(&g, C(13));
    } else {
      ValueCell w = t;
      series_mul(&w, t);
      ValueCell p = make_integer_cell(0), q = w;
      evaluate_series(47, &p, &w, 4);
      evaluate_series(42, &q, &w, 2);
      series_mul(&g, p);
      series_div(&g, q);
    }
    if (reciprocal) {
      ValueCell one = make_integer_cell(1);
      series_div(&one, g);
      g = one;
    }
    *top = g;
  });
  return top;
}

ValueCell* fn_atn(ValueCell* top) {
  if (!need_number(top)) return top;
  at_full_precision(top, [&] {
    series_need_free_cells(4);
    int sign = raw_sign(*top);
    abs_number_in_place(top);
    decimal_atan(top, sign);
  });
  g_opt_fn_err = 0;
  return top;
}

ValueCell* fn_atq(ValueCell* top) {
  ValueCell* y = top + 1;
  if (!need_number(y) || !need_number(top)) return y;
  const ValueCell x = *top;
  at_full_precision(y, [&] {
    series_need_free_cells(3);
    if (y->kind() == kCellInteger && y->int_value() == 0) {
      *y = make_integer_cell(0);  // whatever x is
      return;
    }
    ValueCell sum = *y;
    series_add(&sum, x);
    ValueCell pair[2] = {*y, sum};
    // If adding x does not change y, x is zero or too small to matter. This catches y = 3, x = 0
    // before the division below.
    if (compare_values(pair) == 0) {
      *y = raw_sign(*y) < 0 ? C(58) : C(12);
      return;
    }
    ValueCell q = *y;
    series_div(&q, x);
    int q_sign = raw_sign(q);
    abs_number_in_place(&q);
    decimal_atan(&q, q_sign);
    // The quotient loses the quadrant when x is negative. For y = 1, x = -1 it is negative and the
    // constant is added; for y = -1, x = -1 it is positive and the constant is subtracted.
    if (raw_sign(x) < 0) {
      if (q_sign < 0) {
        series_add(&q, C(11));
      } else {
        series_sub(&q, C(11));
      }
    }
    *y = q;
  });
  return y;
}

ValueCell* fn_asn(ValueCell* top) {
  if (!need_number(top)) return top;
  at_full_precision(top, [&] {
    // A status of 0 means that the result still has to be scaled by C(12); otherwise it is already
    // the angle.
    if (decimal_asin_acos(top) == 0) series_mul(top, C(12));
  });
  g_opt_fn_err = 0;
  return top;
}

ValueCell* fn_acs(ValueCell* top) {
  if (!need_number(top)) return top;
  at_full_precision(top, [&] {
    if (decimal_asin_acos(top) == 0) {
      // Subtracting before scaling is the same as C(12) minus the scaled arc sine, but an arc sine
      // of exactly 1 gives exactly 0.
      ValueCell r = make_integer_cell(1);
      series_sub(&r, *top);
      series_mul(&r, C(12));
      *top = r;
      return;
    }
    ValueCell r = C(12);
    series_sub(&r, *top);
    *top = r;
  });
  return top;
}
