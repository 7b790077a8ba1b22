// The transcendental series. Every step is a decimal multiplication,
// division or addition on 14-digit cells, rounded (at precision 127: only
// normalised) after each.
#include "engine/decimal_series.h"

#include "engine/arithmetic.h"
#include "engine/compare.h"
#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

// Code here addresses these cells by bare index, and evaluate_series walks downwards from the
// index it is given, so order matters: within a polynomial the highest index comes first and the
// lowest is the constant term. The logarithm, sine and arctangent denominators list no leading
// coefficient; it is 1, supplied by starting the accumulator at the squared variable.
const ValueCell g_series_constants[kSeriesConstantCount] = {
    make_integer_cell(0),                         // 0
    make_decimal_cell(125, -3),                   // 1  reduction step of the power of ten
    make_decimal_cell(31622776601684, -14),       // 2  10^-0.5
    make_decimal_cell(56234132519035, -14),       // 3  10^-0.25
    make_decimal_cell(74989420933245, -14),       // 4  10^-0.125
    make_decimal_cell(31622776601684, -13),       // 5  10^0.5
    make_decimal_cell(1778279410039, -12),        // 6  10^0.25
    make_decimal_cell(4142135623731, -13),        // 7  tan(pi/8)
    make_decimal_cell(8685889638065, -13),        // 8  2 log10(e)
    make_decimal_cell(43429448190325, -14),       // 9  log10(e)
    make_decimal_cell(2302585092994, -12),        // 10 ln(10)
    make_decimal_cell(31415926535899, -13),       // 11 pi
    make_decimal_cell(15707963267949, -13),       // 12 pi/2
    make_decimal_cell(78539816339745, -14),       // 13 pi/4
    make_decimal_cell(63661977236758, -14),       // 14 2/pi
    make_decimal_cell(12732395447351, -13),       // 15 4/pi
    make_decimal_cell(99999999999999, 127),       // 16 the largest number
    make_decimal_cell(29415750172323, -12),       // 17 logarithm, denominator
    make_decimal_cell(-64906682740943, -12),      // 18
    make_decimal_cell(47925256043873, -12),       // 19
    make_decimal_cell(-13210478350157, -12),      // 20
    make_decimal_cell(8516731987239, -12),        // 21 logarithm, numerator
    make_decimal_cell(-13682370241504, -12),      // 22
    make_decimal_cell(62503651127909, -13),       // 23
    make_decimal_cell(-71433382153226, -14),      // 24
    make_decimal_cell(44669053072323, -10),       // 25 power of ten, even part
    make_decimal_cell(26912178997349, -10),       // 26
    make_decimal_cell(15851880306296, -11),       // 27
    make_decimal_cell(51427147861246, -10),       // 28 power of ten, odd part
    make_decimal_cell(82619995837518, -11),       // 29
    make_decimal_cell(18246889026258, -12),       // 30
    make_decimal_cell(86445586529225, -7),        // 31 sine, denominator
    make_decimal_cell(40817922523434, -8),        // 32
    make_decimal_cell(94630961015383, -10),       // 33
    make_decimal_cell(13265349087862, -11),       // 34
    make_decimal_cell(13578840978774, -6),        // 35 sine, numerator
    make_decimal_cell(-49429081009029, -7),       // 36
    make_decimal_cell(44010305353754, -8),        // 37
    make_decimal_cell(-13847272499825, -9),       // 38
    make_decimal_cell(14596884066659, -11),       // 39
    make_decimal_cell(-16638952389471, -9),       // 40 tangent, denominator
    make_decimal_cell(47657513629164, -10),       // 41
    make_decimal_cell(-15550331640318, -11),      // 42
    make_decimal_cell(-13068202647549, -9),       // 43 tangent, numerator
    make_decimal_cell(1055970901715, -9),         // 44
    make_decimal_cell(-15506856534832, -12),      // 45
    make_decimal_cell(34225543872411, -15),       // 46
    make_decimal_cell(33866386426771, -18),       // 47
    make_decimal_cell(89678597403663, -11),       // 48 arctangent, denominator
    make_decimal_cell(20793349744454, -10),       // 49
    make_decimal_cell(16667838148817, -10),       // 50
    make_decimal_cell(53626537403123, -11),       // 51
    make_decimal_cell(58956970508446, -12),       // 52
    make_decimal_cell(89678597403663, -11),       // 53 arctangent, numerator
    make_decimal_cell(17804063164331, -10),       // 54
    make_decimal_cell(11530293515406, -10),       // 55
    make_decimal_cell(26842548195505, -11),       // 56
    make_decimal_cell(16153641298223, -12),       // 57
    make_decimal_cell(-15707963267949, -13),      // 58 -pi/2
    make_decimal_cell(42578, -5),                 // 59 square-root start value, constant
    make_decimal_cell(57422, -5),                 // 60 square-root start value, factor
};

namespace {

const ValueCell& C(int i) { return g_series_constants[i]; }

}  // namespace

// Raises with the caller's precision in place; under deferral the series
// goes on at the precision it runs at.
void series_error(int n) {
  int8_t current = g_precision;
  g_precision = g_math_saved_precision;
  raise_error(n);
  g_precision = current;
}

// The routines work on the top cell; what they need lies below the top.
void series_need_free_cells(uint32_t n) {
  if (value_stack_free_cells() < n) series_error(33);
}

// The left operand goes in the upper of two neighbouring cells, and the result is read back from
// there. Working on copies lets b refer to the same cell as *a. After a deferred 40, whatever
// multiply_numbers left is still rounded and stored, whereas series_div stores 0.
void series_mul(ValueCell* a, const ValueCell& b) {
  ValueCell pair[2] = {b, *a};
  g_math_status = multiply_numbers(pair);
  if (g_math_status) series_error(40);
  round_to_precision(&pair[1]);
  *a = pair[1];
}
void series_div(ValueCell* a, const ValueCell& b) {
  ValueCell pair[2] = {b, *a};
  g_math_status = divide_numbers(pair, g_precision);
  if (g_math_status) {
    series_error(40);
    *a = make_integer_cell(0);
    return;
  }
  round_to_precision(&pair[1]);
  *a = pair[1];
}
void series_add(ValueCell* a, const ValueCell& b) {
  ValueCell pair[2] = {b, *a};
  op_add(pair);
  *a = pair[1];
}
void series_sub(ValueCell* a, const ValueCell& b) {
  ValueCell pair[2] = {b, *a};
  op_sub(pair);
  *a = pair[1];
}

namespace {

// Sign of a - b at the precision in force.
int compare(const ValueCell& a, const ValueCell& b) {
  ValueCell pair[2] = {b, a};
  return compare_values(pair);
}
int sign_of(const ValueCell& a) {
  if (a.kind() == kCellDecimal) return (a.mantissa() > 0) - (a.mantissa() < 0);
  return (a.int_value() > 0) - (a.int_value() < 0);
}
ValueCell hundredths_or_decimal(int64_t count) {
  ValueCell c = make_decimal_cell(count, -2);
  normalise_decimal(&c);
  normalise_number(&c);
  return c;
}

// Runs a series routine with the caller's precision restored on any error.
template <typename F>
void guarded(F body) {
  try {
    body();
  } catch (const BasicError&) {
    g_precision = g_math_saved_precision;
    throw;
  }
}

}  // namespace

// Adds the scale to the digit count of the magnitude: 123.45, held as 12345 hundredths, gives 5 -
// 2 = 3, and 0.05 gives 1 - 2 = -1. Trailing zeros do not matter. Zero gives 0, just as 0.5 does,
// so callers that need the difference test for zero first.
int decimal_digits_before_point(const ValueCell* x) {
  int64_t mag;
  int e;
  if (x->kind() == kCellDecimal) {
    mag = x->mantissa();
    e = x->exponent();
  } else {
    mag = x->int_value();
    e = x->kind() == kCellHundredths ? -2 : 0;
  }
  if (mag < 0) mag = -mag;
  if (mag == 0) return 0;
  int digits = 0;
  for (; mag; mag /= 10) ++digits;
  return digits + e;
}

void integer_part_in_place(ValueCell* x) {
  switch (x->kind()) {
    case kCellHundredths:
      *x = make_integer_cell(x->int_value() / 100);
      return;
    case kCellDecimal: {
      int e = x->exponent();
      if (e >= 0) return;
      // A mantissa has at most 14 digits, so from exponent -14 down the value is below 1 in size.
      // Otherwise one digit is cut per negative power: 12345E-3 loses three and leaves 12.
      if (e <= -14) {
        *x = make_integer_cell(0);
        return;
      }
      int64_t m = x->mantissa();
      bool negative = m < 0;
      int64_t mag = negative ? -m : m;
      for (int i = 0; i < -e; ++i) mag /= 10;
      *x = make_decimal_cell(negative ? -mag : mag, 0);
      normalise_number(x);
      return;
    }
    default:
      return;
  }
}

void fraction_part_in_place(ValueCell* x) {
  switch (x->kind()) {
    case kCellInteger:
      *x = make_integer_cell(0);
      return;
    case kCellHundredths:
      *x = make_hundredths_cell(x->int_value() % 100);
      normalise_number(x);
      return;
    case kCellDecimal: {
      ValueCell whole = *x;
      integer_part_in_place(&whole);
      int8_t saved = g_precision;
      // Subtracting at precision 127 keeps the whole part from using up digits of the fraction;
      // the one rounding comes at the end. The sign stays, so -2.5 gives -0.5.
      g_precision = 127;
      series_sub(x, whole);
      g_precision = saved;
      round_to_precision(x);
      return;
    }
    default:
      return;
  }
}

// Horner's scheme over C[k] down to C[k - n]. An accumulator of 0 makes C[k] the leading
// coefficient; one holding the variable gives a leading 1 and degree n + 1. From 0 with k = 24 and
// n = 3 the result is ((C24 w + C23) w + C22) w + C21.
void evaluate_series(int k, ValueCell* accumulator, const ValueCell* variable, int n) {
  series_add(accumulator, C(k));
  for (int i = 1; i <= n; ++i) {
    series_mul(accumulator, *variable);
    series_add(accumulator, C(k - i));
  }
}

// The counter is in hundredths, so taking off 50 while multiplying by 10^0.5 leaves counter/100 +
// log10(argument) unchanged. The test reads the copy, which the caller has to refresh before each
// step.
void log10_reduce(ValueCell* scratch, int step, int threshold, int factor) {
  ValueCell* argument = scratch + 1;
  if (compare(*scratch, C(threshold)) < 0) {
    g_math_counter -= step;
    series_mul(argument, C(factor));
  }
}

// Writes x as r * 10^E and scales r into [10^-0.125, 10^0.125). For x = 2, r = 0.2 with counter
// 100; the first step gives 0.632 and 50, the second does nothing, the third gives 1.1247 and 25,
// and the result is 0.25 + 0.05103 = 0.30103.
void decimal_log10(ValueCell* x) {
  guarded([&] {
    series_need_free_cells(5);
    if (sign_of(*x) <= 0) {
      series_error(40);
      return;
    }
    int E = decimal_digits_before_point(x);
    int64_t m = x->kind() == kCellDecimal ? x->mantissa() : x->int_value();
    int e = x->kind() == kCellDecimal ? x->exponent() : (x->kind() == kCellHundredths ? -2 : 0);
    // The reduced argument r in [0.1, 1): the same digits, the point before them.
    ValueCell r[2];
    r[1] = make_decimal_cell(m, e - E);
    g_math_counter = 100 * E;
    const int steps[3][3] = {{50, 2, 5}, {25, 3, 6}, {25, 4, 6}};
    for (const auto& s : steps) {
      r[0] = r[1];
      log10_reduce(&r[0], s[0], s[1], s[2]);
    }
    ValueCell one = make_integer_cell(1);
    // With z = (r - 1)/(r + 1), log10(r) is 2 log10(e) (z + z^3/3 + ...), which is odd in z. The
    // quotient in w = z * z therefore forms just the correction to constant 8, and z is multiplied
    // in last.
    ValueCell z = r[1], denom = r[1];
    series_sub(&z, one);
    series_add(&denom, one);
    series_div(&z, denom);
    ValueCell w = z;
    series_mul(&w, z);
    ValueCell p = make_integer_cell(0), q = w;
    evaluate_series(24, &p, &w, 3);
    evaluate_series(20, &q, &w, 3);
    ValueCell t = w;
    series_mul(&t, p);
    series_div(&t, q);
    series_add(&t, C(8));
    series_mul(&z, t);
    series_add(&z, hundredths_or_decimal(g_math_counter));
    *x = z;
  });
}

void decimal_pow10(ValueCell* x) {
  guarded([&] {
    if (x->kind() == kCellInteger && x->int_value() == 0) {
      *x = make_integer_cell(1);
      return;
    }
    ValueCell whole = *x;
    integer_part_in_place(&whole);
    bool negative = sign_of(*x) < 0;
    if (whole.kind() != kCellInteger) {
      if (negative) {
        *x = make_integer_cell(0);
      } else {
        series_error(40);
      }
      return;
    }
    int32_t n = whole.int_value();
    if (negative) {
      if (n < -127) {
        *x = make_integer_cell(0);
        return;
      }
      if (x->kind() == kCellInteger) {
        *x = make_decimal_cell(1, n);
        normalise_number(x);
        return;
      }
    } else {
      // With a 14-digit mantissa the leading digit stands 13 places above the exponent, so whole
      // powers reach 10^140 at exponent 127. That is why the mantissa below is 10^13 with n - 13.
      if (n > 140) {
        series_error(40);
        return;
      }
      if (x->kind() == kCellInteger) {
        *x = make_decimal_cell(10000000000000, n - 13);
        normalise_decimal(x);
        normalise_number(x);
        return;
      }
    }
    // x = q/4 + r with r in [-0.125, 0.125).
    int64_t q = negative ? 4 * static_cast<int64_t>(n) - 2 : 4 * static_cast<int64_t>(n) + 2;
    ValueCell r = *x;
    ValueCell half_offset = hundredths_or_decimal(negative ? 100 * static_cast<int64_t>(n) - 50
                                                           : 100 * static_cast<int64_t>(n) + 50);
    series_sub(&r, half_offset);
    const ValueCell quarter = make_hundredths_cell(25);
    if (sign_of(r) >= 0) {
      series_sub(&r, quarter);
      ++q;
    }
    while (sign_of(r) < 0) {
      series_add(&r, quarter);
      --q;
    }
    if (compare(r, C(1)) >= 0) {
      series_sub(&r, quarter);
      ++q;
    }
    ValueCell f = make_integer_cell(1);
    // The quotient is (E + rO)/(E - rO) with E and O polynomials in r * r, so changing the sign of
    // r gives the reciprocal, as a power of ten requires. For r = 0, f stays an integer 1, hence
    // the widening before its exponent is read.
    if (sign_of(r) != 0) {
      ValueCell w = r;
      series_mul(&w, r);
      ValueCell even = make_integer_cell(0), odd = make_integer_cell(0);
      evaluate_series(27, &even, &w, 2);
      evaluate_series(30, &odd, &w, 2);
      series_mul(&odd, r);
      f = even;
      series_add(&f, odd);
      ValueCell d = even;
      series_sub(&d, odd);
      series_div(&f, d);
    }
    // The two low bits select the factors 10^0.25 and 10^0.5, also for negative q: -9 has both
    // bits set and -9 >> 2 is -3, and -3 + 0.5 + 0.25 = -9/4.
    if (q & 1) series_mul(&f, C(6));
    if (q & 2) series_mul(&f, C(5));
    int64_t shift = q >> 2;  // arithmetic: q is a signed quarter count
    widen_to_decimal(&f);
    int64_t e = f.exponent() + shift;
    int64_t m = f.mantissa();
    if (e > 127) {
      // Arguments just below 141 would need an exponent past 127.
      series_error(40);
      *x = C(16);
      return;
    }
    // Tiny results give up low digits instead of raising: 10^-127.9 = 1.2589E-128 ends as mantissa
    // 1 with exponent -128.
    while (e < -128) {
      m /= 10;
      ++e;
    }
    *x = make_decimal_cell(m, static_cast<int>(e));
    normalise_decimal(x);
    round_to_precision(x);
  });
}

// Measures x in quarter turns; offset 0 yields the sine and 1 the cosine. For the sine of 2, y =
// 1.2732 gives n = 1 and f = 0.2732, so t = 1 - f = 0.7268 and sin(t pi/2) = 0.9093.
void decimal_sin_cos(ValueCell* x, int quadrant_offset) {
  guarded([&] {
    series_need_free_cells(3);
    ValueCell y = *x;
    series_mul(&y, C(14));
    ValueCell n = y;
    integer_part_in_place(&n);
    if (n.kind() != kCellInteger) {
      *x = make_integer_cell(quadrant_offset);
      return;
    }
    ValueCell f = y;
    fraction_part_in_place(&f);
    ValueCell s = make_integer_cell(1);
    int64_t k = static_cast<int64_t>(n.int_value()) + quadrant_offset;
    // A negative angle is reduced as its mirror image, with s as its -1. For the cosine of -pi/4,
    // f = -0.5 and k = -1, so k & 3 is 3 and t = f - s = 0.5.
    if (sign_of(f) < 0) {
      s = make_integer_cell(-1);
      k = -k;
    }
    ValueCell t;
    switch (k & 3) {
      case 0:
        t = f;
        break;
      case 1:
        t = s;
        series_sub(&t, f);
        break;
      case 2:
        t = f;
        op_neg(&t);
        break;
      default:
        t = f;
        series_sub(&t, s);
        break;
    }
    if (t.kind() == kCellInteger) {
      *x = t;
      return;
    }
    // Below 10^-7 the cubic term of the sine lies under the 14th digit, so t * pi/2 is already the
    // result.
    if (decimal_digits_before_point(&t) < -6) {
      series_mul(&t, C(12));
      *x = t;
      return;
    }
    ValueCell w = t;
    series_mul(&w, t);
    ValueCell p = make_integer_cell(0), q = w;
    evaluate_series(39, &p, &w, 4);
    evaluate_series(34, &q, &w, 3);
    series_mul(&t, p);
    series_div(&t, q);
    *x = t;
  });
}

// Takes a magnitude in *t and its sign separately. The bounds tan(pi/8) = 0.4142 and tan(3 pi/8) =
// 2.4142 keep u within 0.4142 in size: t = 2 gives u = 1/3 and 0.3218 + pi/4 = 1.1071, t = 10
// gives u = -0.1 and pi/2 - 0.0997 = 1.4711.
void decimal_atan(ValueCell* t, int sign) {
  guarded([&] {
    ValueCell u = *t;
    const ValueCell* offset = nullptr;
    ValueCell upper = C(7);
    series_add(&upper, make_integer_cell(2));
    if (compare(*t, C(7)) <= 0) {
      // u = t
    } else if (compare(*t, upper) < 0) {
      ValueCell one = make_integer_cell(1), d = *t;
      series_sub(&u, one);
      series_add(&d, one);
      series_div(&u, d);
      offset = &C(13);
    } else {
      u = make_integer_cell(-1);
      series_div(&u, *t);
      offset = &C(12);
    }
    ValueCell w = u;
    series_mul(&w, u);
    ValueCell p = make_integer_cell(0), q = w;
    evaluate_series(57, &p, &w, 4);
    evaluate_series(52, &q, &w, 4);
    series_mul(&u, p);
    series_div(&u, q);
    if (offset) series_add(&u, *offset);
    if (sign < 0) op_neg(&u);
    *t = u;
  });
}

void decimal_sqrt(ValueCell* x) {
  int8_t caller = g_precision;
  // The outer series' saved precision comes back on every exit.
  struct KeepSaved {
    int8_t value = g_math_saved_precision;
    ~KeepSaved() { g_math_saved_precision = value; }
  } keep;
  g_math_saved_precision = caller;
  g_precision = 127;
  guarded([&] {
    int sign = sign_of(*x);
    if (sign < 0) {
      series_error(40);
      return;
    }
    if (sign == 0) {
      *x = make_integer_cell(0);
      return;
    }
    int E = decimal_digits_before_point(x);
    ValueCell xr = *x;
    widen_to_decimal(&xr);
    int h;
    // The power of ten taken out must be even, so that its root is 10^h. For x = 200, E = 3 gives
    // lower = 2, h = 1 and x' = 2; E = -3 gives lower = -4 and h = -2.
    int lower = E;
    if (E % 2 != 0) {
      --lower;  // x' in [1, 10)
      h = (E - 1) / 2;
    } else {
      h = E / 2;
    }
    xr.set_exponent(xr.exponent() - lower);
    normalise_decimal(&xr);
    normalise_number(&xr);
    ValueCell y = C(60);
    series_mul(&y, xr);
    series_add(&y, C(59));
    const ValueCell two = make_integer_cell(2);
    // Newton's iteration, which roughly squares the relative error. The linear start is exact at
    // x' = 1 and poorest near 10 (6.168 against 3.162); from there four rounds leave about 3E-8,
    // and the fifth gets below 14 digits.
    for (int i = 0; i < 5; ++i) {
      ValueCell quotient = xr;
      series_div(&quotient, y);
      series_add(&y, quotient);
      series_div(&y, two);
    }
    widen_to_decimal(&y);
    *x = make_decimal_cell(y.mantissa(), y.exponent() + h);
    normalise_decimal(x);
    normalise_number(x);
  });
  g_precision = caller;
  round_to_precision(x);
}

// Uses arcsin x = arctan(|x| / sqrt(1 - x * x)): 0.5 gives 0.5/0.8660 = 0.57735 and then 0.5236.
// Sizes of 1 and above leave before the division, so the root is not zero. A deferred 40 also
// returns 0.
int decimal_asin_acos(ValueCell* x) {
  int indicator = 0;
  guarded([&] {
    series_need_free_cells(4);
    switch (x->kind()) {
      case kCellInteger:
        if (x->int_value() < -1 || x->int_value() > 1) series_error(40);
        return;
      case kCellHundredths:
        if (x->int_value() > 99 || x->int_value() < -99) {
          series_error(40);
          return;
        }
        break;
      default:
        if (decimal_digits_before_point(x) > 0) {
          series_error(40);
          return;
        }
        break;
    }
    int sign = sign_of(*x) < 0 ? -1 : 1;
    ValueCell magnitude = *x;
    abs_number_in_place(&magnitude);
    ValueCell d = make_integer_cell(1), square = magnitude;
    series_mul(&square, magnitude);
    series_sub(&d, square);
    // decimal_sqrt takes the precision in force as its caller's and puts it back on return, so the
    // root, the division and the arctangent are rounded to the caller's precision from here on.
    g_precision = g_math_saved_precision;
    decimal_sqrt(&d);
    series_div(&magnitude, d);
    decimal_atan(&magnitude, sign);
    *x = magnitude;
    indicator = sign;
  });
  return indicator;
}
