// The terminal window on the host terminal: raw mode, the renderer and the
// key decoder around one terminal window. Once open it is the message
// source of the window stand-ins: waiting for a message draws what changed,
// reads the host's keys and posts them as key, character and mouse messages
// to the window.
#pragma once
#include <cstdint>

#include "frontend/termwin.h"
#include "platform/host_keys.h"
#include "platform/host_screen.h"

struct TermWindowHost {
  int in_fd = -1;
  int out_fd = -1;
  HostWindow window = 0;
  HostScreen screen;
  HostKeyDecoder keys;
  bool open = false;
  bool ended = false;  // the host's input has ended
  bool title_shown = false;  // the host's title is saved, to come back
  uint64_t last_render_ms = 0;
  // The window's rows follow the host's up to this many (0: they stay as
  // created); rows_changed hears of every new count.
  uint16_t max_rows = 0;
  void (*rows_changed)(uint16_t rows) = nullptr;
};
extern TermWindowHost g_termwin_host;

// Takes the host terminal (in_fd and out_fd must be a terminal), creates the
// window with `proc` as its procedure (null: the terminal window's own) and
// its record of columns x rows, and turns drawing and the caret on. The
// frame title goes up as the host's title (the host's own saved first) and
// the host is asked for focus reports.
// False when the host is no terminal or the window cannot be made.
bool termwin_host_open(int in_fd, int out_fd, HostWindowProc proc, uint16_t columns, uint16_t rows,
                       bool mouse);
// The rows of a window shown on a host of host_rows: one more, the bottom
// row below the scrolling region, so that all the terminal's rows are in
// view; at least 2 and at most max_rows.
uint16_t termwin_host_rows(int host_rows, uint16_t max_rows);
// Puts the host terminal back and destroys the window.
void termwin_host_close();
// The message source: renders, then waits up to wait_ms (-1 without bound)
// for the host's keys and posts them. False once the host's input has ended.
bool termwin_host_source(int wait_ms);
// Shows g_frame_title as the host's title (the host's own saved the first
// time).
void termwin_host_show_title();
// With autosize on, asks the host window for the terminal's 80 or 132
// columns by 25 rows.
void termwin_host_fit_to_terminal();
// Draws what changed now.
void termwin_host_render();
// The same, counted as the latest render: a wait calls it before it
// sleeps and on every round, so the screen is current while it lasts.
void termwin_host_flush();
