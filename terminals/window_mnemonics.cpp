// The mnemonic executor of the window terminal. A mnemonic in output text
// is ESC and then:
//   1 column / 2 column row   cursor address; each coordinate one byte, or
//                             0xFF and a big-endian 16-bit value; 0xFF 0x80
//                             side position moves onto a border side
//   3-8 and that many letters a long name (POP, RED, BACKGR, ...)
//   9-26                      undefined
//   two letters               a two-letter mnemonic
// Each mnemonic acts on the current window's planes and cursor; where the
// terminal can do it itself its own sequence is sent, otherwise the change
// is repainted.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"
#include "terminals/window_commands.h"
#include "terminals/window_output.h"
#include "terminals/window_planes.h"
#include "terminals/window_regions.h"
#include "terminals/window_system.h"
#include "terminals/wterm_driver.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
// Both bits are raised together in g_io_status whenever exec_terminal_mnemonic meets an undefined
// mnemonic and g_ignore_undefined is off.
constexpr uint32_t kStatusUndefinedMnemonic = kStatusFailed | kStatusMnemonic;

struct LongName {
  const char* word;
  uint32_t action;
};
// The sixteen colours must keep the consecutive actions 118 to 133, because run_action takes the
// colour number as action minus 118: LRED is 4, RED is 12, WHITE is 15. A name must also have 3 to
// 8 letters, since its length byte is what marks it as a long name.
constexpr LongName kLongNames[] = {
    {"POP", 115},     {"PUSH", 116},  {"SWAP", 117},   {"BLACK", 118}, {"LBLUE", 119},  {"LGREEN", 120},
    {"LCYAN", 121},   {"LRED", 122},  {"LMAGENTA", 123}, {"YELLOW", 124}, {"LGRAY", 125}, {"GRAY", 126},
    {"BLUE", 127},    {"GREEN", 128}, {"CYAN", 129},   {"RED", 130},   {"MAGENTA", 131}, {"BROWN", 132},
    {"WHITE", 133},   {"BACKGR", 134}, {"CLI", 135},   {"PANTO", 136},
};

// Sub-commands of the internal WINDOW forms.
constexpr uint8_t kWindowPush = 3;
constexpr uint8_t kWindowPop = 4;
constexpr uint8_t kWindowSwap = 17;

// RC, RM and YN write their sequence as output; inside it they are not
// expanded again.
bool s_expanding = false;

WindowSystem& system() { return *g_window_system; }
// Selecting, deleting or leaving a window can change this pointer, so code that does so and goes
// on working must fetch it again.
WindowRecord* cur() { return g_window_system->cur_window; }

// Null covers both a mnemonic the terminal's definition lacks and one listed with an empty
// sequence. Callers test the result to learn whether the terminal can do the job itself.
const MnemonicEntry* terminal_entry(MnemonicCode code) {
  const TerminalDefinition& def = terminal_state(system().device).definition;
  const int i = find_terminal_mnemonic(def, code);
  if (i < 0) return nullptr;
  const MnemonicEntry* e = &def.entries[i];
  return e->length == 0 ? nullptr : e;
}

std::string entry_text(const MnemonicEntry* e) {
  return e == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(e->sequence), e->length);
}

// The sequence is followed by e->pad filler characters, the definition's attribute character when
// its flag is set and NUL otherwise, so a 3-byte sequence with a pad of 2 goes out as 5 bytes. A
// null entry sends nothing, which lets callers pass on a failed lookup.
void send_entry(const MnemonicEntry* e) {
  if (e == nullptr) return;
  WindowSystem& ws = system();
  std::string seq = entry_text(e);
  const TerminalDefinition& def = terminal_state(ws.device).definition;
  seq.append(e->pad, static_cast<char>(def.attribute_char_flag ? def.attribute_char : 0));
  paint_put(ws, seq);
}


// Region rows count from 0 inside the region, while show_window_cells is given window positions,
// hence the added offsets.
void show_region(WindowRecord* w) {
  for (int32_t r = 0; r < w->region_rows; ++r)
    show_window_cells(system(), w, w->region_row_offset + r, w->region_column_offset, w->region_columns);
}

void show_region_row(WindowRecord* w, int32_t row, int32_t from) {
  show_window_cells(system(), w, w->region_row_offset + row, w->region_column_offset + from,
                    w->region_columns - from);
}

void send_attribute(WindowRecord* w) {
  std::string seq;
  emit_attribute_change(system(), w->attribute, seq);
  paint_put(system(), seq);
}

void send_colour(WindowRecord* w) {
  std::string seq;
  emit_colour_change(system(), w->colour, seq);
  paint_put(system(), seq);
}

void set_attribute(WindowRecord* w, uint8_t attr) {
  w->attribute = attr;
  send_attribute(w);
}

// On the last row the cursor stays there and the text scrolls if the window allows it; otherwise
// the cursor wraps to row 0. With 24 rows, row 22 moves to 23, and row 23 either scrolls or goes
// to 0.
void new_line(WindowRecord* w) {
  w->cursor_column = 0;
  if (w->cursor_row + 1 < w->region_rows) ++w->cursor_row;
  else if (w->scroll) scroll_up_at_bottom(system(), w, false);
  else w->cursor_row = 0;
}

// The window's colour survives the clear and fills the blanked cells, so a caller wanting another
// colour sets it first, as WC does. The attribute goes back to 1.
void clear_region(WindowRecord* w) {
  w->attribute = 1;
  blank_region_cells(w, 0, 0, -1, 1, w->colour);
  w->cursor_row = w->cursor_column = 0;
  show_region(w);
}

// The region's text from (row, column) for `count` cells, graphics back to codes.
std::string region_text(WindowRecord* w, int32_t row, int32_t column, uint32_t count) {
  std::vector<uint8_t> out;
  get_plane_data(system(), w, out, row, column, count, kPlaneText, false);
  return std::string(out.begin(), out.end());
}

// Text put into the input area, read as if typed.
void feed_input(const std::string& text) {
  TerminalState& ts = terminal_state(system().device);
  std::string t = text + "\r";
  // Bytes already read are dropped first to make room at the end. With input_read 4 and input_end
  // 10, the six unread bytes move to the front and input_end becomes 6. The two ranges can
  // overlap, so memmove is needed.
  if (ts.input_read > 0) {
    std::memmove(ts.input.data(), ts.input.data() + ts.input_read, ts.input_end - ts.input_read);
    ts.input_end -= ts.input_read;
    ts.input_read = 0;
  }
  // Text longer than the free space is cut at its tail, so the added carriage return is the first
  // byte to go.
  const size_t n = std::min(t.size(), ts.input.size() - ts.input_end);
  std::memcpy(ts.input.data() + ts.input_end, t.data(), n);
  ts.input_end += n;
}

// A colour byte holds the background in its high four bits and the foreground in its low four, so
// n must be 0 to 15. With colour 0x1E, number 12 gives 0x1C, or 0xCE after BACKGR.
void apply_colour_number(WindowRecord* w, uint8_t n) {
  WindowSystem& ws = system();
  if (!ws.colour) return;
  const bool background = g_colour_select & 0x01;
  const bool licolour = g_colour_select & 0x02;
  // The two selector bits serve one colour only: the next colour is a plain foreground again
  // unless BACKGR or KZ sets the bit anew. On a terminal without colour the function has returned
  // before this, leaving them set.
  g_colour_select &= static_cast<uint8_t>(~0x03);
  uint8_t& target = licolour ? w->background_text_colour : w->colour;
  target = background ? static_cast<uint8_t>((target & 0x0F) | (n << 4)) : static_cast<uint8_t>((target & 0xF0) | n);
  send_colour(w);
}

// The sub-command travels in a global rather than as an argument, so it must be set before
// exec_window_command runs.
void run_window_command(uint8_t sub) {
  g_window_internal_option = 0;
  g_window_internal_command = sub;
  exec_window_command(1);
}

// Attribute mnemonics that take a screen cell (SH, or a monochrome terminal).
// On a monochrome terminal the cell holds the new attribute `attr`: a
// repaint sends the mnemonic's sequence there again, in place of the blank.
void attribute_cell(WindowRecord* w, const MnemonicEntry* e, uint8_t attr) {
  WindowSystem& ws = system();
  // The cursor can rest one past the last column after the previous cell was filled, and
  // region_index must not be asked for such a position.
  if (w->cursor_column >= w->region_columns || w->cursor_row >= w->region_rows) return;
  const size_t i = region_index(w, w->cursor_row, w->cursor_column);
  const bool positional = ws.monochrome && e != nullptr;
  w->characters[i] = ' ';
  w->attributes[i] = positional ? attr : 1;
  w->colours[i] = w->colour;
  if (positional) {
    int32_t sr = 0, sc = 0;
    if (region_cell_on_screen(ws, w, w->cursor_row, w->cursor_column, &sr, &sc)) {
      cursor_address_write(ws, sr, sc);
      send_entry(e);
      // The sequence has changed the terminal's state behind the painter's back, so the tracked
      // attribute and the shown cell are brought into line with it. The tracked position is then
      // set to -1, as it is no longer relied on.
      ws.term_attribute = attr;
      record_cell_shown(ws, sr, sc, ' ', attr, w->colour);
      ws.term_row = ws.term_column = -1;
    }
  } else {
    show_window_cells(ws, w, w->region_row_offset + w->cursor_row, w->region_column_offset + w->cursor_column, 1);
  }
  ++w->cursor_column;
}

// ESC 1 column / ESC 2 column row, or onto a border side; *ok false when
// the coordinates run past the text (an undefined mnemonic).
size_t cursor_mnemonic(const uint8_t* text, size_t at, size_t length, bool* ok) {
  WindowRecord* w = cur();
  const uint8_t kind = text[at + 1];
  size_t p = at + 2;
  *ok = false;
  // The side marker has to be tested before the ordinary coordinates, because 0xFF also opens a
  // 16-bit value. Thus 0xFF 0x01 0x2C is column 300, while 0xFF 0x80 0x03 names side 3.
  if (p + 1 < length && text[p] == 0xFF && text[p + 1] == 0x80) {
    // Onto a border side: the side, then the position along it.
    p += 2;
    if (p >= length) return length;
    const uint8_t side = text[p++];
    uint32_t position = 0;
    if (kind == 2 && !take_coordinate(text, p, length, position)) return length;
    // ESC 1 carries no position along the side, so it comes from the cursor: its row for sides 1
    // and 2, its column for the others.
    if (kind == 1) position = side <= 2 ? static_cast<uint32_t>(w->cursor_row) : static_cast<uint32_t>(w->cursor_column);
    *ok = true;
    // A window without a border, or a side outside 1 to 4, leaves the cursor alone, yet the bytes
    // are consumed and the mnemonic counts as defined.
    if (w->border != 0 && side >= 1 && side <= 4)
      enter_border_line(system(), w, side, static_cast<int32_t>(position));
    return p;
  }
  uint32_t column = 0, row = 0;
  if (!take_coordinate(text, p, length, column)) return length;
  if (kind == 2 && !take_coordinate(text, p, length, row)) return length;
  *ok = true;
  // After PANTO one ordinary cursor address is read and discarded: its bytes are skipped, the
  // cursor stays, and the bit is cleared so the next address works again.
  if (g_colour_select & 0x20) {
    g_colour_select &= static_cast<uint8_t>(~0x20);
    return p;
  }
  if (w->flags & kWinStatusLine) enter_border_line(system(), w, 0, 0);
  // Leaving the border line can make another window current, and the coordinates belong to that
  // one.
  w = cur();
  // Coordinates beyond the region stop at its edge: column 200 in an 80-column region becomes 79.
  // The inner max keeps the limit at 0 for an empty region, where -1 cast to unsigned would let
  // any value through.
  w->cursor_column = static_cast<int32_t>(std::min<uint32_t>(column, static_cast<uint32_t>(std::max(0, w->region_columns - 1))));
  if (kind == 2)
    w->cursor_row = static_cast<int32_t>(std::min<uint32_t>(row, static_cast<uint32_t>(std::max(0, w->region_rows - 1))));
  return p;
}

// Leaves a border line before actions that clear, move or change windows.
bool leaves_border_line(uint32_t action) {
  switch (action) {
    case 2: case 3: case 6: case 9: case 10: case 14: case 15: case 16: case 17: case 44: case 45:
    case 59: case 60: case 61: case 115: case 116: case 117:
      return true;
    default:
      return false;
  }
}

// NS and WS: the device's screen becomes `columns` wide, and a current main
// window takes the screen's new size with the view at the world's origin.
// The terminal blanks its screen when it changes width, so its sequence
// goes before the repaint.
void narrow_or_wide_screen(WindowRecord* w, const MnemonicEntry* e, uint16_t columns) {
  WindowSystem& ws = system();
  send_entry(e);
  TerminalState& ts = terminal_state(ws.device);
  // The width and cell count are kept both in the terminal state and in its definition, and the
  // two must agree. With 24 rows, WS gives 132 columns and 3168 cells.
  ts.columns = columns;
  ts.cells = static_cast<uint32_t>(ts.rows) * columns;
  ts.definition.columns = columns;
  ts.definition.cells = ts.cells;
  if (!(w->flags & kWinMain)) return;
  move_view(ws, 0, 0, false);
  // This is compared before window_resize, which may alter the window's own size. When nothing
  // changes in size the window is refreshed explicitly, because the terminal has just blanked its
  // screen.
  const bool same_size = w->rows == ts.rows && w->columns == columns;
  if (const int32_t error = window_resize(ws, w, ts.rows, columns, 0, 0)) window_error(error);
  else if (same_size) window_refresh(ws);
}

// The action of a mnemonic; false when it does nothing here (undefined).
bool run_action(uint32_t action, const MnemonicEntry* e) {
  WindowSystem& ws = system();
  WindowRecord* w = cur();
  // A border line has no next row, so CR and LF do nothing more than leave it; the other listed
  // actions go on to do their work.
  if (w->flags & kWinStatusLine && leaves_border_line(action)) {
    enter_border_line(ws, w, 0, 0);
    if (action == 9 || action == 16) return true;
  }
  const bool attr_cell = g_attr_cells || ws.monochrome;
  switch (action) {
    case 1:  // BS
      if (w->cursor_column > 0) --w->cursor_column;
      else if (w->cursor_row > 0) --w->cursor_row, w->cursor_column = w->region_columns - 1;
      break;
    case 2:  // CE
      if (w->cursor_row < w->region_rows) {
        w->attribute = 1;
        blank_region_cells(w, w->cursor_row, std::min(w->cursor_column, w->region_columns), -1, 1, w->colour);
        show_region(w);
      }
      break;
    case 3:  // CF
      for (size_t i = 0; i < w->characters.size(); ++i) {
        // The cell index is turned into a region position. With 80 columns and offsets of 1 and 1,
        // index 165 is window row 2, column 5, so region row 1, column 4. Cells outside the
        // region, such as a border, are skipped.
        const int32_t r = static_cast<int32_t>(i / w->columns) - w->region_row_offset;
        const int32_t c = static_cast<int32_t>(i % w->columns) - w->region_column_offset;
        if (r < 0 || c < 0 || r >= w->region_rows || c >= w->region_columns) continue;
        // In background text mode the colour decides what is foreground, namely any cell that
        // differs from background_text_colour; otherwise the attribute bit does.
        const bool fg = (w->flags & kWinBackgroundTextMode) ? w->colours[i] != w->background_text_colour
                                                             : (w->attributes[i] & kWinAttrForeground) != 0;
        if (fg) w->characters[i] = ' ', w->attributes[i] = 0;
      }
      show_region(w);
      w->cursor_row = w->cursor_column = 0;
      set_attribute(w, static_cast<uint8_t>(w->attribute | kWinAttrForeground));
      break;
    case 4:  // CH
      w->cursor_row = w->cursor_column = 0;
      break;
    case 5:  // CI
      terminal_control(ws.device, 99);
      // Setting both indexes to 0 throws away typed input that has not been read yet.
      terminal_state(ws.device).input_read = terminal_state(ws.device).input_end = 0;
      break;
    case 6:  // CL
      if (w->cursor_row < w->region_rows && w->cursor_column < w->region_columns) {
        blank_region_cells(w, w->cursor_row, w->cursor_column, w->region_columns - w->cursor_column, 1, w->colour);
        show_region_row(w, w->cursor_row, w->cursor_column);
      }
      set_attribute(w, static_cast<uint8_t>(w->attribute | kWinAttrForeground));
      break;
    case 7:  // CN
    case 8:  // CO
      // Without a sequence for it the terminal cannot switch its cursor, so cursor_on is left as
      // it was.
      if (e == nullptr) break;
      g_cursor_held = 1;
      ws.cursor_on = action == 7;
      send_entry(e);
      break;
    case 9:   // CR
    case 16:  // LF
      new_line(w);
      break;
    case 10:  // CS
      clear_region(w);
      break;
    case 11: case 12: case 18: case 24: case 111: case 112:
      send_entry(e);
      break;
    case 13:  // EL
      // EL is handled in exec_terminal_mnemonic before it gets here, so this action reached
      // through another code counts as undefined.
      return false;
    case 14:  // FF
      // Where the terminal has no sequence for FF the screen is kept and only the cursor goes
      // home.
      if (e != nullptr) clear_region(w);
      w->cursor_row = w->cursor_column = 0;
      break;
    case 15:  // LD
    case 17:  // LI
      if (w->cursor_row < w->region_rows) {
        scroll_region(ws, w, action == 15 ? 0 : 1, w->cursor_row);
        show_region(w);
      }
      set_attribute(w, 1);
      break;
    case 19: case 20: case 26:  // RC, RM, YN
      // A sequence that contains one of these three would otherwise call wterm_write without end;
      // the nested one counts as defined and does nothing.
      if (e != nullptr && !s_expanding) {
        s_expanding = true;
        const std::string text = entry_text(e);
        wterm_write(reinterpret_cast<const uint8_t*>(text.data()), text.size(), text.size());
        s_expanding = false;
      }
      break;
    case 21:  // SB
    case 22:  // SF
      if (ws.monochrome && e != nullptr) {
        send_entry(e);
        w->attribute = static_cast<uint8_t>(action == 22 ? w->attribute | 1 : w->attribute & ~1);
        ws.term_attribute = w->attribute;
      } else {
        set_attribute(w, static_cast<uint8_t>(action == 22 ? w->attribute | 1 : w->attribute & ~1));
      }
      break;
    case 25:  // VT
      // Row 0 wraps to the region's last row, and the column is kept.
      w->cursor_row = w->cursor_row > 0 ? w->cursor_row - 1 : w->region_rows - 1;
      break;
    // The new attribute is worked out in a copy, because attribute_cell needs it for the cell
    // before the window takes it over. With g_end_sets_foreground on, 27 sets reverse and drops
    // the foreground bit, and 28 does the opposite.
    case 27: case 28: case 29: case 30: case 31: case 32: case 33: case 34: case 35: {
      uint8_t a = w->attribute;
      switch (action) {
        case 27: a |= kWinAttrReverse; if (g_end_sets_foreground) a &= ~kWinAttrForeground; break;
        case 28: a &= ~kWinAttrReverse; if (g_end_sets_foreground) a |= kWinAttrForeground; break;
        case 29: a |= kWinAttrUnderline; break;
        case 30: a = static_cast<uint8_t>((a & ~kWinAttrUnderline) | kWinAttrForeground); break;
        case 31: a |= kWinAttrBlink; break;
        case 32: a |= 0x0C; break;
        case 33: if (e != nullptr) a |= 0x0A; break;
        case 34: a |= 0x03; break;
        default: a = 1; break;
      }
      if (attr_cell) attribute_cell(w, e, a);
      set_attribute(w, a);
      break;
    }
    case 36: g_ignore_undefined = 0; break;  // BM
    case 37: g_ignore_undefined = 1; break;  // EM
    case 38: case 39: case 78:  // BG, EG, GS
      if (ws.capabilities.has(kCapBG))
        set_attribute(w, static_cast<uint8_t>(action == 39 ? w->attribute & ~kWinAttrGraphics
                                                          : w->attribute | kWinAttrGraphics));
      break;
    case 40:  // RS
      if (ws.windows_enabled) window_refresh(ws);
      break;
    case 41: g_purge_typeahead = 0; break;  // BT
    case 42: g_purge_typeahead = 1; break;  // ET
    case 43: {  // ES
      const uint8_t esc = kEsc;
      paint_put(ws, &esc, 1);
      break;
    }
    case 44:  // IC
    case 45:  // DC
      if (w->cursor_row < w->region_rows && w->cursor_column < w->region_columns) {
        const int32_t last = w->region_columns - 1;
        if (action == 44) {
          // Copying runs from the right so that no cell is overwritten before it has been moved.
          // In a five-column row ABCDE with the cursor at column 1, the result is A, a blank, then
          // BCD; E is lost.
          for (int32_t c = last; c > w->cursor_column; --c) {
            const size_t to = region_index(w, w->cursor_row, c), from = region_index(w, w->cursor_row, c - 1);
            w->characters[to] = w->characters[from], w->attributes[to] = w->attributes[from], w->colours[to] = w->colours[from];
          }
          const size_t i = region_index(w, w->cursor_row, w->cursor_column);
          w->characters[i] = ' ', w->attributes[i] = w->attribute, w->colours[i] = w->colour;
        } else {
          // Here the copy runs from the left for the same reason: ABCDE with the cursor at column
          // 1 becomes ACDE and a blank at the end.
          for (int32_t c = w->cursor_column; c < last; ++c) {
            const size_t to = region_index(w, w->cursor_row, c), from = region_index(w, w->cursor_row, c + 1);
            w->characters[to] = w->characters[from], w->attributes[to] = w->attributes[from], w->colours[to] = w->colours[from];
          }
          const size_t i = region_index(w, w->cursor_row, last);
          w->characters[i] = ' ', w->attributes[i] = 1, w->colours[i] = w->colour;
        }
        show_region_row(w, w->cursor_row, w->cursor_column);
      }
      break;
    case 46: g_echo_off = 0; break;     // BE
    case 47: g_echo_off = 1; break;     // EE
    case 48: g_raw_input = 1; break;    // BI
    case 49: g_raw_input = 0; break;    // EI
    case 50: g_upper_input = 1; break;  // UC
    case 51: g_upper_input = 0; break;  // LC
    case 52: g_pass_through = 1; break;  // BO
    case 53:                             // EO
      g_pass_through = 0;
      // Text passed through raw may have moved the terminal's cursor anywhere, so the tracked
      // position is dropped. MN does the same after raw output.
      ws.term_row = ws.term_column = -1;
      break;
    case 54:  // RL
      feed_input(region_text(w, w->cursor_row, 0, static_cast<uint32_t>(w->region_columns)));
      break;
    case 55:  // RP
      // The count runs from the cursor to the region's end. With 24 rows of 80 and the cursor at
      // row 22, column 10, that is 2 * 80 - 10 = 150 cells.
      feed_input(region_text(w, w->cursor_row, w->cursor_column,
                             static_cast<uint32_t>((w->region_rows - w->cursor_row) * w->region_columns - w->cursor_column)));
      break;
    case 56:  // TR
      // The cell under the cursor is included, so row 2, column 4 in an 80-column region gives 165
      // cells. The text must be taken before the cursor goes home.
      feed_input(region_text(w, 0, 0, static_cast<uint32_t>(w->cursor_row * w->region_columns + w->cursor_column + 1)));
      w->cursor_row = w->cursor_column = 0;
      break;
    case 57: {  // CU
      std::string t;
      // Each coordinate is offset by 32 to make it a printable byte: row 5, column 10 is fed as
      // bytes 37 and 42, then the carriage return.
      t.push_back(static_cast<char>(w->cursor_row + 32));
      t.push_back(static_cast<char>(w->cursor_column + 32));
      feed_input(t);
      break;
    }
    case 58:  // DM
      if (ws.capabilities.has(kCapCO)) paint_put(ws, ws.capabilities.seq[kCapCO]);
      clear_window_mode_flags();
      ws.cursor_on = false;
      w->colour = 15;
      w->attribute = 1;
      send_colour(w);
      send_attribute(w);
      break;
    case 59:  // WO
      if (ws.windows_enabled) {
        // The current window is remembered before the bottom one is selected, since WN uses it to
        // find its way back.
        ws.windows_off_current = w;
        window_select(ws, ws.bottom_window, false);
        ws.windows_enabled = false;
      }
      break;
    case 60:  // WN
      if (!ws.windows_enabled) {
        ws.windows_enabled = true;
        // Only a window still on the stack comes back.
        for (WindowRecord* x = ws.cur_window; x != nullptr; x = x->below)
          if (x == ws.windows_off_current) {
            window_select(ws, x, false);
            break;
          }
        ws.windows_off_current = nullptr;
      }
      break;
    case 61:  // WC
      {
        ws.windows_off_current = nullptr;
        window_delete_all(ws, false);
        g_attr_cells = g_pass_through = g_raw_output = 0;
        // The old record may have been deleted with the other windows, so w must be fetched again
        // before it is used.
        w = cur();
        w->colour = 15;
        clear_region(w);
      }
      break;
    case 62: case 63: case 64: case 65: case 66: case 67: case 68: case 69:
    case 70: case 71: case 72: case 73: case 74: case 75: case 76: case 77:
    case 79: case 80: case 81: case 82: case 83: {
      // Actions 62 to 77 index the border set directly, while 79 to 83 are second names for five
      // of its characters: 70 takes entry 8, and 81 takes kGAlias[2], entry 6. Action 78 is GS,
      // handled above.
      static const uint8_t kGAlias[] = {0, 1, 6, 7, 9};
      const int index = action <= 77 ? static_cast<int>(action - 62) : kGAlias[action - 79];
      // The next text byte is the line character.
      const uint8_t ch = ws.border_set[index];
      // The flag covers just this one write and is reset after it, so later text is read normally.
      g_literal_next = ws.capabilities.has(kCapBG) ? 1 : 0;
      wterm_write(&ch, 1, 1);
      g_literal_next = 0;
      break;
    }
    case 84: g_attr_cells = 1; break;  // SH
    case 85: g_raw_output = 1; break;  // MO
    case 86:                           // MN
      g_raw_output = 0;
      ws.term_row = ws.term_column = -1;
      break;
    case 103: case 104:  // PS, PE
      return e != nullptr;
    case 105: g_end_sets_foreground = 1; break;  // EF
    case 106: g_end_sets_foreground = 0; break;  // EX
    // KW or KY opens a selection, a K0-KF key is held, and KX or KZ applies it. KW, K5, KX sets
    // foreground 5; with KZ last it becomes the background. Opening one kind closes the other.
    case 107: g_colour_select = static_cast<uint8_t>((g_colour_select & ~0x08) | 0x04); return true;  // KW
    case 109: g_colour_select = static_cast<uint8_t>((g_colour_select & ~0x04) | 0x08); return true;  // KY
    case 108: case 110:                                                                                  // KX, KZ
      // Without a held key, KX and KZ change no colour and just end the selection.
      if (g_colour_select & 0x10) {
        if (action == 110) g_colour_select |= 0x01;
        apply_colour_number(w, static_cast<uint8_t>(w->held_colour_key & 0x0F));
      }
      break;
    case 113: case 114:  // NS, WS
      if (e != nullptr) narrow_or_wide_screen(w, e, action == 113 ? 80 : 132);
      break;
    case 115: run_window_command(kWindowPop); break;
    case 116: run_window_command(kWindowPush); break;
    case 117: run_window_command(kWindowSwap); break;
    case 118: case 119: case 120: case 121: case 122: case 123: case 124: case 125:
    case 126: case 127: case 128: case 129: case 130: case 131: case 132: case 133:
      apply_colour_number(w, static_cast<uint8_t>(action - 118));
      return true;
    case 134: g_colour_select |= 0x01; return true;  // BACKGR
    case 135:                                        // CLI
      // Entering the mode saves the colour and starts the background text colour from it; the
      // second CLI restores the saved colour, undoing colour changes made in between.
      w->flags ^= kWinBackgroundTextMode;
      if (w->flags & kWinBackgroundTextMode) {
        w->saved_colour = w->colour;
        w->background_text_colour = w->colour;
      } else {
        w->colour = w->saved_colour;
        send_colour(w);
      }
      break;
    case 136: g_colour_select |= 0x20; return true;  // PANTO
    default:
      if (action >= 87 && action <= 102) {  // K0-KF
        // Outside a selection these keys are accepted and do nothing. Inside one, a later key
        // replaces the held one.
        if (g_colour_select & 0x0C) {
          w->held_colour_key = static_cast<int32_t>(action - 87);
          g_colour_select |= 0x10;
          return true;
        }
        break;
      }
      return false;
  }
  // Every other mnemonic ends a colour-key selection.
  g_colour_select &= static_cast<uint8_t>(~0x1C);
  return true;
}

// SL ... EL: the text between them, as hexadecimal pairs, becomes the
// device's terminal model and the window system is built again for it.
const uint8_t* s_model_start = nullptr;

bool finish_model_load(const uint8_t* end) {
  // EL without a preceding SL, or with an end before the start, is undefined and leaves the
  // loading state untouched.
  if (!g_model_loading || s_model_start == nullptr || end < s_model_start) return false;
  g_model_loading = 0;
  WindowSystem& ws = system();
  const int loaded = load_model_text(ws.device, std::vector<uint8_t>(s_model_start, end));
  s_model_start = nullptr;
  if (loaded < 0) {
    g_error_number = kErrVariableUsage;
    g_io_status |= kStatusFailed | kStatusErrorNumber;
    // The failure has already been reported through its own error number, so true is returned to
    // keep the undefined-mnemonic status from being added.
    return true;
  }
  // A model too short to be one leaves the old one in place; one that
  // could not be applied has put the built-in model back. The windows are
  // built again for whatever definition is now in use.
  if ((loaded == 1 || window_model_changed(ws)) && rebuild_window_system(ws) != 0) {
    set_device_model(ws.device, nullptr, 0);
    apply_terminal_model(ws.device);
    if (rebuild_window_system(ws) != 0) window_error(kWinErrMemory);
  }
  return loaded == 1;
}

}  // namespace

// Request bits the terminal cannot honour are dropped. Bit 0x08 removes the foreground bit only if
// kCapSB is present, so the text stays foreground elsewhere; a request of 0x06 with kCapBR and
// kCapBB gives foreground, reverse and blink.
uint8_t make_attribute(const WindowSystem& ws, uint8_t request) {
  const WindowCapabilities& c = ws.capabilities;
  uint8_t a = 0;
  if (!((request & 0x08) && c.has(kCapSB))) a |= kWinAttrForeground;
  if ((request & 0x02) && c.has(kCapBR)) a |= kWinAttrReverse;
  if ((request & 0x04) && c.has(kCapBB)) a |= kWinAttrBlink;
  return a;
}

// The result is the index of the first byte after the mnemonic, or length when the text ends too
// soon. An undefined mnemonic is skipped as well, so the caller can go on with the text behind it.
size_t exec_terminal_mnemonic(const uint8_t* text, size_t at, size_t length) {
  WindowSystem& ws = system();
  if (at + 1 >= length) {
    if (!g_ignore_undefined) g_io_status |= kStatusUndefinedMnemonic;
    return length;
  }
  const uint8_t kind = text[at + 1];
  bool defined = true;
  size_t next = at + 2;
  if (kind == 1 || kind == 2) {
    // Only ESC and the kind byte are passed on here; the coordinates stay in the text for the
    // caller to continue with.
    if (g_pass_through) {
      paint_put(ws, text + at, 2);
      return next;
    }
    next = cursor_mnemonic(text, at, length, &defined);
  } else if (kind >= 3 && kind <= 8) {
    // The length byte fixes where the name ends, so an unknown name is skipped whole. ESC 3 RED
    // takes five bytes and runs action 130, with no terminal sequence.
    next = at + 2 + kind;
    defined = false;
    if (next <= length) {
      const std::string word(reinterpret_cast<const char*>(text + at + 2), kind);
      for (const LongName& n : kLongNames)
        if (word == n.word) defined = run_action(n.action, nullptr);
    } else {
      next = length;
    }
  } else if (kind < 27) {
    defined = false;
  } else {
    if (at + 2 >= length) {
      next = length;
      defined = false;
    } else {
      next = at + 3;
      const MnemonicCode code = mnemonic_code(static_cast<char>(kind), static_cast<char>(text[at + 2]));
      // These three must still be executed during pass-through. If EO were sent on like the rest,
      // the mode would stay on.
      const bool ends_pass = code == mnemonic_code('E', 'O') || code == mnemonic_code('D', 'M') ||
                             code == mnemonic_code('W', 'C');
      if (g_pass_through && !ends_pass) {
        paint_put(ws, text + at, 3);
        return next;
      }
      const MnemonicEntry* e = terminal_entry(code);
      // An action in the terminal's own definition takes precedence over the built-in one; an
      // entry with action 0 supplies just its sequence.
      const uint32_t action = e != nullptr && e->action != 0 ? e->action : builtin_mnemonic_action(code);
      if (code == mnemonic_code('S', 'L')) {
        // A second SL while a load is open is undefined and does not move the start of the model
        // text.
        defined = !g_model_loading;
        if (defined) {
          g_model_loading = 1;
          s_model_start = text + next;
        }
      } else if (code == mnemonic_code('E', 'L')) {
        defined = finish_model_load(text + at);
      } else if (action == 0) {
        defined = false;
      } else {
        WindowRecord* w = cur();
        if (e != nullptr && e->colour_kind != 0 && ws.colour) {
          const uint8_t v = e->colour_value;
          // Kind 1 replaces the foreground, kind 2 the background, and any other kind the whole
          // byte. From 0x1F, value 4 gives 0x14, 0x4F or 0x04. This precedes run_action, so an
          // action that blanks cells uses the new colour.
          w->colour = e->colour_kind == 1 ? static_cast<uint8_t>((w->colour & 0xF0) | v)
                      : e->colour_kind == 2 ? static_cast<uint8_t>((w->colour & 0x0F) | (v << 4)) : v;
          send_colour(w);
        }
        // The terminal cursor follows at the end of the write.
        defined = run_action(action, e);
      }
    }
  }
  if (!defined && !g_ignore_undefined) g_io_status |= kStatusUndefinedMnemonic;
  return next;
}
