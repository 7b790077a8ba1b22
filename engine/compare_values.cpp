// Comparisons of values: byte strings, numbers at the working precision, the
// relational operators, =ALL and the truth value of a condition.
#include "engine/arithmetic.h"
#include "engine/compare.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

namespace {

int raw_sign(const ValueCell* c) {
  if (c->kind() == kCellDecimal) {
    int64_t m = c->mantissa();
    return (m > 0) - (m < 0);
  }
  int32_t v = c->int_value();
  return (v > 0) - (v < 0);
}

// The left cell takes the 0/1 result. The conditional jump word that may
// follow the operator in the code is the main loop's to take.
ValueCell* comparison_result(ValueCell* left, bool truth) {
  *left = make_integer_cell(truth ? 1 : 0);
  return left;
}

// Sign of left - right; integers compare directly, without the subtraction.
int relation(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->kind() == kCellInteger && top->kind() == kCellInteger) {
    int32_t a = left->int_value(), b = top->int_value();
    return (a > b) - (a < b);
  }
  return compare_values(top);
}

}  // namespace

int compare_byte_strings(const uint8_t* a, uint16_t na, const uint8_t* b, uint16_t nb) {
  uint16_t n = na < nb ? na : nb;
  int r = compare_bytes(a, b, n);
  if (r != 0) return r;
  return (na > nb) - (na < nb);
}

int compare_values(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->is_string() && top->is_string()) {
    g_string_top = cell_string(*left);
    return compare_byte_strings(cell_string(*left), left->str_length(), cell_string(*top), top->str_length());
  }
  if (left->is_string() || top->is_string()) {
    raise_error(kErrSyntax);
    return 0;
  }
  int8_t saved = g_precision;
  if (g_prm_full_compare) g_precision = 127;
  try {
    op_sub(top);
  } catch (...) {
    g_precision = saved;
    throw;
  }
  g_precision = saved;
  return raw_sign(left);
}

ValueCell* op_lt(ValueCell* top) { return comparison_result(top + 1, relation(top) < 0); }
ValueCell* op_le(ValueCell* top) { return comparison_result(top + 1, relation(top) <= 0); }
ValueCell* op_eq(ValueCell* top) { return comparison_result(top + 1, relation(top) == 0); }
ValueCell* op_ne(ValueCell* top) { return comparison_result(top + 1, relation(top) != 0); }
ValueCell* op_gt(ValueCell* top) { return comparison_result(top + 1, relation(top) > 0); }
ValueCell* op_ge(ValueCell* top) { return comparison_result(top + 1, relation(top) >= 0); }

ValueCell* op_eq_all(ValueCell* top) {
  ValueCell* left = top + 1;
  if (!left->is_string() || !top->is_string()) {
    raise_error(kErrSyntax);
    return comparison_result(left, false);
  }
  const uint8_t* a = cell_string(*left);
  uint16_t na = left->str_length();
  bool truth = na > 0 && top->str_length() > 0;
  if (truth) {
    uint8_t first = cell_string(*top)[0];
    truth = skip_byte(first, a, na) == nullptr;
  }
  g_string_top = cell_string(*left);
  return comparison_result(left, truth);
}

ValueCell* op_truth(ValueCell* top) {
  bool truth = top->kind() != kCellInteger || top->int_value() != 0;
  return comparison_result(top, truth);
}

ValueCell* op_logical(ValueCell* top) { return top; }
