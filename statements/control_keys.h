// Control bytes that reach the line editor and FINPUT as characters (the
// model's key table did not claim them): the keys they stand for.
#pragma once
#include <cstdint>

// What a byte typed with CTL 0 does: 0 when it is text; the CTL of the key
// it stands for (the terminal's erase character, Backspace and DEL step
// back as -5 does, a tab character steps on as -12 does); or
// kNotTextKey for any other control byte, which would act on the terminal
// if it were written back. Carriage return and line feed end the edit and
// are the callers' own.
constexpr int32_t kNotTextKey = INT32_MIN;
int32_t control_byte_key(uint8_t byte, uint8_t erase);
