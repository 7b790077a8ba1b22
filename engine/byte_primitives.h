// Byte-run and integer primitives shared by the whole interpreter. Runs are
// an address and an unsigned 32-bit count; a count of 0 touches nothing.
// Moving and comparing routines take the source (first run) first, then the
// destination (second run), then the count; searches take the byte value
// first. Searches return addresses: forward ones the address just past the
// byte that stopped them, backward ones the address one below it, null when
// no byte stopped them.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/big_endian.h"

void copy_bytes(const uint8_t* source, uint8_t* destination, uint32_t n);
// Copies n bytes ending at the given last bytes, from the top down, so a run
// can be moved to a higher place it overlaps.
void copy_bytes_backward(const uint8_t* source_last, uint8_t* destination_last, uint32_t n);
void copy_dwords(const uint8_t* source, uint8_t* destination, uint32_t n);
void clear_bytes(uint8_t* destination, uint32_t n);
void clear_dwords(uint8_t* destination, uint32_t n);
void fill_bytes(uint8_t value, uint8_t* destination, uint32_t n);
uint8_t* store_be32(uint8_t* destination, uint32_t value);

// 0 when equal, -1 / 1 by the first differing byte (unsigned). Keys are
// compared by the million: from 8 to 16 bytes two 8-byte loads decide (the
// second, ending at byte n, overlaps bytes the first found equal).
[[gnu::always_inline]] inline int compare_bytes_inlined(const uint8_t* first, const uint8_t* second, uint32_t n) {
  if (n >= 8) {
    uint64_t x = load_be64(first), y = load_be64(second);
    if (x == y && n <= 16) {
      x = load_be64(first + n - 8);
      y = load_be64(second + n - 8);
    }
    if (x != y) return x < y ? -1 : 1;
    if (n <= 16) return 0;
  }
  if (n == 0) return 0;
  const int r = std::memcmp(first, second, n);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
// The same where the compiler decides: compare_bytes_inlined serves the
// searches that compare keys by the million, in their inner loops.
inline int compare_bytes(const uint8_t* first, const uint8_t* second, uint32_t n) {
  return compare_bytes_inlined(first, second, n);
}
// Index of the first difference, -1 when the runs agree.
int32_t find_first_difference(const uint8_t* first, const uint8_t* second, uint32_t n);
// Distance below the given last bytes of the last difference, -1 when equal.
int32_t find_mismatch_backward(const uint8_t* first_last, const uint8_t* second_last, uint32_t n);
// As find_first_difference with a-z folded onto A-Z (no other byte folded).
int32_t find_difference_nocase(const uint8_t* first, const uint8_t* second, uint32_t n);

const uint8_t* find_byte(uint8_t value, const uint8_t* start, uint32_t n);
const uint8_t* find_byte_backward(uint8_t value, const uint8_t* last, uint32_t n);
const uint8_t* find_byte_not_below(uint8_t value, const uint8_t* start, uint32_t n);
const uint8_t* skip_byte(uint8_t value, const uint8_t* start, uint32_t n);
const uint8_t* skip_byte_backward(uint8_t value, const uint8_t* last, uint32_t n);

// The value of a hexadecimal digit, -1 for any other byte; a-f count only
// where lowercase digits are allowed.
inline int hex_digit_value(uint8_t c, bool lowercase = true) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (lowercase && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline uint8_t* find_byte(uint8_t value, uint8_t* start, uint32_t n) {
  return const_cast<uint8_t*>(find_byte(value, static_cast<const uint8_t*>(start), n));
}
inline uint8_t* find_byte_backward(uint8_t value, uint8_t* last, uint32_t n) {
  return const_cast<uint8_t*>(find_byte_backward(value, static_cast<const uint8_t*>(last), n));
}
inline uint8_t* find_byte_not_below(uint8_t value, uint8_t* start, uint32_t n) {
  return const_cast<uint8_t*>(find_byte_not_below(value, static_cast<const uint8_t*>(start), n));
}
inline uint8_t* skip_byte(uint8_t value, uint8_t* start, uint32_t n) {
  return const_cast<uint8_t*>(skip_byte(value, static_cast<const uint8_t*>(start), n));
}
inline uint8_t* skip_byte_backward(uint8_t value, uint8_t* last, uint32_t n) {
  return const_cast<uint8_t*>(skip_byte_backward(value, static_cast<const uint8_t*>(last), n));
}

// a + b wrapped; *flags = bit 0 unsigned carry out, bit 1 signed overflow.
inline int32_t add_int32_checked(int32_t a, int32_t b, uint8_t* flags) {
  uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  uint32_t sum = ua + ub;
  uint8_t carry = sum < ua ? 1 : 0;
  uint8_t overflow = static_cast<uint8_t>((((ua ^ sum) & (ub ^ sum)) >> 31) << 1);
  *flags = static_cast<uint8_t>(carry | overflow);
  return static_cast<int32_t>(sum);
}
// b - a wrapped (note the order); *flags = 0xFF on signed overflow, else 0.
inline int32_t sub_int32_checked(int32_t a, int32_t b, uint8_t* flags) {
  uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  uint32_t diff = ub - ua;
  *flags = (((ub ^ ua) & (ub ^ diff)) >> 31) ? 0xFF : 0;
  return static_cast<int32_t>(diff);
}
inline int sign_extend_byte(uint8_t b) { return static_cast<int8_t>(b); }
