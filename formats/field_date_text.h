// The external text of a date field: the form in which FMT(, LET FMT and the
// record/XML conversion show and take a date, in the installation's date
// order (CNF), as against the value form a data name reads elsewhere.
#pragma once
#include <cstdint>
#include <string>

#include "engine/value_cell.h"

// Direction g_field_direction. Reading: the value form of a date field
// (as push_field_value gives it) becomes the external text. Storing: the
// external text becomes the value form the field takes (a text, or for
// date kinds 5 and 8 a number). Kinds 1-3 are reordered, kinds 5 and 8
// turned between day numbers and digits; the others pass unchanged.
// True when the result is the text, false when it is the number in
// *number. A stored text that is not a date raises 167.
bool convert_date_text(const uint8_t* descriptor, const ValueCell& in, std::string* text, ValueCell* number);

// A date field's external text stored into its bytes the way LET FMT
// stores it (a stored text that is not a date raises 167); the reading
// direction is back in place afterwards, whatever happens.
void store_date_field_text(const uint8_t* descriptor, const std::string& text, uint8_t* dest, uint32_t length);
