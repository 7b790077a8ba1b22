// The fast NEXT: the main loop meets the code 0xA0 that NEXT wrote over its
// own statement code and calls exec_next_fast with the value-stack top
// (g_code_ptr just behind the 0xA0). It returns 1 when the loop may go on
// fetching at g_code_ptr, 0 when it must take its boundary (a line end, a
// pending escape, or a branch it requested).
#pragma once
#include "engine/value_cell.h"

int exec_next_fast(ValueCell* top);
