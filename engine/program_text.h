// The stored program as the console, the displays and the main loop see it:
// typed lines entered into the current program image, code of a program
// listed back to text, and the relocation of the execution position when a
// program area moves.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One console line (blanks already trimmed): a line with a leading number
// is stored, replaced, appended to (":") or, alone, deleted (21 when no
// such line, or for 0); any other line becomes the immediate line, which is
// returned. Null when nothing is to run.
const uint8_t* enter_console_line(const std::string& line);

// Lists the code (16-bit line number, code bytes, 0xF2) through the name
// areas of the program `handle` and returns the text after the line
// number's five digits and blank. one_statement: the text ends at the first
// statement end. Restores the value stack and the string area.
std::string list_program_code(const std::vector<uint8_t>& code, uint32_t handle, bool one_statement);

// The text of the stored line at `line` of the current program (as LIST
// shows it, without the line number).
std::string listed_line(const uint8_t* line);

// The handle whose image holds g_code_ptr and g_cur_line is followed when a
// program area moves; installed by ensure_interpreter_memory.
void follow_moved_program_area(uint32_t handle, uint8_t* old_image, uint8_t* new_image);
