// The console line: one line typed at READY. A line with a line number is
// compiled and stored (a number alone deletes the line); any other line is
// compiled into the immediate area and runs next.
#pragma once
#include <cstdint>
#include <string>

// Reads and handles one console line; the immediate line to run, or null
// when there is nothing to run. End of input ends the task.
const uint8_t* process_console_line();

// The end of the console's input ends the task as RELEASE does: every
// channel is closed through its own routine first; the process ends with
// the exit code.
[[noreturn]] void end_of_console_input(int exit_code);

// The last console line read, behind six blanks (the apostrophe recall).
extern std::string g_console_recall;
