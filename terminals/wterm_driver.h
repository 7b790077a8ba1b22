// The window-terminal driver: the access routine of device kind 5. On top
// of the one physical screen it runs the text-window system (one per
// device, window_system.h): output text is written into the current
// window, mnemonics act on it, WINDOW commands go to the executor, and
// line input reads keys with the model's key table and the window's
// function-key texts.
#pragma once
#include <cstddef>
#include <cstdint>

struct DeviceRecord;
struct WindowSystem;

// Input and output mode flags, set and cleared by output mnemonics and
// cleared when the window system starts and by DM.
extern uint8_t g_cursor_held;
extern uint8_t g_ignore_undefined;
extern uint8_t g_purge_typeahead;
extern uint8_t g_echo_off;
extern uint8_t g_pass_through;
extern uint8_t g_raw_input;
extern uint8_t g_upper_input;
extern uint8_t g_attr_cells;
extern uint8_t g_raw_output;
// 0x01 the next colour is a background, 0x02 it sets the background-text
// colour, 0x04 / 0x08 a KW / KY prefix is pending, 0x20 skip the next
// cursor address (PANTO).
extern uint8_t g_colour_select;
extern uint8_t g_end_sets_foreground;
// A G0-GF character: the next text byte is stored as line graphics.
extern uint8_t g_literal_next;
// Between SL and EL of the write in progress.
extern uint8_t g_model_loading;
// The window-terminal device the driver serves in this call.
extern DeviceRecord* g_cur_terminal;

void wterm_driver();
// Writes text into the current window (capacity: the room of the buffer
// holding it). Failures go into the status word.
void wterm_write(const uint8_t* text, size_t length, size_t capacity);
// Executes the mnemonic at text[at] (an ESC); the position after it.
size_t exec_terminal_mnemonic(const uint8_t* text, size_t at, size_t length);
// Reads one line or record into the I/O buffer; sets g_ctl and the status.
void wterm_read_line();
// The paging prompt of listings and traces: waits for one key.
void pagination_prompt();
// Clears the mode flags (start-up, DM).
void clear_window_mode_flags();
// The internal attribute of an attribute request byte (BORDERATR, INITATR,
// SELECTATR, SHAPE): the foreground bit unless the request asks for the
// background (8) and the terminal has SB, reverse for 2 with BR, blink for
// 4 with BB.
uint8_t make_attribute(const WindowSystem& ws, uint8_t request);
// The host window of a window terminal grew: its screen is drawn again
// from the window records, at once while no window work is under way (the
// task computes, or waits for keys), else when that work ends.
void window_host_resized(DeviceRecord* device);
// True when the device is served by the window-terminal driver.
bool is_window_terminal(const DeviceRecord* device);
