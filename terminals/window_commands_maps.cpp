// Plane data in and out of windows: contents map blocks, WINDOW PUT and
// its TEXT, ATTR, COLOR, ROW and CHAR forms, and the window information
// requests of WIN( (option byte 1), whose replies replace the command.
//
// Map block: u16 map count 1-3, u16 map length, then per map u16 type
// (0 text, 1 attribute, 2 colour) and map-length bytes.
// Coordinates of the ROW and CHAR forms are signed 16-bit with codes: row
// -1 the cursor row, -2 row 0, -3 the region's last row; column -1 the
// cursor column; length -1 to the region's end, -2 from its first cell
// through the given one, -3 to the end of the row, -4 from the row's first
// cell through the given column.
#include <algorithm>
#include <cstring>

#include "startup/prm_options.h"
#include "terminals/window_commands_internal.h"
#include "terminals/window_output.h"
#include "terminals/window_planes.h"

namespace {

// Moves text, attribute and colour bytes between commands and the planes of a window. Incoming
// data is either a map block, taken apart by read_map_block, or a bare run for one plane; it is
// checked, stored with put_plane_data and shown by show_put. The row and range forms go through
// read_range, which turns position codes into a first cell and a length in the I/O region. Queries
// share those ranges, gather their answer in a vector and hand it to window_write_reply at the
// end.
constexpr uint8_t kSubPutText = 19, kSubPutRow = 28, kSubPutChar = 29;
constexpr int kPlaneAll = kPlaneText | kPlaneAttribute | kPlaneColour;

struct Range {
  int32_t row = 0, column = 0;
  int64_t length = 0;
};

bool graphics_code(uint8_t c) { return c >= g_prm_pgcharbase && c - g_prm_pgcharbase < 16; }
bool printable(uint8_t c) { return c >= 32 && c <= 126; }

// With a visible height set, the last row is the last visible one: 10 visible rows of a 20-row
// region give row 9.
int32_t last_row(const WindowRecord& w) {
  return w.region_visible_rows > 0 ? std::min(w.region_visible_rows, w.region_rows) - 1 : w.region_rows - 1;
}

int32_t row_code(const WindowRecord& w, int32_t row) {
  switch (row) {
    case -1: return w.cursor_row;
    case -2: return 0;
    case -3: return last_row(w);
    default: return row;
  }
}

// The range must lie inside the region, counted row by row (94).
void check_put_range(const WindowRecord& w, const Range& g) {
  // In a region of 10 rows by 80 columns, 10 cells from row 9, column 70 end at 800 and fit; 11 do
  // not. The arithmetic is 64-bit so that large regions cannot overflow it.
  const int64_t cells = static_cast<int64_t>(w.region_rows) * w.region_columns;
  if (g.row < 0 || g.column < 0 || g.row >= w.region_rows || g.column >= w.region_columns || g.length <= 0 ||
      static_cast<int64_t>(g.row) * w.region_columns + g.column + g.length > cells)
    window_fail(kWinErrCoordinate);
}

// 0 the whole region, 1 a row, 2 a range.
Range read_range(const WindowRecord& w, int shape, CommandReader& r) {
  Range g;
  if (shape == 0) {
    g.length = static_cast<int64_t>(w.region_rows) * w.region_columns;
  } else if (shape == 1) {
    g.row = row_code(w, r.s16());
    g.length = w.region_columns;
  } else {
    const int32_t column = r.s16(), row = r.s16(), length = r.s16();
    g.column = column == -1 ? w.cursor_column : column;
    g.row = row == -1 ? w.cursor_row : row;
    const int64_t columns = w.region_columns;
    // For 10 rows by 80 columns and a position of row 2, column 5: -1 gives 8 * 80 - 5 = 635
    // cells, -2 gives 2 * 80 + 6 = 166, -3 gives 75 and -4 gives 6. Zero and other negative
    // lengths pass through and are refused by check_put_range.
    switch (length) {
      case -1: g.length = (w.region_rows - g.row) * columns - g.column; break;
      case -2:
        // The length must be worked out before the start is moved to the first cell.
        g.length = g.row * columns + g.column + 1;
        g.row = g.column = 0;
        break;
      case -3: g.length = columns - g.column; break;
      case -4:
        g.length = g.column + 1;
        g.column = 0;
        break;
      default: g.length = length; break;
    }
  }
  check_put_range(w, g);
  return g;
}

// Stricter than a map block: a bad byte fails the whole command instead of becoming "*", and PRM
// DONTCHECKTEXT is not consulted.
void check_text(const uint8_t* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!printable(text[i]) && !graphics_code(text[i])) window_fail(kWinErrUnprintable);
}

void check_attributes(const uint8_t* a, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] >= 64) window_fail(kWinErrAttribute);
}

void store_maps(WindowSystem& ws, WindowRecord* w, const WindowMaps& m, int32_t row, int32_t column, uint32_t n) {
  if (m.has_text) put_plane_data(ws, w, m.text.data(), row, column, n, kPlaneText);
  if (m.has_attributes) put_plane_data(ws, w, m.attributes.data(), row, column, n, kPlaneAttribute);
  if (m.has_colours) put_plane_data(ws, w, m.colours.data(), row, column, n, kPlaneColour);
}

void show_put(WindowSystem& ws, WindowRecord* w) {
  if (w == ws.cur_window)
    show_and_follow(ws, w);
  else
    window_refresh(ws);
}

// The query's window: the current one, or the one its name item gives.
WindowRecord& query_window(WindowSystem& ws, bool named, CommandReader& r) {
  if (!named || r.empty()) return *ws.cur_window;
  return named_window(ws, r.name(), false);
}

// The reply starts like a map block, with u16 map count and u16 map length: 24 rows by 80 columns
// are 1920 cells, sent as 0x07 0x80. The colour map is left out on a terminal without colour.
void contents_reply(const WindowSystem& ws, const WindowRecord& w, std::vector<uint8_t>& out) {
  const uint32_t cells = static_cast<uint32_t>(w.region_rows * w.region_columns);
  out.push_back(0);
  out.push_back(ws.colour ? 3 : 2);
  out.push_back(static_cast<uint8_t>(cells >> 8));
  out.push_back(static_cast<uint8_t>(cells));
  get_plane_data(ws, &w, out, 0, 0, cells, ws.colour ? kPlaneAll : kPlaneText | kPlaneAttribute, true);
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

WindowMaps read_map_block(CommandReader& r) {
  WindowMaps m;
  if (r.left() < 4) window_fail(kWinErrMapFormat);
  const uint16_t count = r.u16();
  m.length = r.u16();
  // Each map takes its length plus a 2-byte type, so two maps of 304 need exactly 2 * 306 = 612
  // bytes here. This keeps the reads in the loop from running short.
  if (count < 1 || count > 3 || r.left() != static_cast<size_t>(count) * (m.length + 2u))
    window_fail(kWinErrMapFormat);
  for (uint16_t k = 0; k < count; ++k) {
    const uint16_t type = r.u16();
    const uint8_t* bytes = r.bytes(m.length);
    if (type > 2) window_fail(kWinErrMapType);
    // A copy, so that replacing characters leaves the command's own bytes alone. A second map of
    // the same type replaces the first.
    std::vector<uint8_t> data(bytes, bytes + m.length);
    if (type == 0) {
      if (!g_prm_switches[kPrmDontCheckText])
        for (uint8_t& c : data)
          if (!printable(c) && !graphics_code(c)) c = '*';
      m.text = std::move(data);
      m.has_text = true;
    } else if (type == 1) {
      check_attributes(data.data(), data.size());
      m.attributes = std::move(data);
      m.has_attributes = true;
    } else {
      m.colours = std::move(data);
      m.has_colours = true;
    }
  }
  return m;
}

void window_cmd_put(WindowSystem& ws, CommandReader& r) {
  WindowRecord* w = ws.cur_window;
  if (r.byte() != 0) w = &named_window(ws, r.name(), false);
  const uint16_t total = r.u16();
  CommandReader block(r.bytes(total), total);
  const WindowMaps m = read_map_block(block);
  const uint32_t area = static_cast<uint32_t>(w->region_rows * w->region_columns);
  // A map longer than the region is cut to it, and a shorter one leaves the remaining cells as
  // they were.
  store_maps(ws, w, m, 0, 0, std::min(m.length, area));
  show_put(ws, w);
}

void window_cmd_put_form(WindowSystem& ws, uint8_t sub, CommandReader& r) {
  WindowRecord* w = ws.cur_window;
  const bool all_planes = sub == kSubPutRow || sub == kSubPutChar;
  // Sub-commands 19 to 27 are three planes of three shapes each: 23 gives 4 % 3 = 1, a row, and 4
  // / 3 = 1, the attribute plane. 28 and 29 carry a map block for a row and a range.
  const int shape = all_planes ? sub - kSubPutRow + 1 : (sub - kSubPutText) % 3;
  const int plane = all_planes ? kPlaneAll : (sub - kSubPutText) / 3 == 0 ? kPlaneText
                                            : (sub - kSubPutText) / 3 == 1 ? kPlaneAttribute : kPlaneColour;
  const Range g = read_range(*w, shape, r);
  const uint16_t n = r.u16();
  const uint8_t* data = r.bytes(n);
  if (all_planes) {
    CommandReader block(data, n);
    const WindowMaps m = read_map_block(block);
    // Unlike plain PUT, the data must match the range exactly; nothing is cut.
    if (m.length != g.length) window_fail(kWinErrCoordinate);
    store_maps(ws, w, m, g.row, g.column, m.length);
  } else {
    if (n != g.length) window_fail(kWinErrCoordinate);
    if (plane == kPlaneText) check_text(data, n);
    if (plane == kPlaneAttribute) check_attributes(data, n);
    put_plane_data(ws, w, data, g.row, g.column, n, plane);
  }
  show_put(ws, w);
}

void window_cmd_query(WindowSystem& ws, uint8_t sub, bool second, CommandReader& r) {
  std::vector<uint8_t> out;
  switch (sub) {
    case 0:
    case 5: {
      std::vector<const WindowRecord*> list;
      if (sub == 0) {
        for (const WindowRecord* w = ws.bottom_window; w != nullptr; w = w->above) list.push_back(w);
      } else {
        for (const WindowRecord* w = ws.saved_windows; w != nullptr; w = w->below) list.push_back(w);
      }
      put16(out, static_cast<uint32_t>(list.size()));
      for (const WindowRecord* w : list) out.insert(out.end(), w->name, w->name + kWindowNameLength);
      break;
    }
    case 1: {
      const WindowRecord& w = *ws.cur_window;
      int32_t row = w.cursor_row, column = w.cursor_column;
      // The second form reports the cursor's place on the screen instead of in the region. Column
      // goes out before row in both.
      if (second) region_cell_on_screen(ws, &w, w.cursor_row, w.cursor_column, &row, &column);
      put16(out, static_cast<uint32_t>(column));
      put16(out, static_cast<uint32_t>(row));
      break;
    }
    case 3: contents_reply(ws, query_window(ws, second, r), out); break;
    case 4: contents_reply(ws, *ws.screen_image, out); break;
    case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14: {
      // Sub-command 10 gives 4 / 3 = 1, attributes, and 4 % 3 = 1, a row. Without colour, the
      // colour requests answer with attributes. These replies are bare plane bytes with no map
      // header.
      int kind = (sub - 6) / 3;  // 0 text, 1 attribute, 2 colour
      if (kind == 2 && !ws.colour) kind = 1;
      const WindowRecord& w = *ws.cur_window;
      const Range g = read_range(w, (sub - 6) % 3, r);
      get_plane_data(ws, &w, out, g.row, g.column, static_cast<uint32_t>(g.length),
                     kind == 0 ? kPlaneText : kind == 1 ? kPlaneAttribute : kPlaneColour, false);
      break;
    }
    case 15:
    case 16: {
      const WindowRecord& w = *ws.cur_window;
      const Range g = read_range(w, sub == 15 ? 1 : 2, r);
      out.push_back(0);
      out.push_back(ws.colour ? 3 : 2);
      put16(out, static_cast<uint32_t>(g.length));
      get_plane_data(ws, &w, out, g.row, g.column, static_cast<uint32_t>(g.length),
                     ws.colour ? kPlaneAll : kPlaneText | kPlaneAttribute, true);
      break;
    }
    default:
      return;
  }
  // Sent only once complete, because the reply overwrites the buffer that holds the arguments; a
  // failure before this leaves the command in place.
  window_write_reply(out);
}
