/*
 * Bytewise logic, character codes, length, repetition and padding, worked out directly on operand
 * cells and the string area they point into. Operands are indexed from the last one at top, so the
 * first has the highest index and its cell takes the result. The helpers leave_string and
 * leave_integer then set g_string_top, which releases consumed strings lying above the result. A
 * failing handler raises its error and still leaves a result cell, so the stack depth is the same
 * either way.
 */
#include "functions/string_functions.h"

#include <cstring>

#include "engine/byte_primitives.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "functions/string_result.h"


uint8_t take_field_separator() {
  // The statement separator starts out as 0 before any SEP= was met, and a
  // SEP= option of its own never gives 0 a use here: 0 means the default.
  uint8_t sep = g_sep_char ? g_sep_char : g_prm_sep;
  // The reset has to follow the read above, or the statement's own separator would be lost before
  // it is returned.
  g_sep_char = g_prm_sep;
  return sep;
}

namespace {

enum class ByteLogic { kAnd, kIor, kXor };

ValueCell* combine_strings(ValueCell* top, ByteLogic op) {
  ValueCell* left = top + 1;
  const ValueCell* right = top;
  // With one operand not a string, the area is cut back to the start of whichever operand is one.
  if (!left->is_string() || !right->is_string()) {
    raise_error(kErrSyntax);
    return leave_string(left, consumed_strings_base(top, 2), 0);
  }
  uint8_t* a = cell_string(*left);
  const uint8_t* b = cell_string(*right);
  const uint32_t n = left->str_length();
  // Unequal lengths leave the left operand unchanged as the result; only the right one is
  // released.
  if (n != right->str_length()) {
    raise_error(kErrParameter);
    return leave_string(left, a, n);
  }
  for (uint32_t i = 0; i < n; ++i) {
    switch (op) {
      case ByteLogic::kAnd: a[i] &= b[i]; break;
      case ByteLogic::kIor: a[i] |= b[i]; break;
      case ByteLogic::kXor: a[i] ^= b[i]; break;
    }
  }
  return leave_string(left, a, n);
}

}  // namespace

ValueCell* fn_and(ValueCell* top) { return combine_strings(top, ByteLogic::kAnd); }
ValueCell* fn_ior(ValueCell* top) { return combine_strings(top, ByteLogic::kIor); }
ValueCell* fn_xor(ValueCell* top) { return combine_strings(top, ByteLogic::kXor); }

ValueCell* fn_not(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    return leave_string(top, g_string_top, 0);
  }
  uint8_t* a = cell_string(*top);
  const uint32_t n = top->str_length();
  for (uint32_t i = 0; i < n; ++i) a[i] = static_cast<uint8_t>(~a[i]);
  return leave_string(top, a, n);
}

ValueCell* fn_asc(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    return leave_integer(top, g_string_top, 0);
  }
  uint8_t* a = cell_string(*top);
  if (top->str_length() == 0) {
    raise_error(kErrStringSize);
    return leave_integer(top, a, 0);
  }
  // The byte is unsigned, so codes run from 0 to 255. Only this successful path clears
  // g_opt_fn_err.
  const int32_t code = a[0];
  g_opt_fn_err = 0;
  return leave_integer(top, a, code);
}

ValueCell* fn_len(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    return leave_integer(top, g_string_top, 0);
  }
  return leave_integer(top, cell_string(*top), top->str_length());
}

ValueCell* fn_chr(ValueCell* top) {
  if (!is_integer_cell(*top)) {
    // A string argument has bytes in the area that go with it.
    raise_error(kErrVariableUsage);
    return leave_string(top, consumed_strings_base(top, 1), 0);
  }
  const int32_t v = top->int_value();
  if (v < 0 || v > 255) {
    raise_error(kErrRange);
    return leave_string(top, g_string_top, 0);
  }
  // An integer operand owns no bytes in the area, so the result needs one new byte at the top.
  if (string_area_free() < 1) {
    raise_error(kErrMemory);
    return leave_string(top, g_string_top, 0);
  }
  uint8_t* at = g_string_top;
  at[0] = static_cast<uint8_t>(v);
  return leave_string(top, at, 1);
}

ValueCell* fn_dim(ValueCell* top) {
  ValueCell* count = top + 1;
  const ValueCell* fill = top;
  uint8_t* base = consumed_strings_base(top, 2);
  if (!fill->is_string()) {
    raise_error(kErrSyntax);
    return leave_string(count, base, 0);
  }
  // The count must be an integer from 0 to kMaxStringLength - 1.
  if (!is_integer_cell(*count) || count->int_value() < 0 || count->int_value() >= static_cast<int32_t>(kMaxStringLength)) {
    raise_error(kErrRange);
    return leave_string(count, base, 0);
  }
  const uint32_t n = static_cast<uint32_t>(count->int_value());
  uint8_t* at = cell_string(*fill);
  const uint32_t m = fill->str_length();
  // Room is measured from the start of the pattern, because the result overwrites it.
  if (n > static_cast<uint32_t>(g_string_end - at)) {
    raise_error(kErrMemory);
    return leave_string(count, at, 0);
  }
  // An empty pattern gives n zero bytes. "AB" with n = 5 becomes "ABABA", and an n below the
  // pattern length just cuts the pattern.
  if (m == 0) {
    clear_bytes(at, n);
  } else if (m == 1) {
    fill_bytes(at[0], at, n);
  } else {
    // Each byte past the pattern repeats the one a pattern length before it,
    // so the repetition can be built forward over the pattern itself.
    for (uint32_t i = m; i < n; ++i) at[i] = at[i - m];
  }
  return leave_string(count, at, n);
}

ValueCell* fn_pad(ValueCell* top) {
  ValueCell* text = top + 3;
  const ValueCell* width = top + 2;
  const ValueCell* mode_cell = top + 1;
  const ValueCell* fill_cell = top;
  uint8_t* base = consumed_strings_base(top, 4);
  if (!text->is_string() || !mode_cell->is_string() || !fill_cell->is_string()) {
    raise_error(kErrSyntax);
    return leave_string(text, base, 0);
  }
  uint8_t* a = cell_string(*text);
  const uint32_t len = text->str_length();

  // Fill and mode are copied out before any padding is written, since widening the text can
  // overwrite those operands.
  uint8_t fill = fill_cell->str_length() ? cell_string(*fill_cell)[0] : ' ';
  uint8_t mode = mode_cell->str_length() ? cell_string(*mode_cell)[0] : 'L';
  switch (mode) {
    case 'C': case 'c': mode = 'C'; break;
    case 'R': case 'r': mode = 'R'; break;
    case 'L': case 'l': mode = 'L'; break;
    default:
      // PAD(A$, 10, "*"): an unknown mode letter is the fill when none is given.
      if (fill_cell->str_length() == 0) fill = mode;
      mode = 'L';
      break;
  }

  if (!is_integer_cell(*width) || width->int_value() < 0 || width->int_value() > static_cast<int32_t>(kMaxStringLength)) {
    raise_error(kErrRange);
    return leave_string(text, a, len);
  }
  const uint32_t n = static_cast<uint32_t>(width->int_value());
  // A text already long enough is cut to its first n bytes, whatever the mode.
  if (len >= n) return leave_string(text, a, n);
  if (n > static_cast<uint32_t>(g_string_end - a)) {
    raise_error(kErrMemory);
    return leave_string(text, a, len);
  }
  const uint32_t p = n - len;
  uint32_t front = 0;
  // R puts all the padding in front, L none. C gives the odd byte to the back: length 3 in width 8
  // has p = 5, so 2 in front and 3 behind.
  if (mode == 'R') front = p;
  else if (mode == 'C') front = p / 2;
  // The text moves before the front is filled, and memmove is needed because the old and new
  // places can overlap.
  if (front && len) std::memmove(a + front, a, len);
  fill_bytes(fill, a, front);
  fill_bytes(fill, a + front + len, p - front);
  return leave_string(text, a, n);
}
