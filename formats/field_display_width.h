// The display width of a record field: how many characters a value of the
// field takes when shown, sign position, decimals and point included.
#pragma once
#include <cstdint>

// length: the field's bytes; type: storage type 0-15; date_kind: 0-14;
// precision: decimals plus one (0 for a character field). Raises nothing.
int32_t field_display_width(uint32_t length, uint32_t type, uint32_t date_kind, uint32_t precision);
