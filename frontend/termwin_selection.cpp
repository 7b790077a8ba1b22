// Mouse selection with its highlight, clickable key names and choices, and
// copying the selection to the clipboard.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>

#include "frontend/termwin.h"
#include "platform/clipboard.h"

// Turns mouse messages into a highlighted selection or, when the button is released without one,
// into input bytes for a key name, a choice or a position. termwin_on_mouse sets the start on the
// press, changes the highlight on moves and fixes the end on the release. With double clicks
// enabled, a single click waits for a timer before it is acted on, so that a second click can
// replace it. The highlight is a bit in the cells, and termwin_copy_selection removes it after
// copying. The drag and click state is global, so windows share it.
uint8_t g_dragging = 0;
// 0 lets a release count as a single click, 1 means that a double click was reported, and 2 makes
// the next release count as no click.
uint8_t g_click_state = 0;
// 0 when no timer runs. Starts at 1 and also counts mouse moves, so it reaches 3 on the second
// move.
uint8_t g_click_timer = 0;
// Where the waiting click took place; the timer message brings no position of its own.
intptr_t g_click_position = 0;

namespace {

bool console_mode() {
  return g_termwin_links.console_mode != nullptr && g_termwin_links.console_mode();
}

// The row goes into the high half and the column into the low half: row 2, column 5 is 0x00020005.
// The casts through uint16_t keep a negative column from spreading into the row.
uint32_t pack(TermWindowPoint p) {
  return static_cast<uint32_t>(static_cast<uint16_t>(p.column)) |
         (static_cast<uint32_t>(static_cast<uint16_t>(p.row)) << 16);
}
TermWindowPoint unpack(uint32_t v) {
  return TermWindowPoint{static_cast<int16_t>(v & 0xFFFF), static_cast<int16_t>(v >> 16)};
}

// a lies before b in reading order.
bool before(TermWindowPoint a, TermWindowPoint b) {
  return a.row < b.row || (a.row == b.row && a.column < b.column);
}

TermWindowPoint cell_of(const TermWindow& tw, intptr_t lparam, bool clip) {
  // Pixels are divided by the cell size and moved by the scrolled view: x 85 with cells 8 wide and
  // view_col 10 gives column 20. The minimum of 1 avoids a division by zero when no cell size is
  // set.
  int column = host_position_x(lparam) / std::max(g_cell_width, 1) + tw.view_col;
  int row = host_position_y(lparam) / std::max(g_cell_height, 1) + tw.view_row;
  // Clipping holds a drag that leaves the window inside the grid. Callers that pass false have to
  // check the range themselves.
  if (clip) {
    column = std::clamp(column, 0, tw.columns - 1);
    row = std::clamp(row, 0, tw.rows - 1);
  }
  return TermWindowPoint{static_cast<int16_t>(column), static_cast<int16_t>(row)};
}

void mark_cell(TermWindow& tw, int row, int column, bool on) {
  if (row < 0 || column < 0 || row >= tw.rows || column >= tw.columns) return;
  TermWindowCell* cell = termwin_cell_at(tw, row, column);
  if (on)
    cell->attribute |= kAttrSelected;
  else
    cell->attribute &= static_cast<uint8_t>(~kAttrSelected);
  g_cell_style_cache.attribute = 255;
  // Cells scrolled out above or to the left of the view get their bit changed but are not drawn.
  if ((tw.flags & kTwDrawing) && row >= tw.view_row && column >= tw.view_col) {
    TermWindowDC dc;
    termwin_draw_cell(dc, tw, row, column);
  }
}

// Stream highlight of the cells from a (included) to b (excluded).
void mark_stream(TermWindow& tw, TermWindowPoint a, TermWindowPoint b, bool on) {
  // The corners may come in either order. Since b is excluded, equal points mark nothing.
  if (before(b, a)) std::swap(a, b);
  int row = a.row, column = a.column;
  while (row < tw.rows && (row < b.row || (row == b.row && column < b.column))) {
    mark_cell(tw, row, column, on);
    if (++column >= tw.columns) {
      column = 0;
      ++row;
    }
  }
}

// Block highlight of the rectangle with corners a and b, both included.
void mark_block(TermWindow& tw, TermWindowPoint a, TermWindowPoint b, bool on) {
  int top = std::min(a.row, b.row), bottom = std::min<int>(std::max(a.row, b.row), tw.rows - 1);
  int left = std::min(a.column, b.column);
  int right = std::min<int>(std::max(a.column, b.column), tw.columns - 1);
  for (int r = top; r <= bottom; ++r)
    for (int c = left; c <= right; ++c) mark_cell(tw, r, c, on);
}

void queue_position(int column, int row) {
  char digits[8];
  // Sends the column and then the row, both from zero, as three digits: column 12, row 5 becomes
  // 012005 and a CR. The clamp keeps both to three digits, which the buffer and the loop of six
  // depend on.
  std::snprintf(digits, sizeof digits, "%03d%03d", std::clamp(column, 0, 999), std::clamp(row, 0, 999));
  for (int i = 0; i < 6; ++i) termwin_queue_input(static_cast<uint8_t>(digits[i]));
  termwin_queue_input('\r');
}

// The two-letter key names and their model codes.
struct KeyName {
  char name[3];
  int16_t code;
};
// Function keys are missing here because queue_key_name works their codes out from the digits.
const KeyName kKeyNames[] = {{"RA", -1},  {"LA", -2},  {"DA", -3},  {"UA", -4},  {"CD", -6},
                             {"CI", -7},  {"LI", -8},  {"LD", -9},  {"TR", -12}, {"TL", -13},
                             {"HM", -14}, {"PD", -16}, {"PU", -17}, {"SD", -18}, {"SU", -19}};

uint8_t char_at(TermWindow& tw, int row, int column) {
  return termwin_cell_at(tw, row, column)->character;
}

// Queues what a key name stands for; false when it names no key.
bool queue_key_name(const std::string& name) {
  if (name.size() == 2 && name[0] == 'F' && std::isdigit(static_cast<unsigned char>(name[1]))) {
    // The result is ignored: a recognised name counts as handled even if the model lacks the key,
    // so the click is not tried as something else.
    termwin_queue_key(static_cast<int16_t>(name[1] - '0'));
    return true;
  }
  if (name.size() == 3 && name[0] == 'F' && std::isdigit(static_cast<unsigned char>(name[1])) &&
      std::isdigit(static_cast<unsigned char>(name[2])) && name[1] <= '3') {
    // "F12" gives code 12. The first digit may be at most 3, so codes up to 39 are possible.
    termwin_queue_key(static_cast<int16_t>((name[1] - '0') * 10 + (name[2] - '0')));
    return true;
  }
  if (name == "CR") {
    termwin_queue_input('\r');
    return true;
  }
  for (const KeyName& k : kKeyNames)
    if (name == k.name) {
      termwin_queue_key(k.code);
      return true;
    }
  return false;
}

}  // namespace

int32_t termwin_selection_extent(const TermWindow& tw, TermWindowPoint start, TermWindowPoint end) {
  // In block mode the count just tells whether there is a selection. Corners 3 columns and 2 rows
  // apart give 6, though the rectangle holds 12 cells; marking and copying go by the corners.
  if (g_block_selection) {
    int w = std::abs(end.column - start.column);
    int h = std::abs(end.row - start.row);
    return (w == 0 ? 1 : w) * (h == 0 ? 1 : h);
  }
  if (start.row == end.row) return end.column - start.column;
  // The end cell is excluded. From row 2, column 70 to row 3, column 5 with 80 columns this is -65
  // + 80 = 15: ten cells on the first row and five on the second.
  return (end.column - start.column) + tw.columns * (end.row - start.row);
}

void termwin_draw_selection(TermWindow& tw, bool on) {
  if (g_block_selection) {
    mark_block(tw, tw.selection_start, tw.selection_end, on);
    return;
  }
  int row = tw.selection_start.row, column = tw.selection_start.column;
  // Walks selection_count cells from the start, so the highlight has to be removed before either
  // of them is changed.
  for (int32_t n = 0; n < tw.selection_count && row < tw.rows; ++n) {
    mark_cell(tw, row, column, on);
    if (++column >= tw.columns) {
      column = 0;
      ++row;
    }
  }
}

bool termwin_on_mouse(TermWindow& tw, uint32_t message, intptr_t lparam) {
  // In console mode, or with the display switch off, clicks send nothing, but dragging still
  // selects.
  bool hotkeys = !console_mode() && g_hotkey_display;
  switch (message) {
    case kMsgLButtonDown: {
      if (tw.selection_count != 0) {
        termwin_draw_selection(tw, false);
        // The old selection is gone from the screen, and its start is about
        // to move: a later copy must not take cells from the new start.
        tw.selection_count = 0;
        // With double clicks enabled, the click that removes an old selection does nothing else:
        // its release finds state 2.
        if (hotkeys) g_click_state = 2;
      }
      TermWindowPoint p = cell_of(tw, lparam, false);
      tw.selection_start = p;
      g_dragging = 0;  // a drag whose release never came ends here
      if (p.column < 0 || p.row < 0 || p.column >= tw.columns || p.row >= tw.rows) return false;
      // The last point begins at the start, so the first move finds no earlier highlight to take
      // back.
      tw.selection_last = pack(p);
      g_dragging = 1;
      // With the mouse captured, moves and the release still arrive when the pointer leaves the
      // window.
      host_set_capture(tw.window);
      return true;
    }
    case kMsgMouseMove: {
      if (g_click_timer != 0 && ++g_click_timer >= 3) {
        // The second move after a click: it was a single click.
        host_kill_timer(tw.window, kClickTimerId);
        g_click_timer = 0;
        if (g_click_state == 0) termwin_on_click(tw, g_click_position);
      }
      if (!g_dragging) return false;
      TermWindowPoint p = cell_of(tw, lparam, true);
      TermWindowPoint last = unpack(tw.selection_last);
      TermWindowPoint start = tw.selection_start;
      if (g_block_selection) {
        // The old rectangle is cleared before the new one is marked, because they overlap and
        // clearing second would cut holes in the new one.
        mark_block(tw, start, last, false);
        mark_block(tw, start, p, true);
      } else {
        if (!before(start, p)) {
          mark_stream(tw, start, last, false);
          last = start;
        }
        // Just the cells between the last point and the new one change: moving on from column 10
        // to 14 marks 10 to 13.
        if (before(p, last))
          mark_stream(tw, p, last, false);
        else if (before(last, p))
          mark_stream(tw, last, p, true);
      }
      // Once a drag has moved, a release that selects nothing is not taken for a click.
      if (hotkeys && g_mouse_dblclick) g_click_state = 2;
      tw.selection_last = pack(p);
      return true;
    }
    case kMsgLButtonUp: {
      if (g_dragging) {
        g_dragging = 0;
        TermWindowPoint p = cell_of(tw, lparam, true);
        tw.selection_end = p;
        host_release_capture();
        // A selection needs a release after the start in reading order. Otherwise the count is 0
        // and the release goes on to the click handling below.
        if (before(tw.selection_start, p)) {
          tw.selection_count = termwin_selection_extent(tw, tw.selection_start, p);
          if (tw.selection_count != 0) return true;
        } else {
          tw.selection_count = 0;
        }
      }
      if (g_click_timer != 0) {
        host_kill_timer(tw.window, kClickTimerId);
        g_click_timer = 0;
      }
      if (!hotkeys) return true;
      if (g_mouse_dblclick) {
        // Windows sends a double click as press, release, double-click message, release. The first
        // release finds state 0 and starts the timer, the message sets state 1, and the second
        // release stops the timer, arrives here and resets the state.
        if (g_click_state == 1) termwin_double_click(tw, lparam);
        if (g_click_state != 0) {
          g_click_state = 0;
        } else {
          g_click_position = lparam;
          host_set_timer(tw.window, kClickTimerId, host_double_click_ms());
          g_click_timer = 1;
        }
      } else {
        termwin_on_click(tw, lparam);
      }
      return true;
    }
    case kMsgLButtonDblClk:
      if (!hotkeys || !g_mouse_dblclick) return false;
      g_click_state = 1;
      return true;
    case kMsgTimer:
      // For this message lparam holds the timer id and not a position.
      if (static_cast<uint32_t>(lparam) != kClickTimerId) return false;
      host_kill_timer(tw.window, kClickTimerId);
      g_click_timer = 0;
      // Another state means that a drag or a double click has taken the place of the waiting
      // click.
      if (g_click_state == 0) termwin_on_click(tw, g_click_position);
      return true;
    case kMsgRButtonUp:
      if (!g_hotkey_display || !g_mouse_rightclick) return false;
      termwin_send_menu_key(tw.window, 1);
      return true;
    default:
      return false;
  }
}

bool termwin_click_key_name(TermWindow& tw, int row, int column) {
  for (const auto& pair : g_mouse_controlkey) {
    uint8_t open = pair[0], close = pair[1];
    int at = -1;
    // Searches back from the clicked cell over at most five columns for the nearest opening
    // character.
    for (int c = column; c >= 0 && c > column - 5; --c)
      if (char_at(tw, row, c) == open) {
        at = c;
        break;
      }
    if (at < 0) continue;
    std::string name;
    // An opening F is itself part of the key name: with the pair F and =, a click on the 3 of
    // "F3=Exit" collects "F3".
    if (open == 'F') name += 'F';
    bool closed = false;
    for (int c = at + 1; c < tw.columns && c <= at + 5; ++c) {
      uint8_t ch = char_at(tw, row, c);
      if (ch == close) {
        closed = true;
        break;
      }
      name += static_cast<char>(std::toupper(ch));
    }
    // Names are two or three characters long. Anything else, or an opening without its closing
    // character, leads on to the next pair.
    if (!closed || name.size() < 2 || name.size() > 3) continue;
    if (queue_key_name(name)) return true;
  }
  return false;
}

bool termwin_click_choice(TermWindow& tw, int row, int column) {
  const std::string& t = g_mouse_yesno;
  int length = static_cast<int>(t.size());
  if (length < 2 || column < 1) return false;
  uint8_t left = char_at(tw, row, column - 1);
  // The pattern has its choices at positions 1 and 3. With "[Y/N]", a click on the Y needs "[" on
  // its left, "/" next and "]" three columns on; a click on the N needs "/" on its left and "]"
  // next.
  for (int choice : {1, 3}) {
    if (choice >= length || left != static_cast<uint8_t>(t[choice - 1])) continue;
    // The rest of the pattern must fit in the row, or the comparison would read beyond its end.
    if (column + (length - 1 - choice) >= tw.columns) continue;
    bool fits = true;
    for (int j = choice + 1; j < length && fits; ++j) {
      if (j == 1 || j == 3) continue;  // the other choice: any character
      fits = char_at(tw, row, column + (j - choice)) == static_cast<uint8_t>(t[j]);
    }
    if (!fits) continue;
    // Sends the character on the screen and not the one in the pattern, so "[J/N]" works with the
    // pattern "[Y/N]" and gives J.
    termwin_queue_input(char_at(tw, row, column));
    return true;
  }
  return false;
}

void termwin_on_click(TermWindow& tw, intptr_t position) {
  TermWindowCurrentScope current(&tw);
  TermWindowPoint p = cell_of(tw, position, false);
  // A single click outside the grid is ignored, while termwin_double_click clips its position to
  // the nearest cell.
  if (p.row < 0 || p.column < 0 || p.row >= tw.rows || p.column >= tw.columns) return;
  if (termwin_click_key_name(tw, p.row, p.column)) return;
  if (termwin_click_choice(tw, p.row, p.column)) return;
  // The position follows its key sequence and is left out when the model has no code -20, as the
  // program would take the digits for typed text.
  if (g_mouse_click && termwin_queue_key(-20)) queue_position(p.column, p.row);
}

void termwin_double_click(TermWindow& tw, intptr_t position) {
  TermWindowCurrentScope current(&tw);
  TermWindowPoint p = cell_of(tw, position, true);
  if (termwin_queue_key(-21)) queue_position(p.column, p.row);
}

void show_out_of_memory() { host_message_box("Out of Memory", "", kBoxError); }

void termwin_copy_selection(TermWindow& tw) {
  if (tw.selection_count <= 0) return;
  TermWindowPoint s = tw.selection_start;
  // The screen may have become smaller since the selection was made: after a switch from 132 to 80
  // columns, a start at column 100 no longer exists.
  if (s.row < 0 || s.column < 0 || s.row >= tw.rows || s.column >= tw.columns) {
    tw.selection_count = 0;
    return;
  }
  std::vector<uint8_t> block;
  try {
    if (g_block_selection) {
      TermWindowPoint a = tw.selection_start, b = tw.selection_end;
      int top = std::min(a.row, b.row), bottom = std::max(a.row, b.row);
      int left = std::min(a.column, b.column), right = std::max(a.column, b.column);
      bottom = std::min<int>(bottom, tw.rows - 1);
      right = std::min<int>(right, tw.columns - 1);
      int width = right - left + 1, height = bottom - top + 1;
      block.reserve(static_cast<size_t>(width + 2) * static_cast<size_t>(height));
      for (int r = top; r <= bottom; ++r) {
        for (int c = left; c <= right; ++c) {
          uint8_t ch = char_at(tw, r, c);
          // The copied text ends at a zero, so an empty cell is written as a blank to keep it from
          // cutting the text short.
          block.push_back(ch == 0 ? ' ' : ch);
        }
        block.push_back('\r');
        block.push_back('\n');
      }
      // The last CR LF is overwritten with zeros, which end the text without a final line break.
      // The check of the start above ensures at least one cell, so these two bytes exist.
      block[block.size() - 2] = 0;
      block[block.size() - 1] = 0;
    } else {
      int32_t count = tw.selection_count;
      // Room for the cells, a CR LF for each row end crossed and the ending: 15 cells from column
      // 70 of 80 cross one, as 85 / 80 is 1.
      block.reserve(static_cast<size_t>(count) + 2 * static_cast<size_t>((tw.selection_start.column + count) / tw.columns) + 2);
      int row = tw.selection_start.row, column = tw.selection_start.column;
      for (int32_t n = 0; n < count && row < tw.rows; ++n) {
        block.push_back(char_at(tw, row, column));
        // The line break is added as soon as a row is complete, so a selection that stops at the
        // last column ends with one too.
        if (++column >= tw.columns) {
          column = 0;
          ++row;
          block.push_back('\r');
          block.push_back('\n');
        }
      }
      block.push_back(0);
    }
  } catch (const std::bad_alloc&) {
    // The clipboard has not been opened yet, so it keeps its old contents when memory runs out.
    show_out_of_memory();
    termwin_draw_selection(tw, false);
    tw.selection_count = 0;
    return;
  }
  if (clipboard_open(tw.window)) {
    clipboard_empty();
    clipboard_set_text(std::move(block));
    clipboard_close();
  }
  // Done even if the clipboard could not be opened. The highlight goes first, because in stream
  // mode removing it needs the count that the next line clears.
  termwin_draw_selection(tw, false);
  tw.selection_count = 0;
}
