// FINPUT and FPRINT: one field edited (or shown) in place on a terminal.
//
// Field descriptor (g_finput_text, bytes from 0):
//   0        n: 5 selects the short form, else the length of the long
//            form's name part
//   1, 2, 3  column, row, window width (0: the field is not drawn; the
//            editor only places the cursor and reads keys)
//   short form: 4 field length, 5 attribute, 6 colour (5 to 7 bytes)
//   long form:  n+2 field length; n+3, n+4, n+6 the type bytes of a
//            dictionary field (type = 7 x (bit 0 of n+6) + (n+4 & 7), date
//            kind = 8 x (bit 1 of n+6) + ((n+3 >> 1) & 7), sign = n+3 >> 4);
//            n+15 attribute, n+16 colour
// EDT= string (g_finput_edit, 5 bytes, NUL-padded): the first cursor
// position from 1; 1 to leave the field when typing reaches its end; 1 to
// let the first data key clear the field; the CTL an escape ends it with
// (0: the escape interrupts the statement); 1 upper-case typed letters, 2
// the initial value as well.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/value_cell.h"

extern std::vector<uint8_t> g_finput_text;
extern uint8_t g_finput_edit[5];
extern uint8_t g_finput_edit_given;

// Runs the field editor of the current statement; the value stack holds
// what stmt_io left (FPRINT: the four PR3( arguments; FINPUT: the
// descriptor and, with EDT=, the edit string). Returns 1 after FPRINT, 0
// after FINPUT, or 127 when an escape or the hot key interrupted it; errors
// go through io_finish.
int32_t finput_edit_field(ValueCell* top);

// The terminal requests of the field editor, on the current channel.
// Each returns false when the request failed (the status word says why).
bool send_cursor_position(int row, int column);
bool send_bell();
bool send_cursor_on_off(bool on);
bool send_field_text(const uint8_t* bytes, uint32_t length);
// The window ATTR and COLOR commands, suppressed while the window system
// is off.
bool send_field_attributes(int attribute, int colour);
// "<>" at column 78 of row 0 in insert mode, two blanks when it ends.
bool show_insert_marker(bool on);
// Marks the channel request failed and raises (or defers) the error.
void raise_io_error(int32_t code);
