// The quit confirmation: the interrupt key pressed (Ctrl-C pressed quickly
// again and again at a terminal) asks on the task's terminal whether to end
// the task, and ends it with RELEASE on Y.
#pragma once
#include <cstdint>

extern uint8_t g_quit_confirmed;
// The window's close command asks even when PRM DEBUG names a program.
extern uint8_t g_quit_dialog_forced;

// 0 when the user answered N (the interrupt is then cleared); 1 when PRM
// DEBUG answered instead (at the console the caller CALLs the DEBUG
// program). A confirmed quit does not return: the task is released.
int confirm_quit();

// PRM DEBUG in place of the question: clears the interrupt count; outside
// console mode CALLs the DEBUG program with CTL -99999. Returns 1.
int run_debug_program();

// The name of the DEBUG program (up to its first blank).
const char* debug_program_name(uint32_t* length);
