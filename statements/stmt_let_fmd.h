// LET FMD (slot 132) and LET FMT (slot 138): name$ [, field [, occurrence]]
// and the value on top.
#pragma once
#include "engine/value_cell.h"

ValueCell* stmt_let_fmd(ValueCell* top);
ValueCell* stmt_let_fmt(ValueCell* top);
