// The executors of the date statements: SET CMASK, SET DATEMASK, SET
// DATESTRINGS, SETDAY and SETTIME, and LET PR3 (a value into a record field).
#pragma once
#include "engine/value_cell.h"

ValueCell* stmt_set_cmask(ValueCell* top);        // slot 134
ValueCell* stmt_set_datemask(ValueCell* top);     // slot 133
ValueCell* stmt_set_datestrings(ValueCell* top);  // slot 115
ValueCell* stmt_setday(ValueCell* top);           // slot 70
ValueCell* stmt_settime(ValueCell* top);          // slot 69
ValueCell* stmt_let_pr3(ValueCell* top);          // slot 92
