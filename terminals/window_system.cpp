/*
 * Keeps each device's stack of windows and the screen view onto a larger world of cells. Records
 * come from a fixed pool and are either free, on the active stack (cur_window on top, linked
 * through below and above), on the saved list, or held as one of the two screen images.
 * window_system_init must build all this before any other operation. Operations that change the
 * stack or a position relink records, recompute visibility where geometry or view changed, then
 * mostly compose the target image and paint what differs from the screen image. Positions are in
 * world coordinates, and recompute_visibility turns them into screen coordinates.
 */
#include "terminals/window_system.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/errors.h"
#include "startup/prm_options.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"
#include "terminals/window_output.h"
#include "terminals/window_planes.h"

WindowSystem* g_window_system = nullptr;

namespace {

// Owns the window systems, one per device pointer; the raw pointers handed out stay good until
// reset_window_systems.
std::map<DeviceRecord*, std::unique_ptr<WindowSystem>> s_systems;

// The record must already be off any list, since both links are overwritten. The counts are left
// to the callers, because window_select relinks a window that is already counted.
void link_on_top(WindowSystem& ws, WindowRecord* w) {
  w->below = ws.cur_window;
  w->above = nullptr;
  if (ws.cur_window != nullptr) ws.cur_window->above = w;
  ws.cur_window = w;
  if (ws.bottom_window == nullptr) ws.bottom_window = w;
}

// Assigning a fresh record also gives up the planes and the window's share in its function-key
// set. Read whatever is still needed from the record, such as its cell count, before calling this.
void release_record(WindowSystem& ws, WindowRecord* w) {
  *w = WindowRecord{};
  w->next_free = ws.free_list;
  ws.free_list = w;
}

WindowRecord* take_record(WindowSystem& ws) {
  WindowRecord* w = ws.free_list;
  // An empty free list means that the pool is used up; it doesn't grow after window_system_init.
  if (w == nullptr) return nullptr;
  ws.free_list = w->next_free;
  w->next_free = nullptr;
  return w;
}

bool same_name(const WindowRecord* w, const std::array<char, kWindowNameLength>& n) {
  return std::memcmp(w->name, n.data(), kWindowNameLength) == 0;
}

// The window's geometry and modes from the parameter block; planes sized.
bool fill_window(WindowSystem& ws, WindowRecord* w, const WindowCreateParams& p) {
  w->world_row = p.row;
  w->world_column = p.column;
  w->rows = p.rows;
  w->columns = p.columns;
  w->border = static_cast<uint8_t>(p.border);
  w->region_border = w->border;
  // The saved copies for a border line and a region start equal to the live values, here and for
  // scroll and wrap below, so restoring them before anything was saved changes nothing.
  w->border_line_saved_border = w->border;
  w->region_column_offset = w->region_row_offset = p.border;
  // The I/O region is the inside of the border: 10 columns with border 1 leave 8, starting at
  // offset 1.
  w->region_columns = p.columns - 2 * p.border;
  w->region_rows = p.rows - 2 * p.border;
  w->panel_capacity = p.panel_count < 0 ? 0 : (p.panel_count > kMaxPanels ? kMaxPanels : p.panel_count);
  w->border_char = p.border_style == -1 ? 0 : p.border_char;
  w->scroll = w->region_saved_scroll = w->border_line_saved_scroll = p.scroll ? 1 : 0;
  w->wrap = w->region_saved_wrap = w->border_line_saved_wrap = p.wrap ? 1 : 0;
  w->border_attribute = p.border_attribute;
  w->border_colour = p.border_colour;
  w->background_text_colour = p.background_text_colour;
  w->saved_colour = p.saved_colour;
  if (p.background_text_mode) w->flags |= kWinBackgroundTextMode;
  w->selection_attribute = p.selection_attribute;
  w->selection_given = p.selection_given ? 1 : 0;
  w->title = p.title;
  w->title_position = p.title_position;
  // Mode 0 is stored as 1, the plain painting that uncover tests for.
  w->paint_mode = p.paint_mode == 0 ? 1 : p.paint_mode;
  const std::array<char, kWindowNameLength> n = window_name(p.name);
  std::memcpy(w->name, n.data(), kWindowNameLength);
  w->base_colour = p.fill_colour;
  w->attribute = p.fill_attribute;
  w->colour = p.fill_colour;
  const size_t cells = w->cells();
  try {
    w->characters.assign(cells, p.fill_char);
    w->attributes.assign(cells, p.fill_attribute);
    w->colours.assign(cells, p.fill_colour);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Three planes of one byte per cell: 24 by 80 adds 5760. It is added only once all three are
  // allocated, so a failed window needs nothing subtracted.
  ws.window_memory += 3 * cells;
  return true;
}

WindowCreateParams screen_params(const WindowSystem& ws) {
  WindowCreateParams p;
  p.row = ws.view_row;
  p.column = ws.view_column;
  p.rows = ws.screen_rows;
  p.columns = ws.screen_columns;
  return p;
}

// The record is left unlinked. The two screen images therefore never appear in the stack or in a
// search by name; window_system_init links only the main window.
WindowRecord* make_internal(WindowSystem& ws, const char* name) {
  WindowCreateParams p = screen_params(ws);
  p.name = name;
  WindowRecord* w = take_record(ws);
  if (w == nullptr || !fill_window(ws, w, p)) return nullptr;
  return w;
}

// A window of the cell count the 16-bit size fields can carry.
bool cells_fit(int64_t rows, int64_t columns) {
  // The product is taken in 64 bits: 65535 by 65535 doesn't fit in 32.
  return rows > 0 && columns > 0 && rows * columns <= static_cast<int64_t>(kMaxWindowCells);
}

void unlink_from_saved(WindowSystem& ws, WindowRecord* w) {
  // A window with nothing above it is the head of the saved list. There is no tail pointer to keep
  // up, unlike in the active stack.
  if (w->above != nullptr) w->above->below = w->below; else ws.saved_windows = w->below;
  if (w->below != nullptr) w->below->above = w->above;
  w->above = w->below = nullptr;
  --ws.saved_count;
}

// The screen follows the windows: the target image is composed again and
// what differs from the screen is painted.
void update_screen(WindowSystem& ws) {
  compose_screen(ws, ws.target_image, 0, ws.cur_window);
  repaint_difference(ws);
}

void follow_current(WindowSystem& ws) {
  if (ws.cur_window == nullptr) return;
  window_set_position_and_write(ws, ws.cur_window, true);
}

}  // namespace

WindowSystem* window_system_of(DeviceRecord* device) {
  if (device == nullptr) return nullptr;
  // The lookup itself adds an empty entry for a new device, which is filled at once. The system is
  // returned unbuilt; window_system_init gives it windows.
  std::unique_ptr<WindowSystem>& ws = s_systems[device];
  if (!ws) {
    ws = std::make_unique<WindowSystem>();
    ws->device = device;
  }
  return ws.get();
}

void reset_window_systems() {
  s_systems.clear();
  // The global pointer may refer to a system just destroyed, so it is cleared with them.
  g_window_system = nullptr;
}

void window_error(int32_t error) {
  g_error_number = static_cast<uint16_t>(error);
  g_io_status |= kStatusFailed | kStatusErrorNumber;
}

std::array<char, kWindowNameLength> window_name(const std::string& name) {
  std::array<char, kWindowNameLength> n;
  n.fill(' ');
  // Short names are padded with blanks and long ones cut, so two names that differ only beyond the
  // stored length are the same window.
  for (size_t i = 0; i < name.size() && i < kWindowNameLength; ++i) n[i] = name[i];
  return n;
}

// Any error return comes before windows_enabled and built are set. The screen size and view must
// be in place before make_internal, which sizes the images and the main window from them.
int32_t window_system_init(WindowSystem& ws) {
  DeviceRecord* d = ws.device;
  TerminalState& ts = terminal_state(d);
  if (!ts.has_definition) build_terminal_definition(d, device_model(ts));
  ws.mode_flags.fill(0);
  ws.window_memory = 0;
  ws.screen_columns = ts.columns;
  ws.screen_rows = ts.rows;
  ws.view_column = ws.view_row = 0;
  ws.cur_window = ws.bottom_window = ws.saved_windows = nullptr;
  ws.active_count = ws.saved_count = 0;
  ws.term_attribute = 1;
  ws.term_colour = 15;
  // No cell has row or column -1, so the remembered terminal cursor matches no real position.
  ws.term_row = ws.term_column = -1;
  ws.create_params = WindowCreateParams{};
  try {
    ws.pool.clear();
    ws.free_list = nullptr;
    for (uint32_t i = 0; i < g_prm_windowcount; ++i) ws.pool.push_back(std::make_unique<WindowRecord>());
    // Released from last to first, so the free list hands the records out in pool order.
    for (size_t i = ws.pool.size(); i-- > 0;) release_record(ws, ws.pool[i].get());
    ws.window_memory += ws.pool.size() * kWindowRecordImageBytes;
    load_window_capabilities(ws);
    // One and a half bytes per cell, but at least 4096: 24 by 80 gives 2880 and so takes 4096, 60
    // by 132 takes 11880.
    ws.paint_buffer.assign(std::max<size_t>(4096, static_cast<size_t>(ws.screen_columns) * ws.screen_rows * 3 / 2),
                           0);
    ws.paint_used = 0;
    ws.window_memory += ws.paint_buffer.size();
  } catch (const std::bad_alloc&) {
    return kWinErrMemory;
  }
  // The images and the main window take three records from the same pool, so a window count below
  // three ends in the memory error.
  ws.screen_image = make_internal(ws, "worldv1");
  ws.target_image = make_internal(ws, "worldv2");
  WindowRecord* main = make_internal(ws, "0");
  if (ws.screen_image == nullptr || ws.target_image == nullptr || main == nullptr) return kWinErrMemory;
  main->flags |= kWinMain;
  link_on_top(ws, main);
  ws.bottom_window = main;
  ws.active_count = 1;
  recompute_visibility(ws, main);
  ws.windows_enabled = true;
  ws.built = true;
  ws.windows_off_current = nullptr;
  ws.built_for = ts.model;
  // What the screen shows is unknown: it is cleared to match the images.
  if (ws.capabilities.has(kCapCS)) {
    paint_put(ws, ws.capabilities.seq[kCapCS]);
    ws.term_row = ws.term_column = -1;
  }
  follow_current(ws);
  return 0;
}

bool window_model_changed(const WindowSystem& ws) { return terminal_state(ws.device).model != ws.built_for; }

// Every window is lost. The pool owns the records, so the stack, saved-list and image pointers are
// stale from the clear until window_system_init sets them again; don't follow them in between. If
// that call fails, the system stays disabled and unbuilt.
int32_t rebuild_window_system(WindowSystem& ws) {
  ws.windows_enabled = false;
  ws.built = false;
  ws.pool.clear();
  ws.free_list = nullptr;
  ws.paint_buffer.clear();
  ws.paint_used = 0;
  TerminalState& ts = terminal_state(ws.device);
  build_terminal_definition(ws.device, device_model(ts));
  return window_system_init(ws);
}

int32_t window_create(WindowSystem& ws, const WindowCreateParams& p) {
  // Checked before a record is taken, so a bad size costs nothing.
  if (!cells_fit(p.rows, p.columns)) return kWinErrFit;
  // What lies beneath is what the new window starts with.
  if (p.keep_beneath) compose_screen(ws, ws.target_image, 0, ws.cur_window);
  WindowRecord* w = take_record(ws);
  if (w == nullptr) return kWinErrTooMany;
  if (!fill_window(ws, w, p)) {
    release_record(ws, w);
    return kWinErrMemory;
  }
  // The key set is shared, not copied; set_function_keys makes a separate one as soon as a shared
  // set is to change.
  if (ws.cur_window != nullptr) w->function_keys = ws.cur_window->function_keys;
  link_on_top(ws, w);
  recompute_visibility(ws, w);
  if (p.keep_beneath) {
    // The target image was composed before the new window was linked, so it shows only what lies
    // under it. The copy depends on the visibility computed just above.
    copy_window_area(ws, ws.target_image, w);
  } else if (p.text_map != nullptr || p.attribute_map != nullptr || p.colour_map != nullptr) {
    if (p.text_map != nullptr) put_plane_data(ws, w, p.text_map, 0, 0, p.map_length, kPlaneText);
    if (p.attribute_map != nullptr) {
      put_plane_data(ws, w, p.attribute_map, 0, 0, p.map_length, kPlaneAttribute);
      // The first map byte also sets the attribute for later output, reduced to its low four bits:
      // 0x12 gives 2.
      if (p.map_length > 0) w->attribute = static_cast<uint8_t>(p.attribute_map[0] & 0x0F);
    }
    if (p.colour_map != nullptr) {
      put_plane_data(ws, w, p.colour_map, 0, 0, p.map_length, kPlaneColour);
      if (p.map_length > 0) w->colour = p.colour_map[0];
    }
  }
  // Drawn last, so that cells copied from beneath can't replace the border.
  if (w->border != 0) draw_window_border(ws, w);
  ++ws.active_count;
  return 0;
}

namespace {

// What a deleted window covered is painted again from the windows left: a
// window under others, or a whole-screen or pushed one painted plainly,
// costs only the cells that differ; a top window is taken away in its own
// paint mode (circle in needs the cursor-up sequence, and rectangles of 3
// by 3 or less are painted plainly).
void uncover(WindowSystem& ws, WindowRecord* w, bool on_top) {
  // The caller has already unlinked the window, so composing shows only those left, while its own
  // geometry can still be read here. A pushed window counts as whole whatever its size.
  const bool whole = (w->columns >= ws.screen_columns && w->rows >= ws.screen_rows && w->screen_row == 0 &&
                      w->screen_column == 0) ||
                     (w->flags & kWinPushed);
  if (!on_top || (whole && w->paint_mode == 1)) {
    update_screen(ws);
  } else if (w->paint_mode == 3 && ws.capabilities.has(kCapVT)) {
    paint_circle_in(ws, w);
  } else if (w->paint_mode != 1 && w->visible_rows > 3 && w->visible_columns > 3) {
    paint_outside_in(ws, w);
  } else {
    paint_window(ws, w);
  }
}

}  // namespace

int32_t window_delete(WindowSystem& ws, WindowRecord* w) {
  if (w == nullptr) return kWinErrName;
  if (w->flags & kWinMain) return kWinErrMainWindow;
  // These are read before unlink_window, which clears the links and moves cur_window down.
  const bool was_current = w == ws.cur_window;
  const bool visible = w->visibility != 0;
  const bool on_top = w->above == nullptr;
  unlink_window(ws, w);
  // The window now on top takes on its selection colours in the planes before uncover composes
  // them.
  if (was_current && ws.cur_window != nullptr) window_swap_colours(ws, ws.cur_window, true, false);
  // Its geometry is read before the record is cleared.
  if (visible) uncover(ws, w, on_top);
  --ws.saved_count;  // the record is freed, not saved
  ws.window_memory -= 3 * static_cast<uint64_t>(w->cells());
  release_record(ws, w);
  if (was_current) follow_current(ws);
  return 0;
}

void window_delete_all(WindowSystem& ws, bool repaint) {
  // SELECT can lift the main window above the others: it stays wherever it
  // stands and every other window goes.
  for (WindowRecord* w = ws.cur_window; w != nullptr;) {
    // Read first, because unlinking clears the link the loop needs.
    WindowRecord* below = w->below;
    if (!(w->flags & kWinMain)) {
      unlink_window(ws, w);
      --ws.saved_count;  // unlinking counts it as saved; it is freed instead
      ws.window_memory -= 3 * static_cast<uint64_t>(w->cells());
      release_record(ws, w);
    }
    w = below;
  }
  if (repaint) {
    window_refresh(ws);
    follow_current(ws);
  }
}

void window_select(WindowSystem& ws, WindowRecord* w, bool repaint) {
  if (w == nullptr) return;
  if (w != ws.cur_window) {
    WindowRecord* old = ws.cur_window;
    // A window that isn't current has another above it, and that one becomes the new bottom.
    if (w == ws.bottom_window) ws.bottom_window = w->above;
    if (w->below != nullptr) w->below->above = w->above;
    if (w->above != nullptr) w->above->below = w->below;
    link_on_top(ws, w);
    if (ws.bottom_window == nullptr) ws.bottom_window = w;
    if (old != nullptr) window_swap_colours(ws, old, false, false);
    window_swap_colours(ws, w, true, false);
  }
  // Without repaint only the stack and the planes change, but the current window is still
  // positioned.
  if (repaint) update_screen(ws);
  follow_current(ws);
}

int32_t window_move(WindowSystem& ws, WindowRecord* w, int32_t row, int32_t column) {
  if (w == nullptr) return kWinErrName;
  // The main window always fills the view, so moving it moves the view, and the limit is checked
  // with the screen size.
  if (w->flags & kWinMain) {
    if (row < 0 || column < 0 || row + ws.screen_rows > kWorldSize || column + ws.screen_columns > kWorldSize)
      return kWinErrFit;
    move_view(ws, row, column, false);
    return 0;
  }
  if (row < 0 || column < 0 || row + w->rows > kWorldSize || column + w->columns > kWorldSize) return kWinErrFit;
  w->world_row = row;
  w->world_column = column;
  // The window no longer has to lie over the one it was copied from, so uncover must judge it by
  // its size and place.
  w->flags &= static_cast<uint8_t>(~kWinPushed);
  recompute_visibility(ws, w);
  update_screen(ws);
  follow_current(ws);
  return 0;
}

int32_t window_push(WindowSystem& ws, const std::string& name) {
  WindowRecord* cur = ws.cur_window;
  if (cur == nullptr) return kWinErrDisabled;
  std::string n = name;
  if (n.empty()) {
    // The first free number from the active count upwards becomes the name: with only the main
    // window "0" active this tries "1". Saved names are avoided too, so a later restore brings no
    // clash.
    for (int32_t k = ws.active_count;; ++k) {
      n = std::to_string(k);
      if (find_window(ws, n) == nullptr && find_saved_window(ws, n) == nullptr) break;
    }
  } else if (find_window(ws, n) != nullptr || find_saved_window(ws, n) != nullptr) {
    return kWinErrName;
  }
  WindowRecord* w = take_record(ws);
  if (w == nullptr) return kWinErrTooMany;
  try {
    *w = *cur;
  } catch (const std::bad_alloc&) {
    release_record(ws, w);
    return kWinErrMemory;
  }
  ws.window_memory += 3 * static_cast<uint64_t>(w->cells());
  w->next_free = nullptr;
  // The copy of a main window must not be a main window itself, or it could not be deleted and
  // move_view would find two.
  w->flags = static_cast<uint8_t>((w->flags & ~kWinMain) | kWinPushed);
  const std::array<char, kWindowNameLength> a = window_name(n);
  std::memcpy(w->name, a.data(), kWindowNameLength);
  link_on_top(ws, w);
  ++ws.active_count;
  return 0;
}

int32_t window_save(WindowSystem& ws, const std::string& name) {
  WindowRecord* w = ws.cur_window;
  if (w == nullptr || (w->flags & kWinMain)) return kWinErrMainWindow;
  // Also counts the window as saved, so the code below only links it at the head of the saved
  // list. Its planes are kept, and window_memory doesn't change.
  unlink_window(ws, w);
  const std::array<char, kWindowNameLength> a = window_name(name);
  std::memcpy(w->name, a.data(), kWindowNameLength);
  w->above = nullptr;
  w->below = ws.saved_windows;
  if (ws.saved_windows != nullptr) ws.saved_windows->above = w;
  ws.saved_windows = w;
  if (w->visibility != 0) update_screen(ws);
  follow_current(ws);
  return 0;
}

void window_restore(WindowSystem& ws, WindowRecord* w) {
  if (w == nullptr) return;
  // Must come before link_on_top, which overwrites the links that this step uses.
  unlink_from_saved(ws, w);
  WindowRecord* old = ws.cur_window;
  link_on_top(ws, w);
  ++ws.active_count;
  if (old != nullptr) window_swap_colours(ws, old, false, false);
  // move_view walks only the active stack, so a view moved while the window was saved has left its
  // screen position out of date.
  recompute_visibility(ws, w);
  update_screen(ws);
  follow_current(ws);
}

// Searches from the top down and only among active windows; saved ones are found by
// find_saved_window.
WindowRecord* find_window(const WindowSystem& ws, const std::string& name) {
  const std::array<char, kWindowNameLength> n = window_name(name);
  for (WindowRecord* w = ws.cur_window; w != nullptr; w = w->below)
    if (same_name(w, n)) return w;
  return nullptr;
}

WindowRecord* find_saved_window(const WindowSystem& ws, const std::string& name) {
  const std::array<char, kWindowNameLength> n = window_name(name);
  for (WindowRecord* w = ws.saved_windows; w != nullptr; w = w->below)
    if (same_name(w, n)) return w;
  return nullptr;
}

// Counts the window as saved in every case, so callers that free it take one off saved_count
// again. Visibility, geometry and planes stay as they were, and callers read them afterwards.
void unlink_window(WindowSystem& ws, WindowRecord* w) {
  if (w->below != nullptr) w->below->above = w->above;
  if (w->above != nullptr) w->above->below = w->below;
  if (ws.cur_window == w) ws.cur_window = w->below;
  if (ws.bottom_window == w) ws.bottom_window = w->above;
  w->above = w->below = nullptr;
  --ws.active_count;
  ++ws.saved_count;
}

// Needs running after any change to the window's place, size or region, or to the view; it paints
// nothing. The visible part is the overlap of window and view in world coordinates: a window of 20
// columns at 70 on an 80-column screen with the view at 0 shows columns 70 to 79, so 10 are
// visible and visibility is 1.
void recompute_visibility(WindowSystem& ws, WindowRecord* w) {
  const int32_t vc = ws.view_column, vr = ws.view_row, sc = ws.screen_columns, sr = ws.screen_rows;
  w->region_world_column = w->world_column + w->region_column_offset;
  w->region_world_row = w->world_row + w->region_row_offset;
  const int32_t x0 = std::max(w->world_column, vc), x1 = std::min(w->world_column + w->columns, vc + sc);
  const int32_t y0 = std::max(w->world_row, vr), y1 = std::min(w->world_row + w->rows, vr + sr);
  if (x0 >= x1 || y0 >= y1) {
    w->visibility = 0;
    // The first visible row and column lie one past the window's last, so no cell counts as
    // visible.
    w->first_visible_row = w->rows;
    w->first_visible_column = w->columns;
    w->screen_column = w->screen_row = w->visible_columns = w->visible_rows = 0;
    w->region_screen_column = w->region_screen_row = 0;
    w->region_last_column = w->region_last_row = 0;
    w->region_visible_columns = w->region_visible_rows = 0;
    w->region_is_screen = 0;
    w->flags &= static_cast<uint8_t>(~kWinCornerScrolls);
    return;
  }
  w->visible_columns = x1 - x0;
  w->visible_rows = y1 - y0;
  // Counts the cells cut off at the top or left: with the view at column 10, a window at column 5
  // starts showing at its own column 5, in screen column 0.
  w->first_visible_column = x0 - w->world_column;
  w->first_visible_row = y0 - w->world_row;
  w->screen_column = x0 - vc;
  w->screen_row = y0 - vr;
  w->visibility = w->visible_columns == w->columns && w->visible_rows == w->rows ? 2 : 1;
  const int32_t rx0 = w->region_world_column, ry0 = w->region_world_row;
  const int32_t rx1 = rx0 + w->region_columns, ry1 = ry0 + w->region_rows;
  // Clamped so that the start is a real screen cell even when the region itself is out of view;
  // the visible counts are then 0 and the last position equals the first.
  w->region_screen_column = std::clamp(rx0 - vc, 0, sc - 1);
  w->region_screen_row = std::clamp(ry0 - vr, 0, sr - 1);
  w->region_visible_columns = std::max(0, std::min(rx1, vc + sc) - std::max(rx0, vc));
  w->region_visible_rows = std::max(0, std::min(ry1, vr + sr) - std::max(ry0, vr));
  w->region_last_column = w->region_screen_column + std::max(0, w->region_visible_columns - 1);
  w->region_last_row = w->region_screen_row + std::max(0, w->region_visible_rows - 1);
  // True when the region covers the screen's bottom right cell. The end is exclusive, so on 80
  // columns with the view at 0 a region over columns 40 to 79 ends at 80 and reaches it.
  const bool reaches_corner = rx1 >= vc + sc && ry1 >= vr + sr && rx0 < vc + sc && ry0 < vr + sr;
  if (ws.corner_scrolls && reaches_corner) w->flags |= kWinCornerScrolls;
  else w->flags &= static_cast<uint8_t>(~kWinCornerScrolls);
  w->region_is_screen = rx0 == vc && ry0 == vr && rx1 == vc + sc && ry1 == vr + sr ? 1 : 0;
}

void move_view(WindowSystem& ws, int32_t row, int32_t column, bool select) {
  ws.view_row = row;
  ws.view_column = column;
  WindowRecord* topmost = nullptr;
  // Going from bottom to top leaves the highest visible window other than the main one in topmost.
  // The main window takes the view's position before its visibility is computed.
  for (WindowRecord* w = ws.bottom_window; w != nullptr; w = w->above) {
    if (w->flags & kWinMain) {
      w->world_row = row;
      w->world_column = column;
    }
    recompute_visibility(ws, w);
    if (!(w->flags & kWinMain) && w->visibility != 0) topmost = w;
  }
  WindowRecord* main = nullptr;
  for (WindowRecord* w = ws.cur_window; w != nullptr; w = w->below)
    if (w->flags & kWinMain) main = w;
  // A main window lifted by window_select goes back to the bottom, so it can't hide the windows in
  // the new view. As it isn't the bottom one, it has a window below it, which becomes current if
  // the main window was.
  if (main != nullptr && main != ws.bottom_window) {
    if (main->below != nullptr) main->below->above = main->above;
    if (main->above != nullptr) main->above->below = main->below;
    if (ws.cur_window == main) ws.cur_window = main->below;
    main->below = nullptr;
    main->above = ws.bottom_window;
    ws.bottom_window->below = main;
    ws.bottom_window = main;
  }
  // window_select paints and positions the cursor itself, hence the return.
  if (select && topmost != nullptr && topmost != ws.cur_window) {
    window_select(ws, topmost, true);
    return;
  }
  if (ws.cur_window == ws.bottom_window) window_refresh(ws);
  else update_screen(ws);
  follow_current(ws);
}

namespace {

struct ImageWriter {
  std::array<uint8_t, kWindowRecordImageBytes>& out;
  void u8(size_t at, uint8_t v) { out[at] = v; }
  void i32(size_t at, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    // Lowest byte first, whatever the machine's own order: 80 becomes 50 00 00 00 in hexadecimal.
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(u >> (8 * i));
  }
  void region(size_t at, const RegionRecord& r) {
    i32(at, r.column_offset);
    i32(at + 4, r.row_offset);
    i32(at + 8, r.columns);
    i32(at + 12, r.rows);
    i32(at + 16, r.border);
    std::memcpy(out.data() + at + 36, r.name, kWindowNameLength);
  }
};

}  // namespace

// The record's fixed layout, little-endian, pointers written as 0.
std::array<uint8_t, kWindowRecordImageBytes> window_record_image(const WindowRecord& w) {
  // Starts as zeros, so each offset not written below reads as 0.
  std::array<uint8_t, kWindowRecordImageBytes> out{};
  ImageWriter x{out};
  x.u8(0, w.flags);
  x.u8(1, w.base_colour);
  x.u8(2, w.background_text_colour);
  x.u8(3, w.saved_colour);
  x.i32(4, w.cursor_column);
  x.i32(8, w.cursor_row);
  x.u8(12, w.attribute);
  x.u8(13, w.colour);
  x.u8(14, w.pending_colour);
  x.u8(15, w.pending_attribute);
  x.i32(16, w.saved_cursor_column);
  x.i32(20, w.saved_cursor_row);
  x.i32(24, static_cast<int32_t>(3 * w.cells()));
  x.u8(28, w.visibility);
  const int32_t fields[] = {w.first_visible_row, w.first_visible_column, w.world_column, w.world_row,
                            w.columns, w.rows, w.screen_column, w.screen_row, w.visible_columns,
                            w.visible_rows, w.region_screen_column, w.region_screen_row,
                            w.region_last_column, w.region_last_row, w.region_visible_columns,
                            w.region_visible_rows, w.region_column_offset, w.region_row_offset,
                            w.region_world_column, w.region_world_row, w.region_columns, w.region_rows};
  // The 22 values run from offset 29 in steps of 4, unaligned, and end before 117. The order of
  // the array is the layout: world_column, third in the list, lands at 37.
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) x.i32(29 + 4 * i, fields[i]);
  x.i32(125, static_cast<int32_t>(w.cells()));
  x.u8(165, w.region_border);
  x.u8(166, w.border);
  x.u8(167, w.border_line_saved_border);
  x.u8(168, w.border_char);
  x.u8(169, w.region_is_screen);
  x.u8(170, w.scroll);
  x.u8(171, w.region_saved_scroll);
  x.u8(172, w.border_line_saved_scroll);
  x.u8(173, w.wrap);
  x.u8(174, w.region_saved_wrap);
  x.u8(175, w.border_line_saved_wrap);
  x.i32(176, w.panel_capacity);
  std::memcpy(out.data() + 180, w.name, kWindowNameLength);
  x.u8(188, w.border_attribute);
  x.u8(189, w.border_colour);
  x.u8(190, w.selection_attribute);
  x.u8(191, w.selection_given);
  x.i32(196, static_cast<int32_t>(w.title.size()));
  x.i32(200, w.title_position);
  x.u8(204, w.paint_mode);
  x.u8(209, w.region_slot);
  x.u8(210, w.remembered_regions);
  x.u8(211, static_cast<uint8_t>(w.selected_panel));
  x.i32(212, w.panels_in_use);
  x.i32(216, w.held_colour_key);
  // Each region record takes 44 bytes, with its name at 36, so the second follows the first at
  // 268.
  x.region(224, w.full_geometry);
  x.region(268, w.remembered_region);
  return out;
}
