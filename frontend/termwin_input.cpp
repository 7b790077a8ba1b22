// The input half of the terminal window: the 64 KB ring that the terminal
// drivers read, model keys, and the key and character messages.
#include <cctype>
#include <cstring>
#include <string>

#include "engine/big_endian.h"
#include "frontend/termwin.h"
#include "platform/clipboard.h"

// Turns host messages, pasted text and model key codes into bytes in a window's input ring, which
// termwin_read_input takes out again one at a time. termwin_wnd_proc finds the window, makes it
// current and passes the message to a key, character or mouse handler. The handlers queue through
// g_termwin_current and not through their TermWindow argument, so the window has to be current
// before they run. A key press can leave kTwCharPending behind, which makes termwin_on_char
// swallow the Ctrl-C or Ctrl-V character that follows. The globals here are switches filled by
// termwin_read_mouse_settings.
uint8_t g_mouse_click = 0, g_mouse_rightclick = 0, g_mouse_dblclick = 0;
std::vector<std::array<uint8_t, 2>> g_mouse_controlkey;
std::string g_mouse_yesno;
uint8_t g_block_selection = 0, g_mouse_controlc = 0, g_mouse_controlv = 0;

namespace {


int escape_char() {
  return g_termwin_links.escape_char != nullptr ? g_termwin_links.escape_char() : 0x1B;
}
// Zero means that there is no quit key. Callers test for it before they compare, or a zero
// character would match.
int quit_char() { return g_termwin_links.quit_char != nullptr ? g_termwin_links.quit_char() : 0; }

void queue_bytes(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) termwin_queue_input(bytes[i]);
}

void queue_two(uint8_t a, uint8_t b) {
  termwin_queue_input(a);
  termwin_queue_input(b);
}

// Folds the case of value but not of word, so word has to be given in capitals: "off" matches
// "OFF". A null value matches nothing, which leaves a missing setting at its default.
bool equals_ignoring_case(const char* value, const char* word) {
  if (value == nullptr) return false;
  size_t n = std::strlen(word);
  if (std::strlen(value) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(value[i])) != word[i]) return false;
  return true;
}

}  // namespace

// Returns 0 when no window is current. A full ring beeps and drops the byte but still returns 1,
// so a 1 does not prove that the byte was stored.
int termwin_queue_input(uint8_t byte) {
  TermWindow* tw = g_termwin_current;
  if (tw == nullptr) return 0;
  if (tw->input_count >= static_cast<int32_t>(kInputRingSize)) {
    host_beep(0);
    return 1;
  }
  tw->input_ring[tw->input_write] = byte;
  // Read and write indices are equal both when the ring is empty and when it is full; input_count
  // tells the two apart and has to change with them.
  tw->input_write = (tw->input_write + 1) % kInputRingSize;
  ++tw->input_count;
  return 1;
}

// The table starts with a big-endian 16-bit size of the entries after it. An entry is a length
// byte that counts itself, a big-endian code and the bytes to send: 05 FF FF 1B 41 gives code -1
// the sequence 1B 41. The result points into the table and is not a copy.
bool find_key_sequence(const uint8_t* table, int16_t code, const uint8_t** sequence, size_t* length) {
  if (table == nullptr) return false;
  size_t total = load_be16(table);
  const uint8_t* p = table + 2;
  const uint8_t* end = p + total;
  while (p + 3 <= end) {
    size_t entry = p[0];
    // An entry needs 3 bytes for its length and code. A length of 0 would also leave p where it is
    // and loop forever.
    if (entry < 3 || p + entry > end) return false;  // a broken table ends the search
    if (static_cast<int16_t>(load_be16(p + 1)) == code) {
      *sequence = p + 3;
      *length = entry - 3;
      return true;
    }
    p += entry;
  }
  return false;
}

static bool find_model_key(int16_t code, const uint8_t** sequence, size_t* length) {
  if (g_termwin_links.task_key_table == nullptr) return false;
  return find_key_sequence(g_termwin_links.task_key_table(), code, sequence, length);
}

// A 1 says that the model has the key, even if its sequence is empty or did not fit in the ring.
// The click functions rely on it to decide whether a position follows.
int termwin_queue_key(int16_t code) {
  const uint8_t* sequence = nullptr;
  size_t length = 0;
  if (!find_model_key(code, &sequence, &length)) return 0;
  queue_bytes(sequence, length);
  return 1;
}

bool termwin_model_has_key(int16_t code) {
  const uint8_t* sequence = nullptr;
  size_t length = 0;
  return find_model_key(code, &sequence, &length);
}

int termwin_read_input(HostWindow window, uint8_t* out) {
  TermWindow* tw = termwin_from_hwnd(window);
  if (tw == nullptr) return -1;
  // Cleared before the count is tested, so a read that finds nothing still acknowledges the
  // escape.
  tw->flags &= static_cast<uint8_t>(~kTwEscapePosted);
  if (tw->input_count == 0) return 0;
  // The ring holds untranslated bytes. The national set in force at the read decides the result,
  // not the one in force when the key was pressed.
  uint8_t b = tw->input_ring[tw->input_read];
  tw->input_read = (tw->input_read + 1) % kInputRingSize;
  --tw->input_count;
  *out = tw->national_set != 0 ? termwin_national_in(tw->national_set, b) : b;
  return 1;
}

int32_t termwin_input_count(HostWindow window) {
  TermWindow* tw = termwin_from_hwnd(window);
  return tw == nullptr ? -1 : tw->input_count;
}

void termwin_drop_newest_input(HostWindow window, int32_t count) {
  TermWindow* tw = termwin_from_hwnd(window);
  if (tw == nullptr || count <= 0) return;
  // Asking for more than is queued empties the ring and does not step back past the read index.
  if (count > tw->input_count) count = tw->input_count;
  // The ring size is added first so that the unsigned index cannot drop below zero: write index 2
  // less 5 bytes gives 65533 in the 64 KB ring.
  tw->input_write = (tw->input_write + kInputRingSize - static_cast<uint32_t>(count)) % kInputRingSize;
  tw->input_count -= count;
  // Taken back as a read takes it: an escape it posted has been seen.
  tw->flags &= static_cast<uint8_t>(~kTwEscapePosted);
}

int termwin_has_selection(HostWindow window) {
  TermWindow* tw = termwin_from_hwnd(window);
  return tw != nullptr && tw->selection_count != 0 ? 1 : 0;
}

int termwin_paste(HostWindow window) {
  TermWindow* tw = termwin_from_hwnd(window);
  if (tw == nullptr) return 0;
  TermWindowCurrentScope current(tw);
  if (!clipboard_has_text()) return 1;
  std::vector<uint8_t> text = clipboard_get_text();
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR LF pair is queued as the CR alone, as the Enter key would send it; a lone LF is kept.
    if (text[i] == '\n' && i > 0 && text[i - 1] == '\r') continue;
    // Stops at a full ring, where termwin_queue_input would beep for the bytes still left.
    if (tw->input_count >= static_cast<int32_t>(kInputRingSize)) break;
    termwin_queue_input(text[i]);
  }
  return 1;
}

// With look_up zero the window argument is ignored and the current window gets the key.
int termwin_send_menu_key(HostWindow window, int look_up) {
  TermWindow* tw = look_up ? termwin_from_hwnd(window) : g_termwin_current;
  if (tw == nullptr) return 0;
  TermWindowCurrentScope current(tw);
  const uint8_t* text =
      g_termwin_links.hotkey_string != nullptr ? g_termwin_links.hotkey_string() : nullptr;
  // The string carries its length in its first byte. A non-empty one wins over the hotkey code.
  if (text != nullptr && text[0] != 0) {
    queue_bytes(text + 1, text[0]);
    return 1;
  }
  int code = g_termwin_links.hotkey_code != nullptr ? g_termwin_links.hotkey_code() : 0;
  if (code != 0) termwin_queue_key(static_cast<int16_t>(code));
  return 1;
}

// The modifier bits follow key messages, so a release that goes to another window would leave its
// bit set; this resets them.
void termwin_clear_modifiers(HostWindow window) {
  TermWindow* tw = termwin_from_hwnd(window);
  if (tw != nullptr) tw->modifiers = 0;
}

bool termwin_on_key_down(TermWindow& tw, uint32_t key, intptr_t lparam) {
  uint8_t mods = tw.modifiers;
  // One modifier is recorded at a time: 1 Shift, 2 Ctrl, 4 Alt. A second one is reported as
  // unhandled and leaves the first in force, except for Alt after Ctrl.
  if (key == kVkShift || key == kVkControl || key == kVkAlt) {
    if (mods == 0) {
      tw.modifiers = key == kVkShift ? 0x01 : key == kVkControl ? 0x02 : 0x04;
      return true;
    }
    // Windows reports AltGr as Ctrl followed by an extended Alt. Alt replaces Ctrl here, so
    // characters typed with AltGr do not reach the Ctrl shortcuts below.
    if (mods == 0x02 && key == kVkAlt) {
      tw.modifiers = 0x04;
      if (lparam & kKeyExtended) tw.flags |= kTwAltExtended;
      return true;
    }
    return false;
  }
  if (mods == 0x04) return false;
  if (mods == 0) {
    switch (key) {
      case kVkPageUp: termwin_queue_input(0x96); return true;
      case kVkPageDown: termwin_queue_input(0x97); return true;
      case kVkEnd: termwin_queue_input(0x82); return true;
      case kVkHome: termwin_queue_input(0x9F); return true;
      case kVkLeft: termwin_queue_input(0x9B); return true;
      case kVkUp: termwin_queue_input(0x99); return true;
      case kVkRight: termwin_queue_input(0x9C); return true;
      case kVkDown: termwin_queue_input(0x9A); return true;
      case kVkInsert: termwin_queue_input(0x9D); return true;
      case kVkDelete: termwin_queue_input(0x9E); return true;
      default: break;
    }
    // Function keys send 0x81 and a letter: F1 to F12 give A to L, and with Shift M to X. F3 is
    // 0x81 'C'.
    if (key >= kVkF1 && key <= kVkF12) {
      queue_two(0x81, static_cast<uint8_t>('A' + (key - kVkF1)));
      return true;
    }
    return false;
  }
  if (mods == 0x01) {
    if (key == kVkInsert) return termwin_queue_input(0x0A) != 0;
    if (key == kVkDelete) return termwin_queue_input(0x04) != 0;
    if (key >= kVkF1 && key <= kVkF12) {
      queue_two(0x81, static_cast<uint8_t>('M' + (key - kVkF1)));
      return true;
    }
    return false;
  }
  // Ctrl held.
  int quit = quit_char();
  // Adding 64 turns a control code into its letter key: quit code 3 matches the C key. Tested
  // before copying, so the quit key wins when both use the same letter.
  if (quit != 0 && key == static_cast<uint32_t>(quit + 64)) {
    host_send_message(tw.window, kMsgQuitNotice, 0, 0);
    tw.flags |= kTwEscapePosted;
    return true;
  }
  // Without a selection this falls through as unhandled, and Ctrl-C can still arrive as character
  // 3 and be queued.
  if (key == 'C' && g_mouse_controlc && tw.selection_count != 0) {
    static const uint8_t copy[] = {0x1B, 'C'};
    termwin_write(tw.window, copy, 2);
    tw.flags |= kTwCharPending;
    return true;
  }
  if (key == 'V' && g_mouse_controlv && clipboard_has_text()) {
    termwin_paste(tw.window);
    tw.flags |= kTwCharPending;
    return true;
  }
  return false;
}

bool termwin_on_key_up(TermWindow& tw, uint32_t key, intptr_t lparam) {
  uint8_t bit = key == kVkShift ? 0x01 : key == kVkControl ? 0x02 : key == kVkAlt ? 0x04 : 0;
  if (bit == 0) return false;
  tw.modifiers &= static_cast<uint8_t>(~bit);
  if (key == kVkAlt && (lparam & kKeyExtended)) tw.flags &= static_cast<uint8_t>(~kTwAltExtended);
  return true;
}

// Windows delivers F10 as a system key, so it is handled apart from the others. The letters follow
// the same count: 'J' is 'A' + 9 and 'V' is 'M' + 9.
bool termwin_on_system_key(TermWindow& tw, uint32_t key) {
  if (key != kVkF10) return false;
  if (tw.modifiers == 0) {
    queue_two(0x81, 'J');
    return true;
  }
  if (tw.modifiers == 0x01) {
    queue_two(0x81, 'V');
    return true;
  }
  return false;
}

bool termwin_on_char(TermWindow& tw, uint8_t character) {
  // The quit key acted on its key press; its character is not typed text
  // (a press that attached the monitor would leave it in the next line).
  if ((tw.modifiers & 0x02) && quit_char() != 0 && character == static_cast<uint8_t>(quit_char())) return true;
  // The escape character is announced and then queued as well, since this branch runs on to the
  // queueing below.
  if (character == escape_char()) {
    host_send_message(tw.window, kMsgEscapeNotice, 0, 0);
    tw.flags |= kTwEscapePosted;
  } else if ((tw.flags & kTwCharPending) && (character == 3 || character == 22)) {
    tw.flags &= static_cast<uint8_t>(~kTwCharPending);
    return true;
  }
  if (character == '\t' && tw.modifiers == 0x01)
    termwin_queue_input(0x98);
  else
    termwin_queue_input(character);
  return true;
}

intptr_t termwin_wnd_proc(HostWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  TermWindow* tw = termwin_from_hwnd(window);
  if (tw == nullptr) return 0;
  TermWindowCurrentScope current(tw);
  uint32_t key = static_cast<uint32_t>(wparam);
  switch (message) {
    case kMsgKeyDown:
      // A new key press or mouse action ends the wait for a swallowed character; otherwise a later
      // Ctrl-C or Ctrl-V could be lost.
      tw->flags &= static_cast<uint8_t>(~kTwCharPending);
      return termwin_on_key_down(*tw, key, lparam) ? 1 : 0;
    case kMsgKeyUp:
      return termwin_on_key_up(*tw, key, lparam) ? 1 : 0;
    case kMsgSysKeyDown:
      tw->flags &= static_cast<uint8_t>(~kTwCharPending);
      return termwin_on_system_key(*tw, key) ? 1 : 0;
    case kMsgChar:
      return termwin_on_char(*tw, static_cast<uint8_t>(wparam)) ? 1 : 0;
    case kMsgMouseMove:
    case kMsgLButtonDown:
    case kMsgLButtonDblClk:
    case kMsgRButtonDown:
    case kMsgRButtonUp:
    case kMsgMButtonDown:
      tw->flags &= static_cast<uint8_t>(~kTwCharPending);
      return termwin_on_mouse(*tw, message, lparam) ? 1 : 0;
    case kMsgLButtonUp:
      return termwin_on_mouse(*tw, message, lparam) ? 1 : 0;
    // A timer message has its id in wparam, so that is passed in the place of the mouse position.
    case kMsgTimer:
      return termwin_on_mouse(*tw, message, static_cast<intptr_t>(wparam)) ? 1 : 0;
    case kMsgPaint:
      termwin_paint(*tw, 0, 0, tw->rows - 1, tw->client_columns - 1);
      return 1;
    default:
      return 0;
  }
}

void termwin_read_mouse_settings(bool section_exists, const char* (*lookup)(const char* key)) {
  auto value = [&](const char* key) -> const char* { return lookup != nullptr ? lookup(key) : nullptr; };
  uint8_t on = section_exists ? 1 : 0;
  // These four are on when the section exists and need an explicit OFF. The three switches at the
  // end work the other way round and need an explicit ON.
  g_hotkey_display = g_mouse_click = g_mouse_rightclick = g_mouse_dblclick = on;
  if (section_exists) {
    if (equals_ignoring_case(value("mouse"), "OFF")) g_hotkey_display = 0;
    if (equals_ignoring_case(value("click"), "OFF")) g_mouse_click = 0;
    if (equals_ignoring_case(value("rightclick"), "OFF")) g_mouse_rightclick = 0;
    if (equals_ignoring_case(value("dblclick"), "OFF")) g_mouse_dblclick = 0;
  }
  g_mouse_controlkey.clear();
  // Reads up to eight pairs of an opening and a closing character, as in "<>,[]". Entries that are
  // not exactly two characters long are skipped, so a blank after the comma loses the pair.
  if (const char* keys = value("controlkey")) {
    std::string text(keys);
    size_t start = 0;
    while (start <= text.size() && g_mouse_controlkey.size() < 8) {
      size_t comma = text.find(',', start);
      std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (entry.size() == 2)
        g_mouse_controlkey.push_back({static_cast<uint8_t>(entry[0]), static_cast<uint8_t>(entry[1])});
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  g_mouse_yesno.clear();
  if (const char* yesno = value("yesno")) {
    size_t n = std::strlen(yesno);
    // An empty or longer text leaves the pattern empty, which makes termwin_click_choice decline.
    if (n >= 1 && n <= 6) g_mouse_yesno = yesno;
  }
  g_block_selection = equals_ignoring_case(value("smartcopy"), "ON") ? 1 : 0;
  g_mouse_controlc = equals_ignoring_case(value("controlc"), "ON") ? 1 : 0;
  g_mouse_controlv = equals_ignoring_case(value("controlv"), "ON") ? 1 : 0;
}
