// The WINDOW statement's side of a window command: the checks and encodings
// that turn its operands into one WindowCommand, the byte string the window
// terminal's driver carries out (operation 25).
//
// WindowCommand layout (16-bit numbers big-endian):
//   0-1   count of the bytes after these two
//   2-5   ESC 'W' 'I' 0x01
//   6-7   the count again
//   8     0x02
//   9     group: 0 WINDOW sub-commands and field display, 1 WIN( requests,
//         2 insert-mode marker (byte 10: 1 on, 0 off)
//   10    sub-command 0-31, bit 7 set when a qualifier byte follows
//   11    the qualifier, when announced
//   then  the encoded arguments
// A reply overwrites the command from byte 11; bytes 0-1 and 6-7 then hold
// its count.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/value_cell.h"
#include "startup/device_table.h"

constexpr uint32_t kWindowHeaderBytes = 11;
constexpr uint8_t kWindowGroupCommand = 0;
constexpr uint8_t kWindowGroupQuery = 1;
constexpr uint8_t kWindowGroupInsertMarker = 2;
constexpr uint8_t kWindowQualifierFlag = 0x80;

// Window sub-commands the other callers build.
constexpr uint8_t kWindowAttr = 18;
constexpr uint8_t kWindowGetinfo = 30;
constexpr uint8_t kWindowColor = 31;

// The encoder's refusals.
constexpr int32_t kErrWindowAttribute = 73;
constexpr int32_t kErrWindowString = 76;
constexpr int32_t kErrOptionFormat = 78;
constexpr int32_t kErrOptionKeyword = 79;
constexpr int32_t kErrOptionTwice = 80;
constexpr int32_t kErrOptionQualifier = 81;
constexpr int32_t kErrOptionValue = 82;
constexpr int32_t kErrBorderCharacter = 83;
constexpr int32_t kErrBorderAttribute = 84;
constexpr int32_t kErrOptionWord = 85;
constexpr int32_t kErrOptionNotHere = 86;

// The GETINFO reply: 137 bytes from byte 11, spread over 25 array elements.
constexpr uint32_t kGetinfoElements = 26;

// An encoding refused: the BASIC error number to raise.
struct WindowEncodeError {
  int32_t number;
};

// The encoders append to `out` and throw WindowEncodeError.
// count consecutive cells, deepest first, as 16-bit numbers within lo..hi
// (77 otherwise).
void window_encode_numbers(const ValueCell* first, int count, int32_t lo, int32_t hi, std::vector<uint8_t>& out);
// {4, length, characters}: 1 to 8 characters, trailing blanks dropped, the
// rest printable (75); a cell that is no string 26.
void window_encode_name(const ValueCell& cell, std::vector<uint8_t>& out);
void window_encode_name_text(const uint8_t* text, uint32_t length, std::vector<uint8_t>& out);
// {u16 length, bytes} for a length within shortest..longest (76).
void window_encode_string(const uint8_t* text, uint32_t length, uint32_t shortest, uint32_t longest,
                          std::vector<uint8_t>& out);

// The option cells of one statement, deepest first, for sub-command `sub`.
// `terminal_colour` is where a colour value starts.
void window_encode_options(const ValueCell* first, const ValueCell* last, uint8_t sub, uint8_t terminal_colour,
                           std::vector<uint8_t>& out);

// The whole command for the operands from `deepest` (the selector) up to
// `top`, header and counts included. GETINFO's target operand is skipped.
std::vector<uint8_t> window_encode_command(const ValueCell* deepest, const ValueCell* top, uint8_t terminal_colour);

// Writes the header and counts around the arguments already in `command`
// (which starts with kWindowHeaderBytes bytes of room).
void window_finish_header(std::vector<uint8_t>& command, uint8_t group, uint8_t selector);

// The device can take window commands: a window terminal whose driver was
// selected when the task started.
bool window_driver_selected(DeviceRecord* device);

// Channel 0 made current, the command offered to the monitor link and sent
// as operation 25. 0, or the error number to raise (70 without a window
// driver, the window system's refusal). On success the reply, if any, is in
// g_io_buffer from byte 11.
int32_t window_send_command(const std::vector<uint8_t>& command);
// The same with channel 0 current already.
int32_t window_send_on_current(const std::vector<uint8_t>& command);

// The current colour of the device's window terminal (0x0F without one).
uint8_t window_terminal_colour(DeviceRecord* device);

// The device's window system when its window terminal has it enabled.
struct WindowSystem;
WindowSystem* active_window_system(DeviceRecord* device);
// The insert-mode marker (group 2) on the current channel; 0 or the error.
int32_t window_show_insert_mode(bool on);
// ATTR and COLOR commands on the current channel for what differs from the
// current window's attribute request (0-15) and colour; -1 puts back what
// the window had before the first change. 0 or the error.
int32_t window_send_attributes(int attribute, int colour);
// The current window's I/O region: columns, rows and the cursor row.
bool window_editor_geometry(DeviceRecord* device, int* columns, int* rows, int* cursor_row);
