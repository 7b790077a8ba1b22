// The interpreter main loop and the execution state it keeps.
#pragma once
#include <cstddef>
#include <cstdint>

// Modes of run_main_loop.
constexpr int kLoopRun = 0;        // run statements
constexpr int kLoopOperands = 1;   // evaluate the current statement's operands
constexpr int kLoopDryPass = 2;    // walk operands without calling functions
constexpr int kLoopValues = 3;     // evaluate for values only
constexpr int kLoopError = 4;      // re-entry after a raised error
constexpr int kLoopCondition = 5;  // evaluate an ESCAPE WHEN or WHILE condition

extern uint16_t g_channel_number;  // channel addressed by the statement; 0 none
extern uint16_t g_line_number;     // current line; 0 for a line typed at the console
extern uint8_t g_console_mode;     // the task is at the console
extern uint8_t g_console_pending;  // drop to the console at the next boundary
extern uint8_t g_escape_pending;   // an escape was signalled
extern uint8_t g_escape_count;     // presses of the quit key not yet handled

// Modes 0 and 4 leave only through the error trap or the end of the task;
// the others return the value-stack top at the end of the statement.
void run_main_loop(int mode);

// Compiles and runs one line typed at the console (no line number).
void execute_console_line(const uint8_t* text, size_t n);
