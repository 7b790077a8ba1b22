// Field value conversions: a field's stored bytes to the BASIC value a data
// name reads, and a value to the bytes it stores, with the checks a value
// must pass (error 166 or 167), the scaling by the precision code, the date
// kinds and the initial contents of each storage type.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/value_cell.h"

struct FormatRecord;

// 0 while a field is read, 1 while a value is stored.
extern uint8_t g_field_direction;
// Set while FORMATINIT and FORMATDEFAULT initialise fields: entry rules 2
// and 3 accept blanks and zeros then.
extern uint8_t g_fields_initialising;
// Set while FINPUT stores: a value with too many decimals is refused.
extern uint8_t g_field_finput;

// Pushes the value of one occurrence's bytes; null (nothing pushed) when
// the number decoder failed, and the caller keeps the raw text.
ValueCell* push_field_value(const uint8_t* d, const uint8_t* bytes, uint32_t length);
// Checks and converts a value for the field and writes its bytes (length
// bytes at dest). Raises 166 or 167 through raise_format_error.
void value_to_field_bytes(const uint8_t* d, const ValueCell& value, uint8_t* dest, uint32_t length);
// The initial contents of one occurrence (FORMATINIT); the store-path kinds
// (date kinds 5 and 8, storage type 7) store the value 0.
void initial_field_bytes(const uint8_t* d, uint8_t* dest, uint32_t length);
// The text of a number as STR( without a mask gives it.
std::string number_text_of(const ValueCell& number);
// Number text to a number cell: false when it is not a number.
bool text_to_number(const uint8_t* text, uint32_t length, ValueCell* out);
