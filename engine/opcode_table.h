// The expression opcode table: every operator, built-in function and system
// variable is one slot holding its handler. Slots 0-79 are the one-byte
// opcodes 0x50-0x9F, slots 80-166 follow the prefix 0x8D as 0x40 + slot.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

// Receives the top cell, consumes its operands, leaves the result in the
// deepest operand's cell and returns that cell.
using BuiltinHandler = ValueCell* (*)(ValueCell* top);

constexpr int kOpcodeSlots = 167;
extern BuiltinHandler g_expr_opcode_table[kOpcodeSlots];

// Slot of a one-byte opcode, or of the byte behind 0x8D.
inline int opcode_slot(uint8_t code) { return code - 0x50; }
inline int extended_opcode_slot(uint8_t k) { return k - 0x40; }

// Handlers whose 0/1 result may be followed by an AND/OR jump word.
bool is_condition_slot(int slot);

// Takes the jump word at the code position after a comparison: steps past
// it, jumps forward when (OR and true) or (AND and false) and keeps the
// result as the condition's value; otherwise drops it (returns cell + 1).
ValueCell* take_conditional_jump(ValueCell* cell, int result);

// Raises -1: PUT, GET, SYS( and the handlers that are not provided.
ValueCell* raise_not_available(ValueCell* top);
