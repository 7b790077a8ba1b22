// Addition of a decimal and an integer or hundredths operand takes the
// short way (the small operand is widened without stripping its trailing
// zeros). It must give byte for byte what the general way gives: both kinds
// made decimal and normalised first. Random operands across the exponent
// range, every rounding setting, both operand orders.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/errors.h"

namespace {

// Adds the same two cells twice, once as they are and once after unify_number_kinds has brought
// them to a common kind, and requires the same error number or the same eight result bytes.
// Operands draws the pairs from a generator with a fixed seed, and the test repeats this for each
// precision with g_prm_noround off and on. Outcome carries either the error or the bytes, which
// stay zero after an error.
struct Outcome {
  bool raised = false;
  int32_t error = 0;
  uint8_t bytes[8] = {};
};

Outcome add_cells(ValueCell left, ValueCell right, bool general) {
  // The right operand comes first because it is the top of the stack. The cells are copies, so the
  // caller can pass the same pair again for the second way.
  ValueCell cells[2] = {right, left};
  Outcome out;
  try {
    // Inside the try, so that an error raised while unifying also counts as the outcome of the
    // general way.
    if (general) unify_number_kinds(&cells[0], &cells[1]);
    ValueCell* r = op_add(cells);
    std::memcpy(out.bytes, r->b, 8);
  } catch (const BasicError& e) {
    out.raised = true;
    out.error = e.number;
  }
  return out;
}

std::string text(const ValueCell& c) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "kind %u exp %d mantissa %lld int %d", c.kind(), c.exponent(),
                static_cast<long long>(c.mantissa()), c.int_value());
  return buf;
}

class Operands {
 public:
  explicit Operands(uint32_t seed) : rng_(seed) {}

  ValueCell decimal() {
    const int digits = pick(1, 15);
    int64_t m = static_cast<int64_t>(rng_() % pow10(digits));
    if (digits == 15) m %= (int64_t{1} << 47);
    // One draw in four is given trailing zeros: 1234567 divided by 1000 and multiplied by 100
    // becomes 123400.
    if (pick(0, 3) == 0) m = m / pow10(pick(0, digits - 1)) * pow10(pick(0, 3));  // trailing zeros
    if (m >= (int64_t{1} << 47)) m = (int64_t{1} << 47) - 1;
    if (pick(0, 1)) m = -m;
    // One draw in ten spans the whole exponent range, to reach its ends; the rest stay within 40
    // of zero, where the operands more often overlap.
    const int e = pick(0, 9) == 0 ? pick(-128, 127) : pick(-40, 40);
    ValueCell c = make_decimal_cell(m, e);
    // Only half are normalised, so mantissas that still carry trailing zeros are tested as well.
    if (pick(0, 1)) normalise_decimal(&c);
    return c;
  }

  ValueCell small() {
    const int digits = pick(1, 10);
    int64_t v = static_cast<int64_t>(rng_() % pow10(digits));
    const int zeros = pick(0, 9);
    // With three zeros 1234567 becomes 1234000. The digits check skips draws that this would
    // always turn into 0.
    if (zeros > 0 && digits > zeros) v = v / pow10(zeros) * pow10(zeros);
    // A ten-digit draw can exceed the 32-bit range, so it is capped before the cast. After the
    // sign change the lowest value is -2147483647.
    if (v > INT32_MAX) v = INT32_MAX;
    if (pick(0, 1)) v = -v;
    return pick(0, 1) ? make_integer_cell(static_cast<int32_t>(v)) : make_hundredths_cell(static_cast<int32_t>(v));
  }

  // Both ends are included, and low must not exceed high.
  int pick(int low, int high) { return low + static_cast<int>(rng_() % static_cast<uint32_t>(high - low + 1)); }

 private:
  static int64_t pow10(int n) {
    int64_t p = 1;
    while (n-- > 0) p *= 10;
    return p;
  }
  std::mt19937 rng_;
};

TEST(MixedKindAddition, EqualsTheNormalisedPathForEveryRoundingSetting) {
  const int8_t saved_precision = g_precision;
  const uint8_t saved_noround = g_prm_noround;
  Operands gen(20261216);
  const int8_t precisions[] = {0, 1, 2, 3, 6, 14, 127};
  int compared = 0;
  for (int8_t precision : precisions) {
    for (uint8_t noround = 0; noround < 2; ++noround) {
      g_precision = precision;
      g_prm_noround = noround;
      for (int i = 0; i < 40000; ++i) {
        const ValueCell d = gen.decimal();
        const ValueCell s = gen.small();
        const bool decimal_left = gen.pick(0, 1) != 0;
        const ValueCell left = decimal_left ? d : s;
        const ValueCell right = decimal_left ? s : d;
        const Outcome fast = add_cells(left, right, false);
        const Outcome general = add_cells(left, right, true);
        ASSERT_EQ(fast.raised, general.raised) << text(left) << " + " << text(right);
        if (fast.raised) {
          ASSERT_EQ(fast.error, general.error);
        } else {
          ASSERT_EQ(0, std::memcmp(fast.bytes, general.bytes, 8))
              << text(left) << " + " << text(right) << " precision " << int(precision) << " noround "
              << int(noround);
        }
        ++compared;
      }
    }
  }
  g_precision = saved_precision;
  g_prm_noround = saved_noround;
  g_rounding_deferred = 0;
  // The 7 is the length of precisions and must change with that list.
  EXPECT_EQ(compared, 7 * 2 * 40000);
}

}  // namespace
