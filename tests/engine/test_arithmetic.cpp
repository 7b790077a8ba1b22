// The arithmetic operators against a table computed with Python's decimal
// module, and their string, error and deferral behaviour.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/arithmetic.h"
#include "engine/compare.h"
#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "support/cell_text.h"

namespace {

// Checks the arithmetic handlers by pushing operand cells, calling a handler and comparing the
// result as text. For numbers, describe() writes a kind letter and the value, with trailing zeros
// moved from a decimal mantissa into its exponent, and run() turns a thrown BasicError into "ERR
// n". OracleTable feeds the rows of a fixture file through run(); the other tests cover printing,
// negation, strings, limits, deferred errors, zero divisors and the multiword helpers. The
// Settings fixture keeps the rounding globals and puts them back, so a test may change g_precision
// freely.
std::string describe(const ValueCell& c) {
  char buf[64];
  switch (c.kind()) {
    case kCellInteger: std::snprintf(buf, sizeof buf, "I %d", c.int_value()); break;
    case kCellHundredths: std::snprintf(buf, sizeof buf, "H %d", c.int_value()); break;
    case kCellDecimal: {
      // Compared by value: trailing mantissa zeros do not matter.
      int64_t m = c.mantissa();
      int e = c.exponent();
      // Mantissa 1500 with exponent 2 becomes 15 with exponent 4. Without the zero check every
      // decimal zero would run up to exponent 127 and its own exponent would be lost.
      while (m != 0 && m % 10 == 0 && e < 127) {
        m /= 10;
        ++e;
      }
      std::snprintf(buf, sizeof buf, "D %lld %d", static_cast<long long>(m), e);
      break;
    }
    default: std::snprintf(buf, sizeof buf, "kind %d", c.kind()); break;
  }
  return buf;
}

struct Settings : ::testing::Test {
  // These initialisers run when the fixture is constructed, before SetUp changes the globals, so
  // they hold the values that TearDown must put back.
  int8_t precision = g_precision;
  uint8_t noround = g_prm_noround, full = g_prm_full_compare;
  void SetUp() override {
    g_prm_noround = 0;
    g_prm_full_compare = 0;
    init_value_regions(200000);
  }
  void TearDown() override {
    g_precision = precision;
    g_prm_noround = noround;
    g_prm_full_compare = full;
    free_value_regions();
  }
  static ValueCell* push_text(const std::string& s) {
    return push_string(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  }
  static std::string text_of(const ValueCell* c) {
    return std::string(reinterpret_cast<const char*>(cell_string(*c)), c->str_length());
  }
  // Runs a binary handler on (left, right) pushed on the stack; the result
  // text or "ERR n".
  template <typename Op>
  static std::string run(Op op, const ValueCell& left, const ValueCell& right) {
    // Drops the cells of the previous call, so run() can be used in a long loop. Cell pointers a
    // test obtained earlier must not be used afterwards.
    reset_value_regions();
    push_cell(left);
    ValueCell* top = push_cell(right);
    try {
      ValueCell* r = op(top);
      // The stack grows towards lower addresses: the left operand lies at top + 1, and the handler
      // leaves its result there, one cell fewer than before.
      EXPECT_EQ(r, top + 1);
      return describe(*r);
    } catch (const BasicError& e) {
      return "ERR " + std::to_string(e.number);
    }
  }
};

using Arithmetic = Settings;

}  // namespace

TEST_F(Arithmetic, OracleTable) {
  std::ifstream in(std::string(KB_FIXTURE_DIR) + "/decimal/arith_cases.tsv");
  ASSERT_TRUE(in.good());
  std::string line;
  int number = 0, checked = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream ls(line);
    std::string field;
    while (std::getline(ls, field, '\t')) f.push_back(field);
    // The fields are operation, precision, left operand, right operand and expected text.
    ASSERT_EQ(f.size(), 5u) << line;
    g_precision = static_cast<int8_t>(std::stoi(f[1]));
    ValueCell left = cell_from(f[2]), right = cell_from(f[3]);
    std::string got;
    if (f[0] == "add") got = run(op_add, left, right);
    else if (f[0] == "sub") got = run(op_sub, left, right);
    else if (f[0] == "mul") got = run(op_mul, left, right);
    else if (f[0] == "div") got = run(op_div, left, right);
    else {
      // Rows with any other operation name are comparisons, which give a plain int rather than a
      // result cell and so bypass run().
      reset_value_regions();
      push_cell(left);
      got = std::to_string(compare_values(push_cell(right)));
    }
    EXPECT_EQ(got, f[4]) << "line " << number << ": " << line;
    ++checked;
  }
  // Keeps the test from passing on an empty or shortened table.
  EXPECT_GT(checked, 2000);
}

TEST_F(Arithmetic, PrintedResults) {
  // What a program would print: products cut to 14 digits show in E form.
  g_precision = 127;
  reset_value_regions();
  // The product 299999999999997 has 15 digits. Its last digit is dropped, not rounded up, which
  // leaves 29999999999999.
  push_cell(make_decimal_cell(99999999999999, 0));
  ValueCell* r = op_mul(push_cell(make_integer_cell(3)));
  uint8_t out[24];
  uint8_t* last = format_number_text(r, out);
  // format_number_text returns the address of the last character, not one past it, hence the + 1.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(last - out + 1)), ".29999999999999E+15");
  g_precision = 2;
  reset_value_regions();
  push_cell(make_integer_cell(2147483647));
  r = op_add(push_cell(make_integer_cell(1)));
  last = format_number_text(r, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(last - out + 1)), "2147483648");
}

TEST_F(Arithmetic, Negation) {
  // 2147483648 does not fit in 32 signed bits, so negation has to change the cell to a decimal.
  // The hundredths case below keeps its scale as exponent -2.
  ValueCell c = make_integer_cell(INT32_MIN);
  EXPECT_EQ(op_neg(&c), &c);
  EXPECT_EQ(describe(c), "D 2147483648 0");
  c = make_hundredths_cell(INT32_MIN);
  op_neg(&c);
  EXPECT_EQ(describe(c), "D 2147483648 -2");
  c = make_integer_cell(5);
  op_neg(&c);
  EXPECT_EQ(describe(c), "I -5");
  c = make_decimal_cell(-15, 30);
  op_neg(&c);
  EXPECT_EQ(describe(c), "D 15 30");
  c = make_integer_cell(0);
  op_neg(&c);
  EXPECT_EQ(describe(c), "I 0");
}

TEST_F(Arithmetic, StringsAndErrors) {
  push_text("AB");
  ValueCell* r = op_add(push_text("CD"));
  EXPECT_EQ(text_of(r), "ABCD");
  // The joined text is the last thing in the string area: its end is the new top, with nothing of
  // the operands left above it.
  EXPECT_EQ(g_string_top, cell_string(*r) + 4);
  g_eval_top = r;  // the handler returns the new top; the caller adopts it
  r = op_concat(push_text("E"));
  EXPECT_EQ(text_of(r), "ABCDE");

  EXPECT_EQ(run(op_add, make_integer_cell(1), make_integer_cell(2)), "I 3");
  reset_value_regions();
  push_text("A");
  ValueCell* top = push_integer(1);
  // The same cells are used again below to read the error number, which relies on op_add raising
  // the error before it changes them.
  EXPECT_THROW(op_add(top), BasicError);
  try {
    op_add(top);
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 20);
  }
  // Unlike op_add, these operators have no meaning for two strings, so the error is 26 and not the
  // 20 of a string mixed with a number.
  for (auto op : {op_sub, op_mul, op_div, op_pow}) {
    reset_value_regions();
    push_text("A");
    top = push_text("B");
    try {
      op(top);
      ADD_FAILURE() << "no error";
    } catch (const BasicError& e) {
      EXPECT_EQ(e.number, 26);
    }
  }
  reset_value_regions();
  push_integer(1);
  top = push_text("B");
  try {
    op_concat(top);
    ADD_FAILURE();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 20);
  }
}

TEST_F(Arithmetic, ConcatenationLimit) {
  std::string a(40000, 'a'), b(25000, 'b');
  push_text(a);
  ValueCell* r = op_add(push_text(b));
  EXPECT_EQ(r->str_length(), 65000);  // exactly the limit is allowed

  reset_value_regions();
  push_text(a);
  // One byte over the limit, 65001 in all, is already an error.
  ValueCell* top = push_text(b + "c");
  try {
    op_add(top);
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 46);
  }
  // Deferred: the result is cut to 65000 bytes, never wrapped to 16 bits,
  // and the string area ends with it.
  reset_value_regions();
  // The lengths add up to 120000, which would wrap to 54464 in 16 bits. The cut result holds all
  // 60000 x and the first 5000 y.
  push_text(std::string(60000, 'x'));
  top = push_text(std::string(60000, 'y'));
  {
    // While this object lives the error is stored instead of thrown, so op_concat still returns a
    // cell to examine.
    DeferredErrors deferred;
    r = op_concat(top);
    EXPECT_EQ(deferred.stored(), 46);
  }
  EXPECT_EQ(r->str_length(), 65000);
  EXPECT_EQ(g_string_top, cell_string(*r) + 65000);
  EXPECT_EQ(cell_string(*r)[59999], 'x');
  EXPECT_EQ(cell_string(*r)[60000], 'y');
}

TEST_F(Arithmetic, DeferredOverflowKeepsGoing) {
  g_precision = 127;
  reset_value_regions();
  // The sum 199999999999998 needs a 15th digit, and exponent 127 leaves no room to shift it out.
  // The deferred result is the largest 14-digit value at that exponent.
  push_cell(make_decimal_cell(99999999999999, 127));
  ValueCell* top = push_cell(make_decimal_cell(99999999999999, 127));
  ValueCell* r;
  {
    DeferredErrors deferred;
    r = op_add(top);
    EXPECT_EQ(deferred.stored(), 40);
  }
  EXPECT_EQ(describe(*r), "D 99999999999999 127");
  reset_value_regions();
  push_cell(make_integer_cell(7));
  top = push_cell(make_integer_cell(0));
  {
    DeferredErrors deferred;
    r = op_div(top);
    EXPECT_EQ(deferred.stored(), 40);
  }
  // Only the kind is checked; the value left after a deferred division by zero is not fixed by
  // this test.
  EXPECT_TRUE(r->is_numeric());
}

TEST_F(Arithmetic, ZeroDivisorOfAnyKind) {
  // A product that underflowed leaves a decimal zero; dividing by it is 40,
  // never a machine division by zero.
  ValueCell pair[2] = {make_decimal_cell(0, -128), make_integer_cell(5)};
  EXPECT_EQ(divide_numbers(pair, 127), 40);
  ValueCell h[2] = {make_hundredths_cell(0), make_decimal_cell(12345678901234, -3)};
  EXPECT_EQ(divide_numbers(h, 2), 40);
}

TEST_F(Arithmetic, WordHelpers) {
  Words64 w{0, 123};
  int64_times10(&w, 3);
  EXPECT_EQ(w.low, 123000u);
  Words64 big{0x1, 0};
  Words64 one{0, 1};
  // Subtracts the first argument from the second in place: 2^32 - 1 gives 0xFFFFFFFF. The return
  // value is 1 without a borrow and 0 with one.
  EXPECT_EQ(int64_subtract(&one, &big), 1);
  EXPECT_EQ(big.high, 0u);
  EXPECT_EQ(big.low, 0xFFFFFFFFu);
  Words64 zero{0, 0};
  EXPECT_EQ(int64_subtract(&one, &zero), 0);  // borrow
  uint32_t words[3] = {0, 1, 0};  // 2^32, most significant first
  // The quotient replaces the words and the remainder is returned: 4294967296 / 10 is 429496729,
  // remainder 6.
  EXPECT_EQ(bignum_divide_small(words, 10, 3), 6u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 429496729u);
  uint32_t n[2] = {0, 0xFFFFFFFF};
  // The pointer names the least significant word, and the carry moves down to n[0].
  bignum_add_small(1, &n[1], 2);
  EXPECT_EQ(n[0], 1u);
  EXPECT_EQ(n[1], 0u);
}
