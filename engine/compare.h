// Relational and pattern operators and the comparisons shared with MAX(,
// MIN(, the fast NEXT and name searches. Results are integer cells 0 or 1
// in the left operand's cell.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

// -1, 0 or 1 by unsigned bytes; a string that is a prefix of the other is
// the smaller (no blank padding).
int compare_byte_strings(const uint8_t* a, uint16_t na, const uint8_t* b, uint16_t nb);
// Sign of left - right for the pair at top (right on top). Strings are
// released (the string top goes back to the left string's start); numbers
// are compared by a subtraction at the working precision (exact under PRM
// FULL-COMPARE) that overwrites the left cell with the difference.
int compare_values(ValueCell* top);

ValueCell* op_lt(ValueCell* top);
ValueCell* op_le(ValueCell* top);
ValueCell* op_eq(ValueCell* top);
ValueCell* op_ne(ValueCell* top);
ValueCell* op_gt(ValueCell* top);
ValueCell* op_ge(ValueCell* top);
ValueCell* op_eq_all(ValueCell* top);
ValueCell* op_like(ValueCell* top);
ValueCell* op_truth(ValueCell* top);
ValueCell* op_logical(ValueCell* top);

// The LIKE matcher itself: 1 when the whole text matches the pattern ("*"
// any run, "?" any byte, "[...]" a class with x-y ranges). Raises 34 for
// more than 50 stars or classes.
int like_match(const uint8_t* text, uint32_t text_length, const uint8_t* pattern, uint32_t pattern_length);
