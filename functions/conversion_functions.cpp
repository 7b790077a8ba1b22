// STR(, NUM( and NMV(: numbers to text through the masks and back.
#include "functions/conversion_functions.h"

#include <cstring>

#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "functions/conversion_support.h"
#include "functions/number_masks.h"

// STR( rounds or masks a number, writes its text into the string area and then replaces the
// decimal character and currency sign by those of the locale. NUM( and NMV( go the other way
// through one shared reader, which releases the string and parses it; the first returns the
// number, the second just whether it is one. The locale settings here are read at the time of each
// call. g_opt_fn_err is consulted while a mask is applied and cleared on success, so it must not
// be reset earlier.
uint8_t g_decimal_char = '.';
uint8_t g_currency[kMaxCurrencyLength] = {'$'};
uint8_t g_currency_len = 1;
uint8_t g_prm_errmask = 0;
uint8_t g_mask_minus_literal = 0;

namespace {

// The mask is copied out of the string area, since the result is written
// over it.
uint8_t g_str_mask_copy[kMaxStringLength];

// NOROUND does not apply inside STR(.
struct RoundingOn {
  // Initialised before the constructor body clears the flag, so it holds the caller's setting,
  // which the destructor puts back even when an error is thrown.
  uint8_t saved = g_prm_noround;
  RoundingOn() { g_prm_noround = 0; }
  ~RoundingOn() { g_prm_noround = saved; }
  RoundingOn(const RoundingOn&) = delete;
  RoundingOn& operator=(const RoundingOn&) = delete;
};

// Rounds a number to d decimals (the working precision set to d meanwhile).
void round_to_places(ValueCell* v, int d) {
  int8_t saved = g_precision;
  g_precision = static_cast<int8_t>(d);
  try {
    round_to_precision(v);
  } catch (...) {
    g_precision = saved;
    throw;
  }
  g_precision = saved;
}

// The masked form of value (numeric) over the mask string at mask_cell.
void apply_mask(ValueCell* value, const ValueCell& mask_cell) {
  // The filled mask is exactly as long as the mask, so it can take the place of a mask lying in
  // the string area.
  uint8_t* dest = conv_release_point(mask_cell);
  uint32_t mask_len = mask_cell.str_length();
  std::memmove(g_str_mask_copy, cell_string(mask_cell), mask_len);
  g_string_top = dest;  // the mask is consumed
  NumericMask mask;
  mask.text = g_str_mask_copy;
  mask.length = mask_len;
  scan_numeric_mask(&mask);
  // A mask without a digit position has no place for the number; the result is then its plain
  // text.
  if (mask.integer_positions + mask.decimal_positions == 0) {
    round_to_precision(value);
    number_text_to_cell(value);
    return;
  }
  ValueCell v = *value;
  // Rounding comes before the text is made, so a carry can still add a digit: 9.99 with one
  // decimal becomes 10.0 before it is matched with the mask. Masks with 14 or more decimals skip
  // it.
  if (mask.decimal_positions < 14) round_to_places(&v, mask.decimal_positions);
  uint8_t text[24];
  ValueCell scratch = v;
  uint8_t* last = format_number_text(&scratch, text);
  // last points at the final character, not behind it.
  uint32_t text_len = static_cast<uint32_t>(last - text + 1);
  MaskedNumber number;
  if (!apply_numeric_mask(mask, text, text_len, &number)) {
    // The number does not fit its mask. Even when the error is raised, the plain text is put in
    // place if raise_error returns.
    if (g_opt_fn_err != 0 || g_prm_errmask) raise_error(kErrFormatMask);
    conv_place_string(value, dest, text, text_len);  // the plain text stands
    return;
  }
  fill_numeric_mask(mask, number, g_mask_minus_literal != 0, dest);
  ValueCell s{};
  s.b[0] = kCellString;
  s.set_str_length(static_cast<uint16_t>(mask_len));
  s.set_str_offset(partition_offset(dest));
  *value = s;
  g_string_top = dest + mask_len;
}

}  // namespace

// Works on the finished text in two steps, first the punctuation, then the currency, whose length
// may change the string.
void localize_number_text(ValueCell* text) {
  uint8_t* p = cell_string(*text);
  uint32_t len = text->str_length();
  if (g_decimal_char != '.') {
    bool point_done = false;
    // The first point becomes a comma and the commas become points in the same pass, so that a
    // character already changed is not changed back: "1,234.50" turns into "1.234,50".
    for (uint32_t i = 0; i < len; ++i) {
      if (p[i] == '.' && !point_done) {
        p[i] = ',';
        point_done = true;
      } else if (p[i] == ',') {
        p[i] = '.';
      }
    }
  }
  if (g_currency_len == 1 && g_currency[0] == '$') return;
  uint8_t* dollar = static_cast<uint8_t*>(std::memchr(p, '$', len));
  if (!dollar) return;
  // The first "$" gives way to the whole currency text: "$5.00" with a currency of 3 bytes grows
  // from 5 to 7.
  uint32_t grown = len - 1 + g_currency_len;
  if (grown > kMaxStringLength) {
    raise_error(kErrStringSize);
    return;
  }
  if (grown > len && grown - len > string_area_free()) {
    raise_error(kErrMemory);
    return;
  }
  uint32_t tail = static_cast<uint32_t>(p + len - (dollar + 1));
  // The tail moves before the currency is copied in, as a longer currency would overwrite its
  // first bytes.
  std::memmove(dollar + g_currency_len, dollar + 1, tail);
  std::memcpy(dollar, g_currency, g_currency_len);
  // Tested before the length changes, since the old end of the text is what tells whether it
  // closes the string area.
  bool at_top = p + len == g_string_top;
  text->set_str_length(static_cast<uint16_t>(grown));
  if (at_top) g_string_top = p + grown;
}

void use_decimal_point(uint8_t* text, uint16_t length) {
  if (g_decimal_char == '.') return;
  uint8_t* at = static_cast<uint8_t*>(std::memchr(text, g_decimal_char, length));
  if (at) *at = '.';
}

// A number on top means STR( was called with x alone; otherwise the top cell is the mask and x
// lies in the next cell, which becomes the result.
ValueCell* fn_str(ValueCell* top) {
  RoundingOn rounding;
  if (top->is_numeric()) {
    round_to_precision(top);
    number_text_to_cell(top);
    if (top->is_string()) localize_number_text(top);
    g_opt_fn_err = 0;
    return top;
  }
  ValueCell* value = top + 1;
  if (!top->is_string() || !value->is_numeric()) {
    raise_error(kErrSyntax);
    if (top->is_string()) g_string_top = conv_release_point(*top);
    if (!value->is_string()) *value = make_integer_cell(0);
    return value;
  }
  if (top->str_length() == 0) {
    g_string_top = conv_release_point(*top);
    number_text_to_cell(value);
  } else {
    apply_mask(value, *top);
  }
  if (!value->is_string()) return value;  // no room (deferred)
  localize_number_text(value);
  g_opt_fn_err = 0;
  return value;
}

namespace {

// 0 and the number in result, or the error code of the text.
int read_number_text(ValueCell* s, ValueCell* result) {
  // The string is released whether or not the text parses, and not before the parser has read it.
  uint8_t* p = cell_string(*s);
  uint16_t len = s->str_length();
  uint8_t* start = conv_release_point(*s);
  if (start == p) use_decimal_point(p, len);  // only a copy of ours is changed
  int code = parse_number_text(p, len, result);
  g_string_top = start;
  return code;
}

}  // namespace

// The parser's code is itself the error number that is raised.
ValueCell* fn_num(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    *top = make_integer_cell(0);
    return top;
  }
  ValueCell result;
  int code = read_number_text(top, &result);
  if (code) {
    raise_error(code);
    *top = make_integer_cell(0);
    return top;
  }
  *top = result;
  g_opt_fn_err = 0;
  return top;
}

// A text that does not parse is an answer here, 0, and not an error; a non-string operand does
// raise one.
ValueCell* fn_nmv(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    *top = make_integer_cell(0);
    return top;
  }
  ValueCell result;
  int code = read_number_text(top, &result);
  *top = make_integer_cell(code == 0 ? 1 : 0);
  return top;
}
