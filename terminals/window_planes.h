// Window planes: the border and title, writing on a border line, scrolling
// the I/O region, contents maps in and out, and line-graphics codes. Only
// the planes change here; the callers show the change (window_output.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "terminals/window_system.h"

// Plane bits of put_plane_data and get_plane_data.
constexpr int kPlaneText = 1;
constexpr int kPlaneAttribute = 2;
constexpr int kPlaneColour = 4;

// Draws the window's border and title (from its record).
void draw_window_border(WindowSystem& ws, WindowRecord* w);
// Side 1-4 (left, right, top, bottom): the I/O region becomes that border
// side, cursor at `position` along it; side 0: back to the saved region.
void enter_border_line(WindowSystem& ws, WindowRecord* w, int side, int32_t position);
// Moves the region's planes one line: 0 up from `row`, 1 down from `row`,
// 2 left, 3 right (rows from `row` down); the freed line is blanked.
void scroll_region(WindowSystem& ws, WindowRecord* w, int direction, int32_t row);
// A new line on the region's last row (`extra`: two rows, a line feed
// after an automatic wrap whose scroll was deferred); shows the region.
void scroll_up_at_bottom(WindowSystem& ws, WindowRecord* w, bool extra);
// Stores `length` bytes into a plane (kPlaneText, kPlaneAttribute or
// kPlaneColour) of the region from (row, column), on through the next rows.
void put_plane_data(WindowSystem& ws, WindowRecord* w, const uint8_t* data, int32_t row, int32_t column,
                    uint32_t length, int plane);
// Copies `length` cells of each requested plane from (row, column); with
// `tagged` a u16 big-endian plane type goes before each plane's data.
void get_plane_data(const WindowSystem& ws, const WindowRecord* w, std::vector<uint8_t>& out, int32_t row,
                    int32_t column, uint32_t length, int planes, bool tagged);
// Graphics codes to terminal characters (direction 0: storing, marking the
// attributes) or back (1: extracting).
void translate_line_graphics(const WindowSystem& ws, uint8_t* cells, uint8_t* attrs, size_t length, int direction);
// Copies into `w` the image cells under it, or blanks when not visible.
void copy_window_area(WindowSystem& ws, const WindowRecord* image, WindowRecord* w);
// Switches the border cells of `w` between its border and selection attribute.
void window_swap_colours(WindowSystem& ws, WindowRecord* w, bool selected, bool repaint);
// New planes for a new size, the old contents kept where they fit; 33.
int32_t resize_window_block(WindowSystem& ws, WindowRecord* w, int32_t rows, int32_t columns);
// Blanks the region's cells from (row, column) to its end (count cells,
// or all when negative) with attribute `attr` and colour `colour`.
void blank_region_cells(WindowRecord* w, int32_t row, int32_t column, int64_t count, uint8_t attr, uint8_t colour);
// The plane index of a region cell.
size_t region_index(const WindowRecord* w, int32_t row, int32_t column);
