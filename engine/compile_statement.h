// The entry of the statement compiler. The console, CPL(, MERGE and the line
// editor compile through it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/value_cell.h"

// The string cell on top holds the prepared text: three zero bytes, the
// line number as five digits, a blank and the statement text. It is
// replaced by the CompiledLine, or by the 0xF3 error record when the text
// does not compile. Returns the top (the same cell); never raises, except
// 33 when not even the error record fits.
ValueCell* compile_statement(ValueCell* top);

// Builds the prepared text for a line number and a statement text.
std::vector<uint8_t> prepare_statement_text(uint16_t line_number, const std::string& text);

// Compiles one line on the value stack and returns the resulting record
// (CompiledLine or error record). Needs the value regions.
std::vector<uint8_t> compile_line_text(uint16_t line_number, const std::string& text);
