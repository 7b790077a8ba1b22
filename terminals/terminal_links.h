// Interpreter state that the terminal drivers read and set but that the
// statement layer owns: CTL, the SET HOTKEY key, and the request that the
// next input end without a line feed. They are defined beside the drivers,
// which are their first users; the statement layer reads them through here.
#pragma once
#include <cstdint>

extern int32_t g_ctl;
// SET HOTKEY: a length byte and the bytes (length 0: none), and the key as a
// code (0: none); g_hotkey_pending is set when an input ended on it.
extern uint8_t g_hotkey_string[33];
extern int32_t g_hotkey_code;
extern uint8_t g_hotkey_pending;
extern uint8_t g_input_no_lf;
