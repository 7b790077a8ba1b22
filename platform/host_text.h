// The system's characters are 8-bit (the Windows-1252 set the terminal
// emulation draws); the host speaks UTF-8. The console converts at its edge,
// piped as at a terminal, so that a string typed or read holds one byte per
// character either way.
#pragma once
#include <cstdint>
#include <string>

// The UTF-8 form of one byte of the system's set. Bytes the code page leaves
// undefined keep their own code point (U+0081 ...), so every byte has one.
void append_system_char_as_utf8(std::string& out, uint8_t byte);

// Host text turned into the system's set: each UTF-8 character becomes its
// byte ('?' when the set has none); bytes that are not UTF-8 pass unchanged.
std::string utf8_to_system_text(const std::string& text);

// True when every byte of the text belongs to a well-formed UTF-8
// character (plain ASCII included).
bool is_valid_utf8(const std::string& text);

// The length of the UTF-8 character that `lead` begins (1 for a byte that
// begins none).
size_t utf8_sequence_length(uint8_t lead);
