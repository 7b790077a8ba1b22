// The clipboard, kept inside the process: text copied from the terminal
// window can be pasted back into it. Opening it names the owner window, as
// the window system's clipboard does.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/host_window.h"

// False when another window has it open (or a test refuses it).
bool clipboard_open(HostWindow owner);
void clipboard_close();
void clipboard_empty();
// Takes the text block (zero-terminated bytes); the clipboard must be open.
bool clipboard_set_text(std::vector<uint8_t> block);
bool clipboard_has_text();
// The text up to its first zero byte; empty when there is none.
std::vector<uint8_t> clipboard_get_text();

// The host terminal whose clipboard gets copied text too (-1: none).
extern int g_clipboard_host_fd;

// Tests make the next opens fail.
extern bool g_clipboard_refuse_open;
