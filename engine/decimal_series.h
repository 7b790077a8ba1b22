// Power of ten, common logarithm, sine/cosine, arctangent and arcsine in
// decimal arithmetic (argument reduction and rational forms with decimal
// coefficients). Each works in place on a value-stack cell and needs free
// cells below it (33 otherwise); callers run them at precision 127 with the
// caller's precision in g_math_saved_precision, which every raise restores.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

constexpr int kSeriesConstantCount = 61;
extern const ValueCell g_series_constants[kSeriesConstantCount];

// A := A + C[k]; then n times A := A * V (rounded), A := A + C[next lower].
void evaluate_series(int k, ValueCell* accumulator, const ValueCell* variable, int n);
// When copy - C[threshold] < 0: g_math_counter -= step and the argument (the
// cell above the scratch copy) is multiplied by C[factor].
void log10_reduce(ValueCell* scratch, int step, int threshold, int factor);

void decimal_pow10(ValueCell* x);
void decimal_log10(ValueCell* x);
void decimal_sin_cos(ValueCell* x, int quadrant_offset);
void decimal_atan(ValueCell* t, int sign);
// Non-zero sign indicator after computing the arcsine of a fraction; 0 for
// an integer -1, 0 or 1, left for the caller to finish.
int decimal_asin_acos(ValueCell* x);
// The square root at precision 127, rounded to the working precision (the
// core of SQR().
void decimal_sqrt(ValueCell* x);

// Steps of the series, shared with the numeric functions: a := a*b, a/b
// (rounded to the precision in force; 40 on overflow, a zero result under
// deferral), a+b, a-b; 33 when fewer than n cells are free; raises that put
// the caller's precision back while they leave the running one in force.
void series_error(int n);
void series_need_free_cells(uint32_t n);
void series_mul(ValueCell* a, const ValueCell& b);
void series_div(ValueCell* a, const ValueCell& b);
void series_add(ValueCell* a, const ValueCell& b);
void series_sub(ValueCell* a, const ValueCell& b);

// The number helpers the series share with the numeric functions: digits
// before the point, integer part (toward zero) and signed fraction.
int decimal_digits_before_point(const ValueCell* x);
void integer_part_in_place(ValueCell* x);
void fraction_part_in_place(ValueCell* x);
