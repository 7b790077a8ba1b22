// Steps on the 48-bit two's-complement mantissa of a decimal cell.
#include <cstdint>
#include <cstring>

#include "engine/decimal.h"

namespace {
constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

// The 48 bits come back zero-extended, so a negative mantissa looks like a large positive number.
inline uint64_t mantissa_bits(const ValueCell* c) {
  return (static_cast<uint64_t>(c->high_word()) << 32) | c->low_word();
}
inline void set_mantissa_bits(ValueCell* c, uint64_t bits) {
  c->set_low_word(static_cast<uint32_t>(bits));
  c->set_high_word(static_cast<uint16_t>(bits >> 32));
}

// The two digits of v, from 0 to 99, stand at 2v and 2v + 1.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}  // namespace

// Returns carry as 1 and signed overflow as 2, combined. Adding 1 to -1 returns 1; adding 1 to
// 0x7FFFFFFFFFFF returns 2.
int add_mantissa48(ValueCell* a, const ValueCell* b) {
  uint64_t x = mantissa_bits(a), y = mantissa_bits(b);
  uint64_t sum = x + y;
  int carry = static_cast<int>((sum >> 48) & 1);
  sum &= kMask48;
  uint64_t sx = x >> 47, sy = y >> 47, ss = sum >> 47;
  // Only operands of equal sign can overflow, and then the sum has the other sign.
  int overflow = (sx == sy && ss != sx) ? 2 : 0;
  set_mantissa_bits(a, sum);
  return carry | overflow;
}

void negate_mantissa48(ValueCell* c) { set_mantissa_bits(c, (~mantissa_bits(c) + 1) & kMask48); }

// Negative mantissas work too, as the product is kept modulo 2^48; an overflow is not reported.
void mantissa48_times10(ValueCell* c, int n) {
  uint64_t bits = mantissa_bits(c);
  for (int i = 0; i < n; ++i) bits = (bits * 10) & kMask48;
  set_mantissa_bits(c, bits);
}

// Divides as unsigned, so the mantissa must not be negative. Returns the last digit dropped: 12345
// with n = 2 leaves 123 and returns 4; n = 0 returns 0.
int mantissa48_divide10(ValueCell* c, int n) {
  uint64_t bits = mantissa_bits(c);
  int r = 0;
  for (int i = 0; i < n; ++i) {
    r = static_cast<int>(bits % 10);
    bits /= 10;
  }
  set_mantissa_bits(c, bits);
  return r;
}

// Writes v's digits right-aligned ending just before end; returns the first.
uint8_t* write_decimal_digits(uint64_t v, uint8_t* end) {
  uint8_t* p = end;
  while (v > 0xFFFFFFFFu) {
    unsigned pair = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    *--p = static_cast<uint8_t>(kDigitPairs[pair + 1]);
    *--p = static_cast<uint8_t>(kDigitPairs[pair]);
  }
  // The rest in 32-bit steps, which are cheaper.
  uint32_t w = static_cast<uint32_t>(v);
  while (w >= 100) {
    unsigned pair = (w % 100) * 2;
    w /= 100;
    *--p = static_cast<uint8_t>(kDigitPairs[pair + 1]);
    *--p = static_cast<uint8_t>(kDigitPairs[pair]);
  }
  // One or two digits are left: 12345 has written 45 and 23 and now writes 1. Zero writes its
  // single 0 here.
  if (w >= 10) {
    *--p = static_cast<uint8_t>(kDigitPairs[w * 2 + 1]);
    *--p = static_cast<uint8_t>(kDigitPairs[w * 2]);
  } else {
    *--p = static_cast<uint8_t>('0' + w);
  }
  return p;
}

uint8_t* mantissa48_to_digits(uint16_t high, uint32_t low, uint8_t* buffer14) {
  uint64_t v = (static_cast<uint64_t>(high) << 32) | low;
  // Fourteen places hold every normalised mantissa; anything wider is cut to
  // the largest one rather than written past the buffer.
  if (v > static_cast<uint64_t>(kMaxMantissa)) v = static_cast<uint64_t>(kMaxMantissa);
  std::memset(buffer14, '0', 14);
  // Zero must leave here, since write_decimal_digits would return the address of a 0 digit.
  if (v == 0) return nullptr;
  return write_decimal_digits(v, buffer14 + 14);
}
