// Division: the quotient core (fast integer path, short and long division)
// and the / operator, with the word helpers of the long division.
#include <cstdint>

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

namespace {

constexpr uint64_t kTenTo13 = 10000000000000ULL;

inline uint64_t words_value(const Words64& w) { return (static_cast<uint64_t>(w.high) << 32) | w.low; }
inline Words64 to_words(uint64_t v) { return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)}; }

bool is_zero_number(const ValueCell* c) {
  if (c->kind() == kCellDecimal) return c->mantissa() == 0;
  return c->int_value() == 0;
}

bool is_negative(const ValueCell* c) {
  if (c->kind() == kCellDecimal) return c->mantissa() < 0;
  return c->int_value() < 0;
}

uint64_t magnitude_of(const ValueCell* c) {
  if (c->kind() == kCellDecimal) return static_cast<uint64_t>(c->mantissa());
  return c->low_word();
}

int exponent_of(const ValueCell* c) { return c->kind() == kCellDecimal ? c->exponent() : 0; }

// Multiplies a value up until it reaches at least limit: by 10^4 while its
// high word is zero, else by 10.
void scale_up_to(Words64* w, int* exponent, uint64_t limit, bool strictly_below) {
  for (;;) {
    uint64_t v = words_value(*w);
    if (strictly_below ? !(v < limit) : v >= limit) return;
    if (w->high == 0) {
      int64_times10(w, 4);
      *exponent -= 4;
    } else {
      int64_times10(w, 1);
      *exponent -= 1;
    }
  }
}

int store_quotient(ValueCell* left, uint64_t q, int exponent, bool negative) {
  if (exponent < -128 || exponent > 127) return 40;
  int64_t m = static_cast<int64_t>(q);
  *left = make_decimal_cell(negative ? -m : m, exponent);
  normalise_decimal(left);
  return 0;
}

}  // namespace

void int64_times10(Words64* value, int n) {
  uint64_t v = words_value(*value);
  for (int i = 0; i < n; ++i) v *= 10;
  *value = to_words(v);
}

int int64_subtract(const Words64* subtrahend, Words64* minuend) {
  uint64_t a = words_value(*minuend), b = words_value(*subtrahend);
  *minuend = to_words(a - b);
  return a >= b ? 1 : 0;
}

uint32_t bignum_divide_small(uint32_t* words, uint16_t divisor, int count) {
  uint64_t rem = 0;
  if (divisor == 0) return 0;
  for (int i = 0; i < count; ++i) {
    uint64_t cur = (rem << 32) | words[i];
    words[i] = static_cast<uint32_t>(cur / divisor);
    rem = cur % divisor;
  }
  return static_cast<uint32_t>(rem);
}

void bignum_add_small(uint32_t value, uint32_t* least, int count) {
  uint64_t carry = value;
  for (int i = 0; i < count && carry; ++i) {
    uint64_t sum = static_cast<uint64_t>(*(least - i)) + carry;
    *(least - i) = static_cast<uint32_t>(sum);
    carry = sum >> 32;
  }
}

int divide_numbers(ValueCell* top, int precision) {
  ValueCell* divisor = top;
  ValueCell* dividend = top + 1;
  if (is_zero_number(divisor)) return 40;
  if (divisor->kind() == kCellInteger && divisor->int_value() == 2 && dividend->kind() == kCellInteger &&
      (dividend->int_value() & 1) == 0) {
    dividend->set_int_value(dividend->int_value() / 2);
    return 0;
  }
  if (is_zero_number(dividend)) {
    *dividend = make_integer_cell(0);
    return 0;
  }
  bool negative = is_negative(dividend) != is_negative(divisor);
  abs_number_in_place(dividend);
  abs_number_in_place(divisor);
  if (dividend->kind() != divisor->kind()) unify_number_kinds(divisor, dividend);

  uint64_t u = magnitude_of(dividend), v = magnitude_of(divisor);
  if (precision <= 2 && dividend->kind() != kCellDecimal && u < (uint64_t{1} << 24) && v < u && !g_prm_noround) {
    static constexpr uint64_t kScale[3] = {1, 10, 100};
    int p = precision < 0 ? 0 : precision;
    uint64_t scaled = u * kScale[p];
    uint64_t q = scaled / v, r = scaled % v;
    if (2 * r >= v) ++q;
    if (p == 1) q *= 10;
    int32_t sq = static_cast<int32_t>(q);
    *dividend = p == 0 ? make_integer_cell(negative ? -sq : sq) : make_hundredths_cell(negative ? -sq : sq);
    return 0;
  }

  int exponent = exponent_of(dividend) - exponent_of(divisor);
  if (v < 32768) {
    // Short division by a 16-bit divisor. The dividend is widened until the
    // quotient has 14 digits, as many as the long division gives: widened
    // only to 14 digits itself, a quotient by a 5-digit divisor kept 10.
    unsigned __int128 scaled = u;
    const unsigned __int128 fourteen_digits = static_cast<unsigned __int128>(v) * kTenTo13;
    while (scaled < fourteen_digits) {
      scaled *= 10;
      --exponent;
    }
    uint64_t q = static_cast<uint64_t>(scaled / v);
    const uint64_t rem = static_cast<uint64_t>(scaled % v);
    if (2 * rem > v) ++q;  // exactly half stays
    return store_quotient(dividend, q, exponent, negative);
  }

  // Long division: both scaled to at least 13 digits, fourteen quotient
  // digits by repeated subtraction against a divisor cut by ten each digit.
  Words64 vw = to_words(v), uw = to_words(u);
  int ev = exponent_of(divisor), eu = exponent_of(dividend);
  scale_up_to(&vw, &ev, kTenTo13, false);
  scale_up_to(&uw, &eu, kTenTo13, false);
  if (words_value(uw) < words_value(vw)) {
    int64_times10(&uw, 1);
    --eu;
  }
  exponent = eu - ev - 13;
  // Each digit is how many times the divisor fits (one native division
  // gives the count the repeated subtraction would).
  uint64_t q = 0, uv = words_value(uw), vv = words_value(vw);
  for (int digit = 0; digit < 14; ++digit) {
    q = q * 10 + uv / vv;
    uv %= vv;
    vv /= 10;
  }
  return store_quotient(dividend, q, exponent, negative);
}

ValueCell* op_div(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->is_string() || top->is_string()) {
    raise_error(kErrVariableUsage);
    return left;
  }
  g_math_status = divide_numbers(top, g_precision);
  if (g_math_status) raise_error(kErrOverflow);
  round_to_precision(left);
  return left;
}
