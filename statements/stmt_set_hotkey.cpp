// SET HOTKEY: the key (a string of bytes, or a key code) and the text it
// sends, the name of the program the key CALLs.
#include <cstring>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"
#include "terminals/terminal_links.h"

namespace {

constexpr int32_t kLowestKeyCode = -255;
constexpr int32_t kHighestKeyCode = 255;

void store_text(uint8_t* area, const uint8_t* text, uint32_t length) {
  std::memset(area, 0, kHotkeyTextSize);
  std::memcpy(area, text, length);
}

}  // namespace

ValueCell* stmt_set_hotkey(ValueCell* top) {
  const ValueCell& text = top[0];
  const ValueCell& key = top[1];
  ValueCell* result = top + 2;
  if (!text.is_string()) {
    raise_error(kErrSyntax);
    return result;
  }
  const uint32_t text_length = text.str_length();
  if (text_length > kHotkeyTextSize) {
    raise_error(kErrStringSize);
    return result;
  }
  const uint8_t* text_bytes = cell_string(text);
  if (key.is_string()) {
    if (text_length == 0) {
      clear_hotkey_settings();
      return result;
    }
    // The key goes in front of the text area, which leaves it 15 bytes.
    const uint32_t key_length = key.str_length();
    if (key_length > kHotkeyKeyMax) {
      raise_error(kErrRange);
      return result;
    }
    g_hotkey_string[0] = static_cast<uint8_t>(key_length);
    std::memcpy(g_hotkey_string + 1, cell_string(key), key_length);
    store_text(g_hotkey_string + 1 + key_length, text_bytes, text_length);
    g_hotkey_code = 0;
    return result;
  }
  if (key.kind() != kCellInteger) {
    raise_error(kErrRange);
    return result;
  }
  const int32_t code = key.int_value();
  if (code < kLowestKeyCode || code > kHighestKeyCode) {
    raise_error(kErrRange);
    return result;
  }
  if (text_length == 0) {
    clear_hotkey_settings();
    return result;
  }
  // The setting keeps the code's low byte, read back as a signed byte.
  g_hotkey_code = static_cast<int8_t>(static_cast<uint8_t>(code & 0xFF));
  store_text(g_hotkey_code_text, text_bytes, text_length);
  g_hotkey_string[0] = 0;
  return result;
}
