/*
 * Drives the comparison, LIKE, truth and logical operators on value cells, mostly through the
 * value stack. The helpers push the left operand first and hand the operator the top cell; two
 * operands collapse into one integer cell at top + 1, and a thrown error comes back as a negative
 * number, so one int covers both outcomes. Results for numbers also depend on two globals, the
 * working precision and the full-compare switch, which the fixture saves and puts back. LIKE is
 * checked against a table, at its limits, and on random patterns against a simple recursive
 * matcher.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/compare.h"
#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

namespace {

struct Compare : ::testing::Test {
  int8_t precision = g_precision;
  uint8_t full = g_prm_full_compare;
  void SetUp() override {
    init_value_regions(100000);
    g_prm_full_compare = 0;
  }
  void TearDown() override {
    g_precision = precision;
    g_prm_full_compare = full;
    free_value_regions();
  }
  static ValueCell* push_text(const std::string& s) {
    return push_string(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  }
  // Runs op on two strings; the 0/1 result, or -error.
  static int on_strings(ValueCell* (*op)(ValueCell*), const std::string& a, const std::string& b) {
    // An operator that threw may have left its operands behind; resetting first makes every call
    // start from empty regions.
    reset_value_regions();
    uint8_t* floor = g_string_top;
    push_text(a);
    ValueCell* top = push_text(b);
    try {
      ValueCell* r = op(top);
      EXPECT_EQ(r, top + 1);
      EXPECT_EQ(g_string_top, floor) << "both strings are released";
      EXPECT_EQ(r->kind(), kCellInteger);
      return r->int_value();
    } catch (const BasicError& e) {
      return -e.number;
    }
  }
  static int on_numbers(ValueCell* (*op)(ValueCell*), ValueCell a, ValueCell b) {
    reset_value_regions();
    push_cell(a);
    ValueCell* top = push_cell(b);
    try {
      return op(top)->int_value();
    } catch (const BasicError& e) {
      return -e.number;
    }
  }
};

}  // namespace

TEST_F(Compare, ByteStrings) {
  EXPECT_EQ(on_strings(op_lt, "ABC", "ABD"), 1);
  EXPECT_EQ(on_strings(op_lt, "AB", "ABC"), 1);
  EXPECT_EQ(on_strings(op_lt, "", "A"), 1);
  EXPECT_EQ(on_strings(op_gt, "a", "Z"), 1);
  EXPECT_EQ(on_strings(op_gt, "\xE9", "z"), 1);  // unsigned bytes
  EXPECT_EQ(on_strings(op_eq, "ABC", "ABC "), 0);  // no blank padding
  EXPECT_EQ(on_strings(op_eq, "ABC", "ABC"), 1);
  EXPECT_EQ(on_strings(op_ne, "ABC", "ABD"), 1);
  EXPECT_EQ(on_strings(op_le, "ABC", "ABC"), 1);
  EXPECT_EQ(on_strings(op_ge, "ABB", "ABC"), 0);
}

TEST_F(Compare, NumbersAtTheWorkingPrecision) {
  ValueCell a = make_decimal_cell(1001, -3), b = make_decimal_cell(1002, -3);
  // 1.001 and 1.002 differ by 0.001, which disappears at two decimals, so they count as equal
  // until full compare is switched on.
  g_precision = 2;
  EXPECT_EQ(on_numbers(op_eq, a, b), 1);
  g_prm_full_compare = 1;
  EXPECT_EQ(on_numbers(op_eq, a, b), 0);
  EXPECT_EQ(on_numbers(op_lt, a, b), 1);
  EXPECT_EQ(g_precision, 2);  // restored after the exact subtraction
  g_prm_full_compare = 0;
  g_precision = 0;
  EXPECT_EQ(on_numbers(op_eq, make_hundredths_cell(140), make_hundredths_cell(120)), 1);
  // Integers compare directly, also where a subtraction would overflow.
  EXPECT_EQ(on_numbers(op_lt, make_integer_cell(INT32_MIN), make_integer_cell(INT32_MAX)), 1);
  EXPECT_EQ(on_numbers(op_gt, make_decimal_cell(2147483648, 0), make_integer_cell(INT32_MAX)), 1);
  EXPECT_EQ(on_numbers(op_ge, make_integer_cell(3), make_hundredths_cell(300)), 1);
}

TEST_F(Compare, StringWithNumberIs20) {
  reset_value_regions();
  push_text("A");
  ValueCell* top = push_integer(1);
  EXPECT_EQ(on_numbers(op_eq, make_integer_cell(1), make_integer_cell(1)), 1);
  // on_numbers has reset the regions and used the stack itself, so the mixed pair must be pushed
  // again.
  reset_value_regions();
  push_text("A");
  top = push_integer(1);
  try {
    op_eq(top);
    ADD_FAILURE();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 20);
  }
  EXPECT_EQ(on_strings(op_eq_all, "A", "A"), 1);
  reset_value_regions();
  push_integer(1);
  top = push_text(" ");
  try {
    op_eq_all(top);
    ADD_FAILURE();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 20);
  }
}

// The result is 1 when every byte on the left equals the first byte on the right; later bytes on
// the right are ignored, so "AAA" passes against "AB". An empty string on either side gives 0.
TEST_F(Compare, EqAll) {
  EXPECT_EQ(on_strings(op_eq_all, "   ", " "), 1);
  EXPECT_EQ(on_strings(op_eq_all, "", " "), 0);
  EXPECT_EQ(on_strings(op_eq_all, "AAA", "AB"), 1);
  EXPECT_EQ(on_strings(op_eq_all, "AAB", "A"), 0);
  EXPECT_EQ(on_strings(op_eq_all, "AAA", ""), 0);
}

TEST_F(Compare, Like) {
  // A reversed range such as [C-A] matches its first byte alone, a "-" at the end of a class
  // stands for itself, and so does a "[" with no "]". The whole text must be used up: "*AB" on
  // "ABAB" has to give up the AB at the start and let the star take two bytes.
  struct {
    const char* text;
    const char* pattern;
    int result;
  } cases[] = {
      {"", "*", 1},         {"ABC", "A*", 1},       {"ABC", "*C", 1},      {"ABC", "A?C", 1},
      {"ABC", "AB", 0},     {"B", "[A-C]", 1},      {"B", "[C-A]", 0},     {"C", "[C-A]", 1},
      {"[", "[", 1},        {"AXBXC", "*X*X*", 1},  {"AXBC", "*X*X*", 0},  {"", "", 1},
      {"A", "", 0},         {"", "?", 0},           {"ABC", "*", 1},       {"ABC", "***", 1},
      {"ABCD", "A*[C-D]", 1}, {"ABCE", "A*[C-D]", 0}, {"-", "[A-]", 1},    {"A", "[A-]", 1},
      {"x", "[abx]", 1},    {"AB]", "AB]", 1},      {"AXXXB", "A*B", 1},   {"AXXXBC", "A*B", 0},
      {"ABAB", "*AB", 1},   {"MISSISSIPPI", "M*SS*PI", 1}, {"MISSISSIPPI", "M*SS*PX", 0},
      {"A1B2", "[A-Z][0-9][A-Z][0-9]", 1}, {"A1BB", "[A-Z][0-9][A-Z][0-9]", 0},
      {"AB", "[A-B]*[A-B]", 1}, {"ABC", "[A]*[C]", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(on_strings(op_like, c.text, c.pattern), c.result) << c.text << " LIKE " << c.pattern;
}

TEST_F(Compare, LikeLimits) {
  std::string stars(50, '*'), more(51, '*');
  EXPECT_EQ(on_strings(op_like, "ABC", stars), 1);
  EXPECT_EQ(on_strings(op_like, "ABC", more), -34);
  std::string classes, text(51, 'A');
  for (int i = 0; i < 51; ++i) classes += "[A]";
  EXPECT_EQ(on_strings(op_like, text, classes), -34);
  EXPECT_EQ(on_strings(op_like, text.substr(0, 50), classes.substr(0, 150)), 1);
  {
    DeferredErrors deferred;
    // With errors deferred the operator returns normally with 0, so the stack checks in on_strings
    // apply to the failed match too.
    EXPECT_EQ(on_strings(op_like, "ABC", more), 0);
    EXPECT_EQ(deferred.stored(), 34);
  }
}

TEST_F(Compare, TruthAndLogical) {
  ValueCell c = make_integer_cell(0);
  EXPECT_EQ(op_truth(&c)->int_value(), 0);
  c = make_integer_cell(-7);
  EXPECT_EQ(op_truth(&c)->int_value(), 1);
  c = make_hundredths_cell(5);
  EXPECT_EQ(op_truth(&c)->int_value(), 1);
  c.b[0] = kCellString;
  EXPECT_EQ(op_truth(&c)->int_value(), 1);
  EXPECT_EQ(op_logical(&c), &c);
}

namespace {
// A plain recursive matcher of the same pattern language, as a reference.
bool reference_like(const std::string& t, size_t ti, const std::string& p, size_t pi) {
  if (pi == p.size()) return ti == t.size();
  char c = p[pi];
  if (c == '*') {
    // k runs up to and including t.size(), so a star can take anything from no byte to the whole
    // rest.
    for (size_t k = ti; k <= t.size(); ++k)
      if (reference_like(t, k, p, pi + 1)) return true;
    return false;
  }
  // This test must follow the star case, since a star still matches at the end of the text while
  // the other elements need a byte.
  if (ti == t.size()) return false;
  if (c == '?') return reference_like(t, ti + 1, p, pi + 1);
  if (c == '[') {
    size_t close = p.find(']', pi + 1);
    if (close != std::string::npos) {
      uint8_t ch = static_cast<uint8_t>(t[ti]);
      bool hit = false;
      for (size_t i = pi + 1; i < close;) {
        uint8_t x = static_cast<uint8_t>(p[i]);
        // In "[A-]" i + 2 reaches close, so "A" and "-" are taken as single bytes.
        if (i + 2 < close && p[i + 1] == '-') {
          uint8_t y = static_cast<uint8_t>(p[i + 2]);
          hit = hit || (x > y ? ch == x : (ch >= x && ch <= y));
          i += 3;
        } else {
          hit = hit || ch == x;
          ++i;
        }
      }
      return hit && reference_like(t, ti + 1, p, close + 1);
    }
  }
  return t[ti] == c && reference_like(t, ti + 1, p, pi + 1);
}
}  // namespace

TEST_F(Compare, LikeAgreesWithAReferenceMatcher) {
  // A fixed seed repeats the same pairs on every run, so a failure can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  const char text_chars[] = "AB-]";
  const char pattern_chars[] = "AB*?[]-";
  for (int n = 0; n < 20000; ++n) {
    std::string t, p;
    // Lengths run from 0 to 6, which covers empty strings, keeps the recursion short and leaves
    // the pattern far below the limit of 50 elements.
    for (uint32_t i = next() % 7; i > 0; --i) t += text_chars[next() % 4];
    for (uint32_t i = next() % 7; i > 0; --i) p += pattern_chars[next() % 7];
    int got = like_match(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()),
                         reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size()));
    ASSERT_EQ(got, reference_like(t, 0, p, 0) ? 1 : 0) << "'" << t << "' LIKE '" << p << "'";
  }
}
