// Terminal transports: the three paths a terminal's bytes take (a serial
// port, the terminal window of this process, the remote console's connector
// socket), the interrupt and quit keys, the read time-out timer and the
// product's error box.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/main_loop.h"
#include "platform/host_window.h"
#include "startup/prm_options.h"

struct DeviceRecord;

extern uint8_t g_escape_char;  // the interrupt character of the task's terminal
extern uint8_t g_input_echo;
extern DeviceRecord* g_session_terminal;
extern uint8_t g_serial_byte;
extern int32_t g_connector_socket;
// The terminal window the windowed transport reads and writes (0: none).
extern HostWindow g_terminal_window;

struct ReadTimer {
  bool running = false;
  bool expired = false;
  uint32_t interval_ms = 0;
  uint64_t started_ms = 0;
  int64_t remaining_ms = 0;
};
extern ReadTimer g_read_timer;

int terminal_open_close(DeviceRecord* device, int code);
int terminal_control(DeviceRecord* device, int code);
// Bytes read into buffer (0: none).
int terminal_read(DeviceRecord* device, uint8_t* buffer, size_t size, int timeout_seconds);
void terminal_write(DeviceRecord* device, const uint8_t* bytes, size_t length);
int terminal_session_stage(int stage);

void handle_interrupt_key();
void signal_escape();
// The escape key typed at the terminal (Ctrl-C): an escape for the program.
// Pressed a third time and on, each within a second of the one before, it
// is also the interrupt key, so that a program whose SETESC routine takes
// every escape can still be left.
void press_escape_key();
int show_error_box(const uint8_t* text, size_t length);
// The failures of the serial layer are reported in the status word the
// way the platform's codes were: a port that does not exist (2) reads as a
// file that does not exist (12); the others as operating-system errors.
void set_status_from_win32(uint32_t error);
// The platform code of a host error of the serial layer.
uint32_t win32_error_from_errno(int linux_errno);
void set_errno_from_win32(uint32_t error);

// Serial ports (termios). The device path of COM n is the environment value
// KSTRL_COMn when set, else /dev/ttyS{n-1}.
std::string serial_port_path(int32_t port_number);
int serial_open(DeviceRecord* device);
void serial_close(DeviceRecord* device);
void serial_purge_input(DeviceRecord* device);
int serial_read_byte(DeviceRecord* device, bool escape_flag, int timeout_seconds);
int serial_write(DeviceRecord* device, bool escape_flag, const uint8_t* bytes, size_t length);
// True when the baud rate is one the serial driver can set.
bool serial_baud_supported(uint32_t baud);

// The terminal's connection or window has gone: the task ends as RELEASE
// ends it.
[[noreturn]] void release_task();

// Connector socket. What goes to the remote console's socket is held and
// sent in blocks (connector_output.cpp); connector_flush sends it now.
int connector_send(DeviceRecord* device, const uint8_t* bytes, size_t length);
int connector_send_now(int fd, const uint8_t* bytes, size_t length);
int connector_send_held(int fd, const uint8_t* bytes, size_t length);
int connector_flush();
int connector_read(DeviceRecord* device, uint8_t* buffer, size_t size, int timeout_seconds);
// Bytes read from the connector socket ahead of their reader (behind the
// first line, the arguments): the socket's next reads give them first.
void connector_unread(const uint8_t* bytes, size_t length);
void poll_connector_input(DeviceRecord* device);
// A statement ended in remote-console mode with attention set: after every
// PRM SOCKETPOLLRATE statements the next one looks at the connector input
// of the task's terminal and at the pending events (there are no window
// messages to pump in between). The count is the engine's
// g_statements_before_attention, which the statement ends without
// attention count down as well; connector_poll_now re-arms it.
void connector_poll_now();
// Arms the count for the task's first statements, once PRM SOCKETPOLLRATE
// is read.
void start_connector_statement_count();
[[gnu::always_inline]] inline void connector_statement_end() {
  if (g_statements_before_attention == 0) {
    connector_poll_now();
  } else {
    --g_statements_before_attention;
  }
}

// The read timer on the terminal window.
void start_read_timer(uint32_t milliseconds);
void stop_read_timer();
void read_timeout_timer_proc();
constexpr uint32_t kReadTimerId = 1;

// The terminal window's input ring: 1 with a byte, 0 nothing, -1 an escape,
// -2 the message loop ended. timeout_seconds < 0: return at once.
int termwin_read_byte(uint8_t* buffer, int timeout_seconds);
// The window procedure of the task's terminal window: the escape and quit
// notices reach the interrupt rules, timer 1 is the read time-out, the rest
// goes to the terminal window's own procedure.
intptr_t terminal_window_proc(HostWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// The key table of the task terminal's model (its length word first), or
// null when it has none that fits in the model.
const uint8_t* task_key_table();
// Points the terminal window's links at the task's terminal state.
void link_terminal_window();

// Where message boxes go: a prompt on the host screen when the console is
// drawn there, else a line on standard error.
void show_message_box_text(const std::string& caption, const std::string& text);
// Makes the window stand-ins' message boxes show through the above.
void install_message_box_shower();
