// The array statements: INSERT ARRAY and DELETE ARRAY (one executor),
// PACK ARRAY and UNPACK ARRAY.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

ValueCell* stmt_insert_array(ValueCell* top);  // slots 108 and 109
ValueCell* stmt_pack_array(ValueCell* top);    // slot 139
ValueCell* stmt_unpack_array(ValueCell* top);  // slot 140

// Adds one element at the end of the one-dimensional array `number` (a
// text read that has more lines than elements). 0, or 13 when the array has
// more dimensions or its next element number would pass 65000, or 33.
int32_t append_array_element(uint16_t number);
