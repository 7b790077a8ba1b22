// I/O regions, panels, resizing and function-key sets of a window (the
// WINDOW IOREGION, PANEL, RESIZE and FKEYS commands work through these).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "terminals/window_system.h"

// The rectangle (relative to the window's inside) becomes its I/O area.
void window_set_ioregion(WindowSystem& ws, WindowRecord* w, int32_t row, int32_t column, int32_t rows,
                         int32_t columns);
// The full I/O area again, the cursor where it was before the region.
void window_end_ioregion(WindowSystem& ws, WindowRecord* w);
// The index of the window's panel of that name, or -1.
int find_panel(const WindowRecord* w, const std::string& name);
// Panel `index` becomes the I/O area; an index beyond those in use ends the region.
void select_panel(WindowSystem& ws, WindowRecord* w, int index);
// A new size, contents kept where they fit; updown 13 UP / 12 DOWN and
// leftright 5 LEFT / 6 RIGHT move the origin. 0, 87 or 33.
int32_t window_resize(WindowSystem& ws, WindowRecord* w, int32_t rows, int32_t columns, int updown, int leftright);
// Merges entries {key number, length, text} into the window's set (length 0
// removes the key's text). 0, 95 (no such key) or 46 (entries overrun).
int32_t set_function_keys(WindowSystem& ws, WindowRecord* w, const uint8_t* entries, size_t length);
