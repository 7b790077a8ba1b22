// The transport layer under the terminal drivers: open, close, mode
// requests, reads with their time-out, writes, the session stages, and the
// interrupt rules.
#include "terminals/terminal_transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/os_error_map.h"
#include "channels/os_file.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "frontend/front_end_flags.h"
#include "frontend/gui_settings.h"
#include "frontend/termwin.h"
#include "platform/host_window.h"
#include "startup/device_table.h"
#include "startup/monitor_link.h"
#include "startup/prm_options.h"
#include "terminals/monitor_protocol.h"
#include "statements/statement_table.h"
#include "terminals/terminal_model.h"

// Moves a terminal's bytes over one of three paths, chosen anew on every read and write: an open
// serial port first, then the connector socket, then the terminal window. Session stage 1 makes
// the window, stages 2 and 3 open the session terminal, and stages 4 and 5 close it before the
// window goes. g_escape_pending ties the keys to the reads: signal_escape sets it, and a read that
// meets it returns empty. A path that answers -2 has ended, and the task leaves through
// release_task.
uint8_t g_escape_char = 0x1B;
uint8_t g_input_echo = 0;
DeviceRecord* g_session_terminal = nullptr;
uint8_t g_serial_byte = 0;
int32_t g_connector_socket = -1;
HostWindow g_terminal_window = 0;
ReadTimer g_read_timer;

namespace {


bool has_serial_port(const DeviceRecord* device) {
  return device != nullptr && device->port_number > 0;
}

// Without the null test a null device would count as the console while g_task_terminal is still
// null.
bool is_console(const DeviceRecord* device) { return device != nullptr && device == g_task_terminal; }

}  // namespace

[[noreturn]] void release_task() {
  stmt_release(nullptr);
  // RELEASE does not come back; should it, the process still ends.
  _exit(0);
}

// Codes 1 and 2 open, 4 closes, and other codes succeed with nothing done. Opening twice keeps the
// existing modes and serial port; closing a terminal that is not open returns 0.
int terminal_open_close(DeviceRecord* device, int code) {
  TerminalState& s = terminal_state(device);
  if (code == 1 || code == 2) {
    if (s.modes == nullptr) {
      s.modes.reset(new (std::nothrow) TerminalModes{});
      if (s.modes == nullptr) {
        g_io_status |= kStatusFailed | kStatusOsError;
        return 0;
      }
    }
    if (has_serial_port(device) && s.transport == kTransportCharacter && s.serial_fd < 0) {
      if (serial_open(device) < 0) {
        // The errno is recorded in two forms. ENOENT, for example, becomes platform code 2 and
        // then status 0x40000800, while EACCES becomes 5 and falls to the general 0x40000001.
        g_os_error = os_error_from_errno(s.serial_errno);
        set_status_from_win32(win32_error_from_errno(s.serial_errno));
        return 0;
      }
    }
    if (is_console(device)) {
      // The first console opened stays the session terminal, the one that stages 2 to 5 act on.
      if (g_session_terminal == nullptr) g_session_terminal = device;
      terminal_control(device, 12);
    }
    s.transport_open = true;
    return 1;
  }
  if (code == 4) {
    if (!s.transport_open) return 0;
    if (s.serial_fd >= 0) serial_close(device);
    s.transport_open = false;
    return 1;
  }
  return 1;
}

int terminal_control(DeviceRecord* device, int code) {
  TerminalState& s = terminal_state(device);
  switch (code) {
    case 2:
    case 3: {
      const uint8_t* model = device_model(s);
      // Only the console, or a null device standing for it, may set the interrupt character;
      // another terminal's model must not change it.
      if (is_console(device) || device == nullptr) g_escape_char = model[kModelInterruptChar];
      break;
    }
    case 12:
      g_input_echo = 1;
      break;
    case 99:
      // Waiting input is thrown away at the serial port if one is open, else by a control sequence
      // to the window; with neither, nothing happens.
      if (s.serial_fd >= 0) {
        serial_purge_input(device);
      } else if (g_terminal_window != 0) {
        static const uint8_t purge[] = {0x1B, '3', 0x08};
        termwin_write(g_terminal_window, purge, 3);
      }
      break;
    default:
      break;
  }
  return 1;
}

namespace {

// One read from the device's own transport: bytes read, 0 none.
int transport_read(DeviceRecord* device, TerminalState& s, uint8_t* buffer, size_t size, int timeout_seconds) {
  if (s.serial_fd >= 0) {
    // The byte arrives in g_serial_byte, not in the buffer, and is copied only once the interrupt
    // test below has passed.
    if (serial_read_byte(device, true, timeout_seconds) != 1) return 0;
    // A serial terminal's interrupt key comes in with its data. (Its quit
    // character, Ctrl-B, is the model's back key there.)
    const uint8_t interrupt = device_model(s)[kModelInterruptChar];
    // A model value of 0 means no interrupt character, so a zero data byte is not taken for one.
    if (interrupt != 0 && g_serial_byte == interrupt) signal_escape();
    if (g_escape_pending) return 0;
    buffer[0] = g_serial_byte;
    return 1;
  }
  int got = 0;
  if (s.transport == kTransportConnector || g_remote_console) {
    got = connector_read(device, buffer, size, timeout_seconds);
  } else {
    got = termwin_read_byte(buffer, timeout_seconds);
  }
  if (got == -2) release_task();
  // An escape (-1) and a time-out both become 0 here; callers tell them apart by g_escape_pending.
  return got < 0 ? 0 : got;
}

}  // namespace

int terminal_read(DeviceRecord* device, uint8_t* buffer, size_t size, int timeout_seconds) {
  if (size == 0) return 0;
  TerminalState& s = terminal_state(device);
  // Taken before the first wait, so that the time-out covers the whole call. With a monitor the
  // window waits only 10 ms a round, and a 5 second read ends once 5000 ms have passed since this
  // point.
  const uint64_t start = host_clock_ms();
  if (g_monlink_block == nullptr) {
    const int got = transport_read(device, s, buffer, size, timeout_seconds);
    // Nothing read, but a quit press during the wait attached a monitor:
    // the read goes on with it (a screen request may come before a key).
    if (got != 0 || g_monlink_block == nullptr || g_escape_pending || !is_console(device) || timeout_seconds < 0)
      return got;
  }
  // With a monitor attached the console read takes its injected keys first
  // and looks at the monitor between short waits of the transport.
  for (;;) {
    uint8_t key;
    if (monlink_read_key(0, &key, 1) == 1) {
      buffer[0] = key;
      return 1;
    }
    const bool console = is_console(device);
    const bool session = g_monlink_state == 1 && console;
    // The console also looks at the digits outside a session: a screen
    // request must be seen while the task waits for a line.
    if (console) {
      monlink_poll();
      if (g_escape_pending) return 0;
    }
    const int got = transport_read(device, s, buffer, size, timeout_seconds);
    // The loop goes round only for an empty console read with the monitor still attached and no
    // escape pending.
    if (got > 0 || !console || g_monlink_block == nullptr || g_escape_pending) {
      if (g_monitor_wants_poll && g_monlink_block != nullptr) monlink_poll();
      return got;
    }
    terminal_control(device, 12);
    monlink_set_byte(g_monlink_block, kMonWaitingKeys, '1');
    // Outside a session the read keeps its own time-out.
    if (!session && timeout_seconds > 0 &&
        host_clock_ms() - start >= static_cast<uint64_t>(timeout_seconds) * 1000)
      return 0;
  }
}

void terminal_write(DeviceRecord* device, const uint8_t* bytes, size_t length) {
  // After a failure nothing more is written until the status is cleared.
  if (length == 0 || (g_io_status & kStatusFailed)) return;
  if (g_monlink_block != nullptr) monlink_send_block(1, bytes, length);
  TerminalState& s = terminal_state(device);
  if (s.serial_fd >= 0) {
    // A short write counts as a failure unless an escape is pending, which may be what cut it
    // short.
    if (serial_write(device, true, bytes, length) < static_cast<int>(length) && !g_escape_pending)
      g_io_status |= kStatusFailed | kStatusOsError;
    return;
  }
  if (s.transport == kTransportConnector || g_remote_console) {
    if (connector_send(device, bytes, length) == -2) release_task();
    return;
  }
  if (g_terminal_window != 0) {
    for (size_t done = 0; done < length;) {
      // termwin_write takes a signed 32-bit length, so 0x80000000 bytes go out as 0x7FFFFFFF and
      // then 1.
      const size_t n = length - done > 0x7FFFFFFF ? 0x7FFFFFFF : length - done;
      if (termwin_write(g_terminal_window, bytes + done, static_cast<int32_t>(n)) == -2) release_task();
      done += n;
    }
  }
}

// Returns 1 for every stage, even when the open or the window creation failed; callers must look
// at the state itself.
int terminal_session_stage(int stage) {
  switch (stage) {
    case 1:
      if (g_terminal_window == 0) {
        termwin_attach(1);
        g_terminal_window = host_window_create(terminal_window_proc);
        // The window gets one row more than g_window_vsize, so 24 gives 25. On failure the handle
        // goes back to 0, which the rest of the code reads as no window.
        if (termwin_create(TermWindowCreate{g_terminal_window, g_window_hsize, static_cast<uint16_t>(g_window_vsize + 1)}) != 1) {
          host_window_destroy(g_terminal_window);
          g_terminal_window = 0;
        }
        link_terminal_window();
      }
      break;
    case 2:
    case 3:
      if (g_session_terminal != nullptr) terminal_open_close(g_session_terminal, stage == 2 ? 1 : 2);
      break;
    case 4:
    case 5:
      if (g_session_terminal != nullptr && terminal_state(g_session_terminal).transport_open)
        terminal_open_close(g_session_terminal, 4);
      if (g_terminal_window != 0) {
        termwin_destroy(g_terminal_window);
        host_window_destroy(g_terminal_window);
        termwin_attach(0);
        g_terminal_window = 0;
      }
      break;
    default:
      break;
  }
  return 1;
}

void handle_interrupt_key() {
  // A result of 2 uses up the press: it is neither counted nor turned into an escape.
  if (monlink_attach() == 2) return;
  if (g_escape_count < 255) ++g_escape_count;
  // Repeated presses escalate: counts 1 to 8 raise an escape, 9 to 15 release the task, and from
  // 16 the process exits at once. Nothing here resets the count.
  if (g_escape_count <= 8) {
    g_escape_pending = 1;
    mark_statement_end_attention();
  } else if (g_escape_count <= 15) {
    release_task();
  } else {
    _exit(1);
  }
}

namespace {

constexpr uint64_t kQuickRepeatMs = 1000;
constexpr int kQuickPressesToQuit = 3;
uint64_t s_last_escape_ms = 0;
int s_quick_presses = 0;

}  // namespace

void press_escape_key() {
  const uint64_t now = host_clock_ms();
  // Presses at 0, 900 and 1800 ms count 1, 2, 3, and the third is also the interrupt key. A gap of
  // exactly 1000 ms starts again at 1.
  const bool quick = s_quick_presses > 0 && now - s_last_escape_ms < kQuickRepeatMs;
  s_quick_presses = quick ? s_quick_presses + 1 : 1;
  s_last_escape_ms = now;
  signal_escape();
  if (s_quick_presses >= kQuickPressesToQuit) handle_interrupt_key();
}

void signal_escape() {
  g_escape_pending = 1;
  mark_statement_end_attention();
  // The switch only keeps the error number from being set; the escape stays pending either way.
  if (!g_prm_switches[kPrmOffErr127]) g_error_number = kErrInterrupt;
}

int show_error_box(const uint8_t* text, size_t length) {
  std::string copy;
  try {
    // The length bounds the copy, so the text needs no terminating zero.
    copy.assign(reinterpret_cast<const char*>(text), length);
  } catch (const std::bad_alloc&) {
    raise_error(kErrMemory);
    return 0;
  }
  host_message_box(copy, "Kestrelmount Error", kBoxError);
  return static_cast<int>(length);
}

uint32_t win32_error_from_errno(int linux_errno) {
  switch (linux_errno) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR: return 2;  // the port is not there
    case EACCES:
    case EPERM: return 5;
    case EBUSY: return 32;
    case ENOMEM: return 8;
    case EMFILE:
    case ENFILE: return 4;
    default: return 31;
  }
}

void set_status_from_win32(uint32_t error) {
  // Bits are added to the status and earlier ones stay.
  switch (error) {
    case 2:
    case 19: g_io_status |= 0x40000800; break;
    case 12: g_io_status |= 0x40000200; break;
    case 16: g_io_status |= 0x40002000; break;
    case 24: g_io_status |= 0x40000040; break;
    default: g_io_status |= 0x40000001; break;
  }
}

void set_errno_from_win32(uint32_t error) {
  int e;
  switch (error) {
    case 1: e = 22; break;
    case 2:
    case 3: e = 2; break;
    case 4: e = 24; break;
    case 5:
    case 12: e = 13; break;
    case 6: e = 9; break;
    case 8:
    case 14: e = 12; break;
    case 18: e = 23; break;
    case 19:
    case 29:
    case 30: e = 5; break;
    // Unlisted codes pass into errno unchanged, while g_os_error keeps the platform code in every
    // case: code 3 gives errno 2 and g_os_error 3.
    default: e = static_cast<int>(error); break;
  }
  errno = e;
  g_os_error = static_cast<int32_t>(error);
}
