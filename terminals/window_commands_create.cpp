// WINDOW CREATE and SHAPE: the option items read into the parameter block,
// the new window made and painted in its paint mode, and boxes and lines
// drawn into the current window's I/O region.
#include <algorithm>
#include <cstring>

#include "startup/prm_options.h"
#include "terminals/window_commands_internal.h"
#include "terminals/window_output.h"
#include "terminals/window_planes.h"

namespace {

// Makes new windows and draws boxes and lines inside existing ones, from the argument bytes of a
// command. Both handlers read their fixed u16 fields first, start a parameter block from
// create_defaults, and let read_window_options overlay it with the option items, which run to the
// end of the command. CREATE checks the result, hands it to window_create and paints the window;
// SHAPE hands it to draw_window_box, which writes the current window's planes cell by cell. Size
// and fit checks raise window_fail, an exception, before any window is changed.
enum : uint8_t {
  kOptBorder = 0, kOptBorderAtr = 1, kOptTitle = 2, kOptTitleAt = 3, kOptName = 4, kOptInit = 5,
  kOptInitAtr = 6, kOptInitColor = 7, kOptWrap = 8, kOptScroll = 9, kOptType = 10, kOptUpDown = 17,
  kOptLeftRight = 18, kOptPanelCount = 19, kOptContents = 20, kOptSelectAtr = 21, kOptPaintMode = 22,
  kOptBorderColor = 23, kOptLiColor = 24,
};
constexpr uint8_t kValueOff = 9;
constexpr uint8_t kBorderNone = 0, kBorderLines = 1, kBorderChar = 2, kBorderClear = 3, kBorderFormat = 4;
constexpr uint8_t kInitNone = 0, kInitChar = 2;
constexpr uint8_t kFormLine = 13, kDirectionVertical = 15;
constexpr int32_t kStyleLines = -1;

bool small_window(int32_t rows, int32_t columns) { return rows < 3 || columns < 3; }

// On a monochrome terminal every attribute keeps only its bits 0x21.
uint8_t mono(const WindowSystem& ws, uint8_t a) { return ws.monochrome ? static_cast<uint8_t>(a & 0x21) : a; }

// Needs visibility already computed, since a window whose visibility is 0 is skipped. The paint
// modes other than 1 run only when more than three rows and columns lie inside the border: a
// bordered window of 5 rows has 5 - 2 = 3 and is painted plainly. Mode 3 without the VT capability
// falls back to painting from the middle out.
void paint_new_window(WindowSystem& ws, WindowRecord* w, bool keep_beneath) {
  if (w->visibility == 0) return;
  const int32_t inner_rows = w->rows - 2 * w->border, inner_columns = w->columns - 2 * w->border;
  if (keep_beneath || w->paint_mode == 1 || inner_rows <= 3 || inner_columns <= 3)
    paint_window(ws, w);
  else if (w->paint_mode == 3 && ws.capabilities.has(kCapVT))
    paint_circle_in(ws, w);
  else
    paint_middle_out(ws, w);
}

// One cell of the window's planes, when it lies in the window.
void draw_cell(WindowRecord* w, int32_t row, int32_t column, uint8_t ch, uint8_t attr, uint8_t colour) {
  // Cells outside the window are dropped silently. The planes are stored row by row: in an
  // 80-column window row 2, column 5 is index 165.
  if (row < 0 || column < 0 || row >= w->rows || column >= w->columns) return;
  const size_t i = static_cast<size_t>(row) * w->columns + column;
  w->characters[i] = ch;
  w->attributes[i] = attr;
  w->colours[i] = colour;
}

}  // namespace

// Needs a current window, whose colours the new one inherits. The attributes start at 1 instead,
// which is why SHAPE replaces them with the window's own.
WindowCreateParams create_defaults(const WindowSystem& ws) {
  const WindowRecord* cur = ws.cur_window;
  WindowCreateParams p;
  p.border = 0;
  p.border_style = kStyleLines;
  p.border_attribute = 1;
  p.border_char = 0;
  p.border_colour = p.fill_colour = cur->colour;
  p.line_colour = cur->background_text_colour;
  p.background_text_colour = cur->background_text_colour;
  p.saved_colour = cur->saved_colour;
  p.background_text_mode = (cur->flags & kWinBackgroundTextMode) != 0;
  p.scroll = p.wrap = true;
  p.title_position = 5;
  p.fill_char = ' ';
  p.fill_attribute = 1;
  p.panel_count = 0;
  p.selection_attribute = 1;
  p.selection_given = false;
  p.paint_mode = 1;
  return p;
}

void read_window_options(WindowSystem& ws, CommandReader& r, WindowOptions& o) {
  WindowCreateParams& p = o.p;
  while (!r.empty()) {
    const uint8_t code = *r.here();
    // The code is only peeked at here, because r.name() checks and consumes the 4 itself.
    if (code == kOptName) {
      o.name = r.name();
      continue;
    }
    r.byte();
    switch (code) {
      case kOptBorder: {
        const uint8_t how = r.byte();
        o.border_given = how != kBorderNone;
        p.border = how == kBorderNone ? 0 : 1;
        p.border_style = kStyleLines;
        p.border_char = 0;
        if (how == kBorderChar) {
          p.border_char = r.byte();
          p.border_style = p.border_char;
        } else if (how == kBorderClear) {
          p.border_char = ' ';
          p.border_style = ' ';
        } else if (how == kBorderFormat) {
          r.byte();
        }
        o.line_char = p.border_char;
        break;
      }
      case kOptBorderAtr: {
        // Read even on a monochrome terminal, where the value is dropped, so that the reader still
        // ends up at the next item.
        const uint8_t a = make_attribute(ws, r.byte());
        if (!ws.monochrome) p.border_attribute = a;
        break;
      }
      case kOptTitle: {
        const uint8_t n = r.byte();
        p.title.assign(reinterpret_cast<const char*>(r.bytes(n)), n);
        o.title_given = true;
        break;
      }
      case kOptTitleAt: p.title_position = r.byte(); break;
      case kOptInit: {
        const uint8_t how = r.byte();
        p.keep_beneath = how == kInitNone;
        p.fill_char = ' ';
        if (how == kInitChar) {
          p.fill_char = r.byte();
          o.fill_char_given = true;
        }
        break;
      }
      case kOptInitAtr: p.fill_attribute = mono(ws, make_attribute(ws, r.byte())); break;
      case kOptInitColor: {
        const uint8_t c = r.byte();
        if (ws.colour) p.fill_colour = c;
        break;
      }
      case kOptWrap: p.wrap = r.byte() != kValueOff; break;
      case kOptScroll: p.scroll = r.byte() != kValueOff; break;
      case kOptType: r.byte(); break;
      case kOptUpDown: o.updown = r.byte(); break;
      case kOptLeftRight: o.leftright = r.byte(); break;
      case kOptPanelCount: p.panel_count = std::min<int32_t>(r.byte(), kMaxPanels); break;
      case kOptContents: {
        const uint16_t total = r.u16();
        // The block gets a reader over exactly its own bytes: read_map_block demands that the maps
        // fill their reader, and the options that follow must not count towards that.
        CommandReader block(r.bytes(total), total);
        o.contents = read_map_block(block);
        o.has_contents = true;
        break;
      }
      case kOptSelectAtr: {
        const uint8_t a = make_attribute(ws, r.byte());
        if (!ws.monochrome) {
          p.selection_attribute = a;
          p.selection_given = true;
        }
        break;
      }
      case kOptPaintMode: {
        const uint8_t m = r.byte();
        p.paint_mode = m == 21 ? 2 : m == 22 ? 3 : 1;
        break;
      }
      case kOptBorderColor: {
        const uint8_t c = r.byte();
        if (ws.colour) p.border_colour = c;
        break;
      }
      case kOptLiColor: {
        const uint8_t c = r.byte();
        if (ws.colour) {
          p.line_colour = p.background_text_colour = c;
          p.background_text_mode = true;
        }
        break;
      }
      default:
        break;
    }
  }
  // A title asks for a line border when no border was.
  if (o.title_given && p.border == 0) {
    p.border = 1;
    p.border_style = kStyleLines;
  }
  // Comes after the loop to cover an attribute left at its default too, and before the
  // background-text bit is added, so that this mask cannot take the bit away again.
  p.border_attribute = mono(ws, p.border_attribute);
  // In background-text colour mode an attribute without the foreground bit
  // shows in the background-text colour.
  if (p.background_text_mode) {
    if (!(p.border_attribute & kWinAttrForeground)) p.border_attribute |= kWinAttrBackgroundText;
    if (!(p.fill_attribute & kWinAttrForeground)) p.fill_attribute |= kWinAttrBackgroundText;
  }
}

void window_cmd_create(WindowSystem& ws, CommandReader& r) {
  const int32_t columns = r.u16(), rows = r.u16(), column = r.u16(), row = r.u16();
  if (ws.free_list == nullptr) window_fail(kWinErrTooMany);
  if (columns + column > kWorldSize || rows + row > kWorldSize) window_fail(kWinErrFit);
  if (rows == 0 || columns == 0) window_fail(kWinErrZeroSize);
  WindowOptions o;
  o.p = create_defaults(ws);
  read_window_options(ws, r, o);
  WindowCreateParams& p = o.p;
  p.rows = rows;
  p.columns = columns;
  p.row = row;
  p.column = column;
  // Applied after the options, because a title would otherwise force a border onto a window with
  // no room inside it. The map length check below relies on the border settled here.
  if (small_window(rows, columns)) {
    p.border = 0;
    p.title.clear();
  }
  if (!o.name.empty()) {
    if (find_window(ws, o.name) != nullptr || find_saved_window(ws, o.name) != nullptr) window_fail(kWinErrName);
    p.name = o.name;
  } else {
    p.name = next_window_name(ws);
  }
  if (o.has_contents) {
    // Contents must fill the inside exactly: 10 rows by 40 columns with a border give 8 * 38 = 304
    // cells, so the map length has to be 304. The product is at least 1, as small windows have
    // lost their border by now.
    const uint32_t inner = static_cast<uint32_t>((rows - 2 * p.border) * (columns - 2 * p.border));
    if (o.contents.length != inner) window_fail(kWinErrMapLength);
    p.map_length = o.contents.length;
    // The parameter block receives bare pointers into o.contents, so o must stay alive and
    // unchanged until window_create returns.
    if (o.contents.has_text) p.text_map = o.contents.text.data();
    if (o.contents.has_attributes) p.attribute_map = o.contents.attributes.data();
    if (o.contents.has_colours) p.colour_map = o.contents.colours.data();
  }
  WindowRecord* below = ws.cur_window;
  if (const int32_t e = window_create(ws, p)) window_fail(e);
  WindowRecord* w = ws.cur_window;
  // Has to precede the painting, which depends on the visibility found here.
  recompute_visibility(ws, w);
  if (below != nullptr) window_swap_colours(ws, below, false, false);
  paint_new_window(ws, w, p.keep_beneath);
  window_set_position_and_write(ws, w, true);
}

void window_cmd_shape(WindowSystem& ws, CommandReader& r) {
  WindowRecord* w = ws.cur_window;
  const uint8_t form = r.byte();
  bool line = form == kFormLine;
  int32_t direction = 0, columns = 0, rows = 0, column = 0, row = 0;
  // A line sends direction, column, row and length; a box sends columns, rows, column and row.
  // Direction 15 with length 8 becomes 8 rows by 1 column, another direction 1 row by 8 columns.
  if (line) {
    direction = r.u16();
    column = r.u16();
    row = r.u16();
    const int32_t length = r.u16();
    (direction == kDirectionVertical ? rows : columns) = length;
    (direction == kDirectionVertical ? columns : rows) = 1;
  } else {
    columns = r.u16();
    rows = r.u16();
    column = r.u16();
    row = r.u16();
    if (columns <= 1 || rows <= 1) line = true;
  }
  WindowOptions o;
  o.p = create_defaults(ws);
  // Set before the options are read, so that items in the command still win over the window's own
  // attribute and colours.
  o.p.border_attribute = w->attribute;
  o.p.fill_attribute = w->attribute;
  o.p.fill_colour = o.p.border_colour = w->colour;
  read_window_options(ws, r, o);
  // Tested only after the options, so a malformed item fails even for an empty shape, which
  // otherwise draws nothing.
  if (columns == 0 || rows == 0) return;
  // Positions count from the I/O region: with 80 region columns, 10 columns at column 70 just fit.
  // The region offsets then turn them into window coordinates.
  if (column + columns > w->region_columns || row + rows > w->region_rows) window_fail(kWinErrFit);
  draw_window_box(ws, w, w->region_row_offset + row, w->region_column_offset + column, rows, columns, o.p, line);
  show_and_follow(ws, w);
}

void draw_window_box(WindowSystem& ws, WindowRecord* w, int32_t row, int32_t column, int32_t rows, int32_t columns,
                     const WindowCreateParams& p, bool line) {
  const bool lines = p.border_char == 0;
  uint8_t attr = p.border_attribute;
  if (lines && ws.graphics_border) attr |= kWinAttrGraphics;
  const auto& g = ws.border_set;
  const int32_t last_r = row + rows - 1, last_c = column + columns - 1;
  if (line) {
    const uint8_t ch = !lines ? p.border_char : rows == 1 ? g[0] : g[1];
    for (int32_t rr = row; rr <= last_r; ++rr)
      for (int32_t cc = column; cc <= last_c; ++cc) draw_cell(w, rr, cc, ch, attr, p.border_colour);
    return;
  }
  for (int32_t rr = row; rr <= last_r; ++rr)
    for (int32_t cc = column; cc <= last_c; ++cc) {
      const bool edge = rr == row || rr == last_r || cc == column || cc == last_c;
      if (!edge) {
        // Masked here as well, because SHAPE's default fill attribute comes straight from the
        // window.
        if (!p.keep_beneath) draw_cell(w, rr, cc, p.fill_char, mono(ws, p.fill_attribute), p.fill_colour);
        continue;
      }
      uint8_t ch = p.border_char;
      if (lines) {
        // The border set is indexed 0 horizontal, 1 vertical, 2 and 3 top corners, 4 and 5 bottom
        // corners, left before right.
        if (rr == row) ch = cc == column ? g[2] : cc == last_c ? g[3] : g[0];
        else if (rr == last_r) ch = cc == column ? g[4] : cc == last_c ? g[5] : g[0];
        else ch = g[1];
      }
      draw_cell(w, rr, cc, ch, attr, p.border_colour);
    }
  // The title keeps off each corner and the cell beside it. With 20 columns there is room for 16;
  // a 6-character title starts at 20 - 2 - 6 = 12 for position 6, at 2 + 10 / 2 = 7 for position
  // 7, and at 2 otherwise.
  const int32_t room = columns - 4;
  if (p.title.empty() || room <= 0) return;
  const int32_t n = std::min<int32_t>(room, static_cast<int32_t>(p.title.size()));
  int32_t at = 2;
  if (p.title_position == 6) at = columns - 2 - n;
  else if (p.title_position == 7) at = 2 + (room - n) / 2;
  for (int32_t k = 0; k < n; ++k)
    draw_cell(w, row, column + at + k, static_cast<uint8_t>(p.title[k]), static_cast<uint8_t>(attr & ~kWinAttrGraphics),
              p.border_colour);
}
