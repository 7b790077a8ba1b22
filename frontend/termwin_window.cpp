// The terminal window's record: attachment, creation, the write entry and
// the national character sets.
#include <algorithm>
#include <new>
#include <vector>

#include "frontend/termwin.h"

namespace {

// Per set, the output and input translations of all 256 bytes.
uint8_t g_national_out_map[10][256];
uint8_t g_national_in_map[10][256];
// Both maps are filled together, so one flag covers them. termwin_attach fills them on its first
// attach, and the two lookups below fill them on demand if they run earlier.
bool g_national_maps_built = false;

// Each map starts as the identity, then the eleven positions of a set's row are swapped against
// the same positions of set 0. The loop runs from 10 down to 0 so that position 0 is written last
// and overrides later positions that name the same byte.
void build_national_maps() {
  for (int s = 0; s < 10; ++s) {
    for (int b = 0; b < 256; ++b) {
      g_national_out_map[s][b] = static_cast<uint8_t>(b);
      g_national_in_map[s][b] = static_cast<uint8_t>(b);
    }
    for (int i = 10; i >= 0; --i) {  // the first position wins a tie
      g_national_out_map[s][g_national_sets[0][i]] = g_national_sets[s][i];
      // A position whose byte is the same in both sets writes nothing here, so it cannot overwrite
      // the input mapping that another position gave that byte.
      if (g_national_sets[s][i] != g_national_sets[0][i])
        g_national_in_map[s][g_national_sets[s][i]] = g_national_sets[0][i];
    }
  }
  g_national_maps_built = true;
}


}  // namespace

// Set 0 and numbers outside 1 to 9 return the byte unchanged, which also keeps the index within
// the ten rows.
uint8_t termwin_national_out(int32_t set, uint8_t byte) {
  if (set <= 0 || set > 9) return byte;
  if (!g_national_maps_built) build_national_maps();
  return g_national_out_map[set][byte];
}

uint8_t termwin_national_in(int32_t set, uint8_t byte) {
  if (set <= 0 || set > 9) return byte;
  if (!g_national_maps_built) build_national_maps();
  return g_national_in_map[set][byte];
}

// Fills colour entries 16 to 31, two columns per entry, from the pairs in order. Pair 0 lands in
// entry 16 and pair 1 in entry 17, the foreground and background that termwin_create starts with,
// so the order of the pairs must not change.
void termwin_read_system_colours() {
  static const int pairs[16][2] = {
      {kSysWindowText, kSysGreyText},       {kSysWindow, kSysWindow},
      {kSysActiveBorder, kSysInactiveBorder}, {kSysActiveCaption, kSysInactiveCaption},
      {kSysCaptionText, kSysInactiveCaptionText}, {kSysHighlight, kSysHighlight},
      {kSysHighlightText, kSysGreyText},    {kSysMenu, kSysMenu},
      {kSysMenuText, kSysGreyText},         {kSysScrollBar, kSysScrollBar},
      {kSysWindowFrame, kSysWindowFrame},   {kSysAppWorkspace, kSysAppWorkspace},
      {kSysDesktop, kSysDesktop},           {kSysButtonFace, kSysButtonFace},
      {kSysButtonText, kSysGreyText},       {kSysButtonHighlight, kSysButtonShadow},
  };
  for (int i = 0; i < 16; ++i) {
    g_colour_table[16 + i][0] = host_system_colour(pairs[i][0]);
    g_colour_table[16 + i][1] = host_system_colour(pairs[i][1]);
  }
}

// Attachments are counted: the first builds the tables, fonts and colours, and the last detach
// clears just the font numbers. A detach at count 0 or another flag value changes nothing, and the
// result is 1 in each case.
int termwin_attach(int flag) {
  if (flag == 1) {
    if (g_termwin_attach_count++ == 0) {
      termwin_build_table();
      build_national_maps();
      // No font resource to add on Linux; the fonts are the cell kinds.
      g_normal_font = 1;
      g_underline_font = 2;
      g_graphics_font = 3;
      termwin_read_system_colours();
    }
  } else if (flag == 0 && g_termwin_attach_count > 0) {
    if (--g_termwin_attach_count == 0) {
      g_normal_font = g_underline_font = g_graphics_font = 0;
    }
  }
  return 1;
}

// Returns 0 for a bad size or when memory runs out. The allocations come before the registered
// window is touched, so a failed creation leaves that window in place.
int termwin_create(const TermWindowCreate& creation) {
  // A screen needs its scrolling region and the bottom row.
  if (creation.rows < 2 || creation.columns == 0) return 0;
  TermWindow* tw = nullptr;
  try {
    tw = new TermWindow();
    // Room for at least 132 columns is reserved even for an 80-column window, so both column
    // counts chosen below fit the buffers.
    uint16_t width = creation.columns > 132 ? creation.columns : 132;
    tw->cells.resize(static_cast<size_t>(width) * creation.rows);
    tw->input_ring.assign(kInputRingSize, 0);
    tw->client_columns = width;
    tw->client.resize(static_cast<size_t>(width) * creation.rows);
  } catch (const std::bad_alloc&) {
    delete tw;
    return 0;
  }
  tw->window = creation.window;
  tw->flags = kTwDrawing | kTwScroll | kTwWrap;
  tw->state = 0;
  tw->attribute = 0;
  tw->foreground = 16;
  tw->background = 17;
  tw->rows = creation.rows;
  tw->view_columns = creation.columns;
  tw->view_rows = creation.rows;
  termwin_blank(*tw, tw->cells.data(), tw->cells.size());
  termwin_fill_client(*tw, 0, tw->rows - 1);
  tw->columns = g_132_columns ? 132 : 80;
  termwin_set_cursor(*tw, 0, 0);
  delete g_termwin_registered;  // one terminal window per process
  if (g_termwin_current == g_termwin_registered) g_termwin_current = nullptr;
  g_termwin_registered = tw;
  return 1;
}

// Returns 0 for fewer than two rows or when memory runs out, with the old cells and row count
// still in force, because the new cells are built in a local vector first.
int termwin_set_rows(TermWindow& tw, uint16_t rows) {
  if (rows < 2) return 0;
  if (rows == tw.rows) return 1;
  // Cells are packed at the current column count, while client rows are as wide as the buffer. The
  // copy below therefore steps by stride, and the allocations use width.
  const size_t stride = tw.columns;
  const size_t width = tw.client_columns;
  // The cursor keeps its row on the smaller screen: the rows above it go
  // first. The bottom row lies outside the scrolling region.
  const int last_region_row = rows - 2;
  // Going from 24 rows to 10 with the cursor on row 20: the last region row is 8, so 12 rows are
  // dropped, old rows 12 to 21 become 0 to 9, and the cursor lands on row 8.
  const int drop = tw.cursor_row > last_region_row ? tw.cursor_row - last_region_row : 0;
  std::vector<TermWindowCell> cells;
  try {
    cells.resize(width * rows);
    tw.client.resize(width * rows);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  termwin_blank(tw, cells.data(), cells.size());
  // When the screen grows, kept is the old row count at most, and the rows after it stay blank.
  const int kept = std::min<int>(tw.rows - drop, rows);
  if (kept > 0)
    std::copy_n(tw.cells.begin() + static_cast<std::ptrdiff_t>(drop * stride), static_cast<size_t>(kept) * stride,
                cells.begin());
  tw.cells.swap(cells);
  tw.rows = rows;
  tw.view_rows = rows;
  tw.selection_count = 0;
  termwin_set_cursor(tw, std::min<int>(tw.cursor_row - drop, rows - 1), tw.cursor_col);
  termwin_fill_client(tw, 0, rows - 1);
  termwin_paint(tw, 0, 0, rows - 1, static_cast<int>(width) - 1);
  // The caret moved with its row.
  if (tw.cursor_col >= tw.view_col && tw.cursor_row >= tw.view_row)
    host_set_caret_pos((tw.cursor_col - tw.view_col) * g_cell_width, (tw.cursor_row - tw.view_row) * g_cell_height);
  return 1;
}

// The current window is matched by handle. Otherwise a live handle yields the registered window
// without comparing handles, and a dead one yields null.
TermWindow* termwin_from_hwnd(HostWindow window) {
  if (g_termwin_current != nullptr && g_termwin_current->window == window) return g_termwin_current;
  if (host_is_window(window) && g_termwin_registered != nullptr) return g_termwin_registered;
  return nullptr;
}

// Returns 0 for a dead handle and 1 otherwise, even with no record to free. Both global pointers
// are cleared before the delete, so a later lookup cannot return freed memory.
int termwin_destroy(HostWindow window) {
  if (!host_is_window(window)) return 0;
  TermWindow* tw = termwin_from_hwnd(window);
  if (tw == nullptr) return 1;
  if (g_termwin_current == tw) g_termwin_current = nullptr;
  if (g_termwin_registered == tw) g_termwin_registered = nullptr;
  delete tw;
  return 1;
}

// Returns the length, 0 without a terminal window, or -2 when the message loop ends while a
// character message is still owed.
int32_t termwin_write(HostWindow window, const uint8_t* bytes, int32_t length) {
  TermWindow* tw = termwin_from_hwnd(window);
  if (tw == nullptr) return 0;
  TermWindowCurrentScope current(tw);
  g_cell_style_cache.attribute = 255;
  host_hide_caret();
  // A handled Ctrl+C or Ctrl+V still owes its character message: let it
  // arrive before the output that the key caused.
  while (tw->flags & kTwCharPending) {
    HostMessage m;
    if (!host_get_message(m)) {
      host_show_caret();
      return -2;
    }
    host_dispatch_message(m);
    // Dispatching can run other code that changes the current window, so it is set again before
    // the handlers run.
    g_termwin_current = tw;
  }
  // Created after the message loop, so it does not exist while messages are dispatched; the
  // handlers for this whole write share it.
  TermWindowDC dc;
  for (int32_t i = 0; i < length; ++i) {
    uint8_t b = bytes[i];
    // The state lives in the window, so a command may be split over two writes. ESC and '2' at the
    // end of one write lead through state 1 to state 3, and a 0 starting the next enters state 13,
    // which moves the cursor down.
    tw->state = g_termwin_table[tw->state][b];
    g_termwin_handlers[tw->state](dc, b);
  }
  if (tw->cursor_col >= tw->view_col && tw->cursor_col <= tw->view_col + tw->view_columns &&
      tw->cursor_row >= tw->view_row && tw->cursor_row <= tw->view_row + tw->view_rows)
    host_set_caret_pos((tw->cursor_col - tw->view_col) * g_cell_width,
                       (tw->cursor_row - tw->view_row) * g_cell_height);
  if (tw->flags & kTwCaret) host_show_caret();
  return length;
}

// Translates the buffer in place. Set 0 leaves it as it is, and 0 comes back only when there is no
// terminal window.
int termwin_translate_national(HostWindow window, uint8_t* buffer, int32_t length) {
  TermWindow* tw = termwin_from_hwnd(window);
  if (tw == nullptr) return 0;
  if (tw->national_set != 0)
    for (int32_t i = 0; i < length; ++i) buffer[i] = termwin_national_out(tw->national_set, buffer[i]);
  return 1;
}
