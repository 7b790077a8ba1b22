// The full-screen line editor on channel 0. The text is laid out in rows:
// text row 0 holds positions [0, width - 5) at columns 0.., every further
// row (width - 6) positions from column 6. The screen's last row is never
// written by the text: the cursor goes there below the text at the end, and
// a write into the screen's last cell would scroll it. A key changes as few
// cells as it can: the character typed, or the span from the cursor to the
// end of the text when the rest moves; only F5, F9, the help screen and a
// scroll of the view draw everything again.
#include "statements/line_editor.h"

#include <algorithm>
#include <cstring>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "statements/control_keys.h"
#include "statements/stmt_window.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_links.h"
#include "terminals/terminal_model.h"

namespace {

constexpr char kEsc = '\033';
constexpr size_t kEditorTextMax = 65000;  // the longest string
constexpr int kLineNumberColumns = 6;     // continuation rows start behind them
constexpr int kFirstRowTail = 5;          // blank columns behind the first row
constexpr size_t kTabStep = 5;
constexpr int kMarkerColumn = 78;
constexpr int kMinWidth = 8;
constexpr int kMinRows = 2;

// What one key read gave.
constexpr int kNoCharacter = -1;
constexpr int kReadFailed = -2;

struct LineEditor {
  explicit LineEditor(std::string& t) : text(t), original(t) {}
  std::string& text;
  std::string original;  // F4, F5 and the escape key bring it back
  int width = 80, rows = 24;
  int first_columns = 75;  // text positions of row 0
  int row_columns = 74;    // text positions of each continuation row
  int top_row = 0;         // screen row that shows text row view_row
  int view_row = 0;        // first text row on the screen
  int drawn_to = -1;       // last screen row the editor has drawn
  size_t cursor = 0;
  bool insert = false;
  bool help_shown = false;
  bool done = false;
  bool abandoned = false;
  // Where the terminal's cursor is, as far as the editor knows (-1 not).
  int at_row = -1, at_column = -1;
  std::string out;  // written at the end of each key
};

// ---- layout -----------------------------------------------------------------

int row_of(const LineEditor& e, size_t p) {
  const size_t first = static_cast<size_t>(e.first_columns);
  return p < first ? 0 : 1 + static_cast<int>((p - first) / static_cast<size_t>(e.row_columns));
}

int column_of(const LineEditor& e, size_t p) {
  const size_t first = static_cast<size_t>(e.first_columns);
  return p < first ? static_cast<int>(p)
                   : kLineNumberColumns + static_cast<int>((p - first) % static_cast<size_t>(e.row_columns));
}

size_t row_start(const LineEditor& e, int row) {
  return row == 0 ? 0 : static_cast<size_t>(e.first_columns) + static_cast<size_t>(row - 1) * e.row_columns;
}

size_t row_width(const LineEditor& e, int row) {
  return static_cast<size_t>(row == 0 ? e.first_columns : e.row_columns);
}

// The position shown at the column of a row (clamped into the row's text
// columns).
size_t position_at(const LineEditor& e, int row, int column) {
  if (row == 0) return static_cast<size_t>(std::clamp(column, 0, e.first_columns - 1));
  return row_start(e, row) + static_cast<size_t>(std::clamp(column, kLineNumberColumns, e.width - 1) -
                                                 kLineNumberColumns);
}

int last_row(const LineEditor& e) { return row_of(e, e.text.size()); }

// Text rows the screen can show from top_row, above its last row.
int visible_rows(const LineEditor& e) { return e.rows - 1 - e.top_row; }

// The screen row of a text row, or -1 when it is outside the view.
int screen_row(const LineEditor& e, int row) {
  if (row < e.view_row || row - e.view_row >= visible_rows(e)) return -1;
  return e.top_row + row - e.view_row;
}

// ---- output -----------------------------------------------------------------

void send_mnemonic(LineEditor& e, char first, char second) {
  e.out += kEsc;
  e.out += first;
  e.out += second;
}

void move_to(LineEditor& e, int column, int row) {
  if (e.at_row == row && e.at_column == column) return;
  e.out += kEsc;
  e.out += '\002';
  e.out += static_cast<char>(column);
  e.out += static_cast<char>(row);
  e.at_row = row;
  e.at_column = column;
}

// Control bytes would act on the terminal: they show as '?'.
char shown(uint8_t c) { return c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c); }

void editor_write_char(LineEditor& e, char c) {
  e.out += c;
  if (++e.at_column >= e.width) e.at_row = e.at_column = -1;  // where a wrap leaves it is the terminal's
}

void flush(LineEditor& e) {
  if (e.out.empty()) return;
  const std::string bytes = std::move(e.out);
  e.out.clear();
  console_write_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// One text row in full: row 0 with the blank tail behind its text, a
// continuation row with its six blank columns in front.
void editor_write_row(LineEditor& e, int row) {
  const int srow = screen_row(e, row);
  if (srow < 0) return;
  move_to(e, 0, srow);
  std::string cells;
  if (row != 0) cells.assign(kLineNumberColumns, ' ');
  const size_t start = row_start(e, row);
  const size_t n = row_width(e, row);
  for (size_t p = start; p < start + n; ++p) cells += p < e.text.size() ? shown(static_cast<uint8_t>(e.text[p])) : ' ';
  if (row == 0) cells.append(kFirstRowTail, ' ');
  for (char c : cells) editor_write_char(e, c);
  e.drawn_to = std::max(e.drawn_to, srow);
}

void editor_clear_rows(LineEditor& e, int first, int last) {
  for (int r = first; r <= last; ++r) {
    move_to(e, 0, r);
    for (int c = 0; c < e.width; ++c) editor_write_char(e, ' ');
  }
}

void editor_show_insert_marker(LineEditor& e, bool on) {
  if (active_window_system(g_cur_device) != nullptr) {
    flush(e);
    window_show_insert_mode(on);
    e.at_row = e.at_column = -1;
    return;
  }
  const int column = std::min(kMarkerColumn, e.width - 2);
  move_to(e, column, 0);
  editor_write_char(e, on ? '<' : ' ');
  editor_write_char(e, on ? '>' : ' ');
}

void place_cursor(LineEditor& e) {
  const int srow = screen_row(e, row_of(e, e.cursor));
  if (srow >= 0) move_to(e, column_of(e, e.cursor), srow);
}

void ring_bell(LineEditor& e) { send_mnemonic(e, 'R', 'B'); }

// Everything the view shows, drawn again.
void redraw(LineEditor& e) {
  send_mnemonic(e, 'C', 'O');
  const int rows_shown = std::min(last_row(e) - e.view_row + 1, visible_rows(e));
  for (int r = 0; r < rows_shown; ++r) editor_write_row(e, e.view_row + r);
  const int cleared_from = e.top_row + std::max(rows_shown, 0);
  if (e.drawn_to >= cleared_from) editor_clear_rows(e, cleared_from, std::min(e.drawn_to, e.rows - 2));
  e.drawn_to = cleared_from - 1;
  if (e.insert) editor_show_insert_marker(e, true);
  place_cursor(e);
  send_mnemonic(e, 'C', 'N');
}

// The cells of positions [from, to): text where there is text, blanks
// behind its end (where a shorter text left old characters).
void redraw_span(LineEditor& e, size_t from, size_t to) {
  for (size_t p = from; p < to; ++p) {
    const int srow = screen_row(e, row_of(e, p));
    if (srow < 0) continue;
    move_to(e, column_of(e, p), srow);
    editor_write_char(e, p < e.text.size() ? shown(static_cast<uint8_t>(e.text[p])) : ' ');
    e.drawn_to = std::max(e.drawn_to, srow);
  }
}

// A longer text scrolls the screen up (line feeds on its last row) while
// there are rows above the text to give.
void fit_rows(LineEditor& e) {
  bool scrolled = false;
  while (e.top_row > 0 && e.top_row + (last_row(e) - e.view_row + 1) > e.rows - 1) {
    move_to(e, 0, e.rows - 1);
    send_mnemonic(e, 'L', 'F');
    e.at_row = e.rows - 1;
    e.at_column = 0;
    --e.top_row;
    if (e.drawn_to >= 0) --e.drawn_to;
    scrolled = true;
  }
  if (scrolled && e.insert) editor_show_insert_marker(e, true);  // row 0 scrolled away with it
}

// Keeps the cursor's row in the view, moving the view when it left it.
void follow_cursor(LineEditor& e) {
  const int row = row_of(e, e.cursor);
  int view = e.view_row;
  if (row < view) view = row;
  if (row - view >= visible_rows(e)) view = row - visible_rows(e) + 1;
  if (view == e.view_row) return;
  e.view_row = view;
  redraw(e);
}

// ---- keys ---------------------------------------------------------------------

void key_right(LineEditor& e) {
  if (e.cursor >= e.text.size()) return ring_bell(e);
  ++e.cursor;
}

void key_left(LineEditor& e) {
  if (e.cursor == 0) return ring_bell(e);
  --e.cursor;
}

// Up or down by `rows` rows (a whole screen for the page keys), at the
// same column; a row that ends before that column takes the text's end.
void move_rows(LineEditor& e, int rows, bool clamp) {
  const int row = row_of(e, e.cursor);
  int target = row + rows;
  if (target < 0 || target > last_row(e)) {
    if (!clamp || row == (rows < 0 ? 0 : last_row(e))) return ring_bell(e);
    target = std::clamp(target, 0, last_row(e));
  }
  e.cursor = std::min(position_at(e, target, column_of(e, e.cursor)), e.text.size());
}

void key_down(LineEditor& e) { move_rows(e, 1, false); }
void key_up(LineEditor& e) { move_rows(e, -1, false); }
void key_page_down(LineEditor& e) { move_rows(e, e.rows - 1, true); }
void key_page_up(LineEditor& e) { move_rows(e, -(e.rows - 1), true); }

void key_tab(LineEditor& e) {
  if (e.cursor + kTabStep > e.text.size()) return ring_bell(e);
  e.cursor += kTabStep;
}

void key_back_tab(LineEditor& e) {
  if (e.cursor < kTabStep) return ring_bell(e);
  e.cursor -= kTabStep;
}

void key_home(LineEditor& e) { e.cursor = e.cursor == 0 ? e.text.size() : 0; }

void key_delete_char(LineEditor& e) {
  if (e.cursor >= e.text.size()) return ring_bell(e);
  const size_t old = e.text.size();
  e.text.erase(e.cursor, 1);
  redraw_span(e, e.cursor, old);
}

void key_toggle_insert(LineEditor& e) {
  e.insert = !e.insert;
  editor_show_insert_marker(e, e.insert);
}

void key_insert_row(LineEditor& e) {
  const int row = row_of(e, e.cursor);
  const size_t at = std::min(row_start(e, row), e.text.size());
  const size_t n = row_width(e, row);
  if (e.text.size() + n > kEditorTextMax) return ring_bell(e);
  e.text.insert(at, n, ' ');
  e.cursor = at;
  fit_rows(e);
  redraw_span(e, at, e.text.size());
}

void key_delete_row(LineEditor& e) {
  const int row = row_of(e, e.cursor);
  const size_t at = row_start(e, row);
  if (at >= e.text.size()) return ring_bell(e);
  const size_t old = e.text.size();
  e.text.erase(at, std::min(row_width(e, row), old - at));
  e.cursor = at;
  redraw_span(e, at, old);
}

void key_erase(LineEditor& e) {
  if (e.cursor >= e.text.size()) return ring_bell(e);
  const size_t old = e.text.size();
  e.text.resize(e.cursor);
  redraw_span(e, e.cursor, old);
}

void restore_original(LineEditor& e) {
  e.text = e.original;
  fit_rows(e);
  e.cursor = 0;
  follow_cursor(e);
  redraw(e);
}

void key_end_restored(LineEditor& e) {
  restore_original(e);
  e.done = true;
}

void key_undo(LineEditor& e) { restore_original(e); }

void clear_screen(LineEditor& e) {
  send_mnemonic(e, 'C', 'S');
  e.at_row = e.at_column = 0;
  e.top_row = 0;
  e.drawn_to = -1;
}

void key_help(LineEditor& e) {
  clear_screen(e);
  flush(e);
  editor_show_keys();
  e.at_row = e.at_column = -1;
  e.drawn_to = e.rows - 2;  // the help text is cleared away with the redraw
  e.help_shown = true;
}

void key_reprint(LineEditor& e) {
  clear_screen(e);
  e.view_row = 0;
  const int row = row_of(e, e.cursor);
  if (row >= visible_rows(e)) e.view_row = row - visible_rows(e) + 1;
  redraw(e);
}

void key_finish(LineEditor& e) { e.done = true; }

void type_character(LineEditor& e, uint8_t c) {
  const size_t old = e.text.size();
  if (e.cursor < old && !e.insert) {
    e.text[e.cursor] = static_cast<char>(c);
    redraw_span(e, e.cursor, e.cursor + 1);
  } else {
    if (old >= kEditorTextMax) return ring_bell(e);
    e.text.insert(e.cursor, 1, static_cast<char>(c));
    fit_rows(e);
    redraw_span(e, e.cursor, e.text.size());
  }
  ++e.cursor;
}

using EditorKeyHandler = void (*)(LineEditor&);
struct EditorKey {
  int16_t code;
  EditorKeyHandler handler;
};

// The keys by the code the driver leaves in CTL; a code not here ends the
// edit.
constexpr EditorKey kEditorKeys[] = {
    {-1, key_right},        {-2, key_left},          {-5, key_left},          {-3, key_down},
    {-4, key_up},           {-6, key_delete_char},   {-7, key_toggle_insert}, {-8, key_insert_row},
    {-9, key_delete_row},   {-10, key_erase},        {-12, key_tab},          {-13, key_back_tab},
    {-14, key_home},        {-16, key_page_down},    {1, key_page_down},      {-17, key_page_up},
    {3, key_page_up},       {4, key_end_restored},   {5, key_undo},           {6, key_help},
    {9, key_reprint},
};

EditorKeyHandler key_handler(int32_t code) {
  for (const EditorKey& k : kEditorKeys)
    if (k.code == code) return k.handler;
  return key_finish;
}

// A character key: RETURN, line feed or none ends the edit; a control
// byte is the key it stands for, or no text.
void character_key(LineEditor& e, int c, uint8_t erase) {
  if (c == kNoCharacter || c == '\r' || c == '\n') return key_finish(e);
  const uint8_t b = static_cast<uint8_t>(c);
  const int32_t key = control_byte_key(b, erase);
  if (key == kNotTextKey) return ring_bell(e);
  if (key != 0) return key_handler(key)(e);
  type_character(e, b);
}

// ---- terminal -------------------------------------------------------------------

DeviceRecord* editor_terminal() { return g_task_terminal != nullptr ? g_task_terminal : g_cur_channel.device; }

// One key from channel 0: the character (kNoCharacter for a key that is no
// character) with its code in *code, or kReadFailed.
int read_key(int32_t* code) {
  const uint32_t key = g_cur_channel.key_length;
  if (g_io_buffer == nullptr || g_io_buffer_size < key + 8) {
    if (grow_io_buffer(key + 64) != 0) return kReadFailed;
  }
  g_ctl = 0;
  g_io_op = kOpReadKey;
  g_io_status = 0;
  issue_channel_request();
  *code = g_ctl;
  if (g_io_status & kStatusFailed) return kReadFailed;
  const uint8_t* record = g_io_buffer + key;
  return load_le16(record) == 0 ? kNoCharacter : record[2];
}

// The editor's size from the terminal's; false, and nothing changed, when
// the terminal is too small to edit in.
bool take_terminal_size(LineEditor& e, DeviceRecord* terminal) {
  int width = e.width, rows = e.rows, cursor_row = 0;
  if (window_editor_geometry(terminal, &width, &rows, &cursor_row)) {
    width = std::min(width, 148);
    rows = std::min(rows, 254);
  } else if (terminal != nullptr) {
    const TerminalState& s = terminal_state(terminal);
    width = std::min<int>(s.columns, 148);
    rows = std::min<int>(s.rows, 254);
  }
  if (width < kMinWidth || rows < kMinRows) return false;
  e.width = width;
  e.rows = rows;
  e.first_columns = width - kFirstRowTail;
  e.row_columns = width - kLineNumberColumns;
  return true;
}

// A resize of the terminal window since the last key: the text is laid out
// for the new size and drawn again from the top of the screen, where
// nothing the old layout left stands in its way. A terminal grown too small
// to edit in keeps the old layout until it grows again.
void follow_terminal_size(LineEditor& e, DeviceRecord* terminal) {
  // A window keeps its size while the editor runs in it.
  if (terminal == nullptr || active_window_system(terminal) != nullptr) return;
  const TerminalState& s = terminal_state(terminal);
  if (std::min<int>(s.columns, 148) == e.width && std::min<int>(s.rows, 254) == e.rows) return;
  if (!take_terminal_size(e, terminal)) return;
  e.at_row = e.at_column = -1;
  key_reprint(e);
}

// The end of every edit: the marker off, the cursor on the row below the
// text, the input options gone.
void finish_edit(LineEditor& e) {
  if (e.insert) editor_show_insert_marker(e, false);
  const int below = screen_row(e, std::min(last_row(e), e.view_row + visible_rows(e) - 1));
  move_to(e, 0, below < 0 ? e.top_row : below);
  send_mnemonic(e, 'L', 'F');
  send_mnemonic(e, 'C', 'N');
  flush(e);
  reset_input_limits();
}

}  // namespace

bool edit_line(std::string& text) {
  ConsoleChannel channel;
  if (!channel.ok()) return false;
  LineEditor e(text);
  DeviceRecord* terminal = editor_terminal();
  uint8_t erase = 0;
  if (terminal != nullptr) {
    TerminalState& s = terminal_state(terminal);
    if (s.columns > 0) e.top_row = static_cast<int>(s.cursor / s.columns);
    erase = device_model(s)[kModelEraseChar];
    int columns = 0, rows = 0, cursor_row = 0;
    if (window_editor_geometry(terminal, &columns, &rows, &cursor_row)) e.top_row = cursor_row;
  }
  if (!take_terminal_size(e, terminal)) {
    send_mnemonic(e, 'R', 'B');
    flush(e);
    g_escape_pending = 1;
    mark_statement_end_attention();
    return false;
  }
  e.top_row = std::clamp(e.top_row, 0, e.rows - 1);
  // The text starts on the row the terminal is on; rows it needs below the
  // screen's end are made by scrolling.
  fit_rows(e);
  redraw(e);
  flush(e);
  while (!e.done) {
    int32_t code = 0;
    const int c = read_key(&code);
    if (g_escape_pending) {
      // The escape key: the line as it was, shown so.
      restore_original(e);
      e.abandoned = true;
      break;
    }
    if (c == kReadFailed) {
      // A terminal with no more to give.
      e.text = e.original;
      e.abandoned = true;
      break;
    }
    follow_terminal_size(e, terminal);
    if (e.help_shown) {
      e.help_shown = false;
      key_reprint(e);
    } else if (code == 0) {
      character_key(e, c, erase);
    } else {
      key_handler(code)(e);
    }
    if (!e.done) {
      follow_cursor(e);
      place_cursor(e);
    }
    flush(e);
  }
  finish_edit(e);
  return !e.abandoned;
}
