// The program store: typed and merged lines are prepared, compiled, have
// their line-local name tables merged into the current program's name areas
// (references renumbered to program-wide numbers) and are inserted at their
// place in the text; everything that points into the text by offset follows.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

// PRM UPPER: letters outside quotes of typed lines become upper case.
extern uint8_t g_prm_upper;
// Set while EXECUTE prepares its text (a ":" after the number is dropped).
extern uint8_t g_execute_text;

// Called after the text of a program changed: the bytes from `position`
// (an image offset, the position before the change) moved by `delta`. The
// owner of the CALL frames hooks in here so that every frame running that
// program, at every CALL level, has its return offsets moved. May be null.
extern void (*g_program_text_changed)(uint32_t handle, uint32_t position, int32_t delta);

// Reads the leading line number of the string cell's text and rewrites the
// text in the prepared form (three zero bytes, five digits, a blank, the
// statement). Returns the number (0 when the text has none). Errors 21, 33.
uint32_t parse_line_number_prefix(ValueCell* cell);

// Enters the prepared text in the cell as line n (0: the immediate line).
// 1 when stored without a compile error, 0 when stored as an error line (or
// not stored because an error was deferred). Errors 19, 21, 24, 33, 37, 38, 45.
int enter_program_line(ValueCell* cell, uint32_t n);

// Stores the CompiledLine (or error record) in the cell as line n, as
// enter_program_line does after compiling; the same results and errors.
int store_compiled_line(ValueCell* cell, uint32_t n);

// Set while a program is built in an area of its own (a program read into a
// public slot): the merges may then add names outside the main program.
extern uint8_t g_building_program;

// Deletes line n when it exists; returns the image offset of the line, or of
// the place where such a line belongs. Error 27. It does the work of the
// deletion routine named delete_program_line, a name the main loop's line
// adapter holds until it reaches lines through the image.
uint32_t delete_program_line_offset(uint16_t n);

// The kinds of name reference in code, in the order of the name tables.
enum RefKind { kRefVariables, kRefLabels, kRefFunctions, kRefFormats };
// Calls visit for each reference of the kind in the code (16-bit line
// number, code, 0xF2) in order, with the reference's first code byte and its
// 16-bit big-endian number field; a variable's field keeps three flag bits
// above the number, a data-name reference has two fields (format, then data
// name). The caller pads untrusted code: the stepping looks a few bytes ahead.
using NameRefVisitor = void (*)(uint8_t* op, uint8_t* field, void* context);
void visit_name_references(uint8_t* code, uint32_t length, RefKind kind, NameRefVisitor visit, void* context);

// Each takes the last name table off the CompiledLine in the cell, merges it
// into the current program and renumbers the line's references; called in
// this order. The last also drops the code length, leaving only the code.
// False when an error was deferred.
bool merge_line_format_names(ValueCell* cell);
bool merge_line_function_names(ValueCell* cell);
bool merge_line_labels(ValueCell* cell);
bool merge_line_variable_names(ValueCell* cell);

// Keep the label and function tables in step with a deletion (d < 0) or an
// insertion at line n.
void shift_label_offsets(uint32_t n, int32_t d);
void clear_function_definition(uint32_t n);

// Restore the 4-byte alignment of the tables behind the name areas.
void align_function_table();
void align_label_table();
void align_binding_table();
