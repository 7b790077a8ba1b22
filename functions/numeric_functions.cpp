// ABS(, INT(, FIX(, FPT(, EPT(, SGN(, MOD(, MAX(, MIN( and RND(.
#include "functions/numeric_functions.h"

#include <cstring>

#include "engine/arithmetic.h"
#include "engine/compare.h"
#include "engine/decimal.h"
#include "engine/decimal_series.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

ValueCell g_random_seed = make_integer_cell(100001);
ValueCell g_random_last = make_integer_cell(0);

namespace {

int raw_sign(const ValueCell& c) {
  if (c.kind() == kCellDecimal) return (c.mantissa() > 0) - (c.mantissa() < 0);
  return (c.int_value() > 0) - (c.int_value() < 0);
}

// A number argument is required; a string leaves the integer 0 behind.
bool need_number(ValueCell* cell) {
  if (cell->is_numeric()) return true;
  raise_error(kErrSyntax);
  *cell = make_integer_cell(0);
  return false;
}

// Holds g_precision at 127 and gives the caller's back on every exit.
struct FullPrecision {
  int8_t saved = g_precision;
  FullPrecision() { g_precision = 127; }
  ~FullPrecision() { g_precision = saved; }
  FullPrecision(const FullPrecision&) = delete;
  FullPrecision& operator=(const FullPrecision&) = delete;
};

}  // namespace

ValueCell* fn_abs(ValueCell* top) {
  if (need_number(top)) abs_number_in_place(top);
  return top;
}

ValueCell* fn_int(ValueCell* top) {
  integer_part_in_place(top);  // strings stay as they are
  return top;
}

ValueCell* fn_fix(ValueCell* top) {
  switch (top->kind()) {
    case kCellHundredths: {
      int32_t v = top->int_value();
      int32_t whole = v / 100;
      // Canonical hundredths are never whole; a stray whole one stays exact.
      if (v < 0 && v % 100 != 0) --whole;
      *top = make_integer_cell(whole);
      return top;
    }
    case kCellDecimal: {
      if (top->exponent() >= 0) return top;
      int64_t m = top->mantissa();
      bool negative = m < 0;
      // A fraction left: FIX( of a negative number goes one below INT(.
      bool fraction = true;
      if (top->exponent() > -14) {
        int64_t scale = 1;
        for (int i = 0; i < -top->exponent(); ++i) scale *= 10;
        fraction = m % scale != 0;
      }
      ValueCell whole = *top;
      integer_part_in_place(&whole);
      if (negative && fraction) {
        ValueCell pair[2] = {make_integer_cell(1), whole};
        FullPrecision full;
        op_sub(pair);
        whole = pair[1];
      }
      *top = whole;
      return top;
    }
    default:
      return top;
  }
}

ValueCell* fn_fpt(ValueCell* top) {
  if (need_number(top)) fraction_part_in_place(top);
  return top;
}

ValueCell* fn_ept(ValueCell* top) {
  if (need_number(top)) *top = make_integer_cell(decimal_digits_before_point(top));
  return top;
}

ValueCell* fn_sgn(ValueCell* top) {
  if (need_number(top)) *top = make_integer_cell(raw_sign(*top));
  return top;
}

int mod_numbers(ValueCell* a, const ValueCell& b) {
  FullPrecision full;
  ValueCell pair[2] = {b, *a};
  int status = divide_numbers(pair, 127);
  if (status) return status;
  ValueCell q = pair[1];
  integer_part_in_place(&q);
  pair[0] = b;
  pair[1] = q;
  status = multiply_numbers(pair);
  if (status) return status;
  ValueCell diff[2] = {pair[1], *a};
  op_sub(diff);
  *a = diff[1];
  return 0;
}

ValueCell* fn_mod(ValueCell* top) {
  ValueCell* a = top + 1;
  if (!a->is_numeric() || !top->is_numeric()) {
    raise_error(kErrVariableUsage);
    *a = make_integer_cell(0);
    return a;
  }
  ValueCell result = *a;
  if (mod_numbers(&result, *top) != 0) {
    raise_error(kErrOverflow);
    result = make_integer_cell(0);
  }
  *a = result;
  return a;
}

namespace {

// MAX( and MIN(: want is the sign of (deeper - nearer) that makes the nearer
// argument win (-1 for MAX, 1 for MIN).
ValueCell* max_min(ValueCell* top, int want) {
  int32_t n = top->int_value();
  if (n < 1) {
    *top = make_integer_cell(0);
    return top;
  }
  ValueCell* first = top + n;
  bool strings = first->is_string();
  for (ValueCell* c = top + 1; c <= first; ++c) {
    if (c->is_string() != strings) {
      raise_error(kErrSyntax);
      *first = make_integer_cell(0);
      return first;
    }
  }
  ValueCell* winner = top + 1;
  for (ValueCell* deeper = top + 2; deeper <= first; ++deeper) {
    int sign;
    if (strings) {
      sign = compare_byte_strings(cell_string(*deeper), deeper->str_length(), cell_string(*winner),
                                  winner->str_length());
    } else {
      ValueCell pair[2] = {*winner, *deeper};
      sign = compare_values(pair);
    }
    if (sign != want) winner = deeper;  // ties keep the earlier argument
  }
  if (!strings) {
    *first = *winner;
    return first;
  }
  // Every argument's bytes are released; the winner moves down to where the
  // first argument's bytes began, so it stays the string at the area top.
  uint8_t* dest = cell_string(*first);
  uint16_t len = winner->str_length();
  if (dest >= g_string_floor && dest <= g_string_top) {
    if (len) std::memmove(dest, cell_string(*winner), len);
    g_string_top = dest + len;
  } else {
    dest = cell_string(*winner);
  }
  first->b[0] = kCellString;
  first->set_str_length(len);
  first->set_str_offset(partition_offset(dest));
  return first;
}

}  // namespace

ValueCell* fn_max(ValueCell* top) { return max_min(top, -1); }
ValueCell* fn_min(ValueCell* top) { return max_min(top, 1); }

ValueCell* fn_rnd(ValueCell* top) {
  if (!need_number(top)) return top;
  int sign = raw_sign(*top);
  if (sign == 0) {
    *top = g_random_last;
    return top;
  }
  ValueCell v;
  {
    FullPrecision full;
    if (sign < 0) {
      ValueCell seed = *top;
      abs_number_in_place(&seed);
      ValueCell pair[2] = {make_integer_cell(100001), seed};
      op_add(pair);
      g_random_seed = pair[1];
    }
    ValueCell pair[2] = {make_integer_cell(kRandomMultiplier), g_random_seed};
    if (multiply_numbers(pair) != 0) {
      raise_error(kErrOverflow);
      *top = make_integer_cell(0);
      return top;
    }
    v = pair[1];
    if (mod_numbers(&v, make_integer_cell(kRandomModulus)) != 0) {
      raise_error(kErrOverflow);
      *top = make_integer_cell(0);
      return top;
    }
    g_random_seed = v;
  }
  ValueCell pair[2] = {make_integer_cell(kRandomModulus), g_random_seed};
  op_div(pair);
  g_random_last = pair[1];
  *top = g_random_last;
  return top;
}
