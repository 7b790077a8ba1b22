// Addition, subtraction, negation and string concatenation.
#include <cstdint>

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

namespace {

constexpr int64_t kMax13Digits = 9999999999999;
constexpr int64_t kMantissaLimit = int64_t{1} << 47;  // exclusive bound of a signed 48-bit value

// The string operands lie one after the other in the string area, so joining
// them only adds the lengths. A result over 65000 bytes is 46; when the error
// is deferred the result keeps its first 65000 bytes and the area gives back
// the rest.
ValueCell* join_strings(ValueCell* left, const ValueCell* right) {
  uint32_t sum = static_cast<uint32_t>(left->str_length()) + right->str_length();
  if (sum > kMaxStringLength) {
    raise_error(kErrStringSize);
    sum = kMaxStringLength;
    uint8_t* kept_end = cell_string(*left) + sum;
    if (cell_string(*right) + right->str_length() == g_string_top && g_string_top > kept_end)
      g_string_top = kept_end;
  }
  left->set_str_length(static_cast<uint16_t>(sum));
  return left;
}

// Both cells decimal: align the exponents and add the mantissas.
void add_decimal_pair(ValueCell* left, const ValueCell* right) {
  int el = left->exponent(), er = right->exponent();
  int d = er - el;
  if (d >= 28 || d <= -28) {
    // The operand with the smaller exponent cannot reach the other's digits.
    if (d > 0) *left = *right;
    normalise_decimal(left);
    return;
  }
  // X has the larger exponent (the left one on a tie), Y the other.
  const ValueCell* x = d > 0 ? right : left;
  const ValueCell* y = d > 0 ? left : right;
  int64_t xm = x->mantissa(), ym = y->mantissa();
  int xe = x->exponent();
  int steps = d < 0 ? -d : d;
  bool xneg = xm < 0;
  int64_t xmag = xneg ? -xm : xm;
  while (steps > 0 && xmag <= kMax13Digits) {
    xmag *= 10;
    --xe;
    --steps;
  }
  xm = xneg ? -xmag : xmag;
  if (steps > 0) {
    bool yneg = ym < 0;
    int64_t ymag = yneg ? -ym : ym;
    for (int i = 0; i < steps; ++i) {
      int64_t r = ymag % 10;
      ymag /= 10;
      if (r >= 5) ++ymag;  // each step rounds the already rounded value
    }
    ym = yneg ? -ymag : ymag;
  }
  int64_t sum = xm + ym;
  if (sum >= kMantissaLimit || sum < -kMantissaLimit) {
    // Past 48 bits: one digit fewer, truncated.
    bool neg = sum < 0;
    int64_t mag = (neg ? -sum : sum) / 10;
    if (xe == 127) {
      raise_error(kErrOverflow);
      mag = kMaxMantissa;  // deferred: the largest number of that sign
    } else {
      ++xe;
    }
    sum = neg ? -mag : mag;
  }
  store_normalised_decimal(left, sum, xe);
}

// Integer or hundredths pair of one kind.
void add_small_pair(ValueCell* left, const ValueCell* right) {
  uint8_t flags = 0;
  int32_t sum = add_int32_checked(left->int_value(), right->int_value(), &flags);
  left->set_int_value(sum);
  if (flags & 2) {
    // The true sum needs the 48-bit mantissa: the carry tells its sign.
    bool hundredths = left->kind() == kCellHundredths;
    left->b[0] = kCellDecimal;
    left->set_exponent(hundredths ? -2 : 0);
    left->set_high_word((flags & 1) ? 0xFFFF : 0);
    normalise_decimal(left);
  }
}

}  // namespace

ValueCell* op_add(ValueCell* top) {
  ValueCell* right = top;
  ValueCell* left = top + 1;
  // Two integers whose sum fits are the commonest case (a counter), and an
  // integer needs no rounding.
  int32_t small_sum;
  if (left->kind() == kCellInteger && right->kind() == kCellInteger &&
      !__builtin_add_overflow(left->int_value(), right->int_value(), &small_sum)) {
    left->set_int_value(small_sum);
    return left;
  }
  if (left->is_string() || right->is_string()) {
    if (left->is_string() && right->is_string()) return join_strings(left, right);
    raise_error(kErrSyntax);
    return left;
  }
  if (left->kind() != right->kind()) {
    ValueCell* decimal = left->kind() == kCellDecimal ? left : right->kind() == kCellDecimal ? right : nullptr;
    ValueCell* other = decimal == left ? right : left;
    if (decimal != nullptr && decimal->mantissa() != 0 && other->int_value() != 0) {
      // A non-zero integer or hundredths operand joins a non-zero decimal one
      // as it stands: the alignment only multiplies or divides by ten, so
      // trailing zeros give the same sum as the stripped form would.
      widen_to_decimal(other);
    } else {
      unify_number_kinds(right, left);
    }
  }
  if (left->kind() == kCellDecimal)
    add_decimal_pair(left, right);
  else
    add_small_pair(left, right);
  round_to_precision(left);
  return left;
}

ValueCell* op_concat(ValueCell* top) {
  ValueCell* left = top + 1;
  if (!left->is_string() || !top->is_string()) {
    raise_error(kErrSyntax);
    return left;
  }
  return join_strings(left, top);
}

ValueCell* op_sub(ValueCell* top) {
  ValueCell* right = top;
  ValueCell* left = top + 1;
  if (left->is_string() || right->is_string()) {
    raise_error(kErrVariableUsage);
    return left;
  }
  if (left->kind() != right->kind()) unify_number_kinds(right, left);
  if (left->kind() == kCellDecimal) {
    negate_mantissa48(right);
    return op_add(top);
  }
  uint8_t overflow = 0;
  int32_t diff = sub_int32_checked(right->int_value(), left->int_value(), &overflow);
  if (!overflow) {
    left->set_int_value(diff);
    round_to_precision(left);
    return left;
  }
  // Subtract by adding the negated right operand; the most negative value
  // negates into a decimal.
  int32_t r = right->int_value();
  if (r == INT32_MIN)
    abs_number_in_place(right);
  else
    right->set_int_value(-r);
  return op_add(top);
}

ValueCell* op_neg(ValueCell* top) {
  switch (top->kind()) {
    case kCellDecimal:
      negate_mantissa48(top);
      return top;
    case kCellInteger:
    case kCellHundredths:
      if (top->int_value() >= 0)
        top->set_int_value(-top->int_value());
      else
        abs_number_in_place(top);
      return top;
    default:
      raise_error(kErrVariableUsage);
      return top;
  }
}
