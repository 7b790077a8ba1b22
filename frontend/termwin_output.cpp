// The output handlers: printing, cursor motion, clearing and editing, and
// the escape commands' settings.
#include <algorithm>
#include <cstring>
#include <vector>

#include "frontend/termwin.h"
#include "frontend/termwin_handlers.h"
#include "terminals/term_driver.h"

namespace {

// Handlers are given a drawing context and a byte but no window. They work on g_termwin_current,
// which must not be null when one of them runs.
TermWindow& cur() { return *g_termwin_current; }
int rows(const TermWindow& tw) { return tw.rows; }
int cols(const TermWindow& tw) { return tw.columns; }

// The cells are kept up to date even while drawing is off; a later repaint shows what was written
// meanwhile.
void draw_cell_if_on(TermWindowDC& dc, TermWindow& tw, int row, int column) {
  if (tw.flags & kTwDrawing) termwin_draw_cell(dc, tw, row, column);
}

// The uncovered row of a scroll is painted again from the cells.
void repaint_row(TermWindow& tw, int row) { termwin_paint(tw, row, 0, row, tw.client_columns - 1); }

// Rows [from, to] of the cells move one row down (the last is lost).
void move_rows_down(TermWindow& tw, int from, int to) {
  size_t w = tw.columns;
  TermWindowCell* base = tw.cells.data();
  // The ranges overlap, so this has to be memmove. Row to + 1 must exist, as it is overwritten.
  std::memmove(base + (from + 1) * w, base + from * w, (to - from + 1) * w * sizeof(TermWindowCell));
}

// Rows [from, to] move one row up onto [from - 1, to - 1].
void move_rows_up(TermWindow& tw, int from, int to) {
  size_t w = tw.columns;
  TermWindowCell* base = tw.cells.data();
  // from must be at least 1, because row from - 1 receives the first row moved.
  std::memmove(base + (from - 1) * w, base + from * w, (to - from + 1) * w * sizeof(TermWindowCell));
}

void blank_row(TermWindow& tw, int row) {
  termwin_blank(tw, termwin_cell_at(tw, row, 0), tw.columns);
}

void carriage_return(TermWindow& tw) { termwin_set_cursor(tw, tw.cursor_row, 0); }

}  // namespace

void tw_nothing(TermWindowDC&, uint8_t) {}

void termwin_put_char(TermWindowDC& dc, uint8_t byte) {
  TermWindow& tw = cur();
  if (tw.capturing) {
    // One byte stays free for the closing zero. Once the buffer is full, further bytes are dropped
    // without notice.
    if (tw.capture_length < static_cast<int32_t>(kCaptureSize) - 1) {
      tw.capture_buffer[tw.capture_length++] = byte;
      tw.capture_buffer[tw.capture_length] = 0;
    }
    return;
  }
  if (tw.national_set != 0) byte = termwin_national_out(tw.national_set, byte);
  if (tw.cursor_col < tw.columns) {
    // In graphics mode the low four bits choose the line character, so 0x85 takes entry 5. The
    // cell then stores the replaced character and not the code that was sent.
    if ((tw.attribute & kAttrGraphics) && !g_builtin_face_selected)
      byte = g_line_graphics_chars[byte & 0x0F];
    TermWindowCell* cell = termwin_cell_at(tw, tw.cursor_row, tw.cursor_col);
    if (cell != nullptr) {
      *cell = TermWindowCell{byte, tw.attribute, tw.foreground, tw.background};
      draw_cell_if_on(dc, tw, tw.cursor_row, tw.cursor_col);
    }
    // After the last column the cursor stands at tw.columns, one past the row. With kTwWrap the
    // test below moves it on at once; without it, further characters are not stored until the
    // cursor is moved.
    termwin_set_cursor(tw, tw.cursor_row, tw.cursor_col + 1);
  }
  if (tw.cursor_col >= tw.columns && (tw.flags & kTwWrap)) {
    carriage_return(tw);
    termwin_line_feed(dc);
  }
}

// The bottom row takes no part in line feeds or scrolling. With 25 rows, a line feed on row 22
// moves to row 23; on row 23 it moves rows 1 to 23 up by one and blanks row 23, or does nothing
// when kTwScroll is off. On row 24 it has no effect.
void termwin_line_feed(TermWindowDC& dc) {
  TermWindow& tw = cur();
  int bottom = rows(tw) - 1;
  if (tw.cursor_row >= bottom) return;
  if (tw.cursor_row + 1 < bottom) {
    termwin_set_cursor(tw, tw.cursor_row + 1, tw.cursor_col);
    return;
  }
  // Landing on the bottom row: the cursor stays on the region's last row.
  if (!(tw.flags & kTwScroll)) return;
  int last = bottom - 1;
  if (last >= 1) move_rows_up(tw, 1, last);
  blank_row(tw, last);
  termwin_set_cursor(tw, tw.cursor_row, tw.cursor_col);
  if (tw.flags & kTwDrawing) {
    // Called when the cells have already moved but before the client area is scrolled, and not at
    // all while drawing is off.
    if (g_termwin_links.row_scrolled_off != nullptr) g_termwin_links.row_scrolled_off(tw, 0);
    termwin_scroll_client(tw, 0, last, -1);
    // The uncovered row is painted before anything can draw the client
    // area: the host would show it still holding the row above.
    repaint_row(tw, last);
    if (g_termwin_links.pump_messages != nullptr) {
      // Messages handled by the pump can make another window current. Without the restore, the
      // rest of this output would go to that window.
      TermWindow* saved = g_termwin_current;
      g_termwin_links.pump_messages();
      g_termwin_current = saved;
    }
  }
  (void)dc;
}

void tw_line_feed_byte(TermWindowDC& dc, uint8_t) { termwin_line_feed(dc); }
void tw_carriage_return(TermWindowDC&, uint8_t) { carriage_return(cur()); }

// Moves the cursor without erasing. From column 0 it goes to the last column of the row above, and
// at the top left corner it stays.
void tw_backspace(TermWindowDC&, uint8_t) {
  TermWindow& tw = cur();
  if (tw.cursor_row == 0 && tw.cursor_col == 0) return;
  if (tw.cursor_col == 0)
    termwin_set_cursor(tw, tw.cursor_row - 1, tw.columns - 1);
  else
    termwin_set_cursor(tw, tw.cursor_row, tw.cursor_col - 1);
}

void tw_tab(TermWindowDC& dc, uint8_t) {
  TermWindow& tw = cur();
  // Stops are 8 columns apart: from column 10 the next is 16, so 6 blanks are written. The row's
  // end limits the count, and the blanks overwrite what was there.
  int next = (tw.cursor_col / 8 + 1) * 8;
  int count = std::min(next, cols(tw)) - tw.cursor_col;
  int row = tw.cursor_row;
  for (int i = 0; i < count; ++i) {
    termwin_put_char(dc, ' ');
    if (tw.cursor_row != row) break;  // the row filled and wrapped
  }
}

void tw_beep(TermWindowDC&, uint8_t) { host_beep(0); }

// First half of cursor addressing: the row waits in pending_argument until tw_cursor_address gets
// the column.
void tw_cursor_row(TermWindowDC&, uint8_t byte) { cur().pending_argument = byte; }

void tw_cursor_address(TermWindowDC&, uint8_t byte) {
  TermWindow& tw = cur();
  // Row and column are checked separately, so one out of range keeps its present value while the
  // other still takes effect. The bottom row can be reached this way, though tw_cursor_down stops
  // above it.
  int row = tw.pending_argument < tw.rows ? tw.pending_argument : tw.cursor_row;
  int column = byte < tw.columns ? byte : tw.cursor_col;
  termwin_set_cursor(tw, row, column);
}

void tw_cursor_down(TermWindowDC&, uint8_t) {
  TermWindow& tw = cur();
  if (tw.cursor_row < rows(tw) - 2) termwin_set_cursor(tw, tw.cursor_row + 1, tw.cursor_col);
}

void tw_cursor_up(TermWindowDC&, uint8_t) {
  TermWindow& tw = cur();
  // From the bottom row the cursor does not move up, so text placed there is left by addressing or
  // home and not by this key.
  if (tw.cursor_row > 0 && tw.cursor_row < rows(tw) - 1)
    termwin_set_cursor(tw, tw.cursor_row - 1, tw.cursor_col);
}

void tw_cursor_right(TermWindowDC&, uint8_t) {
  TermWindow& tw = cur();
  if (tw.cursor_col < cols(tw) - 1) termwin_set_cursor(tw, tw.cursor_row, tw.cursor_col + 1);
}

void tw_cursor_left(TermWindowDC&, uint8_t) {
  TermWindow& tw = cur();
  if (tw.cursor_col > 0) termwin_set_cursor(tw, tw.cursor_row, tw.cursor_col - 1);
}

void tw_reverse_line_feed(TermWindowDC& dc, uint8_t) {
  TermWindow& tw = cur();
  // On the top row the screen moves down instead, and termwin_insert_line also takes the cursor to
  // column 0. On other rows the column is kept.
  if (tw.cursor_row == 0)
    termwin_insert_line(dc, 0);
  else
    termwin_set_cursor(tw, tw.cursor_row - 1, tw.cursor_col);
}

void tw_home(TermWindowDC&, uint8_t) { termwin_set_cursor(cur(), 0, 0); }

void tw_clear_screen(TermWindowDC&, uint8_t) {
  TermWindow& tw = cur();
  // Blanks the whole buffer and not just rows times columns, since it can be larger than the
  // present screen: tw_column_mode uses room for 132 columns in both widths.
  termwin_blank(tw, tw.cells.data(), tw.cells.size());
  if (tw.flags & kTwDrawing) termwin_fill_client(tw, 0, tw.rows - 1);
  termwin_set_cursor(tw, 0, 0);
}

void tw_clear_row_end(TermWindowDC& dc, uint8_t) {
  TermWindow& tw = cur();
  // The cursor may stand one past the row, where there is nothing to blank and the cell address
  // would belong to the next row.
  if (tw.cursor_col < tw.columns)
    termwin_blank(tw, termwin_cell_at(tw, tw.cursor_row, tw.cursor_col), tw.columns - tw.cursor_col);
  termwin_draw_row(dc, tw, tw.cursor_row);
}

void tw_clear_screen_end(TermWindowDC& dc, uint8_t) {
  TermWindow& tw = cur();
  // Index of the cursor in the row-by-row buffer: row 3, column 10 of 80 is 250. A cursor one past
  // its row gives the start of the next row, and on the last row it equals end, which the test
  // below catches.
  size_t from = static_cast<size_t>(tw.cursor_row) * tw.columns + tw.cursor_col;
  size_t end = static_cast<size_t>(tw.rows) * tw.columns;
  if (from < end) termwin_blank(tw, tw.cells.data() + from, end - from);
  if (tw.flags & kTwDrawing) {
    termwin_draw_row(dc, tw, tw.cursor_row);
    // The rows below are now entirely blank, so filling them is enough; the cursor's row may still
    // hold text on its left and is drawn from its cells.
    termwin_fill_client(tw, tw.cursor_row + 1, tw.rows - 1);
  }
}

void tw_clear_unprotected(TermWindowDC& dc, uint8_t) {
  TermWindow& tw = cur();
  for (int r = 0; r < tw.rows; ++r)
    for (int c = 0; c < tw.columns; ++c) {
      TermWindowCell* cell = termwin_cell_at(tw, r, c);
      // The intensity attribute marks a cell as protected here.
      if (cell->attribute & kAttrIntensity) continue;
      termwin_blank(tw, cell, 1);
      draw_cell_if_on(dc, tw, r, c);
    }
}

// Editing at or past the row's end touches nothing: the cursor cell would
// be the next row's first.
void tw_insert_cell_row(TermWindowDC& dc, uint8_t) {
  TermWindow& tw = cur();
  if (tw.cursor_col >= tw.columns) return;
  TermWindowCell* at = termwin_cell_at(tw, tw.cursor_row, tw.cursor_col);
  // Counts the cells from the cursor to the row's end. One fewer is moved, so the row's last cell
  // is lost and the next row is not touched: at column 77 of 80, two cells move.
  size_t n = tw.columns - tw.cursor_col;
  std::memmove(at + 1, at, (n - 1) * sizeof(TermWindowCell));
  termwin_blank(tw, at, 1);
  termwin_draw_row(dc, tw, tw.cursor_row);
}

void tw_delete_cell_row(TermWindowDC& dc, uint8_t) {
  TermWindow& tw = cur();
  if (tw.cursor_col >= tw.columns) return;
  TermWindowCell* at = termwin_cell_at(tw, tw.cursor_row, tw.cursor_col);
  size_t n = tw.columns - tw.cursor_col;
  std::memmove(at, at + 1, (n - 1) * sizeof(TermWindowCell));
  termwin_blank(tw, at + n - 1, 1);
  termwin_draw_row(dc, tw, tw.cursor_row);
}

void tw_insert_cell_screen(TermWindowDC&, uint8_t) {
  TermWindow& tw = cur();
  // The bottom row is refused because end lies at its start: n would be zero or negative there,
  // and the size given to memmove would become huge.
  if (tw.cursor_row > rows(tw) - 2 || tw.cursor_col >= tw.columns) return;
  TermWindowCell* at = termwin_cell_at(tw, tw.cursor_row, tw.cursor_col);
  TermWindowCell* end = tw.cells.data() + static_cast<size_t>(tw.rows - 1) * tw.columns;
  size_t n = static_cast<size_t>(end - at);
  // The shift runs on across row ends, so a cell pushed out of one row becomes the first of the
  // next. The last cell above the bottom row is lost.
  std::memmove(at + 1, at, (n - 1) * sizeof(TermWindowCell));
  termwin_blank(tw, at, 1);
  termwin_invalidate(tw);
}

void tw_delete_cell_screen(TermWindowDC&, uint8_t) {
  TermWindow& tw = cur();
  if (tw.cursor_row > rows(tw) - 2 || tw.cursor_col >= tw.columns) return;
  TermWindowCell* at = termwin_cell_at(tw, tw.cursor_row, tw.cursor_col);
  TermWindowCell* end = tw.cells.data() + static_cast<size_t>(tw.rows - 1) * tw.columns;
  size_t n = static_cast<size_t>(end - at);
  // Mirror of the insertion: the first cell of each following row moves to the end of the row
  // above it, and the cell before the bottom row is blanked.
  std::memmove(at, at + 1, (n - 1) * sizeof(TermWindowCell));
  termwin_blank(tw, end - 1, 1);
  termwin_invalidate(tw);
}

void termwin_insert_line(TermWindowDC& dc, uint8_t) {
  TermWindow& tw = cur();
  int bottom = rows(tw) - 1;
  int row = tw.cursor_row;
  if (row >= bottom) return;
  if (row == bottom - 1) {
    blank_row(tw, row);
    termwin_draw_row(dc, tw, row);
  } else {
    // With 25 rows and the cursor on row 5, rows 5 to 22 move to 6 to 23. The old row 23 is lost
    // and the bottom row stays.
    move_rows_down(tw, row, bottom - 2);
    blank_row(tw, row);
    if (tw.flags & kTwDrawing) {
      termwin_scroll_client(tw, row, bottom - 1, 1);
      repaint_row(tw, row);
    }
  }
  termwin_set_cursor(tw, row, 0);
}

void tw_delete_line(TermWindowDC& dc, uint8_t) {
  TermWindow& tw = cur();
  int last = rows(tw) - 2;
  int row = tw.cursor_row;
  // On the last scrolling row nothing lies below to move up, so it is just blanked. The bottom row
  // is blanked too, whereas termwin_insert_line leaves it alone.
  if (row >= last) {
    blank_row(tw, row);
    termwin_draw_row(dc, tw, row);
  } else {
    // With 25 rows and the cursor on row 5, rows 6 to 23 move to 5 to 22 and row 23 becomes blank.
    move_rows_up(tw, row + 1, last);
    blank_row(tw, last);
    if (tw.flags & kTwDrawing) {
      termwin_scroll_client(tw, row, last, -1);
      repaint_row(tw, last);
    }
  }
  termwin_set_cursor(tw, row, 0);
}

void tw_set_attribute(TermWindowDC&, uint8_t byte) { cur().attribute = byte; }

void tw_attribute_mask(TermWindowDC&, uint8_t byte) { g_attribute_mask = byte; }

void tw_masked_attribute(TermWindowDC&, uint8_t byte) {
  TermWindow& tw = cur();
  // Bits set in the mask come from the byte, the others stay: mask 0x0F, attribute 0x35 and byte
  // 0xA2 give 0x32. The mask is a global, so it is shared between windows.
  tw.attribute = static_cast<uint8_t>((tw.attribute & ~g_attribute_mask) | (byte & g_attribute_mask));
}

void tw_national_set(TermWindowDC&, uint8_t byte) {
  // Zero turns translation off; values of 10 and above leave the present set in force.
  if (byte < 10) cur().national_set = byte;
}

void tw_foreground(TermWindowDC&, uint8_t byte) { cur().foreground = byte; }
void tw_background(TermWindowDC&, uint8_t byte) { cur().background = byte; }

void tw_scroll_flag(TermWindowDC&, uint8_t byte) {
  TermWindow& tw = cur();
  tw.flags = static_cast<uint8_t>(byte ? (tw.flags | kTwScroll) : (tw.flags & ~kTwScroll));
}

void tw_wrap_flag(TermWindowDC&, uint8_t byte) {
  TermWindow& tw = cur();
  tw.flags = static_cast<uint8_t>(byte ? (tw.flags | kTwWrap) : (tw.flags & ~kTwWrap));
}

void tw_graphics_control(TermWindowDC&, uint8_t byte) {
  TermWindow& tw = cur();
  switch (byte) {
    case 0: tw.attribute &= static_cast<uint8_t>(~kAttrGraphics); break;
    case 1: tw.attribute |= kAttrGraphics; break;
    // Cases 0 and 1 change the attribute of this window, while this and the default case change a
    // global that also decides whether clicks act as keys.
    case 2: g_hotkey_display = 0; break;
    default: g_hotkey_display = 1; break;
  }
}

void termwin_display_control(TermWindowDC&, uint8_t n) {
  TermWindow& tw = cur();
  switch (n) {
    case 0:
      host_destroy_caret();
      tw.flags &= static_cast<uint8_t>(~kTwCaret);
      break;
    case 1:
      // Windows has one caret for a message queue, so it is created just while the focus is in the
      // frame.
      if (g_host_focus_in_frame) {
        host_create_caret(tw.window, g_cell_width, g_cell_height);
        tw.flags |= kTwCaret;
      }
      break;
    // Turns drawing off. Handlers go on changing the cells, and control 3 invalidates the window
    // so that it is shown from them again.
    case 2:
      host_destroy_caret();
      termwin_fill_client(tw, 0, tw.rows - 1);
      tw.flags &= static_cast<uint8_t>(~(kTwDrawing | kTwCaret));
      break;
    case 3:
      if (g_host_focus_in_frame) {
        host_create_caret(tw.window, g_cell_width, g_cell_height);
        tw.flags |= kTwDrawing | kTwCaret;
        termwin_invalidate(tw);
      }
      break;
    case 4:
      // Affects characters written from now on; stored cells keep their colours.
      std::swap(tw.foreground, tw.background);
      break;
    default:
      host_beep(n);  // 5-9: OK, information, warning, error, question
      break;
  }
}

void tw_repaint(TermWindowDC&, uint8_t) {
  TermWindow& tw = cur();
  termwin_paint(tw, 0, 0, tw.rows - 1, tw.client_columns - 1);
}

void tw_empty_input(TermWindowDC&, uint8_t) {
  TermWindow& tw = cur();
  tw.input_count = 0;
  tw.input_read = 0;
  tw.input_write = 0;
}

void tw_copy(TermWindowDC&, uint8_t) { termwin_copy_selection(cur()); }

void tw_system_colours(TermWindowDC&, uint8_t) { termwin_read_system_colours(); }

void tw_column_mode(TermWindowDC& dc, uint8_t byte) {
  if (byte != 'h' && byte != 'l') return;
  if (!g_host_terminal_menu.present) return;
  // Acts on the registered window, which need not be the current one.
  TermWindow* tw = g_termwin_registered;
  if (tw == nullptr) return;
  bool wide = byte == 'h';
  g_host_terminal_menu.checked[2] = wide;
  g_132_columns = wide ? 1 : 0;
  TermWindow* saved = g_termwin_current;
  // termwin_display_control works on the current window, so the registered one takes its place
  // until the end. The early returns stand before this point and need no restore.
  g_termwin_current = tw;
  // The switch clears the screen, all but the console line being typed at
  // READY: its prompt and what was typed stay on their row, as the cursor
  // does, so that the line goes on where it was.
  std::vector<TermWindowCell> typed_line;
  // Saved before the width changes, because a row's place in the buffer depends on it: row 5
  // starts at cell 400 with 80 columns and at 660 with 132.
  if (g_reading_console_line && tw->cursor_row < tw->rows) {
    const TermWindowCell* row = tw->cells.data() + static_cast<size_t>(tw->cursor_row) * tw->columns;
    typed_line.assign(row, row + tw->columns);
  }
  tw->columns = wide ? 132 : 80;
  termwin_display_control(dc, 2);
  // Uses 132 columns for both widths, so that no old cells remain beyond the 80-column screen. The
  // buffer must have room for this many.
  termwin_blank(*tw, tw->cells.data(), static_cast<size_t>(tw->rows) * 132);
  // Copies the narrower of the two widths: going to 80 columns cuts the line there, going to 132
  // leaves the rest of the row blank.
  if (!typed_line.empty())
    std::copy_n(typed_line.begin(), std::min<size_t>(typed_line.size(), tw->columns),
                tw->cells.data() + static_cast<size_t>(tw->cursor_row) * tw->columns);
  termwin_set_cursor(*tw, tw->cursor_row, tw->cursor_col);
  if (g_termwin_links.fit_font_to_window != nullptr) g_termwin_links.fit_font_to_window();
  // Drawing comes back after the width, the cells and the font have been changed, so no
  // intermediate state is painted.
  termwin_display_control(dc, 3);
  termwin_paint(*tw, 0, 0, tw->rows - 1, tw->client_columns - 1);
  g_termwin_current = saved;
}

void tw_convert_graphics(TermWindowDC&, uint8_t byte) {
  TermWindow& tw = cur();
  for (TermWindowCell& cell : tw.cells) {
    if (!(cell.attribute & kAttrGraphics)) continue;
    // 1 turns codes into line characters, other values turn them back. With the first match taken,
    // 0x85 becomes entry 5 and returns as 0x85, provided that entries 0 to 4 hold other
    // characters; a character that is not in the table is left as it is.
    if (byte == 1) {
      cell.character = g_line_graphics_chars[cell.character & 0x0F];
    } else {
      for (int k = 0; k < 16; ++k)
        if (cell.character == g_line_graphics_chars[k]) {
          cell.character = static_cast<uint8_t>(0x80 + k);
          break;
        }
    }
  }
}

void tw_capture(TermWindowDC&, uint8_t byte) {
  TermWindow& tw = cur();
  if (byte == 1) {
    tw.capturing = 1;
    return;
  }
  tw.capturing = 0;
  // Must run before the buffer is cleared below, since the file name is read from it.
  if (tw.capture_length > 0) termwin_open_capture(tw);
  tw.capture_buffer.fill(0);
  tw.capture_length = 0;
}

void termwin_open_capture(TermWindow& tw) {
  std::string text(reinterpret_cast<const char*>(tw.capture_buffer.data()),
                   static_cast<size_t>(tw.capture_length));
  std::string file, parameters;
  // A quoted name may contain blanks: "my file.txt" /p opens my file.txt, and the parameters keep
  // the blank before /p. Without the closing quote, the whole rest is the name.
  if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
    size_t close = text.find(text[0], 1);
    if (close == std::string::npos) {
      file = text.substr(1);
    } else {
      file = text.substr(1, close - 1);
      parameters = text.substr(close + 1);
    }
  } else {
    size_t blank = text.find(' ');
    // With no blank in the text, substr gets npos and takes all of it as the file.
    file = text.substr(0, blank);
    if (blank != std::string::npos) parameters = text.substr(blank + 1);
  }
  // Follows the ShellExecute convention of Windows, where results up to 32 are errors.
  if (host_shell_open(file, parameters) <= 32)
    host_message_box("Cannot open file: " + text, "", kBoxWarning);
}
