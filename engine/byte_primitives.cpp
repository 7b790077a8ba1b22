/*
 * Moves, fills, compares and searches byte runs, using the C library where it has a matching
 * routine and plain byte loops elsewhere. Backward routines receive the address of the last byte,
 * turn it into the start of the run with run_start and then index downwards from n - 1. A count of
 * 0 is filtered out before any library call or address calculation. No state is kept between
 * calls.
 */
#include "engine/byte_primitives.h"

#include <cstring>

#include "engine/big_endian.h"

namespace {
// Backward searches hand back the address one below the byte found, which may
// be one below the run itself; form it without pointer arithmetic past the run.
const uint8_t* one_below(const uint8_t* p) {
  return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(p) - 1);
}
// With last at 0x1007 and n = 8 the run starts at 0x1000. Callers rule out n = 0, which would give
// the address after last.
const uint8_t* run_start(const uint8_t* last, uint32_t n) {
  return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(last) + 1 - n);
}
uint8_t* run_start(uint8_t* last, uint32_t n) {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(last) + 1 - n);
}
inline uint8_t fold_upper(uint8_t c) { return (c >= 0x61 && c <= 0x7A) ? static_cast<uint8_t>(c - 0x20) : c; }
}  // namespace

// The library moves are word-wise already; memmove keeps a downward move
// inside one run correct as well.
void copy_bytes(const uint8_t* source, uint8_t* destination, uint32_t n) {
  if (n) std::memmove(destination, source, n);
}

// memmove allows overlap in either direction, so converting both ends to starts gives the result
// of a top-down copy.
void copy_bytes_backward(const uint8_t* source_last, uint8_t* destination_last, uint32_t n) {
  if (n) std::memmove(run_start(destination_last, n), run_start(source_last, n), n);
}

void copy_dwords(const uint8_t* source, uint8_t* destination, uint32_t n) {
  // Rounds down to whole groups of four: n = 11 moves 8 bytes and leaves the last 3 untouched.
  n &= ~3u;
  if (n) std::memmove(destination, source, n);
}

void clear_bytes(uint8_t* destination, uint32_t n) {
  if (n) std::memset(destination, 0, n);
}

void clear_dwords(uint8_t* destination, uint32_t n) {
  n &= ~3u;
  if (n) std::memset(destination, 0, n);
}

void fill_bytes(uint8_t value, uint8_t* destination, uint32_t n) {
  if (n) std::memset(destination, value, n);
}

// Returns the address after the stored value, so that consecutive stores can be chained.
uint8_t* store_be32(uint8_t* destination, uint32_t value) {
  put_be32(destination, value);
  return destination + 4;
}

int32_t find_first_difference(const uint8_t* first, const uint8_t* second, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (first[i] != second[i]) return static_cast<int32_t>(i);
  return -1;
}

int32_t find_mismatch_backward(const uint8_t* first_last, const uint8_t* second_last, uint32_t n) {
  if (n == 0) return -1;
  const uint8_t* a = run_start(first_last, n);
  const uint8_t* b = run_start(second_last, n);
  // The test comes before the decrement, so the unsigned index runs from n - 1 to 0 and the loop
  // ends without wrapping. With n = 4, a last difference at index 1 returns 2.
  for (uint32_t i = n; i-- > 0;)
    if (a[i] != b[i]) return static_cast<int32_t>(n - 1 - i);
  return -1;
}

int32_t find_difference_nocase(const uint8_t* first, const uint8_t* second, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (fold_upper(first[i]) != fold_upper(second[i])) return static_cast<int32_t>(i);
  return -1;
}

const uint8_t* find_byte(uint8_t value, const uint8_t* start, uint32_t n) {
  if (n == 0) return nullptr;
  const void* p = std::memchr(start, value, n);
  // A match in the final byte returns start + n, which is outside the run.
  return p ? static_cast<const uint8_t*>(p) + 1 : nullptr;
}

// A match in the first byte returns the address below the run, which is a position and not a byte
// to read.
const uint8_t* find_byte_backward(uint8_t value, const uint8_t* last, uint32_t n) {
  if (n == 0) return nullptr;
  const uint8_t* a = run_start(last, n);
  for (uint32_t i = n; i-- > 0;)
    if (a[i] == value) return one_below(a + i);
  return nullptr;
}

// The comparison is unsigned, so bytes from 0x80 up count as large values.
const uint8_t* find_byte_not_below(uint8_t value, const uint8_t* start, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (start[i] >= value) return start + i + 1;
  return nullptr;
}

// Null means that the whole run consists of value, or that it is empty.
const uint8_t* skip_byte(uint8_t value, const uint8_t* start, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (start[i] != value) return start + i + 1;
  return nullptr;
}

// For "ab" followed by two spaces, skipping spaces stops at b and returns the address of a.
const uint8_t* skip_byte_backward(uint8_t value, const uint8_t* last, uint32_t n) {
  if (n == 0) return nullptr;
  const uint8_t* a = run_start(last, n);
  for (uint32_t i = n; i-- > 0;)
    if (a[i] != value) return one_below(a + i);
  return nullptr;
}
