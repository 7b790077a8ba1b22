// Console output: every message of the engine reaches the operator through
// these routines, written to channel 0 with terminal mnemonics.
#pragma once
#include <cstddef>
#include <cstdint>

#include "channels/channel_layer.h"
#include "engine/errors.h"

// Makes channel 0 current for the lifetime of the object and the previous
// channel current again afterwards, also when an error leaves early. When
// channel 0 cannot be made current (ok() false: error() is the number to
// raise), the current channel stays as it was.
class ConsoleChannel {
 public:
  ConsoleChannel() : previous_(select_channel(kConsoleChannel)), ok_(g_call_failed == 0) {}
  ~ConsoleChannel() {
    if (ok_) select_channel(static_cast<uint32_t>(previous_));
  }
  ConsoleChannel(const ConsoleChannel&) = delete;
  ConsoleChannel& operator=(const ConsoleChannel&) = delete;
  bool ok() const { return ok_; }
  int32_t error() const { return previous_; }

 private:
  int32_t previous_;
  bool ok_;
};

// Set while the interpreter writes its own prompt, console and error text.
extern uint8_t g_console_output;

// Writes a zero-terminated text to channel 0; the previously current channel
// is current again afterwards.
void console_write_text(const char* text);
// The same for bytes that may hold zero bytes (cursor addresses).
void console_write_bytes(const uint8_t* bytes, size_t n);
// The columns of channel 0's terminal; 0 when channel 0 is no terminal.
uint32_t console_line_width();
// n in decimal, "-" before a negative number.
void console_write_integer(int32_t n);
// The cursor-address mnemonic ESC 2 column row.
void console_position_cursor(uint8_t column, uint8_t row);
// One answer from the current channel: -1 on a failed read or more than one
// byte, 0 for RETURN alone, else the byte as a signed value.
int console_read_key();
// Exactly five decimal digits with leading zeros (the last five digits).
void format_five_digits(uint32_t value, uint8_t* destination);
// "\eLF!ERROR=" n, "  (" text ")" when the table has n, "\eLF".
void console_write_error_line(int32_t number);
// Set once an error has reached the console unhandled (its error line was
// shown).
extern bool g_console_error_shown;
// The exit status of a task that ends without a code of its own: 1 when
// the console is no terminal (a script) and an error reached it unhandled,
// so that the script's caller learns of it; 0 otherwise.
int normal_end_status();
// Takes every pending event of the console (an escape typed meanwhile).
void pump_messages();
