/*
 * Keeps one block of copied text in process-wide variables and mirrors each new block to the host
 * terminal as an OSC 52 sequence. An open flag lets one holder in at a time: emptying and setting
 * need it, while asking for the text and reading it do not. The block is stored whole and cut at
 * its first zero byte only when it is read or sent.
 */
#include "platform/clipboard.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/host_text.h"

bool g_clipboard_refuse_open = false;
int g_clipboard_host_fd = -1;

namespace {

// The text to the host terminal's clipboard as well (OSC 52), in UTF-8.
void send_to_host_clipboard(const std::vector<uint8_t>& block) {
  if (g_clipboard_host_fd < 0) return;
  std::string text;
  for (uint8_t b : block) {
    if (b == 0) break;
    append_system_char_as_utf8(text, b);
  }
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "\x1b]52;c;";
  for (size_t i = 0; i < text.size(); i += 3) {
    // Three bytes make four digits of 6 bits. Bytes past the end count as 0 and their digits
    // become '=': a lone "A" (0x41) gives "QQ==".
    const uint32_t n = (static_cast<uint8_t>(text[i]) << 16) |
                       (i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) << 8 : 0) |
                       (i + 2 < text.size() ? static_cast<uint8_t>(text[i + 2]) : 0);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? digits[n & 63] : '=';
  }
  out += "\x07";
  if (write(g_clipboard_host_fd, out.data(), out.size()) < 0) {
    // The process's own clipboard has the text all the same.
  }
}

HostWindow g_clipboard_owner = 0;
bool g_clipboard_is_open = false;
bool g_clipboard_holds_text = false;
std::vector<uint8_t> g_clipboard_block;
}  // namespace

bool clipboard_open(HostWindow owner) {
  // The owner is not compared, so a second open fails even for the window that holds it.
  if (g_clipboard_refuse_open || g_clipboard_is_open) return false;
  g_clipboard_is_open = true;
  g_clipboard_owner = owner;
  return true;
}

void clipboard_close() {
  g_clipboard_is_open = false;
  g_clipboard_owner = 0;
}

void clipboard_empty() {
  if (!g_clipboard_is_open) return;
  g_clipboard_block.clear();
  g_clipboard_holds_text = false;
}

bool clipboard_set_text(std::vector<uint8_t> block) {
  if (!g_clipboard_is_open) return false;
  g_clipboard_block = std::move(block);
  g_clipboard_holds_text = true;
  send_to_host_clipboard(g_clipboard_block);
  return true;
}

bool clipboard_has_text() { return g_clipboard_holds_text; }

std::vector<uint8_t> clipboard_get_text() {
  if (!g_clipboard_holds_text) return {};
  auto end = std::find(g_clipboard_block.begin(), g_clipboard_block.end(), uint8_t{0});
  return std::vector<uint8_t>(g_clipboard_block.begin(), end);
}
