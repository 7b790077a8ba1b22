// Positions resumed by pointer and the fast NEXT markers. While
// g_resume_by_pointer is set, loop statements may continue at a position
// they kept instead of asking for a branch; NEXT then writes the code 0xA0
// over its own statement code so that the main loop runs it directly.
// Anything that must see the stored code as typed (tracing, ESCAPE WHEN,
// SAVE, the console) calls remove_step_markers first.
#pragma once
#include <cstdint>

extern uint8_t g_resume_by_pointer;
extern uint8_t g_step_markers_set;

// Writes the NEXT statement code back over every 0xA0 in the lines of the
// current program and clears g_step_markers_set.
void remove_step_markers();
// An escape taken or answered while no trace is active: positions are
// resumed by pointer again.
void choose_resume_by_pointer();
