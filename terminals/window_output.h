// Window output to the terminal byte stream: every change of a window
// becomes the terminal definition's own sequences plus cursor addresses,
// built in the paint buffer and sent through the device's transport. The
// terminal's attribute and colour as last sent are remembered, so that an
// unchanged attribute costs nothing, and a repaint covers only the cells
// that differ between "worldv1" (what the screen shows) and "worldv2"
// (what it should show).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "terminals/window_system.h"

// Fills the capability record from the device's terminal definition.
void load_window_capabilities(WindowSystem& ws);
// Records in each terminal mnemonic entry the colour its sequence embeds.
void mark_mnemonic_colours(WindowSystem& ws);

// Appends bytes to the paint buffer, sending it first when three quarters
// are used; 33 (and nothing written) when a piece cannot fit it at all.
int32_t paint_put(WindowSystem& ws, const uint8_t* bytes, size_t length);
int32_t paint_put(WindowSystem& ws, const std::string& bytes);
// Sends the paint buffer to the terminal.
void paint_flush(WindowSystem& ws);

// World column (axis 0) or row (axis 1) to a screen coordinate.
int32_t screen_coordinate(const WindowSystem& ws, int axis, int32_t world);
// The cursor address of a screen cell, appended to `out`.
void cursor_address(const WindowSystem& ws, int32_t row, int32_t column, std::string& out);
// Addresses the terminal cursor (nothing when it is known to be there).
void cursor_address_write(WindowSystem& ws, int32_t row, int32_t column);
// Sequences from the terminal's attribute (colour) as last sent to `attr`
// (`colour`), appended to `out`; the remembered value follows. On a
// terminal whose attributes take a screen cell (A8) reverse, underline and
// blink are positional: a writer at the cursor (`took_cell` null) leaves
// them as the cell before set them; a painter passes `took_cell`, gets
// them sent, and learns whether the sequence took the cell it paints.
size_t emit_attribute_change(WindowSystem& ws, uint8_t attr, std::string& out, bool* took_cell = nullptr);
// A screen cell the terminal shows already, written without the painter:
// both images take it, so that no repaint sends it again.
void record_cell_shown(WindowSystem& ws, int32_t row, int32_t column, uint8_t character, uint8_t attr,
                       uint8_t colour);
size_t emit_colour_change(WindowSystem& ws, uint8_t colour, std::string& out);
// The K sequence of colour n (0-15 foreground, 0x10-0xF0 background).
const std::string& colour_sequence(const WindowSystem& ws, uint8_t n);
// The colour whose K sequence begins the text, or -1.
int32_t find_colour_by_sequence(const WindowSystem& ws, const uint8_t* text, size_t length);

// Builds `image` from the windows: mode 0 from the bottom up to `w`, 1 all
// but `w`, 2 the other image with the current window laid over it.
void compose_screen(WindowSystem& ws, WindowRecord* image, int mode, WindowRecord* w);
// Paints the cells that differ between the images inside the smallest
// rectangle that holds every difference; nothing when none differs.
void repaint_difference(WindowSystem& ws);
// Paints a rectangle of the target image (only its cells that differ from
// the screen image unless `force`), copying them into the screen image.
void paint_rect(WindowSystem& ws, int32_t row, int32_t column, int32_t rows, int32_t columns, bool force);
// A window's visible part in its paint mode's order (1 top down, 2 middle
// out, 3 circle in) from the target image.
void paint_window(WindowSystem& ws, WindowRecord* w);
void paint_middle_out(WindowSystem& ws, WindowRecord* w);
void paint_outside_in(WindowSystem& ws, WindowRecord* w);
void paint_circle_in(WindowSystem& ws, WindowRecord* w);
// Shows cells of the current (topmost) window: `count` cells of window row
// `row` from window column `column`, through the images.
void show_window_cells(WindowSystem& ws, WindowRecord* w, int32_t row, int32_t column, int32_t count);
// The whole window as its planes hold it now.
void show_window(WindowSystem& ws, WindowRecord* w);
// Composes both images again and repaints the whole screen.
void window_refresh(WindowSystem& ws);
// The current window's colour and attribute and, with `move`, its cursor
// address, then the paint buffer is sent (33 when it overran).
int32_t window_set_position_and_write(WindowSystem& ws, WindowRecord* w, bool move);
// "<>" at screen row 0, columns 78-79 (on), or the two cells put back.
void draw_insert_marker(WindowSystem& ws, bool on);
// The screen position of a cell of the window's I/O region; false when off screen.
bool region_cell_on_screen(const WindowSystem& ws, const WindowRecord* w, int32_t row, int32_t column,
                           int32_t* screen_row, int32_t* screen_column);
