// The stored program as the console, the displays and the main loop see it:
// typed lines entered into the current program image, code of a program
// listed back to text, and the relocation of the execution position when a
// program area moves.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/value_cell.h"

struct ProgramNameAreas;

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

// Appends to the string cell, which holds a copy of a line's code (its
// 16-bit number, the code and 0xF2), the code length and line-local name
// tables taken from the program `handle` (push_line_name_list), so that the
// cell holds a CompiledLine the lister reads. Returns the cell (pushed anew when the string had to move). 30
// when the program's name areas are inconsistent, 33 when there is no room.
ValueCell* build_line_name_list(ValueCell* cell, uint32_t handle);

// The CompiledLine of the code (its 16-bit number, the code and 0xF2) with
// line-local name tables taken from the areas: each name the code refers to
// once, in order of first use, its references renumbered to them. 30 when a
// reference lies outside its area, 33 when there is no room.
ValueCell* push_line_name_list(const uint8_t* code, uint32_t length, const ProgramNameAreas& areas);

// Where list_program_lines_to writes: each record (the five digits, a blank
// or ":" for a continuation, a piece of the text, ESC "LF"; fixed-length
// records filled with zero bytes to the width) goes to write, which returns
// false to stop the listing. width 0: lines are not cut.
struct ListingSink {
  bool (*write)(const uint8_t* bytes, uint32_t length, void* context);
  void* context;
  uint32_t width;
  bool fixed_length;
};
// Lists the lines of the current program from the first at or after `from`
// up to `to` (stopping at line 65535 and at a pending escape) to the sink.
void list_program_lines_to(uint16_t from, uint16_t to, const ListingSink& sink);

// The handle whose image holds g_code_ptr and g_cur_line is followed when a
// program area moves; installed by ensure_interpreter_memory.
void follow_moved_program_area(uint32_t handle, uint8_t* old_image, uint8_t* new_image);
