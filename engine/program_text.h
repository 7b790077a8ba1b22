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
// header: when given, receives the lister's three header bytes (zero, or
// the error code and the 16-bit error position of a compile-error line).
std::string list_program_code(const std::vector<uint8_t>& code, uint32_t handle, bool one_statement,
                              uint8_t* header = nullptr);

// The text of the stored line at `line` of the current program (as LIST
// shows it, without the line number).
std::string listed_line(const uint8_t* line, uint8_t* header = nullptr);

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
  int32_t table_line = 0;  // TBL=: the TABLE line each line's text goes through (0 none)
  bool error_marks = true;  // the "*ERR" record before a line that did not compile
};
// Lists the lines of the current program from the first at or after `from`
// up to `to` (stopping at line 65535 and at a pending escape) to the sink. A
// line stored with a compile error is led by the marker record "*ERR" ESC 1
// column "V" ESC "LF", the V above the column of the error, in front of the
// record that holds that column.
void list_program_lines_to(uint16_t from, uint16_t to, const ListingSink& sink);

// The data of the TABLE statement on line `target` of the current program
// (a negative value names a label), a label statement in front allowed:
// its first byte is the mask, the rest the table. Null, with 21 raised when
// the line does not exist and 45 when it holds no TABLE.
const uint8_t* table_statement_data(int32_t target, uint32_t* length);
// Each byte b of the text becomes table[1 + (b AND mask)], or b AND mask
// when the table is shorter; the mask is the table's first byte.
void translate_through_table(uint8_t* text, uint32_t n, const uint8_t* table, uint32_t table_length);
// TBL=: the text translated through the TABLE statement of line `target`.
// False when an error was raised (and deferred).
bool translate_by_table(uint8_t* text, uint32_t n, int32_t target);

// The handle whose image holds g_code_ptr and g_cur_line is followed when a
// program area moves; installed by ensure_interpreter_memory.
void follow_moved_program_area(uint32_t handle, uint8_t* old_image, uint8_t* new_image);
