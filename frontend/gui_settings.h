// The frame's remembered state on the host terminal: the terminal options
// (autosize, 132 columns, ODBC diagnostics), the frame's show state and
// rectangles, the two fonts, and the terminal window's size. The host
// terminal is the frame: rectangles, show state and fonts change nothing
// there, but they are read and written back so that they survive a run.
// They live in the user's settings file ("KMX.INI" in the user data
// directory), a missing value taking its own default; the terminal size
// and the title come from [BASIC] of the machine-wide product file.
#pragma once
#include <cstdint>
#include <string>

#include "startup/window_settings.h"

struct FrameRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

extern uint8_t g_autosize;
extern uint8_t g_odbc_debug;  // 1 show ODBC errors, 2 debug SQL, 4 log ODBC errors
extern int32_t g_frame_show_state;
extern FrameRect g_frame_rect;
extern FrameRect g_frame_client_rect;
extern FontSettings g_terminal_logfont;
extern FontSettings g_printer_logfont;
constexpr const char* kDefaultPrinterFace = "Courier New";
// The terminal window's columns and rows (window_hsize, window_vsize); it
// is made one row taller, for the row below the scrolling region.
extern uint16_t g_window_hsize;
extern uint16_t g_window_vsize;
// The frame's title (shown as the host terminal's title).
extern std::string g_frame_title;

// Reads the flags, the position and the fonts of the user's settings file,
// and moves a frame rectangle whose left or top edge is negative into view.
void read_gui_settings();
// The printer font alone (drawn printing uses its face wherever the task
// runs).
void read_printer_font();
// A negative left or top edge moves the rectangle right or down by that
// much, its size kept.
void normalise_frame_rect(FrameRect* rect);
// [BASIC] window_hsize and window_vsize of the product settings file.
void register_window_classes();
// window_name of [BASIC] of the product settings file, or the product
// name marked "[S/C]" when this task serves DDE, "[C]" when not.
std::string build_frame_title(bool serves_dde);
// What the settings saver writes; false (nothing written) unless the task
// runs on a host terminal.
bool collect_gui_settings(WindowSettings* out);
