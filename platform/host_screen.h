// Draws the terminal window's client area on the host terminal (xterm,
// tmux, the Linux console): SGR attributes and colours, the caret as the
// host cursor, cells as UTF-8. It keeps a copy of what the host shows and
// writes only the cells that changed, in one write per render. It draws on
// the host's normal screen, as a line-mode program would: the rows that
// scroll off the window's top scroll off the host's top into its
// scrollback, and the last screen stays when the program ends.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "frontend/termwin.h"

struct HostScreen {
  int fd = -1;
  int rows = 24;     // the host terminal's size
  int columns = 80;
  bool mouse = false;         // xterm mouse reports asked for
  bool valid = false;         // `shadow` holds what the host shows
  std::vector<TermWindowPixel> shadow;  // rows x columns
  int drawn_columns = 0;      // the window's column mode at the last render
  int cursor_row = -1;        // where the host cursor is; -1 not known
  int cursor_col = -1;
  bool cursor_visible = true;
  // The window's cell shown in the host's top left corner: a host smaller
  // than the window shows the part that holds the caret.
  int top_row = 0;
  int left_column = 0;
  std::string style;          // the SGR sequence in force; empty: not known
  uint64_t total_written = 0;
  // Client rows that scrolled off the window's top since the last render,
  // oldest first: the next render sends each through the host's top row.
  std::deque<std::vector<TermWindowPixel>> scrolled_off;
};

// Rows kept for the host's scrollback between two renders; older ones are
// dropped (a render comes long before this many pile up).
constexpr size_t kHostScrolledOffMax = 4096;
// Keeps the client row `row` of tw as a row that scrolled off.
void host_screen_keep_scrolled_row(HostScreen& screen, const TermWindow& tw, int row);

// Hides the cursor (and asks for xterm mouse reports when asked); the next
// render is a full repaint.
bool host_screen_enter(HostScreen& screen, int fd, int rows, int columns, bool mouse);
// Puts the cursor on the line below the last one shown, resets the
// attributes and shows the cursor: what comes next (a shell prompt, an
// operating-system command) appears under the last screen.
void host_screen_leave(HostScreen& screen);
// The bytes that take the screen and those that give it back (the latter
// also restore the terminal on a signal).
std::string host_screen_enter_sequence(bool mouse);
std::string host_screen_leave_sequence(bool mouse);
void host_screen_resize(HostScreen& screen, int rows, int columns);
void host_screen_invalidate(HostScreen& screen);
// Brings the host up to date with the window: changed cells, the caret and
// pending bells. Returns the bytes written; -1 when the write failed.
int64_t host_screen_render(HostScreen& screen, const TermWindow& tw);
// The same output, built but not written.
std::string host_screen_build(HostScreen& screen, const TermWindow& tw);

// How one drawn cell looks on the host: its SGR sequence and its UTF-8 text.
std::string host_screen_sgr(const TermWindowPixel& pixel);
std::string host_screen_utf8(const TermWindowPixel& pixel);
// Code page conversions to Unicode.
uint32_t cp1252_to_unicode(uint8_t byte);
uint32_t cp437_to_unicode(uint8_t byte);
void append_utf8(std::string& out, uint32_t code_point);
