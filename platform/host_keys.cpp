/*
 * Decodes a terminal's byte stream into window messages. host_keys_feed appends bytes to the
 * decoder's pending buffer, and decode_pending consumes whole sequences from its front, sending
 * each to the escape, text or ASCII path; a sequence cut short stays for the next feed. The caller
 * sleeps no longer than host_keys_wait_ms says and then calls host_keys_flush, which types the
 * leftover bytes as plain keys. The decoder also remembers the last left press, so one decoder
 * must serve one input stream throughout.
 */
#include "platform/host_keys.h"

#include <string>

#include "frontend/termwin.h"
#include "platform/host_screen.h"

namespace {

// Modifier bits of the xterm parameter (the parameter less one).
constexpr int kModShift = 1;
constexpr int kModAlt = 2;
constexpr int kModCtrl = 4;

void emit(std::vector<HostMessage>& out, uint32_t message, uintptr_t wparam, intptr_t lparam = 0) {
  out.push_back(HostMessage{0, message, wparam, lparam});
}

void modifiers_down(std::vector<HostMessage>& out, int mods) {
  if (mods & kModShift) emit(out, kMsgKeyDown, kVkShift);
  if (mods & kModCtrl) emit(out, kMsgKeyDown, kVkControl);
  if (mods & kModAlt) emit(out, kMsgKeyDown, kVkAlt);
}

// Releases in the reverse order of modifiers_down, so that the presses nest: Shift, Ctrl, Alt
// down, then Alt, Ctrl, Shift up.
void modifiers_up(std::vector<HostMessage>& out, int mods) {
  if (mods & kModAlt) emit(out, kMsgKeyUp, kVkAlt);
  if (mods & kModCtrl) emit(out, kMsgKeyUp, kVkControl);
  if (mods & kModShift) emit(out, kMsgKeyUp, kVkShift);
}

// A key without a character: the cursor, editing and function keys.
void key_press(std::vector<HostMessage>& out, uint32_t vk, int mods) {
  modifiers_down(out, mods);
  // F10 is the window system's menu key: it comes as a system key.
  bool system = vk == kVkF10 || (mods & kModAlt);
  // The range takes in the keys numbered between Page Up and Down, which in the Windows numbering
  // are Page Down, End, Home and the arrows.
  intptr_t extended = (vk >= kVkPageUp && vk <= kVkDown) || vk == kVkInsert || vk == kVkDelete
                          ? kKeyExtended
                          : 0;
  emit(out, system ? kMsgSysKeyDown : kMsgKeyDown, vk, extended);
  emit(out, system ? kMsgSysKeyUp : kMsgKeyUp, vk, extended);
  modifiers_up(out, mods);
}

// A key with a character.
void char_press(std::vector<HostMessage>& out, uint32_t vk, uint8_t ch, int mods) {
  modifiers_down(out, mods);
  // With Alt held, the key and its character go out as system messages in place of the plain ones.
  if (mods & kModAlt) {
    emit(out, kMsgSysKeyDown, vk);
    emit(out, kMsgSysChar, ch);
    emit(out, kMsgSysKeyUp, vk);
  } else {
    // A vk of 0 means that no key is known for the character, so only the character message is
    // sent.
    if (vk != 0) emit(out, kMsgKeyDown, vk);
    emit(out, kMsgChar, ch);
    if (vk != 0) emit(out, kMsgKeyUp, vk);
  }
  modifiers_up(out, mods);
}

// A byte below 0x80 typed alone.
void ascii_press(std::vector<HostMessage>& out, uint8_t b, int mods) {
  // These bytes are also Ctrl+I, Ctrl+M, Ctrl+[ and Ctrl+H; taking them first makes them the named
  // keys, without Ctrl.
  switch (b) {
    case 0x09: char_press(out, kVkTab, 0x09, mods); return;
    case 0x0D: char_press(out, kVkReturn, 0x0D, mods); return;
    case 0x1B: char_press(out, kVkEscape, 0x1B, mods); return;
    case 0x08:
    case 0x7F: char_press(out, kVkBack, 0x08, mods); return;
    case 0x00: return;  // Ctrl+Space: no character
    default: break;
  }
  if (b < 0x20) {
    // Ctrl with a letter (or with one of @ [ \ ] ^ _).
    uint32_t vk = b <= 0x1A ? static_cast<uint32_t>('A' + b - 1) : 0;
    // Byte 0x03 gives vk 'C' with Ctrl added to the modifiers, while the character stays 0x03.
    // Bytes 0x1C to 0x1F have no vk.
    char_press(out, vk, b, mods | kModCtrl);
    return;
  }
  uint32_t vk = 0;
  // Letters of either case share the upper-case key code; the case survives only in the character,
  // and no Shift press is made up for 'A'. Punctuation keeps vk 0.
  if (b >= 'a' && b <= 'z') vk = b - 'a' + 'A';
  else if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == ' ') vk = b;
  char_press(out, vk, b, mods);
}

// The key of "ESC [ n ~".
uint32_t tilde_key(int n) {
  switch (n) {
    case 1: case 7: return kVkHome;
    case 2: return kVkInsert;
    case 3: return kVkDelete;
    case 4: case 8: return kVkEnd;
    case 5: return kVkPageUp;
    case 6: return kVkPageDown;
    // The numbering skips 16 and 22, hence three runs: 15 is F5, 17 is F6, 21 is F10 and 23 is
    // F11.
    case 11: case 12: case 13: case 14: case 15: return kVkF1 + static_cast<uint32_t>(n - 11);
    case 17: case 18: case 19: case 20: case 21: return kVkF1 + 5 + static_cast<uint32_t>(n - 17);
    case 23: case 24: return kVkF1 + 10 + static_cast<uint32_t>(n - 23);
    default: return 0;
  }
}

// The key of a final letter (CSI or SS3).
uint32_t letter_key(uint8_t final) {
  switch (final) {
    case 'A': return kVkUp;
    case 'B': return kVkDown;
    case 'C': return kVkRight;
    case 'D': return kVkLeft;
    case 'H': return kVkHome;
    case 'F': return kVkEnd;
    case 'P': return kVkF1;
    case 'Q': return kVkF1 + 1;
    case 'R': return kVkF1 + 2;
    case 'S': return kVkF1 + 3;
    default: return 0;
  }
}

// Parameter 5 gives 4, which is Ctrl; 6 gives 5, Ctrl with Shift. Values outside 2 to 16 count as
// no modifier.
int modifier_bits(int parameter) { return parameter >= 2 && parameter <= 16 ? parameter - 1 : 0; }

void mouse_report(HostKeyDecoder& d, const std::vector<int>& p, bool release, uint64_t now,
                  std::vector<HostMessage>& out) {
  if (p.size() < 3) return;
  // Reports count cells from 1, so column 1 becomes x 0. The position sent is the top left pixel
  // of the cell.
  int button = p[0], x = p[1] - 1, y = p[2] - 1;
  if (x < 0 || y < 0 || x > 4000 || y > 4000) return;
  intptr_t position = host_pack_position(x * g_cell_width, y * g_cell_height);
  if (button & 64) return;  // wheel
  bool motion = (button & 32) != 0;
  int which = button & 3;
  if (motion) {
    // The move carries 1 only while the left button is held; with another button or none it
    // carries 0.
    emit(out, kMsgMouseMove, which == 0 ? 1 : 0, position);
    return;
  }
  if (which == 0) {
    if (release) {
      emit(out, kMsgLButtonUp, 0, position);
      return;
    }
    // Positions are compared by whole cells, so the second press must fall on the same cell within
    // the double-click time.
    bool second = d.last_press_position == position && now - d.last_press_ms <= host_double_click_ms();
    emit(out, second ? kMsgLButtonDblClk : kMsgLButtonDown, 1, position);
    d.last_press_ms = now;
    // A double click clears the remembered position, so a third quick press starts over as a
    // single one.
    d.last_press_position = second ? -1 : position;
  } else if (which == 2) {
    emit(out, release ? kMsgRButtonUp : kMsgRButtonDown, 0, position);
  } else if (which == 1 && !release) {
    emit(out, kMsgMButtonDown, 0, position);
  }
}

enum class Parse { kDone, kNeedMore };

// Decodes one sequence that starts with ESC at p[0]; `used` is its length.
Parse parse_escape(HostKeyDecoder& d, const uint8_t* p, size_t n, uint64_t now, size_t& used,
                   std::vector<HostMessage>& out) {
  if (n < 2) return Parse::kNeedMore;
  uint8_t second = p[1];
  if (second == '[' || second == 'O') {
    // CSI or SS3: parameter bytes 0x30-0x3F, intermediates, then a final byte.
    size_t i = 2;
    if (second == '[' && i < n && p[i] == '[') {  // the Linux console's F1-F5
      if (n < 4) return Parse::kNeedMore;
      used = 4;
      if (p[3] >= 'A' && p[3] <= 'E') key_press(out, kVkF1 + (p[3] - 'A'), 0);
      return Parse::kDone;
    }
    while (i < n && p[i] >= 0x20 && p[i] <= 0x3F) ++i;
    if (i >= n) {
      // Past 64 bytes without a final byte the bytes are dropped with no message, so that endless
      // parameters cannot hold up the input.
      if (i > 64) {  // not a key: give the bytes up
        used = i;
        return Parse::kDone;
      }
      return Parse::kNeedMore;
    }
    uint8_t final = p[i];
    used = i + 1;
    if (final < 0x40 || final > 0x7E) {  // broken: drop the introducer only
      // Only ESC and the byte after it go; the rest is decoded again as typed input. After ESC [ 1
      // and a carriage return, '1' and Return are still typed.
      used = 2;
      return Parse::kDone;
    }
    std::vector<int> params;
    bool private_marker = false;
    // -1 marks a parameter without digits. "1;5" gives {1, 5}, ";5" gives {0, 5}, and no text at
    // all leaves the list empty, which the focus test below relies on.
    int value = -1;
    for (size_t k = 2; k < i; ++k) {
      uint8_t c = p[k];
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value) * 10 + (c - '0');
        // Capping after each digit keeps the next multiplication by ten within an int.
        if (value > 100000) value = 100000;
      } else if (c == ';') {
        params.push_back(value < 0 ? 0 : value);
        value = -1;
      } else if (c == '<') {
        private_marker = true;
      }
    }
    if (value >= 0 || !params.empty()) params.push_back(value < 0 ? 0 : value);
    if (private_marker) {
      if (final == 'M' || final == 'm') mouse_report(d, params, final == 'm', now, out);
      return Parse::kDone;
    }
    int mods = 0;
    if (final == '~') {
      uint32_t vk = params.empty() ? 0 : tilde_key(params[0]);
      if (params.size() >= 2) mods = modifier_bits(params[1]);
      if (vk != 0) key_press(out, vk, mods);
      return Parse::kDone;
    }
    if (final == 'Z') {  // Shift+Tab
      char_press(out, kVkTab, 0x09, kModShift);
      return Parse::kDone;
    }
    if (second == '[' && params.empty() && (final == 'I' || final == 'O')) {  // focus reports
      emit(out, final == 'I' ? kMsgSetFocus : kMsgKillFocus, 0);
      return Parse::kDone;
    }
    // The modifier is normally the second parameter: ESC [ 1 ; 5 C is Right with Ctrl. The SS3
    // form may carry it as the only one, as in ESC O 5 P.
    if (params.size() >= 2) mods = modifier_bits(params[1]);
    else if (second == 'O' && params.size() == 1) mods = modifier_bits(params[0]);
    uint32_t vk = letter_key(final);
    if (vk != 0) key_press(out, vk, mods);
    return Parse::kDone;  // other reports (answers) are not keys
  }
  // ESC with a key: that key with Alt.
  used = 2;
  if (second == 0x1B) {  // two ESCs: the first stands alone
    // The second ESC is left in the buffer, since it may start a sequence itself: ESC ESC [ A
    // gives Escape, then Up.
    used = 1;
    ascii_press(out, 0x1B, 0);
    return Parse::kDone;
  }
  if (second < 0x80) {
    ascii_press(out, second, kModAlt);
    return Parse::kDone;
  }
  used = 1;  // a text byte follows: ESC alone
  ascii_press(out, 0x1B, 0);
  return Parse::kDone;
}

// Decodes one UTF-8 character; a byte that starts none is taken as 1252.
Parse parse_text(const uint8_t* p, size_t n, size_t& used, std::vector<HostMessage>& out) {
  uint8_t b = p[0];
  // Length by lead byte. Bytes 0x80 to 0xC1 start no character and count as one byte.
  size_t length = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
  if (b >= 0xF5) length = 1;
  if (length > 1) {
    for (size_t k = 1; k < length; ++k) {
      if (k >= n) return Parse::kNeedMore;
      // A lead byte without its continuation is taken alone: 0xE9 followed by 'a' types the single
      // byte 0xE9, then 'a'.
      if ((p[k] & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
  }
  used = length;
  if (length == 1) {
    char_press(out, 0, b, 0);
    return Parse::kDone;
  }
  // The lead byte gives its low bits and each further byte six more: E2 82 AC becomes 2, 0x82,
  // then 0x20AC, typed as byte 0x80.
  uint32_t cp = length == 2 ? (b & 0x1Fu) : length == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[k] & 0x3Fu);
  uint8_t ch = unicode_to_cp1252(cp);
  // A character the set lacks is typed as '?', as the piped console reads it.
  char_press(out, 0, ch != 0 ? ch : '?', 0);
  return Parse::kDone;
}

// Consumes from the front until the buffer is empty or a sequence is incomplete. With flush set
// nothing may stay: the first byte of an incomplete sequence becomes a key and decoding resumes
// behind it, so a leftover ESC [ 1 types Escape, '[' and '1'.
void decode_pending(HostKeyDecoder& d, uint64_t now, bool flush, std::vector<HostMessage>& out) {
  size_t start = 0;
  std::vector<uint8_t>& buf = d.pending;
  while (start < buf.size()) {
    const uint8_t* p = buf.data() + start;
    size_t n = buf.size() - start;
    size_t used = 1;
    Parse r;
    if (p[0] == 0x1B) {
      r = parse_escape(d, p, n, now, used, out);
      if (r == Parse::kNeedMore && flush) {
        ascii_press(out, 0x1B, 0);  // the ESC was a key of its own
        used = 1;
        r = Parse::kDone;
      }
    } else if (p[0] >= 0x80) {
      r = parse_text(p, n, used, out);
      if (r == Parse::kNeedMore && flush) {
        char_press(out, 0, p[0], 0);
        used = 1;
        r = Parse::kDone;
      }
    } else {
      ascii_press(out, p[0], 0);
      r = Parse::kDone;
    }
    if (r == Parse::kNeedMore) break;
    start += used;
  }
  // Erased once after the loop, because p points into the buffer while it runs.
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace

uint8_t unicode_to_cp1252(uint32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<uint8_t>(cp);
  // Unassigned bytes map to 0 and cp is at least 0x80 here, so they never match.
  for (int b = 0x80; b <= 0x9F; ++b)
    if (cp1252_to_unicode(static_cast<uint8_t>(b)) == cp) return static_cast<uint8_t>(b);
  return 0;
}

void host_keys_feed(HostKeyDecoder& d, const uint8_t* bytes, size_t length, uint64_t now_ms,
                    std::vector<HostMessage>& out) {
  if (length == 0) return;
  // The old size tells whether the leftover began in this call: its start offset is the total less
  // what remains. If ESC was already waiting and '[' arrives, the offset 0 is below the old size
  // 1, so the first ESC's time stands.
  size_t old_size = d.pending.size();
  d.pending.insert(d.pending.end(), bytes, bytes + length);
  decode_pending(d, now_ms, false, out);
  // A sequence left incomplete that began in these bytes waits from now.
  if (!d.pending.empty() && old_size + length - d.pending.size() >= old_size) d.pending_since = now_ms;
}

void host_keys_flush(HostKeyDecoder& d, uint64_t now_ms, std::vector<HostMessage>& out) {
  if (d.pending.empty() || now_ms - d.pending_since < d.escape_delay_ms) return;
  decode_pending(d, now_ms, true, out);
}

int host_keys_wait_ms(const HostKeyDecoder& d, uint64_t now_ms) {
  if (d.pending.empty()) return -1;
  // The same limit as in host_keys_flush, so a result of 0 means a flush now will act. Pending
  // since 1000 with a delay of 50, at 1020 the wait is 30.
  uint64_t due = d.pending_since + d.escape_delay_ms;
  return due <= now_ms ? 0 : static_cast<int>(due - now_ms);
}
