// Decimal numbers: canonical form, rounding to the working precision, and
// the number text conversions that the whole system shares.
#pragma once
#include <cstdint>

#include "engine/byte_primitives.h"
#include "engine/value_cell.h"

constexpr int64_t kMaxMantissa = 99999999999999;  // 14 digits

extern int8_t g_precision;          // decimal places of results; 127 = no rounding
extern int8_t g_declared_precision; // what PRECISION declared; restored on errors
extern uint8_t g_prm_noround;       // PRM NOROUND
extern uint8_t g_rounding_deferred; // a rounding NOROUND suppressed since the statement began
extern uint8_t g_prm_full_compare;  // PRM FULL-COMPARE
extern int16_t g_number_text_exponent;

void normalise_number(ValueCell* cell);
void normalise_decimal(ValueCell* cell);
// The same for a mantissa and exponent still in hand: the cell is written
// once, in canonical form.
void store_normalised_decimal(ValueCell* cell, int64_t mantissa, int exponent);
void round_to_precision(ValueCell* cell);
// top and next are adjacent stack cells whose kinds differ.
void unify_number_kinds(ValueCell* top, ValueCell* next);
int value_sign(const ValueCell* cell);
// Makes a numeric cell non-negative in place (the core of ABS(): the most
// negative integer or hundredths widens to a decimal). No rounding.
void abs_number_in_place(ValueCell* cell);
// Integer (exponent 0) or hundredths (exponent -2) becomes an unnormalised
// decimal of the same value; other kinds are left alone.
void widen_to_decimal(ValueCell* cell);

// 0 on success (cell filled), 26 not a number, 40 out of range. Never raises.
int parse_number_text(const uint8_t* text, uint16_t length, ValueCell* result);
// Writes the number's text at out (at most 21 bytes); returns the address of
// the last character written. Negative cells are made positive in place, and
// exponent-form output leaves the integer n+e in the cell.
uint8_t* format_number_text(ValueCell* cell, uint8_t* out);
// Replaces the numeric cell (on the value stack) by a string cell of its text.
void number_text_to_cell(ValueCell* cell);

// 48-bit mantissa steps on a decimal cell.
int add_mantissa48(ValueCell* a, const ValueCell* b);
void negate_mantissa48(ValueCell* cell);
void mantissa48_times10(ValueCell* cell, int n);
int mantissa48_divide10(ValueCell* cell, int n);
// 14 ASCII digits, right-aligned and zero-filled; returns the first
// significant digit, or nullptr for zero.
uint8_t* mantissa48_to_digits(uint16_t high, uint32_t low, uint8_t* buffer14);
// The decimal digits of v written right-aligned to end just before end;
// returns the first digit ("0" for zero).
uint8_t* write_decimal_digits(uint64_t v, uint8_t* end);
