// I/O regions, panels, resizing and function-key sets of a window. A region
// or panel narrows the window's I/O area; the full geometry waits in the
// window's first region record (flag 0x10) while one is active (0x08).
#include <algorithm>
#include <cstring>

#include "terminals/window_regions.h"
#include "terminals/window_commands_internal.h"
#include "terminals/window_output.h"
#include "terminals/window_planes.h"

namespace {

constexpr uint8_t kFormOff = 0, kFormCreate = 3, kFormDelete = 4, kFormSelect = 11;
constexpr int kUp = 13, kDown = 12, kLeft = 5, kRight = 6;

// Saves only on the first narrowing: when one region follows another, the flag is already set, so
// the fields still describe the full window and not the region before. Scroll, wrap and cursor are
// kept along with the geometry.
void save_full_geometry(WindowRecord* w) {
  if (w->flags & kWinGeometrySaved) return;
  RegionRecord& g = w->full_geometry;
  g.column_offset = w->region_column_offset;
  g.row_offset = w->region_row_offset;
  g.columns = w->region_columns;
  g.rows = w->region_rows;
  g.border = w->region_border;
  w->region_saved_scroll = w->scroll;
  w->region_saved_wrap = w->wrap;
  w->saved_cursor_column = w->cursor_column;
  w->saved_cursor_row = w->cursor_row;
  w->flags |= kWinGeometrySaved;
}

// The rectangle (offsets in the window) becomes the I/O area.
void make_io_area(WindowSystem& ws, WindowRecord* w, int32_t row_offset, int32_t column_offset, int32_t rows,
                  int32_t columns, int32_t border) {
  // Must come before the assignments below, which overwrite what it saves.
  save_full_geometry(w);
  w->region_border = static_cast<uint8_t>(border);
  w->region_row_offset = row_offset;
  w->region_column_offset = column_offset;
  w->region_rows = rows;
  w->region_columns = columns;
  // The cursor counts from the region's own corner, so 0, 0 is the first cell of the new area.
  w->cursor_row = w->cursor_column = 0;
  w->flags |= kWinRegionActive;
  recompute_visibility(ws, w);
  if (w == ws.cur_window) window_set_position_and_write(ws, w, true);
}

int32_t inner_rows(const WindowRecord* w) { return w->rows - 2 * w->border; }
int32_t inner_columns(const WindowRecord* w) { return w->columns - 2 * w->border; }

// The last panel moves into the freed slot, so the list has no holes but its order can change:
// deleting index 0 of A, B, C leaves C, B. Indexes held from before are no longer reliable, and
// ending the region resets selected_panel.
void delete_panel(WindowSystem& ws, WindowRecord* w, int index) {
  const int last = w->panels_in_use - 1;
  if (index != last) w->panels[static_cast<size_t>(index)] = w->panels[static_cast<size_t>(last)];
  w->panels[static_cast<size_t>(last)] = RegionRecord{};
  --w->panels_in_use;
  window_end_ioregion(ws, w);
}

}  // namespace

void window_set_ioregion(WindowSystem& ws, WindowRecord* w, int32_t row, int32_t column, int32_t rows,
                         int32_t columns) {
  // Callers count from inside the border, while the region offsets count from the window's corner:
  // row 0 in a window with border 1 is stored as offset 1.
  make_io_area(ws, w, row + w->border, column + w->border, rows, columns, 0);
  // Set only after make_io_area, which has to save the window's own scroll and wrap first for
  // window_end_ioregion to bring back.
  w->scroll = w->wrap = 1;
  w->selected_panel = -1;
  RegionRecord& slot = w->remembered_region;
  slot.row_offset = row;
  slot.column_offset = column;
  slot.rows = rows;
  slot.columns = columns;
}

void window_end_ioregion(WindowSystem& ws, WindowRecord* w) {
  // Without saved geometry there is nothing to restore, so callers may end a region without asking
  // whether one is active.
  if (!(w->flags & kWinGeometrySaved)) return;
  const RegionRecord& g = w->full_geometry;
  w->region_column_offset = g.column_offset;
  w->region_row_offset = g.row_offset;
  w->region_columns = g.columns;
  w->region_rows = g.rows;
  w->region_border = static_cast<uint8_t>(g.border);
  w->scroll = w->region_saved_scroll;
  w->wrap = w->region_saved_wrap;
  w->cursor_column = w->saved_cursor_column;
  w->cursor_row = w->saved_cursor_row;
  w->selected_panel = -1;
  // Both flags go together: with the saved flag cleared, the next region saves the geometry
  // afresh.
  w->flags &= static_cast<uint8_t>(~(kWinRegionActive | kWinGeometrySaved));
  recompute_visibility(ws, w);
  if (w == ws.cur_window) window_set_position_and_write(ws, w, true);
}

int find_panel(const WindowRecord* w, const std::string& name) {
  // The name is padded or cut to the stored length first, so the comparison covers the whole field
  // and needs no terminator.
  const std::array<char, kWindowNameLength> n = window_name(name);
  for (int i = 0; i < w->panels_in_use; ++i)
    if (std::memcmp(w->panels[static_cast<size_t>(i)].name, n.data(), kWindowNameLength) == 0) return i;
  return -1;
}

void select_panel(WindowSystem& ws, WindowRecord* w, int index) {
  if (index < 0 || index >= w->panels_in_use) {
    window_end_ioregion(ws, w);
    return;
  }
  const RegionRecord& p = w->panels[static_cast<size_t>(index)];
  // Panel offsets already include the window's border and the panel's own, so they pass through
  // unchanged. Scroll and wrap are left as they are; window_cmd_panel sets them after selecting a
  // new panel.
  make_io_area(ws, w, p.row_offset, p.column_offset, p.rows, p.columns, p.border);
  w->selected_panel = static_cast<int8_t>(index);
}

void window_cmd_ioregion(WindowSystem& ws, CommandReader& r) {
  WindowRecord* w = ws.cur_window;
  if (r.byte() == kFormDelete) {
    window_end_ioregion(ws, w);
    return;
  }
  // Each declarator is evaluated before the next, so the four reads follow the order of the
  // stream. Width comes before height and column before row; reordering the names would swap the
  // values.
  const int32_t columns = r.u16(), rows = r.u16(), column = r.u16(), row = r.u16();
  if (rows == 0 || columns == 0) window_fail(kWinErrZeroSize);
  // The sums are of 16-bit values held in 32 bits, so they can't overflow. In a window 80 wide
  // with border 1 the inside is 78: column 70 with 8 columns fits, with 9 it doesn't.
  if (column + columns > inner_columns(w) || row + rows > inner_rows(w)) window_fail(kWinErrFit);
  window_set_ioregion(ws, w, row, column, rows, columns);
}

void window_cmd_panel(WindowSystem& ws, CommandReader& r) {
  WindowRecord* w = ws.cur_window;
  const uint8_t form = r.byte();
  if (form == kFormOff) {
    window_end_ioregion(ws, w);
    return;
  }
  if (form == kFormDelete || form == kFormSelect) {
    const int index = find_panel(w, r.name());
    if (index < 0) window_fail(kWinErrName);
    if (form == kFormDelete)
      delete_panel(ws, w, index);
    else
      select_panel(ws, w, index);
    return;
  }
  if (form != kFormCreate) return;
  // All operands and options are read before the first check, and no panel slot is written until
  // every check has passed.
  const int32_t columns = r.u16(), rows = r.u16(), column = r.u16(), row = r.u16();
  const std::string name = r.name();
  WindowOptions o;
  o.p = create_defaults(ws);
  read_window_options(ws, r, o);
  if (w->panels_in_use >= w->panel_capacity) window_fail(kWinErrTooMany);
  if (rows == 0 || columns == 0) window_fail(kWinErrZeroSize);
  const int32_t border = o.p.border;
  // A panel must keep at least one cell inside its border: with border 1, 2 rows are refused and 3
  // leave one.
  if (column + columns > inner_columns(w) || row + rows > inner_rows(w) || rows <= 2 * border ||
      columns <= 2 * border)
    window_fail(kWinErrFit);
  if (find_panel(w, name) >= 0) window_fail(kWinErrName);
  RegionRecord& panel = w->panels[static_cast<size_t>(w->panels_in_use)];
  // The stored rectangle is the inside of the panel. With window border 1, row 2 and panel border
  // 1 the offset is 4, and the box below is drawn from offset 3, one cell further out on each
  // side.
  panel.row_offset = w->border + row + border;
  panel.column_offset = w->border + column + border;
  panel.rows = rows - 2 * border;
  panel.columns = columns - 2 * border;
  panel.border = border;
  const std::array<char, kWindowNameLength> n = window_name(name);
  std::memcpy(panel.name, n.data(), kWindowNameLength);
  if (border != 0)
    draw_window_box(ws, w, panel.row_offset - 1, panel.column_offset - 1, panel.rows + 2, panel.columns + 2, o.p,
                    false);
  // The count goes up before the selection, because select_panel takes an index at or beyond
  // panels_in_use as a request to end the region.
  const int index = w->panels_in_use++;
  select_panel(ws, w, index);
  w->scroll = o.p.scroll ? 1 : 0;
  w->wrap = o.p.wrap ? 1 : 0;
  w->attribute = o.p.fill_attribute;
  show_and_follow(ws, w);
}

int32_t window_resize(WindowSystem& ws, WindowRecord* w, int32_t rows, int32_t columns, int updown,
                      int leftright) {
  // Multiplied in 64 bits, so large sizes can't wrap around and pass the limit.
  if (static_cast<int64_t>(rows) * columns > kMaxWindowCells) return kWinErrFit;
  if (rows == w->rows && columns == w->columns) return 0;
  // The full geometry and cursor come back first, since the code below sets the region from the
  // whole window. Panels are dropped, as their rectangles were checked against the old size.
  window_end_ioregion(ws, w);
  w->panels_in_use = 0;
  const bool main = (w->flags & kWinMain) != 0;
  // Composed while the window still has its old size, so that repaint_difference at the end has
  // the old picture to compare with the new one.
  if (!main) compose_screen(ws, ws.screen_image, 0, ws.cur_window);
  const int32_t old_rows = w->rows, old_columns = w->columns;
  if (const int32_t e = resize_window_block(ws, w, rows, columns)) return e;
  // Below 3 rows or columns a border would leave no cell inside, so the window loses it.
  if (rows < 3 || columns < 3) w->border = 0;
  w->region_border = w->border;
  w->region_row_offset = w->region_column_offset = w->border;
  w->region_rows = rows - 2 * w->border;
  w->region_columns = columns - 2 * w->border;
  w->cursor_row = std::min(w->cursor_row, w->region_rows - 1);
  w->cursor_column = std::min(w->cursor_column, w->region_columns - 1);
  int32_t top = w->world_row, left = w->world_column;
  // The opposite edge stays in place. Growing up from 5 to 8 rows at row 10 moves the top to 7,
  // and the window still ends before row 15; shrinking down from 8 to 5 moves the top to 13 and
  // keeps the end at 18.
  if (updown == kUp && rows > old_rows) top -= rows - old_rows;
  if (updown == kDown && rows < old_rows) top += old_rows - rows;
  if (leftright == kLeft && columns > old_columns) left -= columns - old_columns;
  if (leftright == kRight && columns < old_columns) left += old_columns - columns;
  w->world_row = std::clamp(top, 0, kWorldSize - rows);
  w->world_column = std::clamp(left, 0, kWorldSize - columns);
  if (main) {
    // The screen is the main window's size from now on.
    if (const int32_t e = resize_window_block(ws, ws.screen_image, rows, columns)) return e;
    if (const int32_t e = resize_window_block(ws, ws.target_image, rows, columns)) return e;
    // Set before move_view, which recomputes visibility from the screen size.
    ws.screen_rows = rows;
    ws.screen_columns = columns;
    move_view(ws, w->world_row, w->world_column, false);
    window_refresh(ws);
    return 0;
  }
  recompute_visibility(ws, w);
  if (w->border != 0) draw_window_border(ws, w);
  compose_screen(ws, ws.target_image, 0, ws.cur_window);
  repaint_difference(ws);
  window_set_position_and_write(ws, ws.cur_window, true);
  return 0;
}

void window_cmd_resize(WindowSystem& ws, CommandReader& r) {
  const int32_t columns = r.u16(), rows = r.u16();
  WindowOptions o;
  o.p = create_defaults(ws);
  read_window_options(ws, r, o);
  if (rows == 0 || columns == 0) window_fail(kWinErrZeroSize);
  WindowRecord& w = o.name.empty() ? *ws.cur_window : named_window(ws, o.name, false);
  if (const int32_t e = window_resize(ws, &w, rows, columns, o.updown, o.leftright)) window_fail(e);
}

int32_t set_function_keys(WindowSystem& ws, WindowRecord* w, const uint8_t* entries, size_t length) {
  // Per key number its text; the old set first, then the new entries.
  std::vector<std::string> texts(static_cast<size_t>(ws.function_key_count) + 1);
  std::vector<bool> given(texts.size(), false);
  auto merge = [&](const uint8_t* p, size_t n, bool check) -> int32_t {
    size_t at = 0;
    while (at < n) {
      if (n - at < 2) return kWinErrShort;
      const uint8_t key = p[at], len = p[at + 1];
      // An unknown key number is an error in new entries, but in the old set it is skipped over by
      // its length and so drops out of the merged result.
      if (key == 0 || key > ws.function_key_count) {
        if (check) return kWinErrFunctionKey;
        at += 2 + len;
        continue;
      }
      if (n - at - 2 < len) return kWinErrShort;
      texts[key].assign(reinterpret_cast<const char*>(p + at + 2), len);
      // A later entry replaces an earlier one for the same key, and an empty text removes it: old
      // {1, 2, "AB"} followed by new {1, 0} leaves key 1 out.
      given[key] = len != 0;
      at += 2 + len;
    }
    return 0;
  };
  if (w->function_keys) merge(w->function_keys->entries.data(), w->function_keys->entries.size(), false);
  // A failure returns before the window's set is touched, so the old keys stay whole.
  if (const int32_t e = merge(entries, length, true)) return e;
  std::vector<uint8_t> merged;
  // Written back in ascending key order with one entry per key, whatever the order of the input.
  for (size_t k = 1; k < texts.size(); ++k) {
    if (!given[k]) continue;
    merged.push_back(static_cast<uint8_t>(k));
    merged.push_back(static_cast<uint8_t>(texts[k].size()));
    merged.insert(merged.end(), texts[k].begin(), texts[k].end());
  }
  // A set shared with the window this one came from is copied, not changed.
  if (!w->function_keys || w->function_keys.use_count() > 1) w->function_keys = std::make_shared<FunctionKeySet>();
  w->function_keys->references = static_cast<int32_t>(w->function_keys.use_count());
  w->function_keys->entries.swap(merged);
  return 0;
}

void window_cmd_fkeys(WindowSystem& ws, CommandReader& r) {
  WindowRecord* w = ws.cur_window;
  // The byte is looked at without being consumed: 4 means that a window name comes first,
  // otherwise the current window is meant.
  if (!r.empty() && *r.here() == 4) w = &named_window(ws, r.name(), false);
  if (r.byte() != 0) window_fail(kWinErrShort);
  if (const int32_t e = set_function_keys(ws, w, r.here(), r.left())) window_fail(e);
}
