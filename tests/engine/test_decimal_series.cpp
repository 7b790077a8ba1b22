// The transcendental series and ^: exact cases, errors, and accuracy against
// long double arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/decimal_series.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

namespace {

// Turns a cell into a long double for comparison with the maths library. Other kinds give NAN,
// which fails EXPECT_NEAR because comparisons with it are false.
long double value_of(const ValueCell& c) {
  switch (c.kind()) {
    case kCellInteger: return c.int_value();
    case kCellHundredths: return c.int_value() / 100.0L;
    case kCellDecimal: return static_cast<long double>(c.mantissa()) * std::pow(10.0L, c.exponent());
    default: return NAN;
  }
}

ValueCell number(const char* text) {
  ValueCell c{};
  EXPECT_EQ(parse_number_text(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(std::strlen(text)), &c), 0);
  return c;
}

std::string text_of(ValueCell c) {
  uint8_t out[24];
  uint8_t* last = format_number_text(&c, out);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(last - out + 1));
}

struct Series : ::testing::Test {
  int8_t precision = g_precision;
  void SetUp() override {
    init_value_regions(100000);
    // The caller's precision has to be saved before 127 overwrites it. The routines rely on the
    // saved value: after decimal_log10 fails for lack of room, g_precision holds it again.
    g_math_saved_precision = g_precision;
    g_precision = 127;
  }
  void TearDown() override {
    g_precision = precision;
    free_value_regions();
  }
  // Runs f on x pushed as the top cell; the result or "ERR n".
  template <typename F>
  std::string run(F f, const ValueCell& x) {
    // Each run starts from an empty stack, so operands and work cells of earlier runs do not use
    // up the room.
    reset_value_regions();
    ValueCell* top = push_cell(x);
    try {
      f(top);
      return text_of(*top);
    } catch (const BasicError& e) {
      // A routine that fails may have put the caller's precision back, so full precision is set
      // again for the runs that follow in the same test.
      g_precision = 127;
      return "ERR " + std::to_string(e.number);
    }
  }
  template <typename F>
  long double approx(F f, const ValueCell& x) {
    // Errors are not caught here. An unexpected one leaves the test as an exception and fails it.
    reset_value_regions();
    ValueCell* top = push_cell(x);
    f(top);
    return value_of(*top);
  }
  // The base goes on the stack first and the exponent on top of it, and op_pow gets the top cell.
  // Both are parsed at the requested precision, which op_pow must leave as it found it on success
  // and on error alike.
  static std::string power(const char* x, const char* y, int places) {
    int8_t saved = g_precision;
    g_precision = static_cast<int8_t>(places);
    reset_value_regions();
    push_cell(number(x));
    ValueCell* top = push_cell(number(y));
    std::string r;
    try {
      r = text_of(*op_pow(top));
    } catch (const BasicError& e) {
      r = "ERR " + std::to_string(e.number);
    }
    EXPECT_EQ(g_precision, places) << "precision restored";
    g_precision = saved;
    return r;
  }
};

auto log10_of = [](ValueCell* c) { decimal_log10(c); };
auto pow10_of = [](ValueCell* c) { decimal_pow10(c); };
// The second argument chooses the function: 0 for the sine and 1 for the cosine.
auto sin_of = [](ValueCell* c) { decimal_sin_cos(c, 0); };
auto cos_of = [](ValueCell* c) { decimal_sin_cos(c, 1); };
// decimal_atan takes the magnitude and the sign separately. The sign has to be read before
// abs_number_in_place removes it; zero counts as positive.
auto atan_of = [](ValueCell* c) {
  int sign = c->kind() == kCellDecimal ? (c->mantissa() < 0 ? -1 : 1) : (c->int_value() < 0 ? -1 : 1);
  abs_number_in_place(c);
  decimal_atan(c, sign);
};

}  // namespace

TEST_F(Series, ExactCases) {
  EXPECT_EQ(run(pow10_of, number("0")), "1");
  EXPECT_EQ(run(pow10_of, number("3")), "1000");
  EXPECT_EQ(run(pow10_of, number("-3")), ".001");
  EXPECT_EQ(run(pow10_of, number("140")), ".10000000000000E+141");  // exponent 127 keeps its zeros
  // 10^140 just fits as the 14-digit mantissa 10^13 with exponent 127. One power more would need a
  // 15th digit or the exponent 128.
  EXPECT_EQ(run(pow10_of, number("141")), "ERR 40");
  // A result too small to represent becomes 0 without an error, while one too large raises 40. The
  // arguments of 1E20 size, too big for an integer cell, must behave the same way.
  EXPECT_EQ(run(pow10_of, number("-200")), "0");
  EXPECT_EQ(run(pow10_of, number("1E20")), "ERR 40");
  EXPECT_EQ(run(pow10_of, number("-1E20")), "0");
  EXPECT_EQ(run(log10_of, number("0")), "ERR 40");
  EXPECT_EQ(run(log10_of, number("-5")), "ERR 40");
  EXPECT_EQ(run(log10_of, number("-.5")), "ERR 40");
  EXPECT_EQ(run(sin_of, number("0")), "0");
  EXPECT_EQ(run(cos_of, number("0")), "1");
  // Fourteen digits cannot fix an angle of this size within a turn, so the results are those of
  // the angle 0.
  EXPECT_EQ(run(sin_of, number("1E20")), "0");
  EXPECT_EQ(run(cos_of, number("1E20")), "1");
  EXPECT_EQ(run(atan_of, number("0")), "0");
}

TEST_F(Series, LogarithmsOfPowersOfTen) {
  // The reductions land exactly on 1, so z = 0 and the result is exact.
  EXPECT_EQ(run(log10_of, number("1000")), "3");
  EXPECT_EQ(run(log10_of, number(".001")), "-3");
  EXPECT_EQ(run(log10_of, number("1")), "0");
  // Within the last of 14 digits, and exact at two places.
  for (const char* x : {"1000", ".001", "1", "10", "1E100", "1E-100"}) {
    long double want = std::log10(static_cast<double>(value_of(number(x))));
    EXPECT_NEAR(approx(log10_of, number(x)), want, 1e-12L) << x;
    // approx may leave g_precision changed, so full precision is set again before the next
    // argument.
    g_precision = 127;
  }
  g_math_saved_precision = 2;
  ValueCell r = number("1000");
  reset_value_regions();
  ValueCell* top = push_cell(r);
  decimal_log10(top);
  // The logarithm has been computed with a caller's precision of 2 on record. Rounding to those
  // two places must then give 3 and not a neighbour such as 2.99.
  g_precision = 2;
  round_to_precision(top);
  EXPECT_EQ(text_of(*top), "3");
}

TEST_F(Series, Accuracy) {
  const char* args[] = {"0.5", "1.5", "2", "3.14159", "-0.7", "-2.5", "10", "25.75", "100.125", "0.001", "7E-5", "123456.789"};
  for (const char* a : args) {
    long double x = value_of(number(a));
    g_precision = 127;
    // The reduction by a 14-digit 2/pi costs digits in proportion to x.
    long double reduced = 1e-12L * (std::fabs(x) > 1 ? std::fabs(x) * 10 : 1);
    EXPECT_NEAR(approx(sin_of, number(a)), std::sin(x), reduced) << "sin " << a;
    g_precision = 127;
    EXPECT_NEAR(approx(cos_of, number(a)), std::cos(x), reduced) << "cos " << a;
    g_precision = 127;
    EXPECT_NEAR(approx(atan_of, number(a)), std::atan(x), 1e-12L) << "atan " << a;
    if (x > 0) {
      g_precision = 127;
      EXPECT_NEAR(approx(log10_of, number(a)), std::log10(x), 1e-12L) << "log10 " << a;
    }
    // Leaves out 123456.789, whose power of ten would raise 40, and 100.125.
    if (std::fabs(x) < 100) {
      g_precision = 127;
      long double got = approx(pow10_of, number(a)), want = std::pow(10.0L, x);
      // The rational form of the power of ten is good to about 1e-10 at the
      // ends of its interval.
      EXPECT_NEAR(got / want, 1.0L, 2e-10L) << "pow10 " << a;
    }
  }
  g_precision = 127;
  EXPECT_NEAR(approx(atan_of, number("1")), std::atan(1.0L), 1e-13L);
  g_precision = 127;
  // For a very large argument the arctangent reaches pi/2, which is twice the arctangent of 1.
  EXPECT_NEAR(approx(atan_of, number("1E50")), std::atan(1.0L) * 2, 1e-13L);
}

TEST_F(Series, SquareRootAndArcsine) {
  // The root comes out at the working precision: two places give 1.41 for 2, while the last root
  // of this group runs at 127 and must agree to 1e-9.
  g_precision = 2;
  EXPECT_EQ(run([](ValueCell* c) { decimal_sqrt(c); }, number("16")), "4");
  EXPECT_EQ(run([](ValueCell* c) { decimal_sqrt(c); }, number("2")), "1.41");
  EXPECT_EQ(run([](ValueCell* c) { decimal_sqrt(c); }, number("0")), "0");
  EXPECT_EQ(g_precision, 2);
  g_math_saved_precision = 2;
  EXPECT_EQ(run([](ValueCell* c) { decimal_sqrt(c); }, number("-1")), "ERR 40");
  g_precision = 127;
  EXPECT_NEAR(approx([](ValueCell* c) { decimal_sqrt(c); }, number("12345.678")), std::sqrt(12345.678L), 1e-9L);

  g_math_saved_precision = 127;
  g_precision = 127;
  EXPECT_NEAR(approx([](ValueCell* c) { decimal_asin_acos(c); }, number("0.5")), std::asin(0.5L), 1e-12L);
  g_precision = 127;
  EXPECT_NEAR(approx([](ValueCell* c) { decimal_asin_acos(c); }, number("-0.25")), std::asin(-0.25L), 1e-12L);
  g_precision = 127;
  EXPECT_EQ(run([](ValueCell* c) { decimal_asin_acos(c); }, number("1.01")), "ERR 40");
  EXPECT_EQ(run([](ValueCell* c) { decimal_asin_acos(c); }, number("2")), "ERR 40");
  reset_value_regions();
  ValueCell* top = push_cell(number("1"));
  // A result of 0 means that no angle was computed and the cell still holds the argument.
  // Otherwise, as for 0.5 below, the angle is in the cell, so a caller has to look at the result
  // first.
  EXPECT_EQ(decimal_asin_acos(top), 0);  // left for the caller
  EXPECT_EQ(text_of(*top), "1");
  // At the caller's precision after the square root: .52359... comes out
  // as .53, the rounded root and quotient carrying two places only.
  g_math_saved_precision = 2;
  g_precision = 127;
  reset_value_regions();
  top = push_cell(number("0.5"));
  EXPECT_NE(decimal_asin_acos(top), 0);
  EXPECT_EQ(text_of(*top), ".53");
}

TEST_F(Series, NeedsFreeCells) {
  // The stack is filled until four cells are free and the operand takes one of them. The remaining
  // three are too few for the logarithm's work cells.
  reset_value_regions();
  while (value_stack_free_cells() > 4) push_integer(1);
  ValueCell* top = push_cell(number("2"));
  // Differs from the 127 that SetUp left in g_precision, so finding 2 there afterwards proves that
  // it was restored.
  g_math_saved_precision = 2;
  try {
    decimal_log10(top);
    ADD_FAILURE();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 33);
  }
  EXPECT_EQ(g_precision, 2);  // the caller's precision is back before the raise
}

TEST_F(Series, Power) {
  EXPECT_EQ(power("2", "10", 2), "1024");
  EXPECT_EQ(power("2", "-2", 2), ".25");
  // Zero to the power 0 counts as 1. A negative base with a fractional exponent and zero with a
  // negative exponent have no real result and raise 40.
  EXPECT_EQ(power("0", "0", 2), "1");
  EXPECT_EQ(power("-2", "3", 2), "-8");
  EXPECT_EQ(power("-8", ".5", 2), "ERR 40");
  EXPECT_EQ(power("0", "-1", 2), "ERR 40");
  EXPECT_EQ(power("10", "2.5", 2), "316.23");
  EXPECT_EQ(power("2", "0.5", 4), "1.4142");
  EXPECT_EQ(power("0", "2.5", 2), "0");
  EXPECT_EQ(power("3", "-35", 127), ".19987389916106E-16");  // (1/3)^35, each product cut
  {
    // Beyond 50 the power goes through the logarithm.
    g_precision = 127;
    reset_value_regions();
    push_cell(number("-2"));
    // The exact value has 16 digits, more than a mantissa holds, so only the quotient is compared.
    // A negative number has no logarithm, so the minus sign of this odd power must be supplied
    // separately.
    long double got = value_of(*op_pow(push_cell(number("51"))));
    EXPECT_NEAR(got / -2251799813685248.0L, 1.0L, 2e-10L);
  }
  EXPECT_EQ(power("1.5", "2", 127), "2.25");
  EXPECT_EQ(power("10", "200", 2), "ERR 40");
  // The logarithm path needs five free cells below the operands.
  reset_value_regions();
  while (value_stack_free_cells() > 6) push_integer(1);
  // Six cells are free before the operands and four after them, one less than needed. The
  // fractional exponent rules out plain multiplication, so the error has to come.
  push_cell(number("2"));
  ValueCell* top = push_cell(number("2.5"));
  g_precision = 2;
  try {
    op_pow(top);
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 33);
  }
  EXPECT_EQ(g_precision, 2);
  reset_value_regions();
  while (value_stack_free_cells() > 2) push_integer(1);
  // The operands take the last two free cells, leaving none for intermediate results.
  push_cell(number("2"));
  top = push_cell(number("2"));  // the small-integer path needs no room
  EXPECT_EQ(op_pow(top)->int_value(), 4);
}
