/*
 * Builds a repeating 8-byte pad from a key and XORs it over data. derive_cipher_block expands the
 * key into sixteen round keys and runs the key's own bytes through them to get the working block.
 * apply_cipher_pad turns that block into the pad through two more rounds and applies it. Both rest
 * on permute_cipher_bits and cipher_round_function, which are driven by the constant tables.
 * Deciphering repeats the same steps, so no round has to be undone, but a change to a table or to
 * the bit order changes the pad.
 */
#include "functions/program_cipher.h"

#include <cstring>

namespace {

// The selection tables hold source bit numbers, one row of k numbers for each output byte. A
// number must stay below 64 for an 8-byte source and below 32 for a 4-byte half.
constexpr uint8_t kKeySelection[64] = {
    15, 6, 48, 40, 41, 28, 17, 10, 51, 3, 61, 30, 53, 21, 12, 13,
    35, 11, 39, 56, 29, 27, 38, 26, 55, 52, 31, 54, 7, 58, 19, 60,
    0, 5, 22, 44, 43, 23, 62, 59, 57, 25, 49, 37, 32, 16, 45, 46,
    36, 9, 4, 50, 63, 18, 20, 47, 24, 14, 1, 8, 34, 2, 33, 42,
};
constexpr uint8_t kRoundKeySelection[48] = {
    45, 13, 3, 2, 6, 48, 10, 26, 49, 16, 43, 51,
    42, 41, 0, 59, 19, 46, 63, 20, 5, 33, 62, 15,
    18, 30, 37, 24, 56, 50, 4, 25, 52, 14, 55, 21,
    57, 28, 32, 39, 44, 12, 53, 34, 60, 61, 7, 23,
};
// Four rounds turn the words by 1 + 2 + 3 + 2 = 8 bits, so sixteen rounds turn them by 32 and end
// at the starting position.
constexpr uint16_t kRotationSchedule[4] = {
    1, 2, 3, 2,
};
// The 48 entries spread 32 bits over eight groups of six; neighbouring groups share two bits, as
// with 3 and 4 in the first two.
constexpr uint8_t kExpansion[48] = {
    31, 0, 1, 2, 3, 4, 3, 4, 5, 6, 7, 8,
    7, 8, 9, 10, 11, 12, 11, 12, 13, 14, 15, 16,
    15, 16, 17, 18, 19, 20, 19, 20, 21, 22, 23, 24,
    23, 24, 25, 26, 27, 28, 27, 28, 29, 30, 31, 0,
};
// Eight boxes of 64 four-bit values stand one after another; box j starts at entry j * 64.
constexpr uint8_t kSubstitution[512] = {
    5, 11, 6, 2, 4, 7, 12, 8, 14, 13, 0, 15, 10, 3, 1, 9,
    14, 1, 3, 0, 8, 9, 11, 13, 12, 2, 7, 6, 15, 10, 4, 5,
    7, 14, 12, 1, 11, 9, 8, 4, 0, 15, 10, 3, 5, 2, 6, 13,
    3, 10, 2, 1, 4, 14, 12, 7, 8, 6, 15, 0, 11, 13, 9, 5,
    9, 2, 13, 12, 7, 14, 4, 6, 1, 10, 5, 8, 0, 11, 3, 15,
    13, 11, 7, 0, 15, 5, 2, 8, 10, 4, 6, 1, 3, 14, 9, 12,
    2, 0, 13, 3, 4, 7, 15, 6, 8, 14, 10, 5, 9, 12, 1, 11,
    4, 14, 3, 7, 12, 6, 15, 2, 5, 10, 8, 0, 13, 11, 1, 9,
    9, 5, 4, 1, 14, 11, 8, 6, 3, 15, 0, 12, 13, 10, 7, 2,
    6, 13, 0, 8, 15, 5, 4, 10, 1, 11, 2, 3, 12, 14, 7, 9,
    12, 9, 1, 15, 7, 2, 13, 11, 8, 3, 0, 4, 5, 14, 6, 10,
    4, 6, 9, 7, 8, 2, 11, 14, 5, 10, 15, 13, 12, 3, 1, 0,
    0, 6, 2, 13, 8, 15, 3, 9, 4, 5, 1, 11, 12, 10, 14, 7,
    13, 10, 4, 11, 14, 7, 9, 3, 1, 12, 6, 5, 15, 2, 0, 8,
    12, 15, 8, 13, 4, 3, 1, 14, 0, 2, 9, 5, 6, 7, 10, 11,
    8, 4, 0, 5, 15, 3, 12, 10, 7, 2, 1, 14, 9, 6, 11, 13,
    6, 10, 1, 7, 0, 4, 5, 11, 13, 15, 9, 2, 14, 3, 8, 12,
    10, 3, 9, 12, 14, 15, 13, 5, 1, 6, 11, 4, 0, 2, 7, 8,
    15, 4, 10, 0, 3, 11, 8, 9, 6, 2, 1, 12, 5, 13, 7, 14,
    11, 4, 9, 15, 3, 14, 12, 6, 7, 8, 1, 5, 0, 13, 2, 10,
    14, 0, 13, 8, 15, 12, 5, 3, 6, 11, 4, 7, 2, 10, 1, 9,
    10, 12, 1, 15, 9, 14, 13, 5, 2, 0, 7, 8, 11, 6, 3, 4,
    3, 15, 12, 10, 2, 7, 6, 8, 1, 13, 11, 4, 0, 9, 14, 5,
    7, 11, 2, 10, 6, 8, 15, 13, 9, 5, 1, 14, 4, 12, 0, 3,
    4, 10, 15, 7, 1, 8, 9, 12, 11, 5, 3, 2, 14, 6, 13, 0,
    2, 5, 6, 14, 7, 12, 10, 1, 13, 0, 4, 8, 15, 9, 3, 11,
    2, 8, 14, 10, 11, 3, 4, 1, 9, 7, 6, 12, 0, 5, 13, 15,
    3, 8, 7, 2, 12, 15, 11, 9, 6, 13, 1, 4, 10, 14, 0, 5,
    4, 12, 1, 15, 11, 8, 2, 0, 5, 9, 6, 10, 3, 13, 7, 14,
    11, 0, 15, 7, 10, 4, 1, 9, 6, 8, 5, 3, 14, 13, 2, 12,
    4, 0, 15, 9, 11, 14, 6, 12, 13, 1, 2, 5, 7, 10, 8, 3,
    13, 7, 15, 0, 11, 3, 10, 4, 9, 1, 2, 5, 8, 14, 6, 12,
};
constexpr uint8_t kOutputSelection[32] = {
    2, 29, 9, 0, 25, 11, 22, 21, 1, 20, 30, 10, 12, 14, 16, 26,
    7, 3, 13, 8, 28, 15, 19, 31, 4, 17, 18, 24, 5, 23, 6, 27,
};
constexpr uint8_t kFinalSelection[64] = {
    52, 56, 44, 20, 53, 30, 38, 59, 1, 40, 14, 55, 7, 42, 58, 33,
    35, 62, 13, 45, 26, 23, 19, 57, 9, 61, 28, 22, 2, 18, 12, 43,
    31, 10, 6, 50, 15, 34, 4, 47, 49, 48, 36, 46, 27, 63, 37, 8,
    0, 51, 11, 39, 25, 24, 32, 41, 29, 60, 17, 54, 3, 16, 5, 21,
};

constexpr uint32_t kBlockBytes = 8;

uint32_t source_bit(const uint8_t* s, uint32_t b) { return (s[b / 8] >> (b % 8)) & 1u; }

// The words are big-endian, while the selection tables count bits from the low end of each byte.
// Another byte order here would change each round key and the substituted words.
uint32_t load_msb32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void store_msb32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t rotate_left(uint32_t v, uint32_t n) {
  n &= 31u;
  // A shift by 32 is undefined for a 32-bit value, so a turn by 0 returns early.
  return n == 0 ? v : (v << n) | (v >> (32u - n));
}

}  // namespace

void permute_cipher_bits(const uint8_t* source, uint8_t* destination, const uint8_t* table, uint32_t n, uint32_t k) {
  // The bits are gathered in a local buffer, so source and destination may overlap. At most 8
  // bytes are written, and k must not exceed 8 because each value is cut to one byte.
  uint8_t out[kBlockBytes] = {};
  for (uint32_t j = 0; j < n && j < kBlockBytes; ++j) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < k; ++i) v = (v << 1) | source_bit(source, table[j * k + i]);
    out[j] = static_cast<uint8_t>(v);
  }
  std::memcpy(destination, out, n < kBlockBytes ? n : kBlockBytes);
}

void cipher_round_function(uint8_t* half, const uint8_t* round_key) {
  uint8_t groups[8];
  permute_cipher_bits(half, groups, kExpansion, 8, 6);
  uint32_t word = 0;
  for (uint32_t j = 0; j < 8; ++j) {
    const uint32_t index = (groups[j] | round_key[j]) & 0x3Fu;
    // Each box adds four bits at the low end, so the first group ends up in the top four bits of
    // the word, and thus in byte 0.
    word = (word << 4) | kSubstitution[j * 64 + index];
  }
  uint8_t bytes[4];
  store_msb32(bytes, word);
  permute_cipher_bits(bytes, half, kOutputSelection, 4, 8);
}

void derive_cipher_block(const uint8_t* key, uint8_t* block) {
  uint8_t k[kBlockBytes];
  permute_cipher_bits(key, k, kKeySelection, 8, 8);
  uint32_t c = load_msb32(k), d = load_msb32(k + 4);
  uint8_t round_keys[16][8];
  for (uint32_t r = 0; r < 16; ++r) {
    c = rotate_left(c, kRotationSchedule[r % 4]);
    d = rotate_left(d, kRotationSchedule[r % 4]);
    uint8_t now[kBlockBytes];
    store_msb32(now, c);
    store_msb32(now + 4, d);
    permute_cipher_bits(now, round_keys[r], kRoundKeySelection, 8, 6);
  }
  uint8_t halves[kBlockBytes];
  // The rounds start from the key itself, not from its permuted form k. The copy also lets block
  // be the same memory as key.
  std::memcpy(halves, key, kBlockBytes);
  for (uint32_t i = 0; i < 8; ++i) {
    // Each pass uses two round keys, one for each half, and then swaps the halves, so a half meets
    // even and odd keys in turn.
    cipher_round_function(halves, round_keys[2 * i]);
    cipher_round_function(halves + 4, round_keys[2 * i + 1]);
    uint8_t t[4];
    std::memcpy(t, halves, 4);
    std::memcpy(halves, halves + 4, 4);
    std::memcpy(halves + 4, t, 4);
  }
  permute_cipher_bits(halves, block, kFinalSelection, 8, 8);
}

void apply_cipher_pad(const uint8_t* working_block, uint8_t* data, uint32_t length, uint32_t pad_offset) {
  uint8_t value[kBlockBytes];
  permute_cipher_bits(working_block, value, kFinalSelection, 8, 8);
  uint8_t round_key[8];
  // Takes the first 48 entries of the table as eight groups of six. It must run before the rounds,
  // because they overwrite value.
  permute_cipher_bits(value, round_key, kFinalSelection, 8, 6);
  cipher_round_function(value, round_key);
  cipher_round_function(value + 4, round_key);
  uint8_t pad[kBlockBytes];
  permute_cipher_bits(value, pad, kFinalSelection, 8, 8);
  uint8_t turned[kBlockBytes];
  // With pad_offset 3, data byte 0 meets pad byte 3 and data byte 5 meets pad byte 0. Data may
  // thus be handled in pieces if each call passes the number of bytes already done, modulo 8.
  for (uint32_t i = 0; i < kBlockBytes; ++i) turned[i] = pad[(i + pad_offset) % kBlockBytes];
  for (uint32_t i = 0; i < length; ++i) data[i] ^= turned[i % kBlockBytes];
}
