/*
 * Holds the hot-key settings and finds the program text in them: a string key of valid length wins
 * over a numeric one, and clearing wipes both but leaves the pending flag alone.
 */
#include "terminals/terminal_links.h"

#include <cstring>

int32_t g_ctl = 0;
uint8_t g_hotkey_string[1 + kHotkeyKeyMax + kHotkeyTextSize] = {};
int32_t g_hotkey_code = 0;
uint8_t g_hotkey_code_text[kHotkeyTextSize] = {};
uint8_t g_hotkey_pending = 0;
uint8_t g_input_no_lf = 0;

void clear_hotkey_settings() {
  std::memset(g_hotkey_string, 0, sizeof g_hotkey_string);
  g_hotkey_code = 0;
  std::memset(g_hotkey_code_text, 0, sizeof g_hotkey_code_text);
}

const uint8_t* hotkey_program_name(uint32_t* length) {
  const uint8_t* text = nullptr;
  const uint32_t key = g_hotkey_string[0];
  if (key != 0 && key <= kHotkeyKeyMax) {
    // The text follows the key bytes directly: a 3-byte key puts it at index 4.
    text = g_hotkey_string + 1 + key;
  } else if (g_hotkey_code != 0) {
    text = g_hotkey_code_text;
  }
  uint32_t n = 0;
  while (text != nullptr && n < kHotkeyTextSize && text[n] != 0 && text[n] != ' ') ++n;
  *length = n;
  return text != nullptr ? text : g_hotkey_code_text;
}
