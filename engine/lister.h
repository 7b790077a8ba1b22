// The statement lister: the internal code of one line (a compiled line with
// its name tables) back to BASIC text, and the LST( function over it.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

// Set while the routines that show the current statement call the lister:
// the text then ends at the first statement end.
extern uint8_t g_list_one_statement;

// Lists the compiled line in the string cell and replaces the string by the
// result: three header bytes (zero, or for a line stored with a compile
// error the error code and the 16-bit error position) and the text.
// Errors: 236 not a string, 30 malformed record, 33 no room, 35 more than
// 40 open groups.
ValueCell* list_compiled_line(ValueCell* cell);

// LST(: the listing of its string operand without the header bytes.
ValueCell* fn_lst(ValueCell* top);

// Numeric arrays are listed with "(" (PRM LISTPAREN) instead of "[".
bool lister_list_paren();
