// Drawing into the client area. A drawn cell keeps the character and the
// style selected when it was drawn, which is what the renderer shows.
#include "frontend/termwin.h"

#include <algorithm>
#include <cstring>

// Drawing links two grids: the screen cells, which hold bytes and attributes, and the client
// cells, which hold what was last drawn. A screen cell is looked up, its attributes become a font
// and two colour slots, and put_pixel stores the result shifted by the view position. The style
// cache is global while a device context is local to its caller, so the two must be kept matching.
// termwin_draw_text finds its record through g_termwin_current, which termwin_draw_cell sets for
// that one call. An index past the end of the screen cells gives null, and such a cell is not
// drawn.
TermWindowCell* termwin_cell_at(TermWindow& tw, int row, int column) {
  size_t index = static_cast<size_t>(row) * tw.columns + static_cast<size_t>(column);
  return index < tw.cells.size() ? &tw.cells[index] : nullptr;
}

// The column is compared here because termwin_cell_at checks only the end of the whole grid: at 80
// columns, row 0 column 80 would come back as row 1 column 0.
void termwin_set_cursor(TermWindow& tw, int row, int column) {
  tw.cursor_row = static_cast<uint16_t>(row);
  tw.cursor_col = static_cast<uint16_t>(column);
  // A cursor past the row's last cell (wrap off) points at no cell.
  tw.cursor_cell = column < tw.columns ? termwin_cell_at(tw, row, column) : nullptr;
}

// Blanks take the record's current attribute and colours, not defaults. The range is not checked,
// so from + count must stay inside tw.cells, and the client area is unchanged until the cells are
// drawn.
void termwin_blank(TermWindow& tw, TermWindowCell* from, size_t count) {
  TermWindowCell blank{' ', tw.attribute, tw.foreground, tw.background};
  std::fill(from, from + count, blank);
}

void termwin_select_cell_colours(TermWindowDC& dc, const TermWindowCell& cell) {
  TermWindowStyleCache& cache = g_cell_style_cache;
  // A hit leaves dc untouched, so dc must be the context that received the cached style; a new
  // context needs cache.attribute set to 255 first.
  if (cache.attribute == cell.attribute && cache.foreground == cell.foreground &&
      cache.background == cell.background)
    return;
  // Selection replaces both colours and drops underline and reverse, but keeps the graphics font
  // because the character codes of such cells are code page 437.
  if (cell.attribute & kAttrSelected) {
    dc.back = kSlotHighlight;
    dc.text = kSlotHighlightText;
    dc.font = (cell.attribute & kAttrGraphics) ? kFontGraphics : kFontNormal;
  } else {
    uint8_t text = colour_slot(cell.foreground, (cell.attribute & kAttrIntensity) != 0);
    uint8_t back = colour_slot(cell.background, false);
    // Intensity belongs to the foreground even when reversed: foreground 16 with intensity is slot
    // 33 and background 17 is slot 34, so reverse draws text 34 on 33.
    if (cell.attribute & kAttrReverse) std::swap(text, back);
    dc.text = text;
    dc.back = back;
    dc.font = (cell.attribute & kAttrGraphics)    ? kFontGraphics
              : (cell.attribute & kAttrUnderline) ? kFontUnderline
                                                  : kFontNormal;
  }
  cache.attribute = cell.attribute;
  cache.foreground = cell.foreground;
  cache.background = cell.background;
}

namespace {

void put_pixel(TermWindow& tw, const TermWindowDC& dc, int row, int column, uint8_t character) {
  int r = row - tw.view_row;
  int c = column - tw.view_col;
  // Cells outside the view are dropped: with view_col 10, column 12 lands in client column 2 and
  // column 5 is not stored.
  if (r < 0 || c < 0 || r >= tw.rows || c >= tw.client_columns) return;
  tw.client[static_cast<size_t>(r) * tw.client_columns + static_cast<size_t>(c)] =
      TermWindowPixel{character, dc.font, dc.text, dc.back};
}

// Code page 1252 has no lead bytes; the DBCS path only pairs what the input
// method marked as pending.
bool is_dbcs_lead_byte(uint8_t) { return false; }

}  // namespace

void termwin_draw_text(TermWindowDC& dc, int row, int column, uint8_t character) {
  TermWindow* tw = g_termwin_current;
  if (tw == nullptr) return;
  if (!g_dbcs_enabled) {
    put_pixel(*tw, dc, row, column, character);
    return;
  }
  if (g_dbcs_pending != 0) {
    if (--g_dbcs_pending != 0) {
      g_dbcs_lead_byte = character;
      return;
    }
    put_pixel(*tw, dc, row, column - 1, g_dbcs_lead_byte);
    put_pixel(*tw, dc, row, column, character);
    return;
  }
  if (g_dbcs_lead_byte != 0) {
    put_pixel(*tw, dc, row, column - 1, g_dbcs_lead_byte);
    put_pixel(*tw, dc, row, column, character);
    g_dbcs_lead_byte = 0;
    return;
  }
  if (dc.font != kFontGraphics && is_dbcs_lead_byte(character)) {
    g_dbcs_lead_byte = character;
    return;
  }
  put_pixel(*tw, dc, row, column, character);
}

void termwin_draw_cell(TermWindowDC& dc, TermWindow& tw, int row, int column) {
  const TermWindowCell* cell = termwin_cell_at(tw, row, column);
  if (cell == nullptr) return;
  termwin_select_cell_colours(dc, *cell);
  TermWindow* saved = g_termwin_current;
  g_termwin_current = &tw;
  termwin_draw_text(dc, row, column, cell->character);
  g_termwin_current = saved;
}

void termwin_draw_row(TermWindowDC& dc, TermWindow& tw, int row) {
  // With drawing off the cells may change while the client keeps its old picture.
  // termwin_draw_cell does not test the flag itself.
  if (!(tw.flags & kTwDrawing)) return;
  for (int c = 0; c < tw.columns; ++c) termwin_draw_cell(dc, tw, row, c);
}

void termwin_fill_client(TermWindow& tw, int from_row, int to_row) {
  TermWindowPixel fill{' ', kFontNormal, colour_slot(tw.foreground, false),
                       colour_slot(tw.background, false)};
  from_row = std::max(from_row, 0);
  to_row = std::min(to_row, static_cast<int>(tw.rows) - 1);
  for (int r = from_row; r <= to_row; ++r)
    std::fill_n(tw.client.begin() + static_cast<std::ptrdiff_t>(r) * tw.client_columns,
                tw.client_columns, fill);
}

void termwin_scroll_client(TermWindow& tw, int top_row, int bottom_row, int by) {
  // Moves the drawn rows of the strip by `by` rows (negative: up); the rows
  // uncovered keep their old pixels until they are painted.
  if (top_row < 0 || bottom_row >= tw.rows || top_row >= bottom_row || by == 0) return;
  size_t width = tw.client_columns;
  auto row_at = [&](int r) { return tw.client.begin() + static_cast<std::ptrdiff_t>(r * width); };
  if (by < 0) {
    std::copy(row_at(top_row + 1), row_at(bottom_row + 1), row_at(top_row));
  } else {
    // Source and target overlap, so a downward move copies from the last row back; going forward
    // would overwrite rows before they were read.
    std::copy_backward(row_at(top_row), row_at(bottom_row), row_at(bottom_row + 1));
  }
}

void termwin_paint(TermWindow& tw, int top, int left, int bottom, int right) {
  // The rectangle is in client cells, bounds included.
  if (!(tw.flags & kTwDrawing)) return;
  TermWindowDC dc;
  // The new context holds default slots, and a leftover cache match would leave them in place for
  // the first cell.
  g_cell_style_cache.attribute = 255;
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, static_cast<int>(tw.rows) - 1);
  int fill_right = std::min(right, static_cast<int>(tw.client_columns) - 1);
  TermWindowPixel fill{' ', kFontNormal, colour_slot(tw.foreground, false),
                       colour_slot(tw.background, false)};
  // The fill comes first because the client can be wider than the column mode: with 132 client
  // columns and 80 screen columns, columns 80 to 131 show only the fill.
  for (int r = top; r <= bottom; ++r)
    for (int c = left; c <= fill_right; ++c)
      tw.client[static_cast<size_t>(r) * tw.client_columns + static_cast<size_t>(c)] = fill;
  int draw_right = std::min(right, static_cast<int>(tw.columns) - 1);
  for (int r = top; r <= bottom; ++r)
    for (int c = left; c <= draw_right; ++c) termwin_draw_cell(dc, tw, r, c);
  g_cell_style_cache.attribute = 255;
}

void termwin_invalidate(TermWindow& tw) {
  // No paint message queue on Linux: the window is painted at once.
  termwin_paint(tw, 0, 0, tw.rows - 1, tw.client_columns - 1);
}

// The reference points into tw.client and goes stale when that vector is reallocated; a position
// outside it yields a shared blank.
const TermWindowPixel& termwin_client_cell(const TermWindow& tw, int row, int column) {
  static const TermWindowPixel none{' ', kFontNormal, colour_slot(16, false), colour_slot(17, false)};
  if (row < 0 || column < 0 || row >= tw.rows || column >= tw.client_columns) return none;
  return tw.client[static_cast<size_t>(row) * tw.client_columns + static_cast<size_t>(column)];
}
