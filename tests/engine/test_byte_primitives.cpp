/*
 * Checks the copy, fill, compare, search and checked-arithmetic helpers on small literal buffers
 * whose expected bytes can be worked out by hand. Backward routines are given the address of the
 * last byte, not the first. A search that succeeds returns the address one step past the hit in
 * its scan direction, and null otherwise, while the difference finders count the equal bytes
 * passed before the mismatch and give -1 when there is none. The tests share no state, so each can
 * run alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/byte_primitives.h"

namespace {
const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
}  // namespace

TEST(BytePrimitives, ZeroCountTouchesNothing) {
  uint8_t buf[4] = {1, 2, 3, 4};
  const uint8_t other[4] = {9, 9, 9, 9};
  copy_bytes(other, buf, 0);
  copy_bytes_backward(other + 3, buf + 3, 0);
  copy_dwords(other, buf, 3);  // rounds down to no word at all
  clear_bytes(buf, 0);
  clear_dwords(buf, 3);
  fill_bytes(7, buf, 0);
  // A forward routine would begin at buf[0] and the backward copy at buf[3], so the two ends
  // reveal a stray write.
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(compare_bytes(buf, other, 0), 0);
  EXPECT_EQ(find_first_difference(buf, other, 0), -1);
  EXPECT_EQ(find_mismatch_backward(buf + 3, other + 3, 0), -1);
  EXPECT_EQ(find_difference_nocase(buf, other, 0), -1);
  EXPECT_EQ(find_byte(1, buf, 0), nullptr);
  EXPECT_EQ(find_byte_backward(1, buf + 3, 0), nullptr);
  EXPECT_EQ(find_byte_not_below(0, buf, 0), nullptr);
  EXPECT_EQ(skip_byte(5, buf, 0), nullptr);
  EXPECT_EQ(skip_byte_backward(5, buf + 3, 0), nullptr);
}

TEST(BytePrimitives, MovesAndFills) {
  uint8_t buf[16];
  for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(i);
  // Moving a run up over itself needs the backward copy.
  copy_bytes_backward(buf + 9, buf + 12, 10);  // bytes 0..9 -> 3..12
  // An ascending copy would overwrite buf[3] with 0 before reading it, leaving 0 instead of 3 in
  // buf[6].
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[3 + i], i);
  for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(i);
  copy_bytes(buf + 3, buf, 10);  // down over itself
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], i + 3);

  uint8_t d[9];
  std::memset(d, 0xAA, sizeof d);
  copy_dwords(bytes("ABCDEFGHI"), d, 7);  // one word only
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 4), "ABCD");
  EXPECT_EQ(d[4], 0xAA);
  // Nine bytes hold two whole words, so d[0] to d[7] are cleared and d[8] keeps its 0xAA.
  clear_dwords(d, 9);
  EXPECT_EQ(d[7], 0);
  EXPECT_EQ(d[8], 0xAA);
  fill_bytes(' ', d, 3);
  EXPECT_EQ(d[2], ' ');
  EXPECT_EQ(d[3], 0);
  clear_bytes(d, 1);
  EXPECT_EQ(d[0], 0);

  uint8_t be[5] = {};
  EXPECT_EQ(store_be32(be, 0x01020304), be + 4);
  EXPECT_EQ(be[0], 1);
  EXPECT_EQ(be[3], 4);
}

TEST(BytePrimitives, Comparisons) {
  EXPECT_EQ(compare_bytes(bytes("ABC"), bytes("ABC"), 3), 0);
  EXPECT_EQ(compare_bytes(bytes("ABC"), bytes("ABD"), 3), -1);
  EXPECT_EQ(compare_bytes(bytes("\xF0"), bytes("A"), 1), 1);  // unsigned
  EXPECT_EQ(find_first_difference(bytes("ABCD"), bytes("ABXD"), 4), 2);
  EXPECT_EQ(find_first_difference(bytes("ABCD"), bytes("ABCD"), 4), -1);
  const char* a = "XBCD";
  const char* b = "YBCD";
  EXPECT_EQ(find_mismatch_backward(bytes(a) + 3, bytes(b) + 3, 4), 3);
  EXPECT_EQ(find_mismatch_backward(bytes("ABCD") + 3, bytes("ABCE") + 3, 4), 0);
  EXPECT_EQ(find_mismatch_backward(bytes("ABCD") + 3, bytes("ABCD") + 3, 4), -1);
  EXPECT_EQ(find_difference_nocase(bytes("abc"), bytes("ABD"), 3), 2);
  // '[' and '{' differ only in bit 0x20, just as 'A' and 'a' do, so folding must test for letters
  // first.
  EXPECT_EQ(find_difference_nocase(bytes("a["), bytes("A{"), 2), 1);  // brackets are not letters
  EXPECT_EQ(find_difference_nocase(bytes("@`"), bytes("@@"), 2), 1);
  EXPECT_EQ(find_difference_nocase(bytes("zZ"), bytes("Zz"), 2), -1);
}

TEST(BytePrimitives, SearchesReturnAddresses) {
  const uint8_t* run = bytes("ABCAB");
  EXPECT_EQ(find_byte('A', run, 5), run + 1);  // first byte: address + 1
  EXPECT_EQ(find_byte('B', run + 2, 3), run + 5);  // last byte: address + n
  EXPECT_EQ(find_byte('Z', run, 5), nullptr);
  EXPECT_EQ(find_byte_backward('B', run + 4, 5), run + 3);  // one below the found byte
  EXPECT_EQ(find_byte_backward('C', run + 4, 5), run + 1);
  EXPECT_EQ(find_byte_backward('Z', run + 4, 5), nullptr);
  // Found at the run's first byte: the distance back is still last - result.
  const uint8_t* r = find_byte_backward('A', run + 2, 3);
  ASSERT_NE(r, nullptr);
  // Here r is run - 1, outside the string, where pointer subtraction is undefined, so integer
  // addresses give 2 - (-1) = 3.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(run + 2) - reinterpret_cast<uintptr_t>(r), 3u);
  EXPECT_EQ(find_byte_not_below('C', run, 5), run + 3);
  const uint8_t* high = bytes("ab\xC1");
  // Read as signed, 0xC0 would be -64 and the search would already stop at 'a'.
  EXPECT_EQ(find_byte_not_below(0xC0, high, 3), high + 3);
  const uint8_t* blanks = bytes(" AB");
  EXPECT_EQ(skip_byte(' ', blanks, 3), blanks + 2);  // address of "B"
  EXPECT_EQ(skip_byte(' ', bytes("   "), 3), nullptr);
  EXPECT_EQ(skip_byte(' ', blanks, 1), nullptr);
  const uint8_t* trail = bytes("AB  ");
  EXPECT_EQ(skip_byte_backward(' ', trail + 3, 4), trail + 0);  // one below "B"
  EXPECT_EQ(skip_byte_backward(' ', bytes("    ") + 3, 4), nullptr);
}

TEST(BytePrimitives, CheckedIntegerArithmetic) {
  // Bit 0 of flags is the carry out of 32 bits and bit 1 the signed overflow, so -5 + -7 carries
  // without overflowing.
  struct {
    int32_t a, b, sum;
    uint8_t flags;
  } adds[] = {
      {2147483647, 1, INT32_MIN, 2},  // overflow, no carry
      {-1, 1, 0, 1},                  // carry, no overflow
      {INT32_MIN, -1, 2147483647, 3},
      {5, 7, 12, 0},
      {-5, -7, -12, 1},
  };
  for (const auto& c : adds) {
    // The preset bits must all be gone afterwards, which shows that flags is written whole and not
    // merged.
    uint8_t flags = 0x55;
    EXPECT_EQ(add_int32_checked(c.a, c.b, &flags), c.sum) << c.a << "+" << c.b;
    EXPECT_EQ(flags, c.flags) << c.a << "+" << c.b;
  }
  uint8_t flags = 0;
  EXPECT_EQ(sub_int32_checked(1, 10, &flags), 9);  // b - a
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(sub_int32_checked(1, INT32_MIN, &flags), 2147483647);
  EXPECT_EQ(flags, 0xFF);
  EXPECT_EQ(sub_int32_checked(INT32_MIN, 0, &flags), INT32_MIN);
  EXPECT_EQ(flags, 0xFF);
  // The difference just fits, and flags still holds 0xFF from the previous call, so a 0 proves it
  // is reset.
  EXPECT_EQ(sub_int32_checked(-1, 2147483646, &flags), 2147483647);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(sign_extend_byte(0x80), -128);
  EXPECT_EQ(sign_extend_byte(0x7F), 127);
  EXPECT_EQ(sign_extend_byte(0xFE), -2);
}
