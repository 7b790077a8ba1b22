#include "frontend/termwin_host.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "frontend/frame_menu.h"
#include "frontend/gui_settings.h"
#include "frontend/instance.h"
#include "frontend/release_signals.h"
#include "platform/clipboard.h"
#include "platform/dde_console_input.h"
#include "platform/host_tty.h"

TermWindowHost g_termwin_host;

namespace {

void send_to_host(const std::string& bytes) {
  TermWindowHost& h = g_termwin_host;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(h.out_fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void termwin_host_show_title() {
  TermWindowHost& h = g_termwin_host;
  if (!h.open || g_frame_title.empty()) return;
  // The host's own title is saved once, to come back at the end. Control
  // bytes of the configured name are left out: they would end the sequence.
  std::string seq = h.title_shown ? "\x1b]0;" : "\x1b[22;0t\x1b]0;";
  for (const char c : g_frame_title)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) seq.push_back(c);
  seq += '\x07';
  send_to_host(seq);
  h.title_shown = true;
}

namespace {

void write_window(const char* bytes, size_t length) {
  termwin_write(g_termwin_host.window, reinterpret_cast<const uint8_t*>(bytes), static_cast<int32_t>(length));
}

// The host window gained or lost the focus: the caret follows it, and keys
// held down while it was away are let go.
void focus_changed(bool gained) {
  if (!g_gui_ready) return;
  if (gained) {
    write_window("\x1b" "7\x01", 3);
  } else {
    write_window("\x1b" "7\x00", 3);
    termwin_clear_modifiers(g_termwin_host.window);
  }
}

void post_all(const std::vector<HostMessage>& messages) {
  int menu = -1;
  for (const HostMessage& m : messages) {
    if (m.message == kMsgSetFocus || m.message == kMsgKillFocus) {
      focus_changed(m.message == kMsgSetFocus);
      continue;
    }
    // The emulator takes no Alt keys: Alt with a pop-up's letter opens its
    // menu, once the keys that came with it are queued for the menu to read.
    if (m.message == kMsgSysChar && m.wparam < 0x80 && menu < 0) {
      menu = find_menu_by_letter(static_cast<uint8_t>(m.wparam));
      if (menu >= 0) continue;
    }
    host_post_message(g_termwin_host.window, m.message, m.wparam, m.lparam);
  }
  if (menu >= 0) run_frame_menu(menu);
}

void size_screen() {
  TermWindowHost& h = g_termwin_host;
  int rows = 0, columns = 0;
  if (!host_tty_size(h.out_fd, &rows, &columns)) return;
  host_screen_resize(h.screen, rows, columns);
  TermWindow* tw = h.window != 0 ? termwin_from_hwnd(h.window) : nullptr;
  if (tw == nullptr || h.max_rows == 0) return;
  const uint16_t fitted = termwin_host_rows(rows, h.max_rows);
  if (fitted != tw->rows && termwin_set_rows(*tw, fitted) == 1 && h.rows_changed != nullptr) h.rows_changed(fitted);
}

// Rows that scroll off the window's top wait for the next render, which
// sends them to the host's scrollback.
void keep_scrolled_row(const TermWindow& tw, int row) {
  TermWindowHost& h = g_termwin_host;
  if (h.open && tw.window == h.window) host_screen_keep_scrolled_row(h.screen, tw, row);
}

// Rows kept before a render is due anyway: a long listing is sent in
// batches of this many.
constexpr size_t kScrolledOffBatch = 256;

}  // namespace

bool termwin_host_open(int in_fd, int out_fd, HostWindowProc proc, uint16_t columns, uint16_t rows,
                       bool mouse) {
  TermWindowHost& h = g_termwin_host;
  if (h.open) return false;
  if (!host_tty_enter(in_fd, host_screen_enter_sequence(mouse), host_screen_leave_sequence(mouse))) return false;
  h = TermWindowHost{};
  h.in_fd = in_fd;
  h.out_fd = out_fd;
  h.screen.fd = out_fd;
  h.screen.mouse = mouse;
  g_clipboard_host_fd = out_fd;
  h.screen.cursor_visible = false;
  size_screen();
  termwin_attach(1);
  h.window = host_window_create(proc != nullptr ? proc : termwin_wnd_proc);
  if (termwin_create(TermWindowCreate{h.window, columns, rows}) != 1) {
    host_window_destroy(h.window);
    termwin_attach(0);
    host_tty_leave();
    return false;
  }
  const uint8_t on[] = {0x1B, '7', 3};
  termwin_write(h.window, on, 3);
  h.open = true;
  termwin_host_show_title();
  send_to_host("\x1b[?1004h");
  termwin_host_fit_to_terminal();
  g_termwin_links.row_scrolled_off = keep_scrolled_row;
  g_termwin_links.fit_font_to_window = termwin_host_fit_to_terminal;
  g_host_message_source = termwin_host_source;
  termwin_host_render();
  return true;
}

uint16_t termwin_host_rows(int host_rows, uint16_t max_rows) {
  const int rows = host_rows < 1 ? 2 : host_rows + 1;
  return rows > max_rows ? max_rows : static_cast<uint16_t>(rows);
}

void termwin_host_close() {
  TermWindowHost& h = g_termwin_host;
  if (!h.open) return;
  if (g_host_message_source == termwin_host_source) g_host_message_source = nullptr;
  // The last screen stays on the host, with what follows below it.
  termwin_host_render();
  g_termwin_links.row_scrolled_off = nullptr;
  if (g_termwin_links.fit_font_to_window == termwin_host_fit_to_terminal) g_termwin_links.fit_font_to_window = nullptr;
  send_to_host("\x1b[?1004l");
  if (h.title_shown) send_to_host("\x1b[23;0t");
  host_screen_leave(h.screen);
  termwin_destroy(h.window);
  host_window_destroy(h.window);
  termwin_attach(0);
  host_tty_leave();
  g_clipboard_host_fd = -1;
  h.open = false;
}

void termwin_host_fit_to_terminal() {
  if (!g_autosize || !g_termwin_host.open) return;
  send_to_host(std::string("\x1b[8;25;") + (g_132_columns ? "132" : "80") + "t");
}

void termwin_host_render() {
  TermWindowHost& h = g_termwin_host;
  if (!h.open) return;
  if (g_host_tty_resized) {
    g_host_tty_resized = 0;
    size_screen();
  }
  if (g_host_tty_continued) {
    g_host_tty_continued = 0;
    host_screen_invalidate(h.screen);
  }
  TermWindow* tw = termwin_from_hwnd(h.window);
  if (tw != nullptr) host_screen_render(h.screen, *tw);
}

void termwin_host_flush() {
  termwin_host_render();
  g_termwin_host.last_render_ms = host_clock_ms();
}

bool termwin_host_source(int wait_ms) {
  TermWindowHost& h = g_termwin_host;
  if (!h.open || h.ended) return false;
  // A look without waiting (the pumps during output) draws at most every
  // 20 ms; a wait draws first, so the host shows what the user answers.
  uint64_t now = host_clock_ms();
  if (wait_ms != 0 || now - h.last_render_ms >= 20 || h.screen.scrolled_off.size() >= kScrolledOffBatch)
    termwin_host_flush();
  int pending = host_keys_wait_ms(h.keys, now);
  int wait = wait_ms;
  if (pending >= 0 && (wait < 0 || pending < wait)) wait = pending;
  uint8_t buffer[512];
  // Text typed in by another task comes as keys, ahead of the terminal's.
  int n = console_input_read(h.in_fd, buffer, sizeof buffer, wait);
  take_release_signal();
  std::vector<HostMessage> out;
  now = host_clock_ms();
  if (n > 0) host_keys_feed(h.keys, buffer, static_cast<size_t>(n), now, out);
  host_keys_flush(h.keys, now, out);
  post_all(out);
  if (n < 0) {
    h.ended = true;
    return false;
  }
  return true;
}
