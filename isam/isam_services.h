// What start-up needs of the ISAM engine: the engine's process-wide open
// state is cleared before the second configuration pass.
#pragma once
#include <cstdint>

extern uint32_t g_isam_open_state[3];
void clear_isam_open_state();
