// Conversions between numbers and text or bytes: STR( with its masks, NUM(,
// NMV(, BIN(, DEC(, ATH(, HTA(, SWP(, PCK(, UPK(, TNB( and BTN(.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

// The locale of number text (SET CMASK, PRM CMASK).
constexpr int kMaxCurrencyLength = 16;
extern uint8_t g_decimal_char;                   // "." by default
extern uint8_t g_currency[kMaxCurrencyLength];   // "$" by default
extern uint8_t g_currency_len;
// PRM ERRMASK: a number too large for its mask is error 43 (else the plain
// text stands).
extern uint8_t g_prm_errmask;
// Set around the STR( calls of FMT( and the output-record builder: a "-" in
// a mask is then a literal character.
extern uint8_t g_mask_minus_literal;

ValueCell* fn_str(ValueCell* top);  // slot 48: x, mask$ (empty when left out); or x alone
ValueCell* fn_num(ValueCell* top);  // slot 44
ValueCell* fn_nmv(ValueCell* top);  // slot 135
ValueCell* fn_bin(ValueCell* top);  // slot 21: x, n
ValueCell* fn_dec(ValueCell* top);  // slot 26
ValueCell* fn_ath(ValueCell* top);  // slot 20
ValueCell* fn_hta(ValueCell* top);  // slot 34
ValueCell* fn_swp(ValueCell* top);  // slot 126: s$ [, mode$], count cell
ValueCell* fn_pck(ValueCell* top);  // slot 55: x, n
ValueCell* fn_upk(ValueCell* top);  // slot 56
ValueCell* fn_tnb(ValueCell* top);  // slot 130
ValueCell* fn_btn(ValueCell* top);  // slot 131

// Applies the decimal character and the currency text to a string cell whose
// bytes end at the string-area top (it may grow; 33 when there is no room).
void localize_number_text(ValueCell* text);
// Turns the first decimal character of a number text into "." in place.
void use_decimal_point(uint8_t* text, uint16_t length);
