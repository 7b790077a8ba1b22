#include "platform/clipboard.h"

#include <algorithm>

bool g_clipboard_refuse_open = false;

namespace {
HostWindow g_clipboard_owner = 0;
bool g_clipboard_is_open = false;
bool g_clipboard_holds_text = false;
std::vector<uint8_t> g_clipboard_block;
}  // namespace

bool clipboard_open(HostWindow owner) {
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
  return true;
}

bool clipboard_has_text() { return g_clipboard_holds_text; }

std::vector<uint8_t> clipboard_get_text() {
  if (!g_clipboard_holds_text) return {};
  auto end = std::find(g_clipboard_block.begin(), g_clipboard_block.end(), uint8_t{0});
  return std::vector<uint8_t>(g_clipboard_block.begin(), end);
}
