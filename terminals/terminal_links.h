// Interpreter state that the terminal drivers read and set but that the
// statement layer owns: CTL, the SET HOTKEY key, and the request that the
// next input end without a line feed. They are defined beside the drivers,
// which are their first users; the statement layer reads them through here.
#pragma once
#include <cstdint>

extern int32_t g_ctl;

// SET HOTKEY given a string: a length byte (0: none), the key bytes, and
// right behind them the 64 bytes of the text the key sends (the name of the
// program it CALLs). The HOTKEY system variable shows the first 76 bytes.
constexpr uint32_t kHotkeyKeyMax = 15;
constexpr uint32_t kHotkeyTextSize = 64;
extern uint8_t g_hotkey_string[1 + kHotkeyKeyMax + kHotkeyTextSize];
// SET HOTKEY given a number: the key code as a signed byte (0: none) and
// its 64 bytes of text.
extern int32_t g_hotkey_code;
extern uint8_t g_hotkey_code_text[kHotkeyTextSize];
// An input ended on the hot key; the main loop CALLs its program.
extern uint8_t g_hotkey_pending;
extern uint8_t g_input_no_lf;

// Removes both hot-key settings (SET HOTKEY with an empty text, and the
// start of a session).
void clear_hotkey_settings();
// The program the hot key CALLs: its text up to the first zero byte or
// blank. The length is 0 when no hot key is set.
const uint8_t* hotkey_program_name(uint32_t* length);
