// What the channel functions share among themselves.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

// Checks a channel argument (an integer 0 to 32764, or to 65531 during a
// program-defined device call; else 41) and makes the channel current (not
// open: 14). False when an error was raised (or deferred); otherwise the
// previously current channel is in *previous.
bool select_function_channel(const ValueCell& c, int32_t* previous);
// Makes the channel that was current before the function current again.
void restore_function_channel(int32_t previous);
