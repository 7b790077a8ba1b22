/*
 * Edits the cells a window holds in three parallel planes of characters, attributes and colours,
 * where one index names the same cell in each. Text operations go through region_index, which
 * shifts region positions into the window, while border, area and resize work uses whole-window
 * positions. Most functions change only the planes and leave showing them to the caller; entering
 * or leaving a border line, scrolling at the bottom and swapping the selection colours also send
 * output. Indexes are not checked, so the region must lie inside the window.
 */
#include "terminals/window_planes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "startup/prm_options.h"
#include "terminals/window_output.h"

namespace {

size_t window_index(const WindowRecord* w, int32_t row, int32_t column) {
  return static_cast<size_t>(row) * static_cast<size_t>(w->columns) + static_cast<size_t>(column);
}

void set_cell(WindowRecord* w, size_t i, uint8_t ch, uint8_t attr, uint8_t colour) {
  w->characters[i] = ch;
  w->attributes[i] = attr;
  w->colours[i] = colour;
}

void move_cell(WindowRecord* w, size_t to, size_t from) {
  w->characters[to] = w->characters[from];
  w->attributes[to] = w->attributes[from];
  w->colours[to] = w->colours[from];
}

// In a window one row high or one column wide every cell counts as border.
bool is_border_cell(const WindowRecord* w, int32_t r, int32_t c) {
  return r == 0 || c == 0 || r == w->rows - 1 || c == w->columns - 1;
}

}  // namespace

// With offsets of 1 and 1 in an 80-column window, region cell (0, 0) is index 81. The caller must
// keep row and column inside the region.
size_t region_index(const WindowRecord* w, int32_t row, int32_t column) {
  return window_index(w, w->region_row_offset + row, w->region_column_offset + column);
}

// Fills on from the start cell, going to column 0 of each following row, and stops at the end of
// the region if count is larger. A negative count never reaches zero, so it blanks everything up
// to the region's end.
void blank_region_cells(WindowRecord* w, int32_t row, int32_t column, int64_t count, uint8_t attr, uint8_t colour) {
  for (int32_t r = row; r < w->region_rows && count != 0; ++r, column = 0)
    for (int32_t c = column; c < w->region_columns && count != 0; ++c, --count)
      set_cell(w, region_index(w, r, c), ' ', attr, colour);
}

void draw_window_border(WindowSystem& ws, WindowRecord* w) {
  if (w->border == 0 || w->rows < 1 || w->columns < 1) return;
  // A border_char of zero asks for line drawing; any other value is used for the whole frame.
  const bool lines = w->border_char == 0;
  uint8_t attr = w->border_attribute;
  if (w->selection_given && w == ws.cur_window) attr = w->selection_attribute;
  // The graphics bit makes the painter switch the terminal to its graphics set for these cells.
  // Without it the border characters would appear as ordinary text.
  if (lines && ws.graphics_border) attr |= kWinAttrGraphics;
  const uint8_t colour = w->border_colour;
  const auto& g = ws.border_set;
  const int32_t last_r = w->rows - 1, last_c = w->columns - 1;
  for (int32_t r = 0; r <= last_r; ++r)
    for (int32_t c = 0; c <= last_c; ++c) {
      if (!is_border_cell(w, r, c)) continue;
      uint8_t ch = w->border_char;
      if (lines) {
        // The indexes follow the order of the border set: 0 horizontal, 1 vertical, then the
        // corners top left, top right, bottom left and bottom right.
        if (r == 0) ch = c == 0 ? g[2] : c == last_c ? g[3] : g[0];
        else if (r == last_r) ch = c == 0 ? g[4] : c == last_c ? g[5] : g[0];
        else ch = g[1];
      }
      set_cell(w, window_index(w, r, c), ch, attr, colour);
    }
  // Two cells at each end of the top line stay border, so a title needs at least five columns.
  if (w->title.empty() || w->columns <= 4) return;
  const int32_t room = w->columns - 4;
  const int32_t n = std::min<int32_t>(room, static_cast<int32_t>(w->title.size()));
  int32_t at = 2;
  // In 20 columns a title of 5 characters starts at 13 when position is 6, which leaves two border
  // cells after it, and at 7 when position is 7. A longer title is cut to the room available.
  if (w->title_position == 6) at = w->columns - 2 - n;
  else if (w->title_position == 7) at = 2 + (room - n) / 2;
  // Title characters are plain text; with the graphics bit left on, the terminal would draw them
  // from its graphics set.
  const uint8_t title_attr = static_cast<uint8_t>(attr & ~kWinAttrGraphics);
  for (int32_t k = 0; k < n; ++k)
    set_cell(w, window_index(w, 0, at + k), static_cast<uint8_t>(w->title[k]), title_attr, colour);
}

void enter_border_line(WindowSystem& ws, WindowRecord* w, int side, int32_t position) {
  if (side == 0) {
    // Without the flag nothing was saved, so leaving twice does no harm to the region.
    if (!(w->flags & kWinStatusLine)) return;
    // The elements are read back in the order in which they are stored below; the two lists must
    // be changed together.
    const auto& s = w->border_saved_region;
    w->region_column_offset = s[0];
    w->region_row_offset = s[1];
    w->region_columns = s[2];
    w->region_rows = s[3];
    w->cursor_column = s[4];
    w->cursor_row = s[5];
    w->attribute = static_cast<uint8_t>(s[6]);
    w->colour = static_cast<uint8_t>(s[7]);
    w->wrap = w->border_line_saved_wrap;
    w->scroll = w->border_line_saved_scroll;
    w->region_border = w->border_line_saved_border;
    w->flags &= static_cast<uint8_t>(~kWinStatusLine);
    recompute_visibility(ws, w);
    window_set_position_and_write(ws, w, true);
    return;
  }
  if (w->border == 0 || side < 1 || side > 4) return;
  // Saved only on the first entry. Going straight from one side to another keeps the original
  // region, so side 0 still restores it and not the border line.
  if (!(w->flags & kWinStatusLine)) {
    w->border_saved_region = {w->region_column_offset, w->region_row_offset, w->region_columns, w->region_rows,
                              w->cursor_column,        w->cursor_row,        w->attribute,      w->colour};
    w->border_line_saved_wrap = w->wrap;
    w->border_line_saved_scroll = w->scroll;
    w->border_line_saved_border = w->region_border;
  }
  // Sides 1 and 2 are the left and right columns, 3 and 4 the top and bottom rows. The region
  // shrinks to that single line, so ordinary region code can then write on the border.
  const bool vertical = side <= 2;
  w->region_column_offset = side == 2 ? w->columns - 1 : 0;
  w->region_row_offset = side == 4 ? w->rows - 1 : 0;
  w->region_columns = vertical ? 1 : w->columns;
  w->region_rows = vertical ? w->rows : 1;
  w->wrap = 1;
  w->scroll = 0;
  w->region_border = 0;
  // A position past the end goes to the last cell: 100 on an 80-column line becomes 79.
  const int32_t along = std::clamp(position, 0, (vertical ? w->rows : w->columns) - 1);
  w->cursor_row = vertical ? along : 0;
  w->cursor_column = vertical ? 0 : along;
  w->attribute = w->selection_given && w == ws.cur_window ? w->selection_attribute : w->border_attribute;
  w->colour = w->border_colour;
  w->flags |= kWinStatusLine;
  recompute_visibility(ws, w);
  // Comes last because it reads the new region, cursor, attribute and colour.
  window_set_position_and_write(ws, w, true);
}

void scroll_region(WindowSystem& ws, WindowRecord* w, int direction, int32_t row) {
  (void)ws;
  const int32_t rows = w->region_rows, cols = w->region_columns;
  // Rows before the given one are left alone; a row outside the region makes the call do nothing.
  if (cols <= 0 || rows <= 0 || row < 0 || row >= rows) return;
  const uint8_t colour = w->colour;
  switch (direction) {
    case 0:
      // Moves rows up from the top down, so each row is read before it is overwritten. Case 1 runs
      // from the bottom up for the same reason.
      for (int32_t r = row; r + 1 < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) move_cell(w, region_index(w, r, c), region_index(w, r + 1, c));
      blank_region_cells(w, rows - 1, 0, cols, 1, colour);
      break;
    case 1:
      for (int32_t r = rows - 1; r > row; --r)
        for (int32_t c = 0; c < cols; ++c) move_cell(w, region_index(w, r, c), region_index(w, r - 1, c));
      blank_region_cells(w, row, 0, cols, 1, colour);
      break;
    case 2:
      for (int32_t r = row; r < rows; ++r) {
        // Moves cells left, each taken from its right neighbour, and blanks the last column. Case
        // 3 mirrors this from the right end.
        for (int32_t c = 0; c + 1 < cols; ++c) move_cell(w, region_index(w, r, c), region_index(w, r, c + 1));
        set_cell(w, region_index(w, r, cols - 1), ' ', 1, colour);
      }
      break;
    case 3:
      for (int32_t r = row; r < rows; ++r) {
        for (int32_t c = cols - 1; c > 0; --c) move_cell(w, region_index(w, r, c), region_index(w, r, c - 1));
        set_cell(w, region_index(w, r, 0), ' ', 1, colour);
      }
      break;
    default:
      break;
  }
}

void scroll_up_at_bottom(WindowSystem& ws, WindowRecord* w, bool extra) {
  // Two lines are moved only when the region has at least two, so both rows blanked below exist.
  const int times = extra && w->region_rows > 1 ? 2 : 1;
  for (int k = 0; k < times; ++k) scroll_region(ws, w, 0, 0);
  const uint8_t attr = ws.colour ? w->attribute : 1;
  // scroll_region blanks with attribute 1; on a colour terminal the new lines are to carry the
  // window's attribute, so they are blanked again.
  for (int k = 0; k < times; ++k) blank_region_cells(w, w->region_rows - 1 - k, 0, w->region_columns, attr, w->colour);
  // Window coordinates are expected here, hence the region offsets. The planes are complete by
  // now, so the whole region is shown once, however many lines moved.
  for (int32_t r = 0; r < w->region_rows; ++r)
    show_window_cells(ws, w, w->region_row_offset + r, w->region_column_offset, w->region_columns);
}

void translate_line_graphics(const WindowSystem& ws, uint8_t* cells, uint8_t* attrs, size_t length, int direction) {
  const uint8_t base = g_prm_pgcharbase;
  for (size_t i = 0; i < length; ++i) {
    if (direction == 0) {
      // Sixteen byte values from base on stand for the border set: with base 0x10, byte 0x12
      // becomes border_set[2]. In that case the range would also take in 0x1B, the escape
      // character, which is left as it is.
      if (cells[i] >= base && cells[i] - base < 16 && !(base == 0x10 && cells[i] == 0x1B)) {
        cells[i] = ws.border_set[cells[i] - base];
        if (ws.graphics_border && attrs != nullptr) attrs[i] |= kWinAttrGraphics;
      }
    } else if (attrs != nullptr && (attrs[i] & kWinAttrGraphics)) {
      // Only cells with the graphics bit are turned back, so a plain text character that equals a
      // border character is returned unchanged. If the set holds a value twice, the lower index is
      // used.
      for (uint8_t k = 0; k < 16; ++k)
        if (ws.border_set[k] == cells[i]) {
          cells[i] = static_cast<uint8_t>(base + k);
          break;
        }
    }
  }
}

void put_plane_data(WindowSystem& ws, WindowRecord* w, const uint8_t* data, int32_t row, int32_t column,
                    uint32_t length, int plane) {
  // Colour data is dropped on a terminal without colour, and the colour plane keeps its values.
  if (plane == kPlaneColour && !ws.colour) return;
  uint32_t k = 0;
  for (int32_t r = row; r < w->region_rows && k < length; ++r, column = 0)
    for (int32_t c = column; c < w->region_columns && k < length; ++c, ++k) {
      const size_t i = region_index(w, r, c);
      if (plane == kPlaneText) {
        uint8_t ch = data[k];
        // The old graphics bit belongs to the character being replaced, so it is cleared first;
        // the translation sets it again if the new byte is a graphics one.
        uint8_t attr = static_cast<uint8_t>(w->attributes[i] & ~kWinAttrGraphics);
        translate_line_graphics(ws, &ch, &attr, 1, 0);
        w->characters[i] = ch;
        w->attributes[i] = attr;
      } else if (plane == kPlaneAttribute) {
        // The graphics bit describes the cell's character, not the caller's attribute, so it is
        // carried over and the same bit in the data is ignored.
        const uint8_t graphics = static_cast<uint8_t>(w->attributes[i] & kWinAttrGraphics);
        uint8_t a = static_cast<uint8_t>((data[k] & ~kWinAttrGraphics) | graphics);
        // Where attributes take up a screen cell the given value is not stored; the cell gets
        // foreground plus its own graphics bit.
        if (ws.monochrome) a = static_cast<uint8_t>(graphics | kWinAttrForeground);
        w->attributes[i] = a;
      } else {
        w->colours[i] = data[k];
      }
    }
}

void get_plane_data(const WindowSystem& ws, const WindowRecord* w, std::vector<uint8_t>& out, int32_t row,
                    int32_t column, uint32_t length, int planes, bool tagged) {
  const int kinds[] = {kPlaneText, kPlaneAttribute, kPlaneColour};
  for (int kind = 0; kind < 3; ++kind) {
    // Planes come out one after another as text, attribute, colour, whatever bits are combined in
    // planes.
    if (!(planes & kinds[kind])) continue;
    if (tagged) {
      // The two-byte tag, a zero and the kind, is what tells the planes apart in the output.
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(kind));
    }
    uint32_t k = 0;
    // A copy is used because the row loop resets it to 0, while the next plane must start from the
    // given column again. In a region of 3 by 10, row 2, column 4 and length 20 give 6 bytes for
    // each plane.
    int32_t col = column;
    for (int32_t r = row; r < w->region_rows && k < length; ++r, col = 0)
      for (int32_t c = col; c < w->region_columns && k < length; ++c, ++k) {
        const size_t i = region_index(w, r, c);
        if (kinds[kind] == kPlaneText) {
          // Translated in local copies, so reading does not alter the window.
          uint8_t ch = w->characters[i];
          uint8_t attr = w->attributes[i];
          translate_line_graphics(ws, &ch, &attr, 1, 1);
          out.push_back(ch);
        } else if (kinds[kind] == kPlaneAttribute) {
          out.push_back(w->attributes[i]);
        } else {
          out.push_back(w->colours[i]);
        }
      }
  }
}

void copy_window_area(WindowSystem& ws, const WindowRecord* image, WindowRecord* w) {
  // A window with no visible part has nothing to take from the image, so it is filled with blanks
  // in its current attribute and colour.
  if (w->visibility == 0) {
    std::fill(w->characters.begin(), w->characters.end(), ' ');
    std::fill(w->attributes.begin(), w->attributes.end(), w->attribute);
    std::fill(w->colours.begin(), w->colours.end(), w->colour);
    return;
  }
  // The reverse of laying a window into an image. Only visible cells are overwritten; the rest
  // keep what the window held.
  for (int32_t r = 0; r < w->visible_rows; ++r)
    for (int32_t c = 0; c < w->visible_columns; ++c) {
      const size_t to = window_index(w, w->first_visible_row + r, w->first_visible_column + c);
      const size_t from = static_cast<size_t>(w->screen_row + r) * ws.screen_columns + w->screen_column + c;
      w->characters[to] = image->characters[from];
      w->attributes[to] = image->attributes[from];
      w->colours[to] = image->colours[from];
    }
}

void window_swap_colours(WindowSystem& ws, WindowRecord* w, bool selected, bool repaint) {
  if (w == nullptr || !w->selection_given || w->border == 0) return;
  // Only the low four bits are compared and replaced: changing 1 to 3 turns a cell of 0x21 into
  // 0x23, so its graphics bit survives. Border cells with other low bits are left alone.
  const uint8_t from = static_cast<uint8_t>((selected ? w->border_attribute : w->selection_attribute) & 0x0F);
  const uint8_t to = static_cast<uint8_t>((selected ? w->selection_attribute : w->border_attribute) & 0x0F);
  for (int32_t r = 0; r < w->rows; ++r)
    for (int32_t c = 0; c < w->columns; ++c) {
      if (!is_border_cell(w, r, c)) continue;
      uint8_t& a = w->attributes[window_index(w, r, c)];
      if ((a & 0x0F) == from) a = static_cast<uint8_t>((a & 0xF0) | to);
    }
  if (repaint && w->visibility != 0) show_window(ws, w);
}

int32_t resize_window_block(WindowSystem& ws, WindowRecord* w, int32_t rows, int32_t columns) {
  // Multiplied in 64 bits, so large values cannot overflow and slip under the limit.
  if (rows <= 0 || columns <= 0 || static_cast<int64_t>(rows) * columns > kMaxWindowCells) return kWinErrFit;
  const size_t cells = static_cast<size_t>(rows) * columns;
  // The new planes are built apart from the window, so running out of memory leaves it unchanged.
  std::vector<uint8_t> ch, at, co;
  try {
    ch.assign(cells, ' ');
    at.assign(cells, 1);
    co.assign(cells, w->colour);
  } catch (const std::bad_alloc&) {
    return kWinErrMemory;
  }
  // The overlap from the top-left corner is kept; added cells stay blank with attribute 1.
  // window_index still uses the old width here, so columns may change only after this copy.
  for (int32_t r = 0; r < std::min(rows, w->rows); ++r)
    for (int32_t c = 0; c < std::min(columns, w->columns); ++c) {
      const size_t to = static_cast<size_t>(r) * columns + c, from = window_index(w, r, c);
      ch[to] = w->characters[from];
      at[to] = w->attributes[from];
      co[to] = w->colours[from];
    }
  // Added before subtracting so the unsigned total does not pass below zero, and done before rows
  // and columns change, since cells() must still give the old size.
  ws.window_memory += 3 * cells;
  ws.window_memory -= 3 * static_cast<uint64_t>(w->cells());
  w->characters.swap(ch);
  w->attributes.swap(at);
  w->colours.swap(co);
  // Region and visible-part fields are not adjusted here, so the caller must bring them into line
  // with the new size before the window is used.
  w->rows = rows;
  w->columns = columns;
  return 0;
}
