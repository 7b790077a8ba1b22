// The windowed transport: reads from the terminal window's input ring with
// the read timer, the window procedure that turns the window's escape and
// quit notices into the interrupt rules, and message boxes.
#include <unistd.h>

#include <string>

#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "frontend/termwin.h"
#include "frontend/termwin_host.h"
#include "startup/device_table.h"
#include "startup/monitor_link.h"
#include "startup/prm_options.h"
#include "terminals/terminal_links.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"

namespace {

void caret_on() {
  static const uint8_t on[] = {0x1B, '7', 1};
  termwin_write(g_terminal_window, on, 3);
}


void show_box(const HostMessageBox& box) { show_message_box_text(box.caption, box.text); }

// Reads what the terminal has sent so far, without waiting, into the
// window's input queue; the number of bytes queued then. Bounded: a
// terminal that keeps sending does not hold the box up.
int32_t take_in_typed_keys(HostWindow window) {
  int32_t queued = termwin_input_count(window);
  for (int round = 0; round < 256; ++round) {
    host_pump_messages();
    const int32_t now = termwin_input_count(window);
    if (host_queued_messages() == 0 && now == queued) break;
    queued = now;
  }
  return termwin_input_count(window);
}

}  // namespace

const uint8_t* task_key_table() {
  if (g_task_terminal == nullptr) return nullptr;
  TerminalState& s = terminal_state(g_task_terminal);
  const uint8_t* model = device_model(s);
  const size_t at = model_word(model, kModelKeyTable);
  if (at == 0 || at + 2 > s.model.size()) return nullptr;
  // The window walks the table by its stated length: keep that inside the
  // block.
  if (at + 2 + load_be16(model + at) > s.model.size()) return nullptr;
  return model + at;
}

void start_read_timer(uint32_t milliseconds) {
  g_read_timer.running = true;
  g_read_timer.expired = false;
  g_read_timer.interval_ms = milliseconds;
  g_read_timer.started_ms = host_clock_ms();
  if (g_read_timer.remaining_ms <= 0) g_read_timer.remaining_ms = milliseconds;
  host_set_timer(g_terminal_window, kReadTimerId, milliseconds);
}

void stop_read_timer() {
  if (!g_read_timer.running) return;
  host_kill_timer(g_terminal_window, kReadTimerId);
  g_read_timer.running = false;
  g_read_timer.remaining_ms -= g_read_timer.interval_ms;
}

void read_timeout_timer_proc() {
  g_read_timer.expired = true;
  host_kill_timer(g_terminal_window, kReadTimerId);
}

int termwin_read_byte(uint8_t* buffer, int timeout_seconds) {
  if (g_terminal_window == 0) return -2;
  if (g_escape_pending) {
    caret_on();
    return -1;
  }
  if (termwin_read_input(g_terminal_window, buffer) == 1) return 1;
  uint32_t ms = 0;
  if (timeout_seconds > 0) ms = static_cast<uint32_t>(timeout_seconds) * 1000;
  if (g_monlink_block != nullptr) ms = 10;
  if (ms == 0 && (timeout_seconds < 0 || (g_opt_tim_set && g_opt_tim == 0))) return 0;
  g_read_timer = ReadTimer{};
  if (ms > 0) start_read_timer(ms);
  const bool was_attached = g_monlink_block != nullptr;
  for (;;) {
    HostMessage m;
    if (!host_get_message(m)) {
      stop_read_timer();
      return -2;
    }
    host_dispatch_message(m);
    if (termwin_read_input(g_terminal_window, buffer) == 1) {
      stop_read_timer();
      return 1;
    }
    // A quit press attached a monitor: the caller reads on with it.
    if (!was_attached && g_monlink_block != nullptr) {
      stop_read_timer();
      return 0;
    }
    if (g_escape_pending) {
      stop_read_timer();
      caret_on();
      return -1;
    }
    if (g_read_timer.expired) {
      g_read_timer.running = false;
      return 0;
    }
  }
}

intptr_t terminal_window_proc(HostWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case kMsgEscapeNotice:
      press_escape_key();
      return 1;
    case kMsgQuitNotice:
      handle_interrupt_key();
      return 1;
    case kMsgTimer:
      if (wparam == kReadTimerId) {
        read_timeout_timer_proc();
        return 1;
      }
      break;
    default:
      break;
  }
  return termwin_wnd_proc(window, message, wparam, lparam);
}

void link_terminal_window() {
  g_termwin_links.escape_char = [] { return static_cast<int>(g_escape_char); };
  g_termwin_links.quit_char = [] { return static_cast<int>(g_prm_quit_char); };
  g_termwin_links.console_mode = [] { return g_console_mode != 0; };
  g_termwin_links.task_key_table = task_key_table;
  g_termwin_links.pump_messages = host_pump_messages;
  // The right click sends the SET HOTKEY key.
  g_termwin_links.hotkey_string = [] { return static_cast<const uint8_t*>(g_hotkey_string); };
  g_termwin_links.hotkey_code = [] { return static_cast<int>(g_hotkey_code); };
  g_host_box_shower = show_box;
}

void install_message_box_shower() { g_host_box_shower = show_box; }

void show_message_box_text(const std::string& caption, const std::string& text) {
  if (!g_termwin_host.open || g_terminal_window == 0) {
    std::string line = caption.empty() ? text : caption + ": " + text;
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    if (::write(2, line.data(), line.size()) < 0) {
      // Nowhere to show it.
    }
    return;
  }
  TermWindow* tw = termwin_from_hwnd(g_terminal_window);
  if (tw == nullptr) return;
  // The prompt takes the bottom rows, which programs reach only by cursor
  // addressing (as many as its words need, so that a long message is read
  // whole); the rows and the cursor come back afterwards.
  std::string prompt = (caption.empty() ? "" : caption + ": ") + text + "  (press a key)";
  for (char& c : prompt)
    if (c == '\n' || c == '\r') c = ' ';
  const size_t width = tw->columns;
  std::vector<std::string> lines;
  for (size_t at = 0; at < prompt.size() && lines.size() < tw->rows;) {
    size_t n = std::min(width, prompt.size() - at);
    if (at + n < prompt.size()) {
      const size_t blank = prompt.rfind(' ', at + n);
      if (blank != std::string::npos && blank > at) n = blank - at + 1;
    }
    lines.push_back(prompt.substr(at, n));
    at += n;
  }
  const int first = tw->rows - static_cast<int>(lines.size());
  std::vector<TermWindowCell> saved(tw->cells.begin() + first * tw->columns,
                                    tw->cells.begin() + tw->rows * tw->columns);
  const uint16_t saved_row = tw->cursor_row, saved_col = tw->cursor_col;
  const uint8_t saved_attr = tw->attribute;
  std::string bytes;
  for (size_t i = 0; i < lines.size(); ++i)
    bytes += std::string("\x1b" "1") + static_cast<char>(first + static_cast<int>(i)) + '\0' + "\x1b" "6\x04" +
             "\x1b" "3\x01" + lines[i];
  termwin_write(g_terminal_window, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  // Keys typed before the box came up (while the task was starting, say)
  // were meant for the task, not as the answer: they are taken in first and
  // stay queued, and only a key pressed from now on dismisses the box. That
  // key's bytes are taken back out, so that it is not typed as well.
  const int32_t typed_ahead = take_in_typed_keys(g_terminal_window);
  for (;;) {
    HostMessage m;
    if (!host_get_message(m)) break;
    host_dispatch_message(m);
    const int32_t queued = termwin_input_count(g_terminal_window);
    if (queued > typed_ahead) {
      termwin_drop_newest_input(g_terminal_window, queued - typed_ahead);
      break;
    }
  }
  std::copy(saved.begin(), saved.end(), tw->cells.begin() + first * tw->columns);
  tw->attribute = saved_attr;
  termwin_set_cursor(*tw, saved_row, saved_col);
  termwin_invalidate(*tw);
  termwin_host_render();
}
