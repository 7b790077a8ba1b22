// Numeric built-in functions of the expression opcode table. Each takes the
// value-stack top, consumes its operands, leaves the result in the deepest
// operand's cell and returns that cell.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

// RND( state: the seed and the last result handed out.
extern ValueCell g_random_seed;  // starts as the integer 100001
extern ValueCell g_random_last;  // starts as 0
constexpr int32_t kRandomModulus = 2796203;
constexpr int32_t kRandomMultiplier = 32495;

ValueCell* fn_abs(ValueCell* top);  // slot 17
ValueCell* fn_int(ValueCell* top);  // slot 36
ValueCell* fn_fix(ValueCell* top);  // slot 87
ValueCell* fn_fpt(ValueCell* top);  // slot 30
ValueCell* fn_ept(ValueCell* top);  // slot 27
ValueCell* fn_sgn(ValueCell* top);  // slot 47
ValueCell* fn_mod(ValueCell* top);  // slot 42
ValueCell* fn_max(ValueCell* top);  // slot 115, count cell on top
ValueCell* fn_min(ValueCell* top);  // slot 114, count cell on top
ValueCell* fn_rnd(ValueCell* top);  // slot 88

// The transcendental functions (numeric_series_functions.cpp).
ValueCell* fn_sqr(ValueCell* top);  // slot 59
ValueCell* fn_exp(ValueCell* top);  // slot 60
ValueCell* fn_log(ValueCell* top);  // slot 57: x, base (10 when left out)
ValueCell* fn_nlg(ValueCell* top);  // slot 58
ValueCell* fn_sin(ValueCell* top);  // slot 80
ValueCell* fn_cos(ValueCell* top);  // slot 81
ValueCell* fn_tan(ValueCell* top);  // slot 82
ValueCell* fn_atn(ValueCell* top);  // slot 83
ValueCell* fn_atq(ValueCell* top);  // slot 84: y, x
ValueCell* fn_asn(ValueCell* top);  // slot 86
ValueCell* fn_acs(ValueCell* top);  // slot 85

// MOD( on a pair of cells outside the stack: a := a - b*INT(a/b) at full
// precision. 0, or 40 for a zero divisor or an overflow (nothing raised).
int mod_numbers(ValueCell* a, const ValueCell& b);
