// Variables: numbers, creation, values, storage and CLEAR. A variable is its
// number, an index into the variable table; names map to numbers through the
// runtime name table (variable_names.h) and each program's bindings.
#pragma once
#include <cstdint>
#include <string>

#include "engine/value_cell.h"

// PRM IF47: in an IF of the THEN/ELSE form a substring past the string's end
// reads as the empty string instead of raising 47.
extern uint8_t g_prm_if47;

// Reference flag of a variable written with "%".
constexpr uint16_t kRefInteger = 0x800;

// The current level's next unused number (the variable table grows when it
// passes the highest slot). 0 when an error was deferred.
uint16_t new_variable_number();

// Creates a variable for the name: a scalar gets its block at once (an empty
// string, or the numeric value 0 with the integer flag), an array none until
// DIM. Outside CALLed programs the name enters the runtime name table.
// Returns the number, or 0 when an error was deferred.
uint16_t create_variable(const uint8_t* name, uint32_t length, uint16_t flags, bool integer);

// Frees the variable's block, puts its number on the free list and removes
// its name.
void release_variable(uint16_t number);

// Replaces the reference cell on top, and the subscript and substring cells
// below it, by the value; returns the new top (the deepest operand cell).
ValueCell* fetch_variable_value(ValueCell* top);

// The reading of a reference whose variable does not exist: 22 with
// VAR-NOTSET-ERR (else 0 or the empty string) for a plain variable, 42 for
// an array element, 41/47 for a substring. Returns the new top.
ValueCell* read_missing_variable(ValueCell* top);

// The row-major index of the element the subscript cells name (in source
// order, deepest first). 41 for a non-integer subscript, 42 out of range or
// undimensioned. False when an error was deferred.
bool array_element_index(const uint8_t* array, const ValueCell* deepest, uint32_t count, uint32_t* index);

// Gives the array variable `number` the dimensions (sizes already checked by
// DIM): a new block, or the old one resized in place with its old elements
// discarded (a string array's element blocks are freed).
bool dimension_array(uint16_t number, bool is_string, uint32_t dims, const int32_t lower[3],
                     const uint32_t highest[3], bool integer);

// Stores values. 41 for a non-integer value of an integer variable or array,
// 46 for a string above 65000 bytes; the variable keeps its old value on an
// error. The bytes may lie anywhere, also in the string area.
bool assign_numeric(uint16_t number, const ValueCell& value);
bool assign_string(uint16_t number, const uint8_t* bytes, uint32_t length);
bool assign_numeric_element(uint16_t number, uint32_t index, const ValueCell& value);
bool assign_string_element(uint16_t number, uint32_t index, const uint8_t* bytes, uint32_t length);
// The bytes of element `index` of the string array `number`; empty when the
// element holds none or does not exist.
std::string string_element_value(uint16_t number, uint32_t index);

// The built-in variables 2 to 8: 2 and 4 empty strings, 3, 7 and 8 string
// arrays of two elements, 5 a string array of twenty, 6 a numeric array of
// twenty.
void create_builtin_variables();

// CLEAR.
void clear_variables();
