// ValueCell: the 8-byte entry of the value stack. Raw bytes with pack/unpack
// helpers; multi-byte fields are little-endian in memory. The string address
// is a 32-bit offset from the partition base, so the layout holds on 64-bit
// hosts. Never reinterpret a cell as a wider integer: the 48-bit mantissa is
// split into a high 16-bit word (bytes 2-3) and a low 32-bit word (bytes 4-7).
#pragma once
#include <cstdint>

#include "engine/big_endian.h"

enum CellKind : uint8_t {
  kCellInteger = 0,
  kCellHundredths = 32,
  kCellDecimal = 64,
  kCellString = 128,
  kCellMarker = 192,
  kCellVarRef = 224,
  kCellFormatRef = 240,
  kCellDataNameRef = 248,
};

// Reference flags of a variable reference (bytes 4-5).
constexpr uint16_t kRefString = 0x400;
constexpr uint16_t kRefTarget = 0x200;
constexpr uint16_t kRefSubscriptMask = 0x180;
constexpr uint16_t kRefSubstringMask = 0x60;

struct ValueCell {
  uint8_t b[8];

  uint8_t kind() const { return b[0]; }
  bool is_numeric() const { return b[0] == kCellInteger || b[0] == kCellHundredths || b[0] == kCellDecimal; }
  bool is_string() const { return b[0] == kCellString; }

  // Integer and hundredths value, and the low mantissa word of a decimal.
  int32_t int_value() const { return static_cast<int32_t>(load_le32(b + 4)); }
  uint32_t low_word() const { return load_le32(b + 4); }
  void set_low_word(uint32_t v) { put_le32(b + 4, v); }
  void set_int_value(int32_t v) { put_le32(b + 4, static_cast<uint32_t>(v)); }

  // Decimal: signed exponent byte and the high mantissa word.
  int8_t exponent() const { return static_cast<int8_t>(b[1]); }
  void set_exponent(int v) { b[1] = static_cast<uint8_t>(v); }
  uint16_t high_word() const { return load_le16(b + 2); }
  void set_high_word(uint16_t v) { put_le16(b + 2, v); }
  // The 48-bit two's-complement mantissa as a signed value.
  int64_t mantissa() const {
    int64_t hi = static_cast<int16_t>(high_word());
    return hi * 4294967296LL + static_cast<int64_t>(low_word());
  }
  void set_mantissa(int64_t m) {
    uint64_t u = static_cast<uint64_t>(m);
    set_low_word(static_cast<uint32_t>(u));
    set_high_word(static_cast<uint16_t>(u >> 32));
  }

  // String: 16-bit length and the partition offset of the first byte.
  uint16_t str_length() const { return load_le16(b + 2); }
  void set_str_length(uint16_t n) { put_le16(b + 2, n); }
  uint32_t str_offset() const { return load_le32(b + 4); }
  void set_str_offset(uint32_t off) { put_le32(b + 4, off); }

  // Variable reference: flags and variable number.
  uint16_t ref_flags() const { return load_le16(b + 4); }
  uint16_t var_number() const { return load_le16(b + 6); }

  void clear() {
    for (auto& x : b) x = 0;
  }
};
static_assert(sizeof(ValueCell) == 8, "a value cell is eight bytes");

inline ValueCell make_integer_cell(int32_t v) {
  ValueCell c{};
  c.set_int_value(v);
  return c;
}
inline ValueCell make_hundredths_cell(int32_t v) {
  ValueCell c{};
  c.b[0] = kCellHundredths;
  c.set_int_value(v);
  return c;
}
inline ValueCell make_decimal_cell(int64_t mantissa, int exponent) {
  ValueCell c{};
  c.b[0] = kCellDecimal;
  c.set_exponent(exponent);
  c.set_mantissa(mantissa);
  return c;
}
inline ValueCell make_var_ref_cell(uint16_t flags, uint16_t number) {
  ValueCell c{};
  c.b[0] = kCellVarRef;
  put_le16(c.b + 4, flags);
  put_le16(c.b + 6, number);
  return c;
}
