// Writing text into the current window: ordinary characters go into the
// window's planes at its cursor and, where the window is on the screen, to
// the terminal; mnemonics to the mnemonic executor; line-graphics bytes are
// stored as the terminal's line characters; wrap and scroll follow the
// window's settings, and a listing at the console pages.
#include <algorithm>
#include <cstring>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/console_output.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "terminals/host_console.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"
#include "terminals/window_output.h"
#include "terminals/window_planes.h"
#include "terminals/window_system.h"
#include "terminals/wterm_driver.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kStmtWriteRecord = 79;

bool is_graphics_code(uint8_t b) {
  const uint8_t base = g_prm_pgcharbase;
  return b >= base && b - base < 16 && !(base == 0x10 && b == kEsc);
}

bool is_line_feed(const uint8_t* text, size_t at, size_t length) {
  return at + 3 <= length && text[at] == kEsc && text[at + 1] == 'L' && text[at + 2] == 'F';
}

// Listing pages stay on while the region shows a page worth reading, and
// someone sees it: the task's console without a terminal pages nothing, as
// the plain console does not (its prompt would not show, and the key it
// waits for would be taken from the lines on standard input).
bool paging_possible(const WindowSystem& ws, const WindowRecord* w) {
  if (ws.device == g_task_terminal && host_console_plain()) return false;
  return w->region_visible_rows >= 2 && w->region_visible_columns >= 50 && w->visibility == 2 && w->scroll;
}

void count_trace_line(const WindowRecord* w) {
  if (!g_trace_on) return;
  ++g_trace_lines;
  if (static_cast<int32_t>(g_trace_lines) + 1 >= w->region_visible_rows) {
    g_trace_lines = 0;
    pagination_prompt();
  }
}

// The end of a row: the next row, scrolling on the last one; with wrap off
// the cursor stays at the edge.
void new_row_after_wrap(WindowSystem& ws, WindowRecord* w) {
  w->cursor_column = 0;
  if (w->cursor_row + 1 < w->region_rows) {
    ++w->cursor_row;
  } else if (w->scroll) {
    scroll_up_at_bottom(ws, w, false);
  } else {
    w->cursor_row = 0;
  }
}

// Stores `n` bytes at the cursor with the window's attribute and colour.
void store_run(WindowSystem& ws, WindowRecord* w, const uint8_t* run, size_t n, bool graphics) {
  if (n == 0 || w->cursor_row >= w->region_rows) return;
  uint8_t attr = w->attribute;
  if (graphics && ws.graphics_border) attr |= kWinAttrGraphics;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = region_index(w, w->cursor_row, w->cursor_column + static_cast<int32_t>(k));
    w->characters[i] = run[k];
    w->attributes[i] = attr;
    w->colours[i] = w->colour;
  }
  show_window_cells(ws, w, w->region_row_offset + w->cursor_row, w->region_column_offset + w->cursor_column,
                    static_cast<int32_t>(n));
}

}  // namespace

void wterm_write(const uint8_t* text, size_t length, size_t capacity) {
  (void)capacity;
  WindowSystem* wsp = g_window_system;
  if (wsp == nullptr || wsp->cur_window == nullptr) return;
  WindowSystem& ws = *wsp;
  DeviceRecord* d = ws.device;
  const bool raw = g_stmt_code == kStmtWriteRecord && !g_console_output;
  const bool console = d == g_cur_terminal && d != nullptr && d->control_terminal;
  if (raw && console) terminal_control(d, 3);
  g_model_loading = 0;
  if (g_trace_on && !paging_possible(ws, ws.cur_window)) {
    g_trace_on = 0;
    g_trace_lines = 0;
  }
  std::vector<uint8_t> run;
  size_t i = 0;
  while (i < length) {
    WindowRecord* w = ws.cur_window;
    if (text[i] == kEsc && !raw) {
      if (i + 1 < length && text[i + 1] >= 3 && text[i + 1] < 27 && i + 2 + text[i + 1] > length) {
        g_io_status |= kStatusFailed | kStatusMnemonic;
        break;
      }
      const bool line_feed = is_line_feed(text, i, length);
      i = exec_terminal_mnemonic(text, i, length);
      if (g_io_status & kStatusFailed) break;
      if (line_feed) count_trace_line(ws.cur_window);
      continue;
    }
    // A wrap left pending at the end of the previous text.
    if (w->cursor_column >= w->region_columns && w->wrap) {
      new_row_after_wrap(ws, w);
      count_trace_line(ws.cur_window);
    }
    // A line-graphics code, or the character of a G0-GF mnemonic.
    const bool graphics = !raw && (g_literal_next || is_graphics_code(text[i]));
    if (graphics) {
      uint8_t ch = text[i];
      if (!g_literal_next) ch = ws.border_set[text[i] - g_prm_pgcharbase];
      g_literal_next = 0;
      ++i;
      if (g_model_loading) continue;
      if (w->cursor_column >= w->region_columns) continue;
      store_run(ws, w, &ch, 1, true);
      ++w->cursor_column;
    } else {
      size_t j = i;
      while (j < length && (raw || (text[j] != kEsc && !is_graphics_code(text[j])))) ++j;
      const size_t room = w->cursor_column < w->region_columns
                              ? static_cast<size_t>(w->region_columns - w->cursor_column) : 0;
      run.clear();
      size_t k = i;
      const bool keep_controls = raw || g_pass_through || g_raw_output;
      for (; k < j && run.size() < room; ++k)
        if (keep_controls || text[k] >= 0x20) run.push_back(text[k]);
      if (room == 0 || !w->wrap) {
        // Without wrap what does not fit the row is dropped.
        if (room == 0 || k < j) k = j;
      }
      if (g_model_loading) {
        i = k;
        continue;
      }
      if (g_pass_through || g_raw_output) {
        paint_put(ws, run.data(), run.size());
        paint_flush(ws);
        ws.term_row = ws.term_column = -1;
        i = k;
        continue;
      }
      const TerminalDefinition& def = terminal_state(d).definition;
      if (!run.empty() && run[0] == ' ' && def.attribute_char_flag) run[0] = def.attribute_char;
      store_run(ws, w, run.data(), run.size(), false);
      w->cursor_column += static_cast<int32_t>(run.size());
      i = k;
      if (run.empty() && room > 0) continue;
    }
    // A line feed right after a wrap is the same new line: one scroll,
    // no blank row.
    if (w->cursor_column >= w->region_columns && w->wrap && is_line_feed(text, i, length)) {
      i += 3;
      new_row_after_wrap(ws, w);
      count_trace_line(ws.cur_window);
    }
  }
  if (ws.cur_window != nullptr) window_set_position_and_write(ws, ws.cur_window, true);
  if (raw && console) terminal_control(d, 4);
}
