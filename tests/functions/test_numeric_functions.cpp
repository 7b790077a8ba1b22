// Numeric functions on value cells: the exact ones and the transcendental
// ones against tests/fixtures/numfuncs/numeric_cases.tsv (generated with
// Python's decimal module), and the argument and error rules by hand.
#include <gtest/gtest.h>

#include <map>

#include "engine/arithmetic.h"
#include "engine/decimal_series.h"
#include "engine/main_loop.h"
#include "functions/numeric_functions.h"
#include "numfuncs_support.h"

namespace {

using Handler = ValueCell* (*)(ValueCell*);

// The keys are matched against the first column of numeric_cases.tsv, so a function is checked
// against the table only if it is listed here. RND, ASN and ACS are not in the map; their tests
// pass the handler directly.
const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> m = {
      {"abs", fn_abs}, {"int", fn_int}, {"fix", fn_fix}, {"fpt", fn_fpt}, {"ept", fn_ept}, {"sgn", fn_sgn},
      {"mod", fn_mod}, {"max", fn_max}, {"min", fn_min}, {"sqr", fn_sqr}, {"exp", fn_exp}, {"log", fn_log},
      {"nlg", fn_nlg}, {"sin", fn_sin}, {"cos", fn_cos}, {"tan", fn_tan}, {"atn", fn_atn}, {"atq", fn_atq},
  };
  return m;
}

// Arguments are pushed first to last, so the last one is on top when the handler starts. The
// number given to call() has to count every cell pushed for the handler.
class NumericFunctions : public NumfuncsTest {
 protected:
  NumfuncsOutcome run(const std::string& fn, const std::vector<ValueCell>& args) {
    for (const auto& a : args) push_cell(a);
    int cells = static_cast<int>(args.size());
    // MAX and MIN take a variable number of arguments and find that number in an integer cell on
    // top of them. For three arguments this pushes a 3 and calls the handler with 4 cells.
    if (fn == "max" || fn == "min") {
      push_integer(cells);
      ++cells;
    }
    return call(handlers().at(fn), cells);
  }
  NumfuncsOutcome run1(Handler h, const ValueCell& a) {
    push_cell(a);
    return call(h, 1);
  }
  NumfuncsOutcome run2(Handler h, const ValueCell& a, const ValueCell& b) {
    push_cell(a);
    push_cell(b);
    return call(h, 2);
  }
};

// Folds both outcomes into one string, such as "ERR 40" or "I 2", so a table can hold results and
// errors in the same column. Text results are not compared this way; those tests read o.text.
std::string expect_text(const NumfuncsOutcome& o) {
  return o.raised ? "ERR " + std::to_string(o.error) : numfuncs_describe(o.cell);
}

// The oracle table: every function, cell kinds and precisions as listed.
TEST_F(NumericFunctions, MatchTheDecimalOracle) {
  // Counts the rows compared. Functions without rows are skipped silently below, so without the
  // final check a missing or nearly empty fixture would pass.
  int checked = 0;
  for (const auto& [name, handler] : handlers()) {
    (void)handler;
    // Looks for at least one row of this function before loading. The tab after the name makes the
    // match cover the whole first column, not just a prefix of a longer name.
    std::ifstream probe(std::string(KB_FIXTURE_DIR) + "/numfuncs/numeric_cases.tsv");
    bool any = false;
    std::string line;
    while (std::getline(probe, line)) any |= line.rfind(name + "\t", 0) == 0;
    if (!any) continue;
    // In each row f[1] is the precision, f[2] the arguments separated by commas and f[3] the
    // expected text.
    for (const auto& f : numfuncs_load("numeric_cases.tsv", name)) {
      std::vector<ValueCell> args;
      for (const auto& a : numfuncs_split(f[2], ',')) args.push_back(numfuncs_cell(a));
      g_precision = static_cast<int8_t>(std::stoi(f[1]));
      NumfuncsOutcome o = run(name, args);
      EXPECT_EQ(expect_text(o), f[3]) << name << "(" << f[2] << ") at precision " << f[1];
      EXPECT_EQ(g_precision, std::stoi(f[1])) << name << " gives the working precision back";
      ++checked;
    }
  }
  EXPECT_GT(checked, 500);
}

TEST_F(NumericFunctions, RandomSequencesFollowTheSeed) {
  for (const auto& f : numfuncs_load("numeric_cases.tsv", "rnd")) {
    // Seed and last value are set afresh for each row, so every row is an independent sequence.
    // Within a row the calls must run in the listed order, because each continues from the
    // generator state the one before it left.
    g_random_seed = make_integer_cell(100001);
    g_random_last = make_integer_cell(0);
    g_precision = static_cast<int8_t>(std::stoi(f[1]));
    auto calls = numfuncs_split(f[2], ',');
    auto results = numfuncs_split(f[3], ';');
    // The loop indexes results by the position of the call, so unequal lengths have to stop the
    // test here.
    ASSERT_EQ(calls.size(), results.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      NumfuncsOutcome o = run1(fn_rnd, numfuncs_cell(calls[i]));
      EXPECT_EQ(expect_text(o), results[i]) << "call " << i << " RND(" << calls[i] << ") at " << f[1];
    }
  }
}

TEST_F(NumericFunctions, StringArguments) {
  // INT( hands a string back; ABS( of one is error 20.
  numfuncs_push_text("AB");
  NumfuncsOutcome o = call(fn_int, 1);
  EXPECT_EQ(o.text, "AB");
  numfuncs_push_text("AB");
  o = call(fn_abs, 1);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.error, 20);

  // MAX("B", "AB") = "B"; the winner ends where the first argument's bytes
  // began (the balance check in call()).
  numfuncs_push_text("B");
  numfuncs_push_text("AB");
  push_integer(2);
  o = call(fn_max, 3);
  EXPECT_EQ(o.text, "B");
  // Here the winner lies between two losers, and in the MIN call below it is the last argument.
  // The order goes by bytes and not by length: "B" is above "AB", and "A" is below "AB", of which
  // it is the beginning.
  numfuncs_push_text("AB");
  numfuncs_push_text("B");
  numfuncs_push_text("A");
  push_integer(3);
  o = call(fn_max, 4);
  EXPECT_EQ(o.text, "B");
  numfuncs_push_text("AB");
  numfuncs_push_text("B");
  numfuncs_push_text("A");
  push_integer(3);
  o = call(fn_min, 4);
  EXPECT_EQ(o.text, "A");

  // MAX(1, "A") mixes the kinds: 20.
  push_integer(1);
  numfuncs_push_text("A");
  push_integer(2);
  o = call(fn_max, 3);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.error, 20);
}

// Cells that reach FIX( unnormalised (a whole number with a negative
// exponent) are not taken one lower.
TEST_F(NumericFunctions, FixOfAWholeNumberInAnyFormStaysWhole) {
  // The first two cells are both exactly -2, as -20 tenths and as -200 hundredths. The third is
  // -2.1, which has a real fraction and so goes down to -3.
  EXPECT_EQ(numfuncs_describe(run1(fn_fix, make_decimal_cell(-20, -1)).cell), "I -2");
  EXPECT_EQ(numfuncs_describe(run1(fn_fix, make_hundredths_cell(-200)).cell), "I -2");
  EXPECT_EQ(numfuncs_describe(run1(fn_fix, make_decimal_cell(-21, -1)).cell), "I -3");
}

// 1.001 and 1.002 differ by less than a hundredth and so count as equal at precision 2. The winner
// comes back with all its digits, not rounded to the precision it was compared at.
TEST_F(NumericFunctions, MaxTiesWithinThePrecisionKeepTheEarlierArgument) {
  g_precision = 2;
  push_cell(make_decimal_cell(1001, -3));
  push_cell(make_decimal_cell(1002, -3));
  push_integer(2);
  NumfuncsOutcome o = call(fn_max, 3);
  EXPECT_EQ(numfuncs_describe(o.cell), "D 1001 -3");
}

// Whole results are expected as integer cells, while the root of 2 is "H 141", 141 hundredths or
// 1.41. LOG takes the number first and the base second: 8 and 2 give 3. Arguments outside a
// function's domain, a base of 1, a zero divisor and an exponential that is too large all give
// error 40.
TEST_F(NumericFunctions, AtPrecisionTwo) {
  g_precision = 2;
  struct Case {
    Handler h;
    ValueCell a;
    ValueCell b;
    // Chooses run2 over run1; when it is false, b is only a filler and is never pushed.
    bool two;
    const char* want;
  } cases[] = {
      {fn_sqr, make_integer_cell(16), {}, false, "I 4"},
      {fn_sqr, make_integer_cell(2), {}, false, "H 141"},
      {fn_sqr, make_integer_cell(0), {}, false, "I 0"},
      {fn_sqr, make_integer_cell(-1), {}, false, "ERR 40"},
      {fn_log, make_integer_cell(100), make_integer_cell(10), true, "I 2"},
      {fn_log, make_integer_cell(8), make_integer_cell(2), true, "I 3"},
      {fn_nlg, make_integer_cell(1), {}, false, "I 0"},
      {fn_log, make_integer_cell(0), make_integer_cell(10), true, "ERR 40"},
      {fn_log, make_integer_cell(5), make_integer_cell(1), true, "ERR 40"},
      {fn_nlg, make_integer_cell(-3), {}, false, "ERR 40"},
      {fn_exp, make_integer_cell(1000), {}, false, "ERR 40"},
      {fn_asn, make_integer_cell(2), {}, false, "ERR 40"},
      {fn_acs, make_hundredths_cell(101), {}, false, "ERR 40"},
      {fn_mod, make_integer_cell(10), make_integer_cell(0), true, "ERR 40"},
  };
  for (const auto& c : cases) {
    NumfuncsOutcome o = c.two ? run2(c.h, c.a, c.b) : run1(c.h, c.a);
    EXPECT_EQ(expect_text(o), c.want) << numfuncs_describe(c.a);
    // Checked on the error rows too, so a handler has to restore the precision on its failing
    // paths as well.
    EXPECT_EQ(g_precision, 2) << "precision restored for " << numfuncs_describe(c.a);
  }
}

TEST_F(NumericFunctions, AnglesWithExactResults) {
  const ValueCell* C = g_series_constants;
  // Adds or subtracts with the engine's own op_add, which takes the top operand at pair[0] and
  // leaves its result in pair[1]. The cells are copies, so changing the sign for a subtraction
  // leaves the constant table alone.
  auto sum = [](ValueCell a, const ValueCell& b, bool minus) {
    ValueCell pair[2] = {b, a};
    if (minus) {
      pair[0].set_mantissa(-pair[0].mantissa());
    }
    op_add(pair);
    return pair[1];
  };
  // Expected angles come from the series constants, so they can be compared digit for digit. This
  // one is the result for ATQ of -1 and -1, and the next, half pi added to itself, is the
  // arccosine of -1. In the table, 1E20 is expected to give the same sine, cosine and tangent as
  // zero.
  ValueCell quarter_minus_pi = sum(C[13], C[11], true);
  ValueCell two_half_pi = sum(C[12], C[12], false);
  struct Case {
    Handler h;
    ValueCell a;
    ValueCell b;
    bool two;
    std::string want;
  } cases[] = {
      {fn_sin, make_integer_cell(0), {}, false, "I 0"},
      {fn_cos, make_integer_cell(0), {}, false, "I 1"},
      {fn_tan, make_integer_cell(0), {}, false, "I 0"},
      {fn_atn, make_integer_cell(0), {}, false, "I 0"},
      {fn_atq, make_integer_cell(0), make_integer_cell(-1), true, "I 0"},
      {fn_atq, make_integer_cell(1), make_integer_cell(0), true, numfuncs_describe(C[12])},
      {fn_atq, make_integer_cell(-1), make_integer_cell(0), true, numfuncs_describe(C[58])},
      {fn_atq, make_integer_cell(-1), make_integer_cell(-1), true, numfuncs_describe(quarter_minus_pi)},
      {fn_asn, make_integer_cell(1), {}, false, numfuncs_describe(C[12])},
      {fn_asn, make_integer_cell(0), {}, false, "I 0"},
      {fn_acs, make_integer_cell(-1), {}, false, numfuncs_describe(two_half_pi)},
      {fn_acs, make_integer_cell(1), {}, false, "I 0"},
      {fn_acs, make_integer_cell(0), {}, false, numfuncs_describe(C[12])},
      {fn_sin, make_decimal_cell(1, 20), {}, false, "I 0"},
      {fn_cos, make_decimal_cell(1, 20), {}, false, "I 1"},
      {fn_tan, make_decimal_cell(1, 20), {}, false, "I 0"},
  };
  for (const auto& c : cases) {
    NumfuncsOutcome o = c.two ? run2(c.h, c.a, c.b) : run1(c.h, c.a);
    EXPECT_EQ(expect_text(o), c.want) << numfuncs_describe(c.a) << " " << numfuncs_describe(c.b);
  }
}

TEST_F(NumericFunctions, ArcsineOfAFractionAtTheCallersPrecision) {
  g_precision = 8;
  NumfuncsOutcome o = run1(fn_asn, make_hundredths_cell(50));
  ASSERT_FALSE(o.raised);
  ASSERT_EQ(o.cell.kind(), kCellDecimal);
  // asin(.5) = .523598775598...; the square root and the quotient are
  // rounded to 8 places on the way, so the last place may move by one.
  EXPECT_EQ(o.cell.exponent(), -8);
  // The exact value times 10^8 is 52359877.56, which rounds to 52359878.
  EXPECT_NEAR(static_cast<double>(o.cell.mantissa()), 52359878.0, 1.0);
  // acos(.5) is 1.04719755 to eight places. Only the mantissa is compared, but a result with
  // another exponent would miss it by a factor of ten or more.
  o = run1(fn_acs, make_hundredths_cell(50));
  EXPECT_NEAR(static_cast<double>(o.cell.mantissa()), 104719755.0, 2.0);
}

TEST_F(NumericFunctions, TangentNearAQuarterTurnIsLarge) {
  g_precision = 127;
  // The constant is pi/2 cut to a finite number of digits, so the tangent is finite, about one
  // over the distance to the true quarter turn. A distance of 1E-14 would give about 1E14, which
  // has 15 digits before the point.
  NumfuncsOutcome o = run1(fn_tan, g_series_constants[12]);
  ASSERT_FALSE(o.raised);
  EXPECT_GT(decimal_digits_before_point(&o.cell), 10);
}

TEST_F(NumericFunctions, SuccessClearsTheFunctionErrTargetOfAtnCosAsn) {
  for (Handler h : {fn_atn, fn_cos, fn_asn}) {
    g_opt_fn_err = 100;
    run1(h, make_integer_cell(0));
    EXPECT_EQ(g_opt_fn_err, 0);
  }
  // The target is a global, so a failed expectation above would otherwise leave 100 behind for
  // whatever runs next.
  g_opt_fn_err = 0;
}

TEST_F(NumericFunctions, DeferredErrorsGiveAHarmlessResult) {
  g_precision = 3;
  {
    // While this object lives, an error is stored in it and the handler returns normally. Each
    // case has its own block, so stored() can only report the error of that case.
    DeferredErrors defer;
    NumfuncsOutcome o = run2(fn_mod, make_integer_cell(10), make_integer_cell(0));
    EXPECT_FALSE(o.raised);
    EXPECT_EQ(numfuncs_describe(o.cell), "I 0");
    EXPECT_EQ(defer.stored(), 40);
  }
  {
    DeferredErrors defer;
    NumfuncsOutcome o = run1(fn_sqr, make_integer_cell(-4));
    EXPECT_FALSE(o.raised);
    EXPECT_EQ(defer.stored(), 40);
  }
  {
    DeferredErrors defer;
    NumfuncsOutcome o = run2(fn_log, make_integer_cell(5), make_integer_cell(1));
    EXPECT_FALSE(o.raised);
    EXPECT_EQ(defer.stored(), 40);
  }
  EXPECT_EQ(g_precision, 3);
}

TEST_F(NumericFunctions, SeriesWithoutScratchCellsRaise33) {
  // Fill the value stack so that only three cells stay free.
  while (value_stack_free_cells() > 4) push_integer(7);
  push_integer(1);
  ValueCell* top = g_eval_top;
  // The handlers are called directly on the same top cell, without call(). The argument and the
  // precision are written again in each round, since the previous handler may have changed them
  // before it failed.
  for (Handler h : {fn_exp, fn_tan, fn_atn}) {
    *top = make_integer_cell(1);
    g_precision = 4;
    try {
      h(top);
      ADD_FAILURE() << "no error";
    } catch (const BasicError& e) {
      EXPECT_EQ(e.number, 33);
    }
    // The precision must also come back when the handler leaves by an exception.
    EXPECT_EQ(g_precision, 4);
  }
  reset_value_regions();
}

}  // namespace
