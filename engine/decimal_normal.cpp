// Canonical form of numeric cells, rounding to the working precision, kind
// unification and the sign of a number.
#include <bit>
#include <cstdint>

#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"

int8_t g_precision = 2;
int8_t g_declared_precision = 2;
uint8_t g_prm_noround = 0;
uint8_t g_rounding_deferred = 0;
uint8_t g_prm_full_compare = 0;
int16_t g_number_text_exponent = 0;

namespace {
inline bool fits_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Drops trailing zero digits of a non-zero magnitude while the exponent
// stays at most 127. Sums aligned to 14 digits end in many zeros, so they go
// eight at a time first; what may remain then is below eight digits, taken
// as four, two and one. 10^k divides the magnitude only when 2^k does, so
// its trailing zero bits bound the digits worth trying (an odd magnitude
// has none).
inline void strip_trailing_zeros(uint64_t* mag, int* e) {
  int bits = std::countr_zero(*mag);
  while (bits >= 8 && *e <= 127 - 8 && *mag % 100000000u == 0) {
    *mag /= 100000000u;
    *e += 8;
    bits -= 8;
  }
  if (bits >= 4 && *e <= 127 - 4 && *mag % 10000u == 0) {
    *mag /= 10000u;
    *e += 4;
    bits -= 4;
  }
  if (bits >= 2 && *e <= 127 - 2 && *mag % 100u == 0) {
    *mag /= 100u;
    *e += 2;
    bits -= 2;
  }
  if (bits >= 1 && *e <= 127 - 1 && *mag % 10u == 0) {
    *mag /= 10u;
    *e += 1;
  }
}

inline void store_decimal(ValueCell* c, bool negative, uint64_t magnitude, int exponent) {
  int64_t m = static_cast<int64_t>(magnitude);
  *c = make_decimal_cell(negative ? -m : m, exponent);
}

// Hundredths that are a whole number become that integer (zero included).
inline void normalise_hundredths(ValueCell* c) {
  int32_t v = c->int_value();
  if (v % 100 == 0) *c = make_integer_cell(v / 100);
}

void normalise_decimal_kind(ValueCell* c) {
  int64_t m = c->mantissa();
  if (m == 0) {
    c->clear();
    return;
  }
  if (!fits_int32(m)) return;
  int e = c->exponent();
  if (e == 0) {
    *c = make_integer_cell(static_cast<int32_t>(m));
  } else if (e >= 1 && e <= 10) {
    int64_t v = m;
    for (int i = 0; i < e; ++i) {
      v *= 10;
      if (!fits_int32(v)) return;
    }
    *c = make_integer_cell(static_cast<int32_t>(v));
  } else if (e == -1) {
    int64_t v = m * 10;
    if (!fits_int32(v)) return;
    *c = make_hundredths_cell(static_cast<int32_t>(v));
    normalise_hundredths(c);
  } else if (e == -2) {
    *c = make_hundredths_cell(static_cast<int32_t>(m));
    normalise_hundredths(c);
  }
}

void round_decimal(ValueCell* c, int places) {
  int e = c->exponent();
  int k = -(e + places);
  if (k <= 0) {
    normalise_decimal_kind(c);
    return;
  }
  int64_t m = c->mantissa();
  bool negative = m < 0;
  uint64_t mag = static_cast<uint64_t>(negative ? -m : m);
  unsigned last = 0;
  for (int i = 0; i < k; ++i) {
    if (mag == 0) {
      last = 0;
      break;
    }
    last = static_cast<unsigned>(mag % 10);
    mag /= 10;
  }
  if (last >= 5) ++mag;
  e += k;
  for (int drop = places; drop > 0 && mag != 0 && mag % 10 == 0; --drop) {
    mag /= 10;
    ++e;
  }
  store_decimal(c, negative, mag, e);
  normalise_decimal_kind(c);
}
}  // namespace

void widen_to_decimal(ValueCell* c) {
  uint8_t k = c->kind();
  if (k != kCellInteger && k != kCellHundredths) return;
  int32_t v = c->int_value();
  c->b[0] = kCellDecimal;
  c->set_exponent(k == kCellHundredths ? -2 : 0);
  c->set_high_word(v < 0 ? 0xFFFF : 0);
}

void store_normalised_decimal(ValueCell* c, int64_t m, int e) {
  if (m == 0) {
    *c = make_decimal_cell(0, -128);
    return;
  }
  bool negative = m < 0;
  uint64_t mag = static_cast<uint64_t>(negative ? -m : m);
  if (mag > static_cast<uint64_t>(kMaxMantissa)) {
    if (e == 127) {
      raise_error(kErrOverflow);
      // Deferred: a 15-digit mantissa must not travel on; keep the largest number.
      mag = static_cast<uint64_t>(kMaxMantissa);
    } else {
      mag /= 10;  // a 48-bit magnitude has at most 15 digits: one cut suffices
      ++e;
    }
  }
  strip_trailing_zeros(&mag, &e);
  store_decimal(c, negative, mag, e);
}

void normalise_decimal(ValueCell* c) {
  const int64_t m = c->mantissa();
  if (m == 0) {
    c->set_exponent(-128);
    return;
  }
  store_normalised_decimal(c, m, c->exponent());
}

void normalise_number(ValueCell* c) {
  switch (c->kind()) {
    case kCellHundredths:
      normalise_hundredths(c);
      return;
    case kCellDecimal:
      normalise_decimal_kind(c);
      return;
    default:
      return;
  }
}

void round_to_precision(ValueCell* c) {
  uint8_t kind = c->kind();
  if (kind == kCellInteger) return;
  int places = g_precision;
  if (places == 127) {
    normalise_number(c);
    return;
  }
  if (g_prm_noround) {
    g_rounding_deferred = 1;
    normalise_number(c);
    return;
  }
  if (places < 0) places = 0;
  if (kind == kCellHundredths) {
    if (places >= 2) {
      normalise_hundredths(c);
      return;
    }
    int64_t v = c->int_value();
    bool negative = v < 0;
    int64_t mag = negative ? -v : v;
    if (places == 1 && mag >= 2147483645) {
      // Rounding up would pass 32 bits: take the decimal path.
      widen_to_decimal(c);
      round_decimal(c, places);
      return;
    }
    int64_t divisor = places == 0 ? 100 : 10;
    int64_t q = mag / divisor;
    if ((mag % divisor) * 2 >= divisor) ++q;
    mag = q * divisor;
    *c = make_hundredths_cell(static_cast<int32_t>(negative ? -mag : mag));
    normalise_hundredths(c);
    return;
  }
  if (kind == kCellDecimal) round_decimal(c, places);
}

void unify_number_kinds(ValueCell* top, ValueCell* next) {
  if (!top->is_numeric() || !next->is_numeric() || top->kind() == next->kind()) return;
  if (top->kind() == kCellDecimal || next->kind() == kCellDecimal) {
    ValueCell* other = top->kind() == kCellDecimal ? next : top;
    widen_to_decimal(other);
    normalise_decimal(other);
    return;
  }
  ValueCell* whole = top->kind() == kCellInteger ? top : next;
  ValueCell* hundredths = top->kind() == kCellInteger ? next : top;
  int32_t v = whole->int_value();
  if (v >= -21474836 && v <= 21474836) {
    *whole = make_hundredths_cell(v * 100);
  } else {
    widen_to_decimal(whole);
    widen_to_decimal(hundredths);
  }
}

int value_sign(const ValueCell* c) {
  switch (c->kind()) {
    case kCellInteger:
    case kCellHundredths: {
      int32_t v = c->int_value();
      return (v > 0) - (v < 0);
    }
    case kCellDecimal: {
      // The sign is that of the number compared with 0 at the working
      // precision: the difference x - 0 rounded as a subtraction would be.
      ValueCell d = *c;
      normalise_decimal(&d);
      int8_t saved = g_precision;
      if (g_prm_full_compare) g_precision = 127;
      round_to_precision(&d);
      g_precision = saved;
      if (d.kind() == kCellDecimal) {
        int64_t m = d.mantissa();
        return (m > 0) - (m < 0);
      }
      int32_t v = d.int_value();
      return (v > 0) - (v < 0);
    }
    default:
      return 1;
  }
}

void abs_number_in_place(ValueCell* c) {
  switch (c->kind()) {
    case kCellDecimal:
      if (c->mantissa() < 0) c->set_mantissa(-c->mantissa());
      return;
    case kCellInteger:
    case kCellHundredths: {
      int32_t v = c->int_value();
      if (v >= 0) return;
      if (v == INT32_MIN) {
        // +2147483648 needs the 48-bit mantissa: the low word stays, high word 0.
        widen_to_decimal(c);
        c->set_high_word(0);
        return;
      }
      c->set_int_value(-v);
      return;
    }
    default:
      return;
  }
}
