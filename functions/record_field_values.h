// The conversions the record-field functions and LET PR3 run on values in
// hand: each calls the BASIC function on scratch cells above the value
// stack and leaves the stack and the string area as it found them. Errors
// raise as the function raises them.
#pragma once
#include <cstdint>
#include <string>

#include "engine/value_cell.h"

ValueCell number_of_text(const std::string& text);              // NUM(
ValueCell binary_number(const std::string& bytes);              // DEC(
std::string binary_bytes(const ValueCell& v, uint32_t size);    // BIN(
std::string number_text(const ValueCell& v);                    // STR(
std::string masked_number_text(const ValueCell& v, const std::string& mask);  // STR(v, mask$)
ValueCell field_bytes_number(const std::string& bytes, uint32_t type);         // NUM(s$, NTP=)
std::string field_number_bytes(const ValueCell& v, uint32_t type, uint32_t size);  // STR(x, NTP=, SIZ=)
ValueCell add_numbers(const ValueCell& a, const ValueCell& b);
ValueCell scale_down(const ValueCell& v, uint32_t places);  // v / 10^places
ValueCell scale_up(const ValueCell& v, uint32_t places);    // INT(v * 10^places)
