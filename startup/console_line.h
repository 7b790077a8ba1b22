// The console line: one line typed at READY. A line with a line number is
// compiled and stored (a number alone deletes the line); any other line is
// compiled into the immediate area and runs next.
#pragma once
#include <cstdint>
#include <string>

// Reads and handles one console line; the immediate line to run, or null
// when there is nothing to run. End of input ends the task.
const uint8_t* process_console_line();

// The last console line read, behind six blanks (the apostrophe recall).
extern std::string g_console_recall;
