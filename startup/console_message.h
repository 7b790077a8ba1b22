// Messages of the start-up on the task's terminal: up to four pieces, a line
// feed and the bell, written on channel 0 whatever channel is current.
#pragma once
#include <cstdint>

// Builds the message in the record area of the I/O buffer (a 16-bit count,
// then the text) and returns its length. Null pieces are left out; pieces
// that do not fit are cut.
uint32_t build_console_message(const char* text, const uint8_t* second, uint32_t second_length, const char* third,
                               const uint8_t* fourth, uint32_t fourth_length);

// Builds the message and writes it on channel 0 as an internal request;
// the current channel is selected again afterwards.
void write_console_message(const char* text, const uint8_t* second = nullptr, uint32_t second_length = 0,
                           const char* third = nullptr, const uint8_t* fourth = nullptr, uint32_t fourth_length = 0);
