// The compiled line: the internal code of one line followed by its four
// name tables (variables, labels, user functions, formats and data names),
// each {length, name bytes}... ended by a zero byte and followed by its
// 16-bit big-endian length. References in the code number the names by
// their 1-based position in these line-local tables.
#pragma once
#include <cstdint>

#include "engine/parser.h"
#include "engine/value_cell.h"

constexpr int kMaxLineVariables = 255;
constexpr int kMaxVariableNameLength = 33;
constexpr int kMaxLabelNameLength = 32;
constexpr int kMaxFunctionNameLength = 33;
constexpr uint32_t kNameTableHeadroom = 128;  // tables start this far below the end
constexpr uint32_t kNameTableMoveStep = 64;

// Intern a name; return its 1-based number, 0 on failure (error code set).
uint16_t intern_variable_name(CompilerContext* ctx, const uint8_t* name, uint32_t length);
uint16_t intern_label_name(CompilerContext* ctx, const uint8_t* name, uint32_t length);
uint16_t intern_function_name(CompilerContext* ctx, const uint8_t* name, uint32_t length);
uint16_t intern_format_name(CompilerContext* ctx, const uint8_t* name, uint32_t length);

// Interns the variable name of the token just scanned and writes its
// reference, or pushes it on the operand-code stack when subscripts follow.
int emit_variable_reference(CompilerContext* ctx, uint16_t flags, bool defer);

void place_name_tables(CompilerContext* ctx, uint8_t* partition_end);
void emit_compiled_line(CompilerContext* ctx, ValueCell* cell);
void emit_compile_error_record(CompilerContext* ctx, ValueCell* cell);
