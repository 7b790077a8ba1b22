// Arithmetic operators on the value stack. Every operator takes the pair at
// the top (right operand on top, left operand beneath), leaves the result in
// the left operand's cell and returns that cell as the new top; results are
// canonical and rounded to the working precision.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

// Scratch state of ^ and of the transcendental series.
extern int8_t g_math_saved_precision;  // the caller's precision while computing at 127
extern uint8_t g_math_negative;
extern int32_t g_math_counter;  // integer part of a logarithm, in hundredths
extern int32_t g_math_status;   // last status of multiply_numbers / divide_numbers

ValueCell* op_pow(ValueCell* top);
ValueCell* op_div(ValueCell* top);
ValueCell* op_mul(ValueCell* top);
ValueCell* op_sub(ValueCell* top);
ValueCell* op_add(ValueCell* top);
ValueCell* op_concat(ValueCell* top);
ValueCell* op_neg(ValueCell* top);  // unary: returns the same cell

// Cores on the pair at top (right, then left at top + 1): 0, or 40 when the
// exponent leaves -128..127 (and for a zero divisor). The result is in the
// left cell, normalised but not rounded to the precision.
int multiply_numbers(ValueCell* top);
int divide_numbers(ValueCell* top, int precision);

// Word helpers of the long division: 64-bit values as two 32-bit words, and
// multi-word numbers held most significant word first.
struct Words64 {
  uint32_t high;
  uint32_t low;
};
void int64_times10(Words64* value, int n);
// minuend -= subtrahend; 1 when there was no borrow.
int int64_subtract(const Words64* subtrahend, Words64* minuend);
// Divides the count words in place by divisor; returns the remainder.
uint32_t bignum_divide_small(uint32_t* words, uint16_t divisor, int count);
// Adds value at the least significant word, carrying into the more
// significant words before it; count bounds the carry to the number's words.
void bignum_add_small(uint32_t value, uint32_t* least, int count);
