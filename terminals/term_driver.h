// The character-terminal driver: the access routine of terminal devices
// without the window system. Output text carries mnemonics (ESC and two
// letters, ESC 1 / ESC 2 cursor addresses) that the driver turns into the
// model's own sequences while it tracks the cursor and, when the model asks
// for it, a screen image of foreground and background cells. Input reads
// fields and single keys with the model's key table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct DeviceRecord;

extern uint8_t* g_term_out_pos;
extern int32_t g_term_out_free;
// The text between "SL" and "EL" of the write in progress: an offset into it.
extern const uint8_t* g_model_load_text;
extern uint8_t g_model_load_active;

void term_driver();
// The hexadecimal text of a model (what SET TERM sends between "SL" and
// "EL") becomes the device's model: 1 loaded; 0 when it is too short to be
// one or cannot be applied (the device keeps or gets back the built-in
// model); -1 when it is no hexadecimal text.
int load_model_text(DeviceRecord* d, std::vector<uint8_t> text);
void term_write(const uint8_t* bytes, size_t length);
// One cursor coordinate of a mnemonic at bytes[at]: a byte, or 255 and a
// big-endian 16-bit value. False when the text ends first.
bool take_coordinate(const uint8_t* bytes, size_t& at, size_t length, uint32_t& value);
// Executes the mnemonic at bytes[at] (an ESC); the position after it.
size_t term_exec_mnemonic(const uint8_t* bytes, size_t at, size_t length);
void term_read_field();
// A LineInputRules::read_input answer: the line read so far is taken back.
constexpr int kInputTakenBack = -3;
// How a field read differs between the drivers that share it: where its
// echo goes, the modes the window terminal's mnemonics set, its
// function-key texts and, for a console without a terminal, where its
// bytes come from.
struct LineInputRules {
  void (*write)(const uint8_t* bytes, size_t length) = nullptr;  // null: term_write
  bool echo = true;  // besides being channel 0
  bool whole_key_table = true;  // false: the leading editing keys are skipped outside INPUT EDT
  bool raw_input = false;       // only CR and LF end the input
  bool upper_input = false;
  // The text a key types in place of being a key, or null.
  const std::vector<uint8_t>* (*function_key_text)(int32_t code) = nullptr;
  // Bytes in place of the transport's: the count, 0 none, -1 the input
  // ended, kInputTakenBack when the bytes given for this line so far are
  // to be forgotten (they come again after a line from another source).
  // Only an unechoed line may be taken back.
  int (*read_input)(uint8_t* buffer, size_t size, int timeout_seconds) = nullptr;
  // Told when a wait of the transport for keys begins (true) and ends.
  void (*waiting)(bool waiting) = nullptr;
};
// Reads one field or line into the I/O buffer of the device g_term_device.
void read_field_core(const LineInputRules& rules);
// Set while the console line is read at READY: a function, cursor or
// editing key typed there is passed over instead of ending the line.
extern uint8_t g_reading_console_line;
void wterm_read_field();
void reset_input_limits();
// What was typed into the field of the terminal an escape ended (taken:
// the next read forgets it anyway), and the next field read starting with
// such text (N to the quit question: the input goes on where it was).
std::vector<uint8_t> take_interrupted_field(DeviceRecord* device);
void resume_interrupted_field(DeviceRecord* device, const std::vector<uint8_t>& typed);

void term_flush_output();
void term_put_bytes(const uint8_t* bytes, size_t length);
void term_put_repeated(uint8_t byte, size_t count);
void term_put_decimal(uint16_t value);
void term_cursor_to(int row, int column);
void term_pass_through(const uint8_t* bytes, size_t length);

// Screen image (no effect without one).
void term_screen_clear();
void term_screen_clear_to_row_end();
void term_screen_delete_row(int row);
void term_screen_insert_row(int row);
void term_screen_mark(uint32_t from, uint32_t count);
void term_clear_foreground();

// The device the driver serves in this call.
extern DeviceRecord* g_term_device;
