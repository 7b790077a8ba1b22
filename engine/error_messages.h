// The error-message table: every error number the system reports with a text.
#pragma once
#include <cstdint>

struct ErrorMessageEntry {
  int16_t number;    // compared as signed 16-bit: 65535 and -1 are the same entry
  const char* text;  // zero-terminated; null ends the table
};

// Ascending numbers, then -1, then the entry with a null text.
extern const ErrorMessageEntry g_error_messages[];

// The text of an error number, or null when the table has none. The number
// is taken modulo 65536 as a signed 16-bit value, as g_error_number holds it.
const char* find_error_message(int32_t number);
