// CRC(, HSH(, LRC( and GAP(: check values over a string's bytes. A 16-bit
// value is a two-byte string, most significant byte first, so the result of
// one call is the start value of the next: CRC(B$, CRC(A$)) = CRC(A$+B$).
#include "functions/checksum_functions.h"

#include <array>
#include <bit>
#include <cstring>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "functions/conversion_support.h"

namespace {

constexpr uint16_t kCrcPolynomial = 0xA001;  // 0x8005 reflected

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ kCrcPolynomial : r >> 1;
    t[b] = static_cast<uint16_t>(r);
  }
  return t;
}
// Four tables: one step takes four bytes (each table the contribution of a
// byte one position further back).
constexpr std::array<std::array<uint16_t, 256>, 4> make_crc_slices() {
  std::array<std::array<uint16_t, 256>, 4> s{};
  s[0] = make_crc_table();
  for (int k = 1; k < 4; ++k)
    for (uint32_t b = 0; b < 256; ++b) s[k][b] = static_cast<uint16_t>((s[k - 1][b] >> 8) ^ s[0][s[k - 1][b] & 0xFF]);
  return s;
}
constexpr auto kCrcSlices = make_crc_slices();

// The start value of CRC( and HSH(: empty 0, two bytes big-endian, any
// other length 20 (deferred: the first two bytes, or 0).
uint16_t start_value(const ValueCell& start) {
  if (!start.is_string()) {
    raise_error(kErrSyntax);
    return 0;
  }
  const uint8_t* p = cell_string(start);
  const uint16_t n = start.str_length();
  if (n == 0) return 0;
  if (n != 2) raise_error(kErrSyntax);
  return n >= 2 ? static_cast<uint16_t>(p[0] << 8 | p[1]) : 0;
}

// The common body of CRC( and HSH(: data deeper, start on top.
ValueCell* check_value(ValueCell* top, uint16_t (*update)(const uint8_t*, uint32_t, uint16_t), bool need_room) {
  ValueCell* data = top + 1;
  uint8_t* dest = lowest_release_point(top, 2);
  if (!data->is_string()) {
    raise_error(kErrSyntax);
    conv_empty_string(data, dest);
    return data;
  }
  if (need_room && string_area_free() < 2) {
    raise_error(kErrMemory);
    conv_empty_string(data, dest);
    return data;
  }
  const uint16_t start = start_value(*top);
  const uint16_t v = update(cell_string(*data), data->str_length(), start);
  const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  if (!conv_place_string(data, dest, bytes, 2)) conv_empty_string(data, dest);
  return data;
}

}  // namespace

uint16_t crc_bytes(const uint8_t* data, uint32_t length, uint16_t start) {
  uint32_t r = start;
  const auto& t = kCrcSlices;
  for (; length >= 4; length -= 4, data += 4) {
    r ^= static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
    r = t[3][r & 0xFF] ^ t[2][r >> 8] ^ t[1][data[2]] ^ t[0][data[3]];
  }
  for (; length > 0; --length, ++data) r = (r >> 8) ^ t[0][(r ^ *data) & 0xFF];
  return static_cast<uint16_t>(r);
}

uint16_t hash16_update(const uint8_t* data, uint32_t length, uint16_t start) {
  uint32_t h = start;
  for (uint32_t i = 0; i < length; ++i) {
    const int turn = (h & 0x8000) ? 1 : 2;
    h = ((h << turn) | (h >> (16 - turn))) & 0xFFFF;
    h ^= data[i];
  }
  return static_cast<uint16_t>(h);
}

ValueCell* fn_crc(ValueCell* top) { return check_value(top, crc_bytes, false); }

ValueCell* fn_hsh(ValueCell* top) { return check_value(top, hash16_update, true); }

ValueCell* fn_lrc(ValueCell* top) {
  uint8_t* dest = lowest_release_point(top, 1);
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    conv_empty_string(top, dest);
    return top;
  }
  const uint8_t* p = cell_string(*top);
  uint8_t v = 0;
  for (uint32_t i = 0; i < top->str_length(); ++i) v ^= p[i];
  if (!conv_place_string(top, dest, &v, 1)) conv_empty_string(top, dest);
  return top;
}

ValueCell* fn_gap(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    conv_empty_string(top, g_string_top);
    return top;
  }
  uint8_t* p = conv_own_string(top);
  if (p == nullptr) {
    conv_empty_string(top, g_string_top);
    return top;
  }
  for (uint32_t i = 0; i < top->str_length(); ++i) {
    const bool odd = std::popcount(static_cast<uint8_t>(p[i] & 0x7F)) % 2 == 1;
    p[i] = static_cast<uint8_t>(odd ? p[i] & 0x7F : p[i] | 0x80);
  }
  return top;
}
