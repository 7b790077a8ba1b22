/*
 * Serves the I/O requests of window terminals. The driver takes the device from g_cur_channel,
 * sees that its terminal model is applied, the terminal open and its window system built, and then
 * dispatches on g_io_op to writing, reading or window commands. The reading and prompt routines
 * find their system through g_window_system, so it must be set before they run. A host resize can
 * arrive while a request is half done; it is parked in s_resized_device and painted once the work
 * count is zero, at the end of the request or while a read waits for keys.
 */
#include "terminals/wterm_driver.h"

#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "frontend/front_end_flags.h"
#include "startup/device_table.h"
#include "startup/session_stage.h"
#include "terminals/host_console.h"
#include "terminals/output_record.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_links.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"
#include "terminals/window_commands.h"
#include "terminals/window_output.h"
#include "terminals/window_system.h"

uint8_t g_cursor_held = 0;
uint8_t g_ignore_undefined = 0;
uint8_t g_purge_typeahead = 0;
uint8_t g_echo_off = 0;
uint8_t g_pass_through = 0;
uint8_t g_raw_input = 0;
uint8_t g_upper_input = 0;
uint8_t g_attr_cells = 0;
uint8_t g_raw_output = 0;
uint8_t g_colour_select = 0;
uint8_t g_end_sets_foreground = 1;
uint8_t g_literal_next = 0;
uint8_t g_model_loading = 0;
DeviceRecord* g_cur_terminal = nullptr;

namespace {

constexpr uint8_t kCtrlL = 12;
constexpr uint32_t kOpWindow = 25;
constexpr char kPaginationPrompt[] = "<<Any key to continue, ctl-L to stop pagination>>";
constexpr size_t kPromptLength = sizeof kPaginationPrompt - 1;

constexpr char kNoDefinitionMessage[] =
    "\nBasic was unable to locate either the TERMINAL id or the MODEL code in the\n"
    "terminal definition file TCONFIGW. BASIC Windows can only be used if the\n"
    "TERMINAL id and the MODEL code are defined in TCONFIGW. Restart BASIC\n"
    "without using Windows and use *NPSD to define this terminal.\n";

void echo_write(const uint8_t* bytes, size_t length) { wterm_write(bytes, length, length); }

// Driver requests under way, less the one waiting for keys: a host resize
// that comes in a pump inside them (a monitor's wait in the middle of a
// paint) must not paint over their half-sent buffer or half-changed windows.
int s_window_work = 0;
// A single slot, not a stack: each wait must end before another begins, or the outer count is
// lost.
int s_work_before_wait = 0;
DeviceRecord* s_resized_device = nullptr;

// The pending device is cleared before painting and the work count is raised during it, so a
// resize that arrives inside window_refresh is recorded for a later call instead of recursing. The
// repaint may belong to another device than the one being served, hence the globals and the I/O
// status are put back afterwards.
void repaint_if_resized() {
  if (s_resized_device == nullptr || s_window_work != 0) return;
  DeviceRecord* d = s_resized_device;
  s_resized_device = nullptr;
  WindowSystem* ws = window_system_of(d);
  if (!ws->built) return;
  WindowSystem* const saved_system = g_window_system;
  DeviceRecord* const saved_terminal = g_cur_terminal;
  const uint32_t saved_status = g_io_status;
  g_window_system = ws;
  g_cur_terminal = d;
  ++s_window_work;
  window_refresh(*ws);
  --s_window_work;
  g_window_system = saved_system;
  g_cur_terminal = saved_terminal;
  g_io_status = saved_status;
}

// Counts one request for as long as the object lives, so that every return path of the driver
// lowers the count and then paints a parked resize. Copying is forbidden because a copy would
// lower the count without having raised it.
struct WindowWork {
  WindowWork() { ++s_window_work; }
  ~WindowWork() {
    --s_window_work;
    repaint_if_resized();
  }
  WindowWork(const WindowWork&) = delete;
  WindowWork& operator=(const WindowWork&) = delete;
};

// Called in pairs around a wait for keys. With one request under way the count goes from 1 to 0,
// which lets a resize repaint at once, and back to 1 when the keys are there.
void waiting_for_keys(bool waiting) {
  if (waiting) {
    s_work_before_wait = s_window_work;
    s_window_work = 0;
    repaint_if_resized();
  } else {
    s_window_work = s_work_before_wait;
  }
}

// The current window's function-key set: the text of `code`, or null.
std::vector<uint8_t> s_key_text;
// Walks the packed entries by their length bytes. With {1, 3, 'R', 'U', 'N', 2, 0} and code 2, the
// first entry is skipped by 2 + 3 bytes and the second gives an empty text, which is not the same
// as null. The result lies in s_key_text and holds only until the next successful lookup.
const std::vector<uint8_t>* function_key_text(int32_t code) {
  const WindowSystem* ws = g_window_system;
  if (ws == nullptr || ws->cur_window == nullptr || !ws->cur_window->function_keys) return nullptr;
  const std::vector<uint8_t>& e = ws->cur_window->function_keys->entries;
  for (size_t at = 0; at + 2 <= e.size();) {
    const size_t n = e[at + 1];
    // An entry whose length runs past the end stops the search, so the copy below stays inside the
    // vector.
    if (at + 2 + n > e.size()) break;
    if (code > 0 && e[at] == code) {
      s_key_text.assign(e.begin() + static_cast<std::ptrdiff_t>(at + 2),
                        e.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
      return &s_key_text;
    }
    at += 2 + n;
  }
  return nullptr;
}

// A console without a terminal reads its keys from standard input.
int headless_input(uint8_t* buffer, size_t size, int timeout_seconds) {
  return host_console_read_input(buffer, size, timeout_seconds);
}

void send_capability(WindowCapability c) {
  WindowSystem& ws = *g_window_system;
  if (!ws.capabilities.has(c)) return;
  paint_put(ws, ws.capabilities.seq[c]);
  paint_flush(ws);
}

// The bytes of a text written to the terminal without touching any window
// (the prompt sits on top of the screen and is taken away again).
void write_over(const std::string& text) {
  WindowSystem& ws = *g_window_system;
  paint_put(ws, text);
  paint_flush(ws);
  // The text moved the terminal cursor without the window layer's knowledge, so the position is
  // marked unknown.
  ws.term_row = ws.term_column = -1;
}

// Repeats the terminal's own BS sequence n times; a definition without one, or with an empty one,
// falls back to the erase character of the device model.
std::string backspaces(const WindowSystem& ws, size_t n) {
  const TerminalDefinition& def = terminal_state(ws.device).definition;
  const int i = find_terminal_mnemonic(def, mnemonic_code('B', 'S'));
  std::string one;
  if (i >= 0 && def.entries[i].length > 0)
    one.assign(reinterpret_cast<const char*>(def.entries[i].sequence), def.entries[i].length);
  else
    one.assign(1, static_cast<char>(device_model(terminal_state(ws.device))[kModelEraseChar]));
  std::string out;
  for (size_t k = 0; k < n; ++k) out += one;
  return out;
}

}  // namespace

// Parks the resize, then paints at once if no request is under way. The device must be a window
// terminal, since window_system_of gives null for others.
void window_host_resized(DeviceRecord* device) {
  s_resized_device = device;
  repaint_if_resized();
}

// Leaves g_end_sets_foreground and g_model_loading as they are; the driver runs this before it
// builds or rebuilds a system.
void clear_window_mode_flags() {
  g_cursor_held = g_ignore_undefined = g_purge_typeahead = g_echo_off = 0;
  g_pass_through = g_raw_input = g_upper_input = g_attr_cells = g_raw_output = 0;
  g_colour_select = 0;
  g_literal_next = 0;
}

// The driver pointer in the device record is the sole mark of a window terminal.
bool is_window_terminal(const DeviceRecord* device) {
  return device != nullptr && device->driver == wterm_driver;
}

void wterm_read_line() {
  WindowSystem& ws = *g_window_system;
  if (!g_cursor_held) send_capability(kCapCN);
  if (g_purge_typeahead) {
    terminal_control(ws.device, 99);
    TerminalState& ts = terminal_state(ws.device);
    // Keys already fetched into the device's buffer are dropped too, otherwise the read below
    // would still find them.
    ts.input_read = ts.input_end = 0;
  }
  LineInputRules rules;
  rules.write = echo_write;
  rules.echo = !g_echo_off;
  rules.whole_key_table = false;
  rules.raw_input = g_raw_input != 0;
  rules.upper_input = g_upper_input != 0;
  rules.function_key_text = function_key_text;
  rules.waiting = waiting_for_keys;
  // Without a terminal the lines come from standard input, unechoed as
  // the plain console reads them.
  if (ws.device == g_task_terminal && host_console_plain()) {
    rules.read_input = headless_input;
    rules.echo = false;
    const TerminalState& ts = terminal_state(ws.device);
    // Passes the number of typed-ahead bytes not yet consumed: input_read 3 and input_end 10 give
    // 7.
    host_console_line_begins(ts.input_end - ts.input_read);
  }
  g_term_device = ws.device;
  read_field_core(rules);
  if (!g_cursor_held) send_capability(kCapCO);
}

// Shows the prompt over the screen without storing it in a window, takes one key and wipes the
// prompt again. Ctrl-L or a pending escape ends tracing; other keys just continue.
void pagination_prompt() {
  WindowSystem& ws = *g_window_system;
  const std::string blanks(kPromptLength, ' ');
  const std::string back = backspaces(ws, kPromptLength);
  // The prompt goes where the window's cursor is.
  window_set_position_and_write(ws, ws.cur_window, true);
  write_over(kPaginationPrompt);
  // Remembered so that CO is sent afterwards only if CN was sent here; a cursor that was already
  // on stays on.
  const bool cursor = ws.capabilities.has(kCapCN) && !ws.cursor_on;
  if (cursor) send_capability(kCapCN);
  // The key comes from what was typed ahead first.
  uint8_t key = 0;
  int got = 0;
  TerminalState& ts = terminal_state(ws.device);
  if (ts.input_read < ts.input_end) {
    key = ts.input[ts.input_read++];
    got = 1;
  } else if (ws.device == g_task_terminal && host_console_plain()) {
    got = host_console_read_input(&key, 1, 0);
  } else {
    got = terminal_read(ws.device, &key, 1, 0);
  }
  if ((got == 1 && key == kCtrlL) || g_escape_pending) {
    g_trace_on = 0;
    g_trace_lines = 0;
  }
  if (cursor) send_capability(kCapCO);
  // Steps back over the 49 prompt characters, blanks them and steps back again, ending where the
  // prompt began.
  write_over(back + blanks + back);
  window_set_position_and_write(ws, ws.cur_window, true);
}

void wterm_driver() {
  DeviceRecord* d = g_cur_channel.device;
  // The process's own console goes through the console path, which brings
  // the request back here.
  if (d != nullptr && d == g_task_terminal && d->port_number == 0 && !host_console_driving()) {
    host_console_access();
    return;
  }
  // Declared after the console detour, so a request that comes back through the console path is
  // counted once.
  WindowWork work;
  g_cur_terminal = d;
  g_term_device = d;
  g_io_status = 0;
  g_model_loading = 0;
  TerminalState& ts = terminal_state(d);
  if (!ts.applied) apply_terminal_model(d);
  if ((!ts.has_definition || ts.window_model_missing) && !g_remote_console) {
    show_error_box(reinterpret_cast<const uint8_t*>(kNoDefinitionMessage), sizeof kNoDefinitionMessage - 1);
    run_session_stage(5);
    return;
  }
  WindowSystem* ws = window_system_of(d);
  g_window_system = ws;
  if (!ts.opened) {
    // A failed open leaves ts.opened false, so the next request tries again.
    if (!terminal_open_close(d, 1)) return;
    terminal_control(d, 2);
    ts.opened = true;
  }
  // Built once per device; a CLOSE leaves the windows as they are.
  if (!ws->built || window_model_changed(*ws)) {
    clear_window_mode_flags();
    // On failure the request itself is not carried out; the error number goes into the status
    // word.
    if (const int32_t error = ws->built ? rebuild_window_system(*ws) : window_system_init(*ws)) {
      window_error(error);
      return;
    }
  }
  switch (g_io_op) {
    case 2:
      if (ts.opened) {
        terminal_open_close(d, 4);
        // Makes the next request open the terminal again, with control 2, before it does its work.
        ts.opened = false;
      }
      break;
    case 3: {
      const uint8_t* bytes = nullptr;
      size_t n = 0;
      if (output_record(&bytes, &n)) wterm_write(bytes, n, n);
      break;
    }
    case 4:
      wterm_read_line();
      break;
    case 5:
      // Only an option explicitly set to 0 brackets the read with controls 10 and 11; an unset one
      // reads plainly whatever g_opt_tim holds.
      if (g_opt_tim_set && g_opt_tim == 0) {
        terminal_open_close(d, 10);
        wterm_read_line();
        terminal_open_close(d, 11);
      } else {
        wterm_read_line();
      }
      break;
    case 24:
      wterm_read_field();
      break;
    case kOpWindow:
      exec_window_command(0);
      break;
    // Other operations do nothing more, but the model, open and build steps above have been done
    // for them as well.
    default:
      break;
  }
}
