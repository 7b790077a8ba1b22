// Turns the bytes a host terminal sends (xterm, tmux, rxvt, the Linux
// console) into the key, character and mouse messages of the terminal
// window, as a keyboard and mouse would produce them: function keys, the
// cursor and editing keys with their modifiers, control characters as Ctrl
// with a letter, UTF-8 text as Windows-1252 characters, SGR mouse reports,
// focus reports (CSI I, CSI O) as focus gained and lost.
// A lone ESC is told from the start of a sequence by a short delay.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/host_window.h"

struct HostKeyDecoder {
  std::vector<uint8_t> pending;  // an incomplete sequence
  uint64_t pending_since = 0;    // when its first byte came
  uint32_t escape_delay_ms = 50;
  // The last left press, to make the second of two quick ones a double click.
  uint64_t last_press_ms = 0;
  intptr_t last_press_position = -1;
};

// Messages come out with window 0; the caller sends them to its window.
void host_keys_feed(HostKeyDecoder& decoder, const uint8_t* bytes, size_t length, uint64_t now_ms,
                    std::vector<HostMessage>& out);
// Ends what is pending once the delay has passed: a lone ESC is the Escape key.
void host_keys_flush(HostKeyDecoder& decoder, uint64_t now_ms, std::vector<HostMessage>& out);
// Milliseconds until a pending sequence is due for flushing; -1 when none.
int host_keys_wait_ms(const HostKeyDecoder& decoder, uint64_t now_ms);
// The Windows-1252 byte for a code point, or 0 when it has none.
uint8_t unicode_to_cp1252(uint32_t code_point);
