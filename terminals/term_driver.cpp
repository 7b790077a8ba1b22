/*
 * Serves a channel's requests on a character terminal: term_driver sets g_term_device, prepares
 * the output buffer, opens the line if needed and then goes by g_io_op. Written text passes
 * through term_write, which splits it into plain runs and mnemonics begun by an escape byte; both
 * collect in one output buffer, move the tracked cursor and mark a screen image of '1' and '0'
 * cells. Reading goes from the transport into the input area, through key matching and into the
 * record of the I/O buffer. Helpers without a device parameter rely on g_term_device being set
 * first.
 */
#include "terminals/term_driver.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "terminals/host_console.h"
#include "terminals/output_record.h"
#include "terminals/terminal_links.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"

// The next free byte of the output buffer. Its distance from s_out_base is the number of bytes
// waiting, so it must move together with the free count.
uint8_t* g_term_out_pos = nullptr;
int32_t g_term_out_free = 0;
// Points just behind an SL mnemonic, into the bytes handed to term_write. It is no copy and means
// nothing after that call, so term_write clears it on entry.
const uint8_t* g_model_load_text = nullptr;
uint8_t g_model_load_active = 0;
DeviceRecord* g_term_device = nullptr;

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kStmtInput = 41;
constexpr uint8_t kStmtInputRecord = 74;
constexpr uint8_t kStmtWriteRecord = 79;
constexpr uint8_t kStmtInputEdt = 95;
constexpr uint8_t kStmtInputEdtRecord = 96;
constexpr uint32_t kStatusUndefinedMnemonic = kStatusFailed | kStatusMnemonic;
constexpr uint32_t kStatusTimeout = kStatusFailed | kStatusHeld;

uint8_t* s_out_base = nullptr;
int32_t s_out_size = 0;

TerminalState& state() { return terminal_state(g_term_device); }
uint8_t* model() { return device_model(state()); }
uint16_t flags() { return model_word(model(), kModelFlags); }
void set_flags(uint16_t f) { set_model_word(model(), kModelFlags, f); }

void load_output_buffer() {
  DeviceRecord* d = g_term_device;
  if (d != nullptr && d->second_buffer != nullptr) {
    s_out_base = d->second_buffer;
    s_out_size = static_cast<int32_t>(kTerminalOutputBytes);
  } else {
    s_out_base = state().output.data();
    s_out_size = static_cast<int32_t>(state().output.size());
  }
  g_term_out_pos = s_out_base;
  g_term_out_free = s_out_size;
}

bool has_image() { return !state().screen_image.empty(); }

void image_scroll() {
  if (has_image()) term_screen_delete_row(0);
}

// The record area of the I/O buffer behind the channel's key.
uint8_t* record_area() { return g_io_buffer + g_cur_channel.key_length; }
// The record is laid out as key, two length bytes, data: a 512-byte buffer with a 10-byte key
// leaves 500 for data. The cap of 65535 is the largest length two bytes can hold, and 0 tells
// callers that no record fits.
size_t record_capacity() {
  const uint64_t key = g_cur_channel.key_length;
  if (g_io_buffer == nullptr || key + 2 > g_io_buffer_size) return 0;
  const uint64_t room = g_io_buffer_size - key - 2;
  return room > 65535 ? 65535 : static_cast<size_t>(room);
}


// A text run: the bytes go out, the cursor follows them.
void write_text_run(const uint8_t* bytes, size_t n) {
  TerminalState& s = state();
  if (n == 0) return;
  if ((flags() & kModelAttributeCharFlag) && bytes[0] == ' ') {
    const uint8_t a = model()[kModelAttributeChar];
    term_put_bytes(&a, 1);
    term_put_bytes(bytes + 1, n - 1);
  } else {
    term_put_bytes(bytes, n);
  }
  const uint8_t mark = s.background ? '1' : '0';
  // An image all '0' that the text marks '0' stays as it is: only the
  // cursor moves (and the rows it scrolls are all '0' too).
  const bool marking = mark == '1' || s.image_marked;
  // Marked a row's rest at a time.
  for (size_t i = 0; i < n;) {
    size_t k = 1;
    // A step reaches at most the screen's last cell. On 80 by 24, 50 bytes from cursor 1900 go as
    // 20 cells up to 1920, one scroll back to 1840, then 30 more to 1870.
    if (s.cursor < s.cells) k = std::min<size_t>(n - i, s.cells - s.cursor);
    const size_t end = marking ? std::min<size_t>(s.cursor + k, s.screen_image.size()) : 0;
    if (s.cursor < end) {
      std::fill(s.screen_image.begin() + s.cursor, s.screen_image.begin() + end, mark);
      if (mark == '1') s.image_marked = true;
    }
    s.cursor += static_cast<uint32_t>(k);
    i += k;
    while (s.cursor >= s.cells) {
      s.cursor -= s.columns;
      image_scroll();
    }
  }
}

// Hexadecimal digit pairs to bytes in place; false on another character.
bool hex_to_bytes(uint8_t* text, size_t length, size_t* produced) {
  auto digit = [](uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  size_t out = 0, i = 0;
  // An odd count lets the first digit stand alone: "ABC" gives 0x0A, 0xBC. Writing in place works
  // because the output never overtakes the digits still to be read.
  if (length % 2 == 1) {
    const int d = digit(text[0]);
    if (d < 0) return false;
    text[out++] = static_cast<uint8_t>(d);
    i = 1;
  }
  for (; i < length; i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    text[out++] = static_cast<uint8_t>(hi * 16 + lo);
  }
  *produced = out;
  return true;
}

// "EL": the text since "SL" becomes the device's model. False: undefined.
bool finish_model_load(const uint8_t* bytes, size_t at) {
  if (!g_model_load_active || g_model_load_text == nullptr) return false;
  const uint8_t* start = g_model_load_text;
  g_model_load_active = 0;
  g_model_load_text = nullptr;
  if (start > bytes + at) return false;
  const int loaded = load_model_text(g_term_device, std::vector<uint8_t>(start, bytes + at));
  // Text that is not hexadecimal sets its own error number. True is returned all the same, so that
  // term_exec_mnemonic does not add the undefined mnemonic status to it.
  if (loaded < 0) {
    g_error_number = kErrVariableUsage;
    g_io_status |= kStatusFailed | kStatusErrorNumber;
    return true;
  }
  return loaded == 1;
}

// Runs a model entry: the extra bytes' effects, the sequence, the padding.
void run_model_entry(const uint8_t* e) {
  TerminalState& s = state();
  const uint32_t c = s.columns, cells = s.cells;
  uint32_t pad = 0, scroll_pad = 0;
  bool scroll = false, image_scrolls = false;
  // An entry holds its total length in e[0] and, from e[3], a count k that includes itself, k - 1
  // effect bytes, and then the sequence to send. With length 9 and k 3 the effects are e[4] and
  // e[5] and the sequence is e[6] to e[8].
  const size_t length = e[0];
  const size_t k = length > 3 ? e[3] : 0;
  for (size_t x = 1; x < k && 3 + x < length; ++x) {
    const uint8_t b = e[3 + x];
    uint32_t& p = s.cursor;
    const uint32_t row_start = p - p % c, last_row = cells - c;
    // The low five bits count pad characters, so 0x85 adds 5. Counts from the 0xA0 range are kept
    // apart and join in after the loop if an effect asked for a scroll.
    if (b >= 0x80 && b <= 0x9F) pad += b & 0x1F;
    else if (b >= 0xA0 && b <= 0xBF) scroll_pad += b & 0x1F;
    else if (b >= 0xC0 && b <= 0xCF) { if (b & 0x04) s.background = true; }
    else if (b >= 0xD0 && b <= 0xDF) { if (b & 0x04) s.background = false; }
    else if (b >= 0xE0 && b <= 0xEF) {
      // On an 80 by 24 screen with the cursor at 1850, in the last row, which begins at 1840: 0xE0
      // goes to 1840 and scrolls, 0xE1 stays and scrolls, 0xE4 wraps to 0, and 0xE5 wraps to 10 in
      // the top row. From 10, 0xE6 goes back to 1850.
      switch (b) {
        case 0xE0: if (row_start >= last_row) { p = row_start; scroll = image_scrolls = true; } else p = row_start + c; break;
        case 0xE1: if (row_start >= last_row) scroll = image_scrolls = true; else p += c; break;
        // Going up from the top row pads like a scroll, but nothing moves
        // off the top of the image.
        case 0xE2: if (p < c) scroll = true; else p -= c; break;
        case 0xE3: if (p > 0) --p; break;
        case 0xE4: p = row_start >= last_row ? 0 : row_start + c; break;
        case 0xE5: p = p + c >= cells ? p % c : p + c; break;
        case 0xE6: p = p < c ? last_row + p % c : p - c; break;
        case 0xE7: p = p == 0 ? cells - 1 : p - 1; break;
        case 0xE8: p = row_start; break;
        case 0xE9: if (p % c != 0) --p; break;
        case 0xEA: p = 0; break;
        default: break;
      }
    } else if (b >= 0xF0 && has_image()) {
      switch (b) {
        case 0xF0: term_screen_clear(); break;
        case 0xF1: term_screen_clear_to_row_end(); break;
        case 0xF2: term_screen_delete_row(static_cast<int>(p / c)); break;
        case 0xF3: term_screen_insert_row(static_cast<int>(p / c)); break;
        case 0xF4: if (row_start >= last_row) scroll = image_scrolls = true; break;
        case 0xF5: term_clear_foreground(); break;
        case 0xF6: term_screen_insert_row(0); break;
        default: break;
      }
    }
  }
  if (3 + k <= length) term_put_bytes(e + 3 + k, length - 3 - k);
  if (scroll) {
    pad += scroll_pad;
    if (image_scrolls) image_scroll();
  }
  if (pad > 0) term_put_repeated(model()[kModelPadChar], pad);
}

}  // namespace

// ---- output buffer ----------------------------------------------------------

bool take_coordinate(const uint8_t* bytes, size_t& at, size_t length, uint32_t& value) {
  if (at >= length) return false;
  // The value 255 announces a two-byte coordinate, high byte first: 255, 1, 44 is 300. A cut-off
  // one returns false and leaves the index where it was.
  if (bytes[at] != 255) {
    value = bytes[at++];
    return true;
  }
  if (at + 3 > length) return false;
  value = load_be16(bytes + at + 1);
  at += 3;
  return true;
}

void term_flush_output() {
  const size_t used = static_cast<size_t>(g_term_out_pos - s_out_base);
  if (used > 0) terminal_write(g_term_device, s_out_base, used);
  g_term_out_pos = s_out_base;
  g_term_out_free = s_out_size;
}

void term_put_bytes(const uint8_t* bytes, size_t length) {
  while (length > 0) {
    // A full buffer is flushed when the next byte needs room, not when it fills. With 10 bytes
    // free in a buffer of 16, 25 bytes go as 10, a flush, then 15, which stay until the next
    // flush.
    if (g_term_out_free <= 0) term_flush_output();
    const size_t n = std::min(length, static_cast<size_t>(g_term_out_free));
    std::memcpy(g_term_out_pos, bytes, n);
    g_term_out_pos += n;
    g_term_out_free -= static_cast<int32_t>(n);
    bytes += n;
    length -= n;
  }
}

void term_put_repeated(uint8_t byte, size_t count) {
  while (count > 0) {
    if (g_term_out_free <= 0) term_flush_output();
    const size_t n = std::min(count, static_cast<size_t>(g_term_out_free));
    std::memset(g_term_out_pos, byte, n);
    g_term_out_pos += n;
    g_term_out_free -= static_cast<int32_t>(n);
    count -= n;
  }
}

void term_put_decimal(uint16_t value) {
  const std::string digits = std::to_string(value);
  term_put_bytes(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
}

// Sends the model's cursor template: a length n, the places of row and column, then n - 2 bytes to
// send. At the two places the template byte is added to the coordinate. In decimal form the
// template 8, 2, 4, 27, '[', 1, ';', 1, 'H' turns row 4, column 9 into ESC [5;10H. The tracked
// cursor is not changed here; callers set it.
void term_cursor_to(int row, int column) {
  const uint8_t* m = model();
  const size_t at = model_word(m, kModelCursorTemplate);
  const std::vector<uint8_t>& block = state().model;
  if (at == 0 || at + 3 > block.size()) return;
  const uint8_t n = m[at];
  if (n <= 2 || at + 1 + n > block.size()) return;
  const uint8_t row_at = m[at + 1], column_at = m[at + 2];
  const bool decimal = flags() & kModelDecimalCursor;
  for (uint32_t i = 0; i + 2 < n; ++i) {
    const uint8_t b = m[at + 3 + i];
    if (i == row_at || i == column_at) {
      const int v = b + (i == row_at ? row : column);
      if (decimal) {
        term_put_decimal(static_cast<uint16_t>(v));
      } else {
        const uint8_t one = static_cast<uint8_t>(v);
        term_put_bytes(&one, 1);
      }
    } else {
      term_put_bytes(&b, 1);
    }
  }
}

void term_pass_through(const uint8_t* bytes, size_t length) { term_put_bytes(bytes, length); }

// ---- screen image -----------------------------------------------------------

void term_screen_clear() {
  TerminalState& s = state();
  std::fill(s.screen_image.begin(), s.screen_image.end(), '0');
  // The code here keeps to the rule that the image holds no '1' while image_marked is false, which
  // lets row moves and plain text skip it. The reverse does not hold: clearing part of a row may
  // remove the last mark and leave the flag set.
  s.image_marked = false;
}

void term_screen_clear_to_row_end() {
  TerminalState& s = state();
  if (!has_image()) return;
  const uint32_t end = s.cursor - s.cursor % s.columns + s.columns;
  for (uint32_t i = s.cursor; i < end && i < s.screen_image.size(); ++i) s.screen_image[i] = '0';
}

void term_screen_delete_row(int row) {
  TerminalState& s = state();
  if (!s.image_marked || !has_image() || row < 0 || row >= s.rows) return;
  auto& img = s.screen_image;
  const size_t c = s.columns;
  std::copy(img.begin() + static_cast<std::ptrdiff_t>((row + 1) * c), img.end(),
            img.begin() + static_cast<std::ptrdiff_t>(row * c));
  std::fill(img.end() - static_cast<std::ptrdiff_t>(c), img.end(), '0');
}

void term_screen_insert_row(int row) {
  TerminalState& s = state();
  if (!s.image_marked || !has_image() || row < 0 || row >= s.rows) return;
  auto& img = s.screen_image;
  const size_t c = s.columns;
  // Copied from the end because source and target overlap with the target further on; a forward
  // copy would overwrite rows before they were moved. The last row drops off.
  std::copy_backward(img.begin() + static_cast<std::ptrdiff_t>(row * c), img.end() - static_cast<std::ptrdiff_t>(c),
                     img.end());
  std::fill(img.begin() + static_cast<std::ptrdiff_t>(row * c), img.begin() + static_cast<std::ptrdiff_t>((row + 1) * c),
            '0');
}

void term_screen_mark(uint32_t from, uint32_t count) {
  TerminalState& s = state();
  const uint8_t mark = s.background ? '1' : '0';
  for (uint32_t i = from; i < from + count && i < s.screen_image.size(); ++i) {
    s.screen_image[i] = mark;
    if (mark == '1') s.image_marked = true;
  }
}

void term_clear_foreground() {
  TerminalState& s = state();
  if (!has_image() || !s.image_marked) return;
  auto& img = s.screen_image;
  const size_t cells = img.size();
  size_t i = 0;
  while (i < cells) {
    if (img[i] != '1') {
      ++i;
      continue;
    }
    while (i < cells && img[i] == '1') ++i;
    // A run of '0' cells behind marked ones is blanked on the terminal by addressing its start. In
    // a ten-cell image 1111000100, cells 4 to 6 get three blanks; the last run, 8 to 9, gets one,
    // at 8.
    const size_t start = i;
    while (i < cells && img[i] == '0') ++i;
    // A blank in the screen's last cell would scroll the screen: the last
    // cell is left as it is.
    const size_t end = i >= cells ? cells - 1 : i;
    if (end > start) {
      term_cursor_to(static_cast<int>(start / s.columns), static_cast<int>(start % s.columns));
      term_put_repeated(' ', end - start);
      s.cursor = static_cast<uint32_t>(end);
    }
  }
  std::fill(img.begin(), img.end(), '0');
  s.image_marked = false;
}

// ---- writing ------------------------------------------------------------------

size_t term_exec_mnemonic(const uint8_t* bytes, size_t at, size_t length) {
  TerminalState& s = state();
  // The result is the index at which term_write goes on. A sequence cut off by the end of the text
  // returns length, so what there is of it is dropped without an error status.
  if (at + 1 >= length) return length;
  const uint8_t kind = bytes[at + 1];
  if (kind == 1 || kind == 2) {
    // Kind 1 carries a column, kind 2 a column and then a row. A value off the screen keeps the
    // present one: from cursor 170 on 80 columns, which is row 2, column 10, kind 1 with 5 moves
    // to 165 and with 90 stays at 170.
    size_t p = at + 2;
    uint32_t column = 0, row = 0;
    if (!take_coordinate(bytes, p, length, column)) return length;
    if (kind == 2 && !take_coordinate(bytes, p, length, row)) return length;
    uint32_t cur_row = s.cursor / s.columns, cur_col = s.cursor % s.columns;
    if (column < s.columns) cur_col = column;
    if (kind == 2 && row < s.rows) cur_row = row;
    term_cursor_to(static_cast<int>(cur_row), static_cast<int>(cur_col));
    s.cursor = cur_row * s.columns + cur_col;
    return p;
  }
  if (at + 2 >= length) return length;
  const MnemonicCode code = mnemonic_code(static_cast<char>(kind), static_cast<char>(bytes[at + 2]));
  const size_t next = at + 3;
  bool defined = true;
  switch (code) {
    case mnemonic_code('B', 'M'): set_flags(flags() | kModelIgnoreUndefined); return next;
    case mnemonic_code('E', 'M'): set_flags(flags() & ~kModelIgnoreUndefined); return next;
    // From here term_write passes bytes through until it meets EO. The flag lives in the model, so
    // it outlasts the write if no EO follows.
    case mnemonic_code('B', 'O'): set_flags(flags() | kModelPassThrough); return next;
    case mnemonic_code('E', 'O'): set_flags(flags() & ~kModelPassThrough); return next;
    case mnemonic_code('C', 'I'):
      terminal_control(g_term_device, 99);
      s.input_read = s.input_end = 0;
      return next;
    case mnemonic_code('S', 'L'):
      if (g_model_load_active) {
        defined = false;
        break;
      }
      g_model_load_text = bytes + next;
      g_model_load_active = 1;
      return next;
    case mnemonic_code('E', 'L'):
      defined = finish_model_load(bytes, at);
      if (defined) return next;
      break;
    default: {
      const uint8_t* e = known_model_mnemonic(s, code);
      if (e != nullptr) {
        run_model_entry(e);
        return next;
      }
      defined = false;
      break;
    }
  }
  if (code == mnemonic_code('F', 'F') || code == mnemonic_code('C', 'I')) return next;
  if (flags() & kModelIgnoreUndefined) return std::min(at + 6, length);
  // The failed bit in this status ends term_write's loop, so the rest of the text is not sent.
  g_io_status |= kStatusUndefinedMnemonic;
  return next;
}

void term_write(const uint8_t* bytes, size_t length) {
  DeviceRecord* d = g_term_device;
  const bool record_raw = g_stmt_code == kStmtWriteRecord && !g_console_output;
  // Decided once, before the text is looked at. Control 3 here and control 4 after the flush
  // enclose the raw output; a BO met later in the same text does not start the pair.
  const bool raw = record_raw || (flags() & kModelPassThrough);
  if (raw) terminal_control(d, 3);
  g_model_load_active = 0;
  g_model_load_text = nullptr;
  size_t i = 0;
  if (record_raw) {
    write_text_run(bytes, length);
    i = length;
  }
  while (i < length && !(g_io_status & kStatusFailed)) {
    if (flags() & kModelPassThrough) {
      size_t j = i;
      while (j + 2 < length && !(bytes[j] == kEsc && bytes[j + 1] == 'E' && bytes[j + 2] == 'O')) ++j;
      // Without an EO the rest of the text is raw and the flag stays set, so the next write begins
      // in pass-through. With one, sending stops before its escape byte.
      if (j + 2 >= length) j = length;
      term_pass_through(bytes + i, j - i);
      if (j == length) break;
      set_flags(flags() & ~kModelPassThrough);
      i = j + 3;
      continue;
    }
    if (bytes[i] == kEsc) {
      i = term_exec_mnemonic(bytes, i, length);
      continue;
    }
    const void* esc = std::memchr(bytes + i, kEsc, length - i);
    const size_t j = esc != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(esc) - bytes) : length;
    if (!g_model_load_active) write_text_run(bytes + i, j - i);
    i = j;
  }
  // The put functions leave the last bytes in the buffer, so without this they would wait for a
  // later flush. It comes before control 4 so that raw bytes go out between the two controls.
  term_flush_output();
  if (raw) terminal_control(d, 4);
}

// ---- input --------------------------------------------------------------------

void reset_input_limits() {
  g_opt_len = 0;
  g_opt_tim = 0;
  g_opt_tim_set = 0;
}

namespace {

const LineInputRules kCharacterTerminalRules{};
// Points to the caller's rules while read_field_core runs. RulesScope sets it back on each way
// out, since the caller's object may be a local, as in term_read_field, that is gone afterwards.
const LineInputRules* s_rules = &kCharacterTerminalRules;
// The rules' byte source reported the end of its input.
bool s_input_ended = false;
// The rules' byte source took back the bytes of the line so far: nothing
// more is read until the line starts over.
bool s_input_taken_back = false;

int read_more(uint8_t* buffer, size_t size, int timeout) {
  if (s_rules->read_input == nullptr) {
    if (s_rules->waiting != nullptr) s_rules->waiting(true);
    const int n = terminal_read(g_term_device, buffer, size, timeout);
    if (s_rules->waiting != nullptr) s_rules->waiting(false);
    return n;
  }
  const int n = s_rules->read_input(buffer, size, timeout);
  // Tested ahead of n < 0 so that taking the line back is not mistaken for the end of input. A
  // result of 0 sets neither flag, and the reader treats it as a time-out or an escape.
  if (n == kInputTakenBack) {
    s_input_taken_back = true;
  } else if (n < 0) {
    s_input_ended = true;
  }
  return n;
}

// The input area's next byte, refilled from the transport when it runs dry.
// False when the transport gave nothing.
bool next_input_byte(uint8_t& b, int timeout) {
  TerminalState& s = state();
  // The bytes left in the area belong to the line taken back.
  if (s_input_taken_back) return false;
  if (s.input_read >= s.input_end) {
    s.input_read = s.input_end = 0;
    const int n = read_more(s.input.data(), s.input.size(), timeout);
    if (n <= 0) return false;
    s.input_end = static_cast<size_t>(n);
  }
  b = s.input[s.input_read++];
  return true;
}

// Makes at least `need` bytes available from the read position, reading
// more when the ones there are a prefix of a key. False when none came.
bool ensure_input(size_t need, int timeout) {
  TerminalState& s = state();
  while (s.input_end - s.input_read < need) {
    if (s_input_taken_back) return false;
    // The unread bytes move to the front to make room for the rest of a key. Callers must
    // therefore address the area through input_read again after this call, not through an earlier
    // pointer.
    if (s.input_read > 0) {
      std::memmove(s.input.data(), s.input.data() + s.input_read, s.input_end - s.input_read);
      s.input_end -= s.input_read;
      s.input_read = 0;
    }
    if (s.input_end == s.input.size()) return false;
    // A field without a time-out passes 0, which is raised to 1 here. At 0 serial_read_byte, for
    // one, sets no deadline, and a key's first byte arriving alone would hold up the field.
    const int n = read_more(s.input.data() + s.input_end, s.input.size() - s.input_end, timeout > 0 ? timeout : 1);
    if (n <= 0) return false;
    s.input_end += static_cast<size_t>(n);
  }
  return true;
}

struct KeyTable {
  const uint8_t* entries = nullptr;
  size_t length = 0;
};

KeyTable key_table(bool whole) {
  TerminalState& s = state();
  const uint8_t* m = model();
  KeyTable t;
  const size_t at = model_word(m, kModelKeyTable);
  if (at == 0 || at + 2 > s.model.size()) return t;
  size_t n = load_be16(m + at);
  if (at + 2 + n > s.model.size()) n = s.model.size() - at - 2;
  t.entries = m + at + 2;
  t.length = n;
  // The offset counts bytes into the entries: with n 40 and an offset of 12, the 28 bytes from
  // there on remain. A negative offset leaves no keys, and one beyond n leaves the table whole.
  if (!whole) {
    const int16_t first = static_cast<int16_t>(model_word(m, kModelFirstFkeyOffset));
    if (first < 0) {
      t.length = 0;
    } else if (static_cast<size_t>(first) <= n) {
      t.entries += first;
      t.length -= static_cast<size_t>(first);
    }
  }
  return t;
}

// Matches the input at the read position (whose first byte is taken
// already) against the key table. The key code, or INT32_MIN when no key.
int32_t match_key(const KeyTable& keys, uint8_t first, int timeout) {
  TerminalState& s = state();
  // An entry is its own length, a two-byte code, then the key's bytes. The entry 6, 0, 1, 27, 79,
  // 80 stands for code 1 and needs 79, 80 after a first byte of 27. The first full match wins, so
  // order in the table matters. A length below 3 ends the walk, which also keeps a zero from
  // looping forever.
  for (size_t at = 0; at + 3 <= keys.length && keys.entries[at] >= 3 && at + keys.entries[at] <= keys.length;
       at += keys.entries[at]) {
    const uint8_t* e = keys.entries + at;
    const size_t n = e[0] - 3u;
    if (n == 0 || e[3] != first) continue;
    if (n > 1 && !ensure_input(n - 1, timeout)) {
      // A partial key that never completes: its bytes stay ordinary input.
      if (s.input_end - s.input_read < n - 1) continue;
    }
    if (std::memcmp(s.input.data() + s.input_read, e + 4, n - 1) == 0) {
      s.input_read += n - 1;
      return static_cast<int16_t>(load_be16(e + 1));
    }
  }
  return INT32_MIN;
}

bool is_ignored(uint8_t b) {
  const uint8_t* m = model();
  const size_t at = model_word(m, kModelIgnoredChars);
  const std::vector<uint8_t>& block = state().model;
  if (at == 0 || at >= block.size()) return false;
  const size_t n = m[at];
  for (size_t i = 0; i < n && at + 1 + i < block.size(); ++i)
    if (m[at + 1 + i] == b) return true;
  return false;
}

// SET HOTKEY as a string: true when the input from `first` on spells it.
bool match_hotkey_string(uint8_t first, int timeout) {
  const size_t n = g_hotkey_string[0];
  if (n == 0 || n > kHotkeyKeyMax || g_hotkey_string[1] != first) return false;
  TerminalState& s = state();
  if (n > 1 && !ensure_input(n - 1, timeout) && s.input_end - s.input_read < n - 1) return false;
  if (std::memcmp(s.input.data() + s.input_read, g_hotkey_string + 2, n - 1) != 0) return false;
  s.input_read += n - 1;
  return true;
}

// How a field ended, which decides the record, the line feed and CTL. Timeout and Escape empty the
// record, while HotKey keeps what was typed. Size gives CTL 5 and FunctionKey the key's code; the
// others give 0.
enum class Ending { Terminator, FunctionKey, HotKey, Size, Timeout, Escape };

}  // namespace

uint8_t g_reading_console_line = 0;

std::vector<uint8_t> take_interrupted_field(DeviceRecord* device) {
  if (device == nullptr) return {};
  TerminalState& s = terminal_state(device);
  std::vector<uint8_t> typed = std::move(s.interrupted_field);
  s.interrupted_field.clear();
  return typed;
}

void resume_interrupted_field(DeviceRecord* device, const std::vector<uint8_t>& typed) {
  if (device == nullptr) return;
  TerminalState& s = terminal_state(device);
  s.interrupted_field = typed;
  s.resume_field = !typed.empty();
}

void term_read_field() {
  LineInputRules rules;
  rules.echo = g_input_echo != 0;
  read_field_core(rules);
}

namespace {

// Inserts a function key's text at the read position of the input area;
// the bytes inserted.
size_t insert_key_text(const std::vector<uint8_t>& text) {
  TerminalState& s = state();
  // Cut to the room left beside the unread bytes: an area of 256 with 250 unread takes 6 bytes of
  // a longer text. The caller must count the returned number, not the text's size.
  const size_t n = std::min(text.size(), s.input.size() - (s.input_end - s.input_read));
  // An empty text (or a full area) inserts nothing; its data may be null.
  if (n == 0) return 0;
  if (s.input_end + n > s.input.size()) {
    std::memmove(s.input.data(), s.input.data() + s.input_read, s.input_end - s.input_read);
    s.input_end -= s.input_read;
    s.input_read = 0;
  }
  std::memmove(s.input.data() + s.input_read + n, s.input.data() + s.input_read, s.input_end - s.input_read);
  std::memcpy(s.input.data() + s.input_read, text.data(), n);
  s.input_end += n;
  return n;
}

}  // namespace

void read_field_core(const LineInputRules& rules) {
  struct RulesScope {
    explicit RulesScope(const LineInputRules& r) {
      s_rules = &r;
      s_input_ended = false;
      s_input_taken_back = false;
    }
    ~RulesScope() { s_rules = &kCharacterTerminalRules; }
  } scope(rules);
  const auto write_echo = [&](const uint8_t* bytes, size_t n) {
    if (rules.write != nullptr) rules.write(bytes, n); else term_write(bytes, n);
  };
  const auto write_text = [&](const char* text) {
    write_echo(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  };
  TerminalState& s = state();
  const size_t capacity = record_capacity();
  uint8_t* rec = record_area();
  if (capacity == 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  g_ctl = 0;
  put_le16(rec, 0);
  const size_t limit = capacity;
  // SIZ ends the field once reached; LEN merely refuses further bytes. SIZ is cut to the capacity,
  // while a LEN above it is ignored, which comes to the same limit. With LEN 5 and SIZ 8 the count
  // stops at 5 and the field does not end by size.
  const size_t size_limit = g_opt_siz != 0 ? std::min<size_t>(g_opt_siz, limit) : 0;
  const size_t length_limit = g_opt_len != 0 && g_opt_len <= limit ? g_opt_len : limit;
  int timeout = 0;
  if (g_opt_tim_set) timeout = g_opt_tim == 0 && g_io_op != 5 ? 1 : g_opt_tim;
  const bool echo = rules.echo && g_channel_number == 0;
  const bool edt = g_stmt_code == kStmtInputEdt || g_stmt_code == kStmtInputEdtRecord;
  // The cursor and editing keys, though they edit nothing outside INPUT
  // EDT, are keys all the same: they end the input with CTL set rather
  // than be stored as the bytes they came in.
  (void)edt;
  const KeyTable keys = key_table(rules.whole_key_table || edt);
  // A raw record takes CR, LF, ESC and key bytes as data. It ends through SIZ, a time-out, an
  // escape or the end of input.
  const bool raw_record = g_io_op == 5 && g_stmt_code != kStmtInputRecord;
  const uint8_t erase = model()[kModelEraseChar];
  size_t count = 0;
  if (s.resume_field) {
    // The interrupted field again: shown as it was typed, and typing goes
    // on behind it.
    count = std::min(s.interrupted_field.size(), length_limit);
    std::memcpy(rec + 2, s.interrupted_field.data(), count);
    if (echo && count > 0) {
      // The echo can run through the same term_write as program output, which may set status bits.
      // They are put back so that showing the text cannot fail the read.
      const uint32_t saved = g_io_status;
      write_echo(rec + 2, count);
      g_io_status = saved;
    }
  }
  // Where the line starts over when its bytes are taken back.
  const size_t resumed_count = count;
  s.resume_field = false;
  s.interrupted_field.clear();
  int32_t key_code = 0;
  Ending ending = Ending::Terminator;
  (void)kStmtInput;
  // Bytes of a function key's text still to come: they are no keys
  // themselves, though CR and LF among them still end the input.
  size_t literal_left = 0;
  for (;;) {
    uint8_t b = 0;
    if (!next_input_byte(b, timeout)) {
      if (s_input_taken_back) {
        // The source gives the bytes again after another source's line:
        // this line waits for them empty, key texts and all.
        s_input_taken_back = false;
        count = resumed_count;
        literal_left = 0;
        s.input_read = s.input_end = 0;
        continue;
      }
      ending = g_escape_pending ? Ending::Escape : Ending::Timeout;
      break;
    }
    if (literal_left > 0) {
      --literal_left;
      if (b == '\r' || b == '\n') break;
    } else if (!raw_record && rules.raw_input) {
      if (b == '\r' || b == '\n') break;
    } else if (!raw_record) {
      if (match_hotkey_string(b, timeout)) {
        g_hotkey_pending = 1;
        mark_statement_end_attention();
        g_input_no_lf = 1;
        ending = Ending::HotKey;
        break;
      }
      const int32_t code = match_key(keys, b, timeout);
      // Waiting for the rest of a key, the source took the line back:
      // what matched without it is not a key of the line that comes.
      if (s_input_taken_back) continue;
      if (code != INT32_MIN && g_reading_console_line && (g_hotkey_code == 0 || code != g_hotkey_code)) continue;
      // The hotkey keeps its meaning even if the rules have a text for its code. For other keys
      // the text joins the input, and literal_left keeps it from being matched as keys again.
      if (code != INT32_MIN && rules.function_key_text != nullptr &&
          !(g_hotkey_code != 0 && code == g_hotkey_code)) {
        if (const std::vector<uint8_t>* text = rules.function_key_text(code)) {
          literal_left = insert_key_text(*text);
          continue;
        }
      }
      if (code != INT32_MIN) {
        key_code = code;
        g_ctl = code;
        if (g_hotkey_code != 0 && code == g_hotkey_code) {
          g_hotkey_pending = 1;
          mark_statement_end_attention();
          g_input_no_lf = 1;
          ending = Ending::HotKey;
        } else {
          ending = Ending::FunctionKey;
        }
        break;
      }
      // Checked after the keys, because an ignored character may also be the start of a key
      // sequence.
      if (is_ignored(b)) continue;
      // An erase character of 0 means the model has none. With nothing typed the byte is dropped,
      // so erasing cannot go back beyond the field's start.
      if (b == erase && erase != 0) {
        if (count > 0) {
          --count;
          if (echo) write_text("\x1b" "BS \x1b" "BS");
        }
        continue;
      }
      if (b == kEsc) continue;
      if (b == '\r' || b == '\n') break;
    }
    if (rules.upper_input && b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
    if (count >= length_limit) {
      if (echo) write_text("\x1b" "RB");
      continue;
    }
    rec[2 + count++] = b;
    // An echoed escape byte would be taken by term_write as the start of a mnemonic.
    if (echo && b != kEsc) {
      const uint32_t saved = g_io_status;
      write_echo(&b, 1);
      g_io_status = saved;
    }
    if (size_limit != 0 && count >= size_limit) {
      ending = Ending::Size;
      break;
    }
  }
  if (ending == Ending::Timeout && s_input_ended && count > 0) ending = Ending::Terminator;
  if (ending == Ending::Timeout && s_input_ended && count == 0) {
    // The input has ended (a script's last line was read): no time-out.
    g_io_status |= kStatusFailed | kStatusEndOfFile;
    s.input_read = s.input_end = 0;
    put_le16(rec, 0);
    g_opt_siz = 0;
    reset_input_limits();
    g_input_no_lf = 0;
    return;
  }
  if (ending == Ending::Timeout || ending == Ending::Escape) {
    // The time-out status is added if nothing but the failed bit is there yet, so a status set
    // earlier is not mixed with it.
    if (ending == Ending::Timeout && (g_io_status & ~kStatusFailed) == 0) g_io_status |= kStatusTimeout;
    // Saved for take_interrupted_field before count is zeroed, as the record itself goes back
    // empty.
    if (ending == Ending::Escape) s.interrupted_field.assign(rec + 2, rec + 2 + count);
    count = 0;
    s.input_read = s.input_end = 0;
  }
  put_le16(rec, static_cast<uint16_t>(count));
  if (echo) {
    const uint32_t saved = g_io_status;
    switch (ending) {
      case Ending::Terminator:
      case Ending::FunctionKey:
        if (!g_input_no_lf) write_text("\x1b" "LF");
        break;
      case Ending::Timeout:
      case Ending::Escape:
        if (!g_input_no_lf) write_text("\x1b" "LF"); else term_flush_output();
        break;
      case Ending::HotKey:
        if (g_console_mode) {
          g_input_no_lf = 0;
          write_text("\x1b" "LF");
        }
        break;
      case Ending::Size:
        break;
    }
    g_io_status = saved;
  }
  g_ctl = ending == Ending::FunctionKey ? key_code : ending == Ending::Size ? 5 : 0;
  g_opt_siz = 0;
  reset_input_limits();
  g_input_no_lf = 0;
}

void wterm_read_field() {
  TerminalState& s = state();
  g_ctl = 0;
  if (record_capacity() == 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  uint8_t* rec = record_area();
  put_le16(rec, 0);
  const int timeout = g_opt_tim_set ? (g_opt_tim == 0 ? 1 : g_opt_tim) : 0;
  const KeyTable keys = key_table(true);
  // Reads a single byte or key. A key gives its code in CTL and an empty record, a plain byte a
  // record of length 1 and CTL 0. Nothing is echoed, and CR is returned like other bytes unless
  // the hotkey or the model's tables claim it.
  for (;;) {
    uint8_t b = 0;
    if (!next_input_byte(b, timeout)) {
      g_io_status |= kStatusTimeout;
      if (!g_escape_pending) g_ctl = -99;
      break;
    }
    if (match_hotkey_string(b, timeout)) {
      g_hotkey_pending = 1;
      mark_statement_end_attention();
      break;
    }
    const int32_t code = match_key(keys, b, timeout);
    if (code != INT32_MIN) {
      g_ctl = code;
      if (g_hotkey_code != 0 && code == g_hotkey_code) {
        g_hotkey_pending = 1;
        mark_statement_end_attention();
      }
      break;
    }
    if (is_ignored(b) || b == kEsc) continue;
    rec[2] = b;
    put_le16(rec, 1);
    break;
  }
  (void)s;
  reset_input_limits();
}

int load_model_text(DeviceRecord* d, std::vector<uint8_t> text) {
  size_t n = 0;
  if (!hex_to_bytes(text.data(), text.size(), &n)) return -1;
  // The least accepted is 33 bytes, so 64 digits are refused and 65 pass, the odd first digit
  // making a byte by itself.
  if (n <= 32) return 0;
  set_device_model(d, text.data(), n);
  terminal_state(d).screen_image.clear();
  if (apply_terminal_model(d) == 1) {
    terminal_control(d, 2);
    load_slave_printer_sequences(d);
    return 1;
  }
  set_device_model(d, nullptr, 0);
  apply_terminal_model(d);
  terminal_control(d, 2);
  // For an EL, finish_model_load turns this 0 into false, and the mnemonic counts as undefined.
  return 0;
}

// ---- the driver -------------------------------------------------------------------

void term_driver() {
  DeviceRecord* d = g_cur_channel.device;
  // The process's own console ("CON") is served by the console path, which
  // brings the request back here when the console is a drawn terminal.
  if (d != nullptr && d == g_task_terminal && d->port_number == 0 && !host_console_driving()) {
    host_console_access();
    return;
  }
  // Set first, since state(), model() and the output buffer are reached through it. The model is
  // then applied and the buffer loaded before the line is opened or a byte is put out.
  g_term_device = d;
  g_io_status = 0;
  TerminalState& s = terminal_state(d);
  if (!s.applied) apply_terminal_model(d);
  load_output_buffer();
  g_model_load_active = 0;
  g_model_load_text = nullptr;
  if (!s.opened) {
    // The line is opened by the first request that finds it closed. After a failure the opened
    // flag stays false, so the next request tries again.
    if (!terminal_open_close(d, 1)) return;
    terminal_control(d, 2);
    s.opened = true;
  }
  switch (g_io_op) {
    case 2:
      if (s.opened) {
        terminal_open_close(d, 4);
        s.opened = false;
      }
      break;
    case 3: {
      const uint8_t* bytes = nullptr;
      size_t n = 0;
      if (output_record(&bytes, &n)) term_write(bytes, n);
      break;
    }
    case 4:
      term_read_field();
      break;
    case 5:
      // On this operation read_field_core leaves a time-out of 0 as it is, where others raise it
      // to 1, and controls 10 and 11 enclose the read. The test is made once, beforehand, because
      // the read clears both values.
      if (g_opt_tim_set && g_opt_tim == 0) {
        terminal_control(d, 10);
        term_read_field();
        terminal_control(d, 11);
      } else {
        term_read_field();
      }
      break;
    case 24:
      wterm_read_field();
      break;
    default:
      break;
  }
}
