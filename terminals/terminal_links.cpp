#include "terminals/terminal_links.h"

int32_t g_ctl = 0;
uint8_t g_hotkey_string[33] = {};
int32_t g_hotkey_code = 0;
uint8_t g_hotkey_pending = 0;
uint8_t g_input_no_lf = 0;
