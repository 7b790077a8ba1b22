// The numeric mask engine of STR(: the mask is scanned for its digit
// positions, the number's text is brought to the mask's decimals, and the
// mask is filled in left to right.
#pragma once
#include <cstdint>

constexpr int kMaxFloatingChars = 20;

// Per-call state of one mask.
struct NumericMask {
  uint8_t* text = nullptr;  // the mask bytes (rewritten: later "$" become "#")
  uint32_t length = 0;
  int integer_positions = 0;  // I
  int decimal_positions = 0;  // D, after the point
  bool has_point = false;
  bool has_sign = false;       // a "+" or "-"
  bool has_paren = false;      // a "("
  int floating_dollar = -1;    // mask position of the floating "$", or -1
};

// The number brought to the mask: integer digits and exactly D decimals.
// Digits beyond the buffers never arise: the integer part of a number has at
// most 142 digits, and the decimals are kept only up to the mask's D.
struct MaskedNumber {
  bool negative = false;
  const uint8_t* integer_digits = nullptr;  // N digits, "0" for a zero integer part
  int integer_count = 0;
  const uint8_t* decimal_digits = nullptr;  // D digits
  int decimal_count = 0;
};

// Counts the mask's digit positions; rewrites every "$" after a floating
// first one (before the point) as "#".
void scan_numeric_mask(NumericMask* mask);

// Splits the number text (as format_number_text wrote it, an E form read
// from its own exponent) into digits for the mask, cutting an E form's
// decimals to D with the dropped digit rounding half up and padding
// decimals with zeros. Returns false when the integer part needs more than
// I positions (and the text is not "0"): the mask does not fit.
bool apply_numeric_mask(const NumericMask& mask, const uint8_t* text, uint32_t length, MaskedNumber* number);

// Fills the mask into out (mask.length bytes).
void fill_numeric_mask(const NumericMask& mask, const MaskedNumber& number, bool minus_literal, uint8_t* out);
