// Numbers to and from bytes: BIN(/DEC( (big-endian two's complement),
// ATH(/HTA( (hexadecimal text), SWP( (byte-order swaps), PCK(/UPK( (base-100
// packed digits) and TNB(/BTN( (the 8-byte portable image).
#include <cstring>

#include "engine/arithmetic.h"
#include "engine/big_endian.h"
#include "engine/byte_primitives.h"
#include "engine/decimal.h"
#include "engine/decimal_series.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "formats/format_services.h"
#include "functions/conversion_functions.h"
#include "functions/conversion_support.h"

namespace {

// The functions take their operand cells from the value stack, overwrite the operand cell with the
// result and return its address, which drops a count cell lying before it. A consumed string is
// released by moving g_string_top back to where it began, and a result string is built there or at
// the current top. raise_error can return when errors are deferred, so the paths after it still
// leave a valid cell, often an empty string or 0. BIN( and DEC(, PCK( and UPK(, TNB( and BTN( are
// pairs, so a change to the byte layout in one must be made in its partner.
constexpr uint8_t kStmtDump = 120;

// Exchanges the two halves of each whole group in place: with group 4 the bytes 1 2 3 4 become 3 4
// 1 2. Bytes at the end that do not fill a group stay as they are.
void swap_groups(uint8_t* p, uint32_t n, uint32_t group) {
  uint32_t half = group / 2;
  for (uint32_t at = 0; at + group <= n; at += group)
    for (uint32_t k = 0; k < half; ++k) {
      uint8_t t = p[at + k];
      p[at + k] = p[at + half + k];
      p[at + half + k] = t;
    }
}

// The string operand is consumed; a wrong kind leaves 0 behind.
bool need_string(ValueCell* cell, int error) {
  if (cell->is_string()) return true;
  raise_error(error);
  *cell = make_integer_cell(0);
  return false;
}

}  // namespace

// The number is first laid out in its natural width, 4 bytes for an integer cell and 6 for a
// decimal mantissa, then cut or extended on the left to n bytes. A positive exponent is applied
// afterwards on the bytes themselves, so the result may be wider than 64 bits. Cells that can
// carry a fraction, hundredths or a negative exponent, are refused.
ValueCell* fn_bin(ValueCell* top) {
  ValueCell* x = top + 1;
  const ValueCell nc = *top;
  uint8_t* out = g_string_top;
  if (!x->is_numeric() || x->kind() == kCellHundredths || (x->kind() == kCellDecimal && x->exponent() < 0)) {
    raise_error(kErrVariableUsage);
    conv_empty_string(x, out);
    return x;
  }
  if (nc.kind() != kCellInteger || nc.int_value() < 1 || nc.int_value() > static_cast<int32_t>(kMaxStringLength)) {
    raise_error(kErrRange);
    conv_empty_string(x, out);
    return x;
  }
  uint32_t n = static_cast<uint32_t>(nc.int_value());
  if (n > string_area_free()) {
    raise_error(kErrMemory);
    conv_empty_string(x, out);
    return x;
  }
  uint8_t natural[6];
  uint32_t width;
  int exponent = 0;
  bool negative;
  if (x->kind() == kCellInteger) {
    put_be32(natural, x->low_word());
    width = 4;
    negative = x->int_value() < 0;
  } else {
    exponent = x->exponent();
    int64_t m = x->mantissa();
    negative = m < 0;
    // The multiplication by ten below works on unsigned bytes, so the sign is taken off here and
    // put back after scaling.
    if (exponent > 0 && negative) m = -m;  // scaled as a magnitude, negated at the end
    put_be16(natural, static_cast<uint16_t>(static_cast<uint64_t>(m) >> 32));
    put_be32(natural + 2, static_cast<uint32_t>(m));
    width = 6;
  }
  // Sign extension applies to an unscaled negative number; a scaled one is still a magnitude at
  // this point and is extended with zeros.
  const uint8_t fill = (negative && exponent == 0) ? 0xFF : 0x00;
  if (n < width) {
    bool fits = true;
    // The bytes cut off must be plain extension. 200 in one byte drops 00 00 00 and gives C8; -200
    // is FF FF FF 38, and although the dropped bytes pass, 38 has its top bit clear and the test
    // below reports overflow.
    for (uint32_t k = 0; k < width - n; ++k) fits &= natural[k] == fill;
    // A negative number whose first kept byte lost the sign would read back
    // as a positive one; a positive one may use all n bytes unsigned.
    if (exponent == 0 && negative && !(natural[width - n] & 0x80)) fits = false;
    if (!fits) raise_error(kErrOverflow);
    std::memcpy(out, natural + (width - n), n);
  } else {
    std::memset(out, fill, n - width);
    std::memcpy(out + (n - width), natural, width);
  }
  // One pass for each power of ten, from the last byte to the first. With mantissa 13, exponent 2
  // and n = 2 the bytes go 00 0D, 00 82, 05 14, which is 1300. The carry is at most 9, and one
  // left after the first byte means that n bytes are too few.
  for (int e = 0; e < exponent; ++e) {
    uint32_t carry = 0;
    for (uint32_t k = n; k-- > 0;) {
      uint32_t v = out[k] * 10u + carry;
      out[k] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    if (carry) {
      raise_error(kErrOverflow);
      break;
    }
  }
  // Two's complement of the magnitude: invert the bytes and add 1 from the right, so 05 14 (1300)
  // becomes FA EC (-1300).
  if (exponent > 0 && negative) {
    uint32_t carry = 1;
    for (uint32_t k = n; k-- > 0;) {
      uint32_t v = static_cast<uint8_t>(~out[k]) + carry;
      out[k] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    if (!(out[0] & 0x80)) raise_error(kErrOverflow);  // the magnitude reached the sign bit
  }
  conv_place_string(x, out, out, n);
  return x;
}

// Reads the bytes as one signed big-endian number in one of two ways: up to 6 bytes in an int64_t,
// longer strings digit by digit in base 256 with cell arithmetic. An empty string gives 0.
ValueCell* fn_dec(ValueCell* top) {
  if (!need_string(top, 20)) return top;
  const uint8_t* p = cell_string(*top);
  uint32_t n = top->str_length();
  g_string_top = conv_release_point(*top);  // the bytes stay readable below the top
  // Drops leading bytes that merely repeat the sign, so a long padded string can still take the
  // short way. The second byte is tested because in 00 80 the 00 carries the sign: without it the
  // number would turn negative.
  while (n > 6 && ((p[0] == 0x00 && p[1] < 0x80) || (p[0] == 0xFF && p[1] >= 0x80))) {
    ++p;
    --n;
  }
  if (n == 0) {
    *top = make_integer_cell(0);
    return top;
  }
  if (n <= 6) {
    // The first byte brings the sign and the others are added unsigned: FF 38 gives -1 * 256 + 56
    // = -200.
    int64_t v = static_cast<int8_t>(p[0]);
    for (uint32_t k = 1; k < n; ++k) v = v * 256 + p[k];
    if (n <= 4) {
      *top = make_integer_cell(static_cast<int32_t>(v));
    } else {
      *top = make_decimal_cell(v, 0);
      normalise_decimal(top);
      normalise_number(top);
    }
    return top;
  }
  // The working precision is raised for the cell arithmetic and has to be put back on every way
  // out, the throwing one included.
  int8_t saved = g_precision;
  g_precision = 127;
  ValueCell acc = make_integer_cell(static_cast<int8_t>(p[0]));
  try {
    for (uint32_t k = 1; k < n; ++k) {
      // The second operand stands at index 0 and the result is left at index 1, the order in which
      // operands lie on the value stack.
      ValueCell pair[2] = {make_integer_cell(256), acc};
      if (multiply_numbers(pair) != 0) {
        // The error is raised under the caller's precision. If raise_error returns, 127 is set
        // again so that the common exit restores it, and acc keeps the value from before the
        // failed product.
        g_precision = saved;
        raise_error(kErrOverflow);
        g_precision = 127;
        break;
      }
      pair[0] = make_integer_cell(p[k]);
      op_add(pair);
      acc = pair[1];
    }
  } catch (...) {
    g_precision = saved;
    throw;
  }
  g_precision = saved;
  *top = acc;
  return top;
}

// Packs the digits in place, which works because the write position does not pass the read
// position. A character that is no hex digit counts as 0, and the error is raised once after the
// whole text is converted.
ValueCell* fn_ath(ValueCell* top) {
  if (!need_string(top, 26)) return top;
  uint8_t* p = conv_own_string(top);
  if (!p) return top;
  uint32_t n = top->str_length();
  uint32_t out = 0;
  bool bad = false;
  uint32_t k = 0;
  // An odd first digit makes a byte of its own, as if a 0 stood before it: "ABC" gives 0A BC. An
  // even number of digits is then left for the pairs.
  if (n % 2) {
    int v = hex_digit_value(p[0], false);
    bad |= v < 0;
    p[out++] = static_cast<uint8_t>(v < 0 ? 0 : v);
    k = 1;
  }
  for (; k + 1 < n + 1 && k < n; k += 2) {
    int hi = hex_digit_value(p[k], false), lo = hex_digit_value(p[k + 1], false);
    bad |= hi < 0 || lo < 0;
    p[out++] = static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
  if (bad) raise_error(kErrVariableUsage);
  top->set_str_length(static_cast<uint16_t>(out));
  g_string_top = p + out;
  return top;
}

// The text is twice as long as the bytes and is written over them. When it would be too long or
// there is no room, the operand cell is left unchanged.
ValueCell* fn_hta(ValueCell* top) {
  if (!need_string(top, 20)) return top;
  static const char kHex[] = "0123456789ABCDEF";
  uint8_t* p = cell_string(*top);
  uint32_t n = top->str_length();
  uint8_t* start = conv_release_point(*top);
  if (2 * n > kMaxStringLength) {
    raise_error(kErrStringSize);
    return top;
  }
  uint8_t* dest = start;
  if (2 * n > static_cast<uint32_t>(g_string_end - dest)) {
    raise_error(kErrMemory);
    return top;
  }
  if (dest != p) std::memmove(dest, p, n);
  // Runs from the last byte down, since the digits of byte k go to 2k and 2k + 1 and would
  // otherwise cover bytes not yet read. Byte 0 is covered by its own digits, hence the copy in b.
  for (uint32_t k = n; k-- > 0;) {
    uint8_t b = dest[k];
    dest[2 * k] = static_cast<uint8_t>(kHex[b >> 4]);
    dest[2 * k + 1] = static_cast<uint8_t>(kHex[b & 15]);
  }
  top->set_str_offset(partition_offset(dest));
  top->set_str_length(static_cast<uint16_t>(2 * n));
  g_string_top = dest + 2 * n;
  return top;
}

// The top cell tells how many operands follow: with 2, mode$ comes before s$; another value
// outside 1 and 2 is taken as 1. Without mode$ the mode is 7.
ValueCell* fn_swp(ValueCell* top) {
  int32_t count = top->int_value();
  if (count < 1 || count > 2) count = 1;
  ValueCell* s = top + count;
  int mode = 7;
  if (count == 2) {
    ValueCell* m = top + 1;
    if (!m->is_string() || m->str_length() != 1) {
      raise_error(kErrStringSize);
    } else {
      // The low three bits serve both a binary byte and a digit character: "5" is hex 35 and gives
      // 5, swaps in groups of 8 and of 2.
      mode = cell_string(*m)[0] & 7;
    }
  }
  if (!need_string(s, 20)) return s;
  if (string_area_free() < 4) {
    raise_error(kErrMemory);
    return s;
  }
  // mode$ lies above s$ in the area: releasing it first lets a copy of an
  // outside s$ take its place.
  if (count == 2 && top[1].is_string() && conv_release_point(top[1]) == cell_string(top[1]))
    g_string_top = cell_string(top[1]);
  uint8_t* p = conv_own_string(s);
  if (!p) return s;
  uint32_t n = s->str_length();
  if (n >= 2) {
    // All three swaps together reverse 8 bytes: 12345678 becomes 56781234, then 78563412, then
    // 87654321.
    if (mode & 4) swap_groups(p, n, 8);
    if (mode & 2) swap_groups(p, n, 4);
    if (mode & 1) swap_groups(p, n, 2);
  }
  g_string_top = p + n;
  return s;
}

// Two decimal digits go into a byte as their value plus 1, so bytes run from 1 to 100, and a
// negative number adds 150 to the first byte. -1234 with n = 3 has the digits 00 12 34 and gives
// 151, 13, 35. A fraction is cut off first.
ValueCell* fn_pck(ValueCell* top) {
  ValueCell* x = top + 1;
  const ValueCell nc = *top;
  uint8_t* out = g_string_top;
  if (nc.kind() != kCellInteger || nc.int_value() < 1 || nc.int_value() > 6) {
    raise_error(kErrRange);
    conv_empty_string(x, out);
    return x;
  }
  if (!x->is_numeric()) {
    raise_error(kErrSyntax);
    conv_empty_string(x, out);
    return x;
  }
  const uint32_t n = static_cast<uint32_t>(nc.int_value());
  ValueCell v = *x;
  integer_part_in_place(&v);
  int64_t mag = v.kind() == kCellDecimal ? v.mantissa() : v.int_value();
  const bool negative = mag < 0;
  if (negative) mag = -mag;
  int zeros = v.kind() == kCellDecimal && v.exponent() > 0 ? v.exponent() : 0;
  uint8_t buffer[16];
  uint8_t* end = buffer + sizeof buffer;
  uint8_t* first = write_decimal_digits(static_cast<uint64_t>(mag), end);
  uint32_t digits = static_cast<uint32_t>(end - first);
  // Zero has no digits here, so the padding alone makes its bytes, and a left-over exponent cannot
  // push it out of range.
  if (mag == 0) digits = 0, zeros = 0;
  // This also bounds the copy below: n is at most 6, so the digits and zeros fit the 12 places of
  // text.
  if (digits + static_cast<uint32_t>(zeros) > 2 * n) {
    raise_error(kErrRange);
    conv_empty_string(x, out);
    return x;
  }
  if (n > string_area_free()) {
    raise_error(kErrMemory);
    conv_empty_string(x, out);
    return x;
  }
  // The digit text right-aligned in 2n places, zeros for the exponent.
  uint8_t text[12];
  std::memset(text, '0', sizeof text);
  uint32_t total = digits + static_cast<uint32_t>(zeros);
  std::memcpy(text + 2 * n - total, first, digits);
  for (uint32_t k = 0; k < n; ++k) out[k] = 1;
  if (negative) out[0] = 151;
  for (uint32_t k = 0; k < n; ++k) out[k] = static_cast<uint8_t>(out[k] + (text[2 * k] - '0') * 10 + (text[2 * k + 1] - '0'));
  conv_place_string(x, out, out, n);
  return x;
}

// Undoes PCK(: takes the sign off the first byte, turns the bytes back into digit text and lets
// the number parser build the cell.
ValueCell* fn_upk(ValueCell* top) {
  if (!need_string(top, 46)) return top;
  uint32_t n = top->str_length();
  const uint8_t* p = cell_string(*top);
  g_string_top = conv_release_point(*top);
  if (n < 1 || n > 6) {
    raise_error(kErrStringSize);
    *top = make_integer_cell(0);
    return top;
  }
  uint8_t b[6];
  // Worked on as a copy, because p may point at a variable's own bytes and the first one is
  // changed.
  std::memcpy(b, p, n);
  // Positive first bytes end at 100 and negative ones start at 151. Adding 106 modulo 256
  // subtracts 150, so 151 becomes 1; the values 145 to 150 and 251 to 255 land outside 1 to 100
  // and are rejected in the loop.
  const bool negative = b[0] > 144;
  if (negative) b[0] = static_cast<uint8_t>(b[0] + 106);
  uint8_t text[12];
  bool bad = false;
  for (uint32_t k = 0; k < n; ++k) {
    if (b[k] < 1 || b[k] > 100) {
      bad = true;
      break;
    }
    text[2 * k] = static_cast<uint8_t>('0' + (b[k] - 1) / 10);
    text[2 * k + 1] = static_cast<uint8_t>('0' + (b[k] - 1) % 10);
  }
  ValueCell result = make_integer_cell(0);
  if (!bad && parse_number_text(text, static_cast<uint16_t>(2 * n), &result) != 0) bad = true;
  if (bad) {
    // In these states bad data raises no error: the cell receives the number 26 and g_call_failed
    // tells the caller.
    if (g_stmt_code == kStmtDump || g_format_state == 7 || g_format_state == 11) {
      *top = make_integer_cell(26);
      g_call_failed = 1;
      return top;
    }
    raise_error(kErrVariableUsage);
    *top = make_integer_cell(0);
    return top;
  }
  if (negative) op_neg(&result);
  *top = result;
  return top;
}

// The image is the kind byte, the exponent byte, a 16-bit high part and a 32-bit low part, both
// big-endian. For kinds other than decimal, bytes 1 to 3 are written as zero, which BTN( insists
// on.
ValueCell* fn_tnb(ValueCell* top) {
  uint8_t* out = g_string_top;
  if (string_area_free() < 8) {
    raise_error(kErrMemory);
    conv_empty_string(top, out);
    return top;
  }
  if (!top->is_numeric()) {
    raise_error(kErrParameter);
    if (top->is_string()) out = conv_release_point(*top);
    conv_empty_string(top, out);
    return top;
  }
  out[0] = top->kind();
  out[1] = top->kind() == kCellDecimal ? top->b[1] : 0;
  put_be16(out + 2, top->kind() == kCellDecimal ? top->high_word() : 0);
  put_be32(out + 4, top->low_word());
  conv_place_string(top, out, out, 8);
  return top;
}

// Rebuilds a cell from the image of TNB( after checking it; a wrong length, kind or range raises
// the parameter error and leaves 0.
ValueCell* fn_btn(ValueCell* top) {
  if (!need_string(top, 17)) return top;
  const uint8_t* p = cell_string(*top);
  uint32_t n = top->str_length();
  g_string_top = conv_release_point(*top);
  ValueCell result = make_integer_cell(0);
  bool ok = false;
  if (n == 8) {
    switch (p[0]) {
      case kCellInteger:
      case kCellHundredths:
        if (p[1] == 0 && p[2] == 0 && p[3] == 0) {
          result.b[0] = p[0];
          result.set_low_word(load_be32(p + 4));
          ok = true;
        }
        break;
      case kCellDecimal: {
        // The high part is signed and the low part unsigned: FFFF and FFFFFFFF give -4294967296 +
        // 4294967295 = -1. The 48 bits can hold more than a mantissa may, hence the range test.
        int64_t m = static_cast<int16_t>(load_be16(p + 2)) * 4294967296LL + load_be32(p + 4);
        if (m >= -kMaxMantissa && m <= kMaxMantissa) {
          result = make_decimal_cell(m, static_cast<int8_t>(p[1]));
          ok = true;
        }
        break;
      }
      default:
        break;
    }
  }
  if (!ok) raise_error(kErrParameter);
  *top = ok ? result : make_integer_cell(0);
  return top;
}
