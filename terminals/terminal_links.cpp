#include "terminals/terminal_links.h"

__attribute__((weak)) int32_t g_ctl = 0;
__attribute__((weak)) uint8_t g_hotkey_string[33] = {};
__attribute__((weak)) int32_t g_hotkey_code = 0;
__attribute__((weak)) uint8_t g_hotkey_pending = 0;
__attribute__((weak)) uint8_t g_input_no_lf = 0;
