// The array statements: INSERT ARRAY and DELETE ARRAY (one executor),
// PACK ARRAY and UNPACK ARRAY.
#pragma once
#include "engine/value_cell.h"

ValueCell* stmt_insert_array(ValueCell* top);  // slots 108 and 109
ValueCell* stmt_pack_array(ValueCell* top);    // slot 139
ValueCell* stmt_unpack_array(ValueCell* top);  // slot 140
