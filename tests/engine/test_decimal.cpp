// Behaviour of the decimal routines beyond the oracle table: side effects on
// the cell, the flags they set, deferral, and the mantissa steps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

namespace {

// Member initialisers read the four rounding and comparison settings as the fixture is built, and
// TearDown puts them back. A test may set them freely, and a fatal assertion midway does not carry
// its settings into the next test.
struct DecimalState : ::testing::Test {
  int8_t precision = g_precision;
  uint8_t noround = g_prm_noround, full = g_prm_full_compare, deferred = g_rounding_deferred;
  void TearDown() override {
    g_precision = precision;
    g_prm_noround = noround;
    g_prm_full_compare = full;
    g_rounding_deferred = deferred;
  }
  // The cell is taken by value because formatting alters it. The returned pointer is the last
  // character written, not one past it, hence the + 1 in the length.
  static std::string text(ValueCell c) {
    uint8_t out[24];
    uint8_t* last = format_number_text(&c, out);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(last - out + 1));
  }
  static ValueCell parse(const char* s) {
    ValueCell c{};
    EXPECT_EQ(parse_number_text(reinterpret_cast<const uint8_t*>(s), static_cast<uint16_t>(std::strlen(s)), &c), 0) << s;
    return c;
  }
};

}  // namespace

TEST_F(DecimalState, FormattingChangesTheCellAsCallersExpect) {
  ValueCell neg = make_hundredths_cell(-25);
  uint8_t out[24];
  uint8_t* last = format_number_text(&neg, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(last - out + 1)), "-.25");
  EXPECT_EQ(neg.kind(), kCellHundredths);
  EXPECT_EQ(neg.int_value(), 25);  // made positive in place

  // INT32_MIN has no positive counterpart in 32 bits, so making it positive in place has to turn
  // the cell into a decimal with mantissa 2147483648.
  ValueCell most_negative = make_integer_cell(INT32_MIN);
  last = format_number_text(&most_negative, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(last - out + 1)), "-2147483648");
  EXPECT_EQ(most_negative.kind(), kCellDecimal);
  EXPECT_EQ(most_negative.mantissa(), 2147483648LL);

  // The mantissa 15 has two digits, so the text is .15 with the exponent 2 + 19 = 21. For the
  // mantissa 1 with exponent -20 below, the same sum gives 1 - 20 = -19.
  ValueCell big = make_decimal_cell(15, 19);  // 1.5E20
  last = format_number_text(&big, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(last - out + 1)), ".15E+21");
  EXPECT_EQ(big.kind(), kCellInteger);
  EXPECT_EQ(big.int_value(), 21);  // n + e left for the caller

  ValueCell tiny = make_decimal_cell(1, -20);
  format_number_text(&tiny, out);
  EXPECT_EQ(tiny.int_value(), -19);
}

TEST_F(DecimalState, NumberTextToCellBuildsAStringAtTheTop) {
  init_value_regions(1000);
  ValueCell* c = push_cell(make_decimal_cell(-15, 19));
  // The text is built where the string region currently ends. The cell must then point at the old
  // top, and the top must move by exactly the 8 characters of -.15E+21.
  uint8_t* at = g_string_top;
  number_text_to_cell(c);
  ASSERT_TRUE(c->is_string());
  EXPECT_EQ(cell_string(*c), at);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(at), c->str_length()), "-.15E+21");
  EXPECT_EQ(g_string_top, at + 8);
  EXPECT_EQ(g_number_text_exponent, 21);

  // Fewer than 22 free bytes: 33, and under deferral the number stays.
  g_string_top = g_string_end - 21;
  // The room is judged by a fixed amount and not by the text at hand: 5 would need one byte, yet
  // 21 free bytes raise the error.
  ValueCell* d = push_cell(make_integer_cell(5));
  try {
    number_text_to_cell(d);
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 33);
  }
  {
    // While this object is in scope the error is stored and the routine returns to its caller, so
    // the cell must still hold a usable number.
    DeferredErrors deferred;
    number_text_to_cell(d);
    EXPECT_EQ(deferred.stored(), 33);
    EXPECT_EQ(d->kind(), kCellInteger);
    EXPECT_EQ(d->int_value(), 5);
  }
  free_value_regions();
}

TEST_F(DecimalState, NoroundKeepsAllDigitsAndRemembersIt) {
  g_precision = 2;
  g_prm_noround = 1;
  // Cleared first, so that the 1 seen after the call can only come from round_to_precision.
  g_rounding_deferred = 0;
  ValueCell third = make_decimal_cell(33333333333333, -14);
  round_to_precision(&third);
  EXPECT_EQ(third.mantissa(), 33333333333333);
  EXPECT_EQ(g_rounding_deferred, 1);
  // With the setting off, the same call rounds .33333333333333 to two places and the cell changes
  // kind: it now holds 33 hundredths.
  g_prm_noround = 0;
  round_to_precision(&third);
  EXPECT_EQ(third.kind(), kCellHundredths);
  EXPECT_EQ(third.int_value(), 33);
}

TEST_F(DecimalState, SignFollowsTheWorkingPrecision) {
  g_precision = 2;
  g_prm_full_compare = 0;
  ValueCell i = make_integer_cell(-3);
  EXPECT_EQ(value_sign(&i), -1);
  ValueCell h = make_hundredths_cell(1);
  EXPECT_EQ(value_sign(&h), 1);
  ValueCell z = make_integer_cell(0);
  EXPECT_EQ(value_sign(&z), 0);
  // The sign is taken after rounding to the working precision. Full comparison, or a precision of
  // 127, looks at the unrounded value instead and gives -1.
  ValueCell small = make_decimal_cell(-1, -3);  // -0.001 is 0 at two places
  EXPECT_EQ(value_sign(&small), 0);
  EXPECT_EQ(small.mantissa(), -1);  // the argument is not changed
  g_prm_full_compare = 1;
  EXPECT_EQ(value_sign(&small), -1);
  g_prm_full_compare = 0;
  g_precision = 127;
  EXPECT_EQ(value_sign(&small), -1);
  ValueCell s{};
  s.b[0] = kCellString;
  EXPECT_EQ(value_sign(&s), 1);
}

TEST_F(DecimalState, OverflowAtTheTopExponent) {
  // The mantissa has 15 digits and a normal one has at most 14. Dropping a digit would raise the
  // exponent to 128, above the limit of 127, so the number cannot be represented.
  ValueCell c = make_decimal_cell(123456789012345, 127);
  try {
    normalise_decimal(&c);
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 40);
  }
  ValueCell d = make_decimal_cell(-123456789012345, 127);
  {
    DeferredErrors deferred;
    normalise_decimal(&d);
    EXPECT_EQ(deferred.stored(), 40);
  }
  // No 15-digit mantissa survives: the largest number, and it prints.
  EXPECT_EQ(d.mantissa(), -kMaxMantissa);
  EXPECT_EQ(d.exponent(), 127);
  // Fourteen nines with the exponent 127 put the decimal point at 14 + 127 = 141.
  EXPECT_EQ(text(d), "-.99999999999999E+141");
  // A 15-digit mantissa that reaches the formatter anyway is cut, not overrun.
  EXPECT_EQ(text(make_decimal_cell(140737488355327, 0)), "99999999999999");
}

TEST_F(DecimalState, Promotion) {
  ValueCell top = make_integer_cell(-5), next = make_decimal_cell(15, 20);
  unify_number_kinds(&top, &next);
  EXPECT_EQ(top.kind(), kCellDecimal);
  EXPECT_EQ(top.mantissa(), -5);
  EXPECT_EQ(top.exponent(), 0);
  // The hundredths cell is the second argument here, while the integer was the first above, so
  // promotion is checked on both sides. -150 hundredths are -1.5, hence -15 with exponent -1.
  ValueCell h = make_hundredths_cell(-150), d = make_decimal_cell(1, -20);
  unify_number_kinds(&d, &h);
  EXPECT_EQ(h.kind(), kCellDecimal);
  EXPECT_EQ(h.mantissa(), -15);  // normalised on promotion
  EXPECT_EQ(h.exponent(), -1);
  // As hundredths the integer would be 2147483700, above the 32-bit limit of 2147483647. Neither
  // cell can keep its kind, and both become decimals.
  ValueCell i = make_integer_cell(21474837), k = make_hundredths_cell(1);
  unify_number_kinds(&i, &k);
  EXPECT_EQ(i.kind(), kCellDecimal);
  EXPECT_EQ(k.kind(), kCellDecimal);
  EXPECT_EQ(k.exponent(), -2);
}

TEST_F(DecimalState, MantissaSteps) {
  ValueCell a = make_decimal_cell(140737488355327, 0);  // 2^47 - 1
  ValueCell one = make_decimal_cell(1, 0);
  // The result combines two flags: 1 for a carry out of the 48 bits and 2 for a signed overflow.
  // Adding -2^47 to itself below sets both and gives 3.
  EXPECT_EQ(add_mantissa48(&a, &one), 2);  // signed overflow, no carry
  EXPECT_EQ(a.mantissa(), -140737488355328);
  ValueCell m1 = make_decimal_cell(-1, 0);
  ValueCell b = make_decimal_cell(1, 0);
  EXPECT_EQ(add_mantissa48(&b, &m1), 1);  // carry out, no overflow
  EXPECT_EQ(b.mantissa(), 0);
  ValueCell n = make_decimal_cell(-140737488355328, 0);
  ValueCell mn = n;
  EXPECT_EQ(add_mantissa48(&n, &mn), 3);

  // Negation inverts the bits and adds one. With the low 32 bits zero that one must carry into the
  // upper part, or the result would be wrong.
  ValueCell c = make_decimal_cell(0x100000000LL, 0);  // low word zero
  negate_mantissa48(&c);
  EXPECT_EQ(c.mantissa(), -0x100000000LL);
  ValueCell z = make_decimal_cell(0, 0);
  negate_mantissa48(&z);
  EXPECT_EQ(z.mantissa(), 0);

  ValueCell t = make_decimal_cell(12345, 0);
  mantissa48_times10(&t, 3);
  EXPECT_EQ(t.mantissa(), 12345000);
  ValueCell wrap = make_decimal_cell(140737488355327, 0);
  mantissa48_times10(&wrap, 1);  // modulo 2^48
  EXPECT_EQ(static_cast<uint64_t>(wrap.mantissa()) & 0xFFFFFFFFFFFFULL, (140737488355327ULL * 10) & 0xFFFFFFFFFFFFULL);
  ValueCell q = make_decimal_cell(98765, 0);
  // Two steps drop first the 5 and then the 6 of 98765, leaving 987.
  EXPECT_EQ(mantissa48_divide10(&q, 2), 6);  // the digit dropped last
  EXPECT_EQ(q.mantissa(), 987);

  uint8_t digits[15];
  // A guard byte just behind the 14 digits. It must still be 0x77 after the conversion of 2^48 -
  // 1, which has 15 digits.
  digits[14] = 0x77;
  uint8_t* first = mantissa48_to_digits(0, 4096, digits);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digits), 14), "00000000004096");
  // The result points at the first digit that is not zero. 4096 has ten zeros in front in a field
  // of 14; zero itself has no such digit and gives a null pointer.
  EXPECT_EQ(first, digits + 10);
  EXPECT_EQ(mantissa48_to_digits(0, 0, digits), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digits), 14), "00000000000000");
  first = mantissa48_to_digits(0xFFFF, 0xFFFFFFFF, digits);  // wider than 14 digits
  EXPECT_EQ(first, digits);
  EXPECT_EQ(digits[14], 0x77);
}

TEST_F(DecimalState, ParseIgnoresBlanksOfAnyLength) {
  // 65000 is above 32767, so a length or position held in a signed 16-bit number would go wrong
  // here. The digit has blanks on both sides.
  std::string s(65000, ' ');
  s[32000] = '5';
  ValueCell c{};
  EXPECT_EQ(parse_number_text(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size()), &c), 0);
  EXPECT_EQ(c.int_value(), 5);
  std::string digits(65000, '1');
  EXPECT_EQ(parse_number_text(reinterpret_cast<const uint8_t*>(digits.data()), 65000, &c), 26);
  EXPECT_EQ(text(parse("1.50")), "1.5");
}
