// STR( with numeric masks: a table of mask, value and expected text, then
// the overflow rule (43), the locale and the literal minus.
#include <gtest/gtest.h>

#include "engine/main_loop.h"
#include "functions/conversion_functions.h"
#include "numfuncs_support.h"

namespace {

class NumberMasks : public NumfuncsTest {
 protected:
  void TearDown() override {
    g_decimal_char = '.';
    g_currency[0] = '$';
    g_currency_len = 1;
    g_prm_errmask = 0;
    g_mask_minus_literal = 0;
    g_opt_fn_err = 0;
    NumfuncsTest::TearDown();
  }
  NumfuncsOutcome str(const std::string& value, const std::string& mask) {
    push_cell(numfuncs_cell(value));
    numfuncs_push_text(mask);
    return call(fn_str, 2);
  }
};

struct MaskCase {
  const char* mask;
  const char* value;
  const char* want;
};

TEST_F(NumberMasks, FillTable) {
  const std::string d16 = "#." + std::string(16, '#');
  const std::string i21(21, '#'), i20(20, '#');
  const MaskCase cases[] = {
      // digit positions, zero fill and the decimals' trailing blanks
      {"#,###.##", "H 123450", "1,234.5 "},
      {"#,##0.00", "H 123450", "1,234.50"},
      {"##.##", "I 0", "     "},
      {"#0.00", "I 0", " 0.00"},
      {"##.##", "H 50", "  .5 "},
      {"##,###", "I 1234", " 1,234"},
      {"##,###", "I 12", "    12"},
      {"0000", "I 12", "0012"},
      {"0,000", "I 5", "0,005"},
      {"##B##", "I 1234", "12 34"},
      {"#.##", "H 105", "1.05"},
      // rounding to the mask's decimals, half away from zero
      {"##.#", "H 125", " 1.3"},
      {"##.#", "H -125", " 1.3"},  // no sign position: no sign
      {"###", "H 250", "  3"},
      {"#.##", "D 1005 -3", "1.01"},
      {"##.##", "D -1 -3", "     "},  // rounds to 0: no sign left
      {"###.###", "D 1 -20", "       "},
      // signs
      {"###-", "I -5", "  5-"},
      {"###-", "I 5", "  5 "},
      {"-###", "I -5", "  -5"},
      {"-###", "I 5", "   5"},
      {"+###", "I -5", "  -5"},
      {"+###", "I 5", "  +5"},
      {"###+", "I 5", "  5+"},
      {"(###)", "I -5", "  (5)"},
      {"(###)", "I 5", "   5 "},
      {"(###-)", "I -5", "(  5-)"},
      {"###CR", "I -12", " 12CR"},
      {"###CR", "I 12", " 12  "},
      {"###DR", "I 12", " 12DR"},
      {"###DR", "I -12", " 12CR"},
      // floating dollar, asterisk fill
      {"$###", "I 12", " $12"},
      {"$$$,$$#.##", "H 123450", " $1,234.5 "},
      {"$##.##", "I 0", "      "},
      {"+$###", "I -12", " -$12"},
      {"*###", "I 12", "**12"},
      {"*##,###", "I 12", "*****12"},
      {"*##.##", "H 150", "**1.5 "},
      // exponent forms written out as digits
      {i21.c_str(), "D 1 20", "100000000000000000000"},
      {d16.c_str(), "D 1 -15", " .000000000000001 "},
      {d16.c_str(), "D 96 -17", " .000000000000001 "},
      // too small a mask: the plain text stands
      {"###", "I 12345", "12345"},
      {"#.#", "H -1234", "-12.3"},
      {i20.c_str(), "D 1 20", ".1E+21"},
      {".##", "I 0", "   "},
      // no digit positions: the plain text at the working precision
      {"ABC", "H 150", "1.5"},
  };
  for (const auto& c : cases) {
    NumfuncsOutcome o = str(c.value, c.mask);
    ASSERT_FALSE(o.raised) << c.mask << " " << c.value << ": error " << o.error;
    EXPECT_EQ(o.text, c.want) << "STR(" << c.value << ":'" << c.mask << "')";
  }
}

TEST_F(NumberMasks, OverflowIsError43WithErrOrErrmask) {
  g_opt_fn_err = 100;
  NumfuncsOutcome o = str("I 12345", "###");
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.error, 43);
  g_opt_fn_err = 0;

  g_prm_errmask = 1;
  o = str("I 12345", "###");
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.error, 43);
  // A zero always fits, even a mask without integer positions.
  o = str("I 0", ".##");
  EXPECT_FALSE(o.raised);
  {
    DeferredErrors defer;
    o = str("I 12345", "###");
    EXPECT_EQ(defer.stored(), 43);
    EXPECT_EQ(o.text, "12345");
  }
}

TEST_F(NumberMasks, SuccessClearsTheFunctionErrTarget) {
  g_opt_fn_err = 100;
  NumfuncsOutcome o = str("I 12", "###");
  EXPECT_EQ(o.text, " 12");
  EXPECT_EQ(g_opt_fn_err, 0);
}

TEST_F(NumberMasks, PlainForms) {
  // Without a mask cell the value is rounded to the working precision; an
  // empty mask converts the value as it stands.
  g_precision = 2;
  push_cell(make_decimal_cell(12345, -4));
  NumfuncsOutcome o = call(fn_str, 1);
  EXPECT_EQ(o.text, "1.23");
  o = str("D 12345 -4", "");
  EXPECT_EQ(o.text, "1.2345");
  g_precision = 127;
  const std::pair<const char*, const char*> plain[] = {
      {"H 150", "1.5"}, {"H -25", "-.25"}, {"D 1 20", ".1E+21"}, {"I -2147483648", "-2147483648"}};
  for (const auto& [v, want] : plain) {
    push_cell(numfuncs_cell(v));
    EXPECT_EQ(call(fn_str, 1).text, want);
  }
}

TEST_F(NumberMasks, StringValueWithAMaskIs20) {
  numfuncs_push_text("AB");
  numfuncs_push_text("##");
  NumfuncsOutcome o = call(fn_str, 2);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.error, 20);
}

TEST_F(NumberMasks, NoroundIsOffInside) {
  g_prm_noround = 1;
  g_precision = 2;
  push_cell(make_decimal_cell(12345, -4));
  NumfuncsOutcome o = call(fn_str, 1);
  EXPECT_EQ(o.text, "1.23");
  EXPECT_EQ(g_prm_noround, 1);
  g_prm_noround = 0;
}

TEST_F(NumberMasks, Locale) {
  g_decimal_char = ',';
  push_cell(make_hundredths_cell(150));
  EXPECT_EQ(call(fn_str, 1).text, "1,5");
  EXPECT_EQ(str("H 123450", "#,###.##").text, "1.234,5 ");
  g_decimal_char = '.';
  g_currency[0] = 'E';
  g_currency[1] = 'U';
  g_currency[2] = 'R';
  g_currency_len = 3;
  EXPECT_EQ(str("I 12", "$###").text, " EUR12");
  EXPECT_EQ(str("I 12", "###").text, " 12");
}

TEST_F(NumberMasks, MinusAsALiteral) {
  g_mask_minus_literal = 1;
  EXPECT_EQ(str("I 12", "###-###").text, "   - 12");
  EXPECT_EQ(str("I 12", "##-").text, "12-");
}

TEST_F(NumberMasks, LongMaskStaysWithinItsLength) {
  // Decimals far beyond the number's digits, and more than twenty floating
  // characters: the result has the mask's length.
  std::string mask = std::string(25, '+') + "#." + std::string(3000, '0');
  NumfuncsOutcome o = str("D -12345678901234 -13", mask);
  ASSERT_EQ(o.text.size(), mask.size());
  // Twenty of the signs float up to the digit; the ones past the twentieth
  // are overwritten as the characters before the digit shift left.
  EXPECT_EQ(o.text.substr(0, 25), std::string(5, ' ') + std::string(20, '-'));
  EXPECT_EQ(o.text.substr(25, 20), "1.234567890123400000");
}

}  // namespace
