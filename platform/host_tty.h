// The host terminal in raw mode: no echo, no line editing, no signals from
// keys (Ctrl-C arrives as a key byte for the interrupt rules), no flow
// control. The saved settings come back on every way out: a normal end, an
// error that aborts, and the signals that end or stop the process.
#pragma once
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

// Takes over the terminal on fd; false when fd is not a terminal. `enter` is
// written again after the process was stopped and continued, `leave` before
// the settings are restored.
bool host_tty_enter(int fd, const std::string& enter, const std::string& leave);
// Restores the terminal now (again harmless).
void host_tty_leave();
bool host_tty_active();
// The terminal's size; false when it cannot be read.
bool host_tty_size(int fd, int* rows, int* columns);
// Waits up to timeout_ms (-1: without bound) for input and reads what is
// there: the byte count, 0 on time-out or interruption, -1 at the end of the
// input or on an error.
int host_tty_read(int fd, uint8_t* buffer, size_t size, int timeout_ms);

// Set by the signal handlers; the front end clears them when it has acted.
extern volatile sig_atomic_t g_host_tty_resized;    // the window changed size
extern volatile sig_atomic_t g_host_tty_continued;  // back from a stop: repaint

// Enters on construction, leaves on destruction.
class HostTtySession {
 public:
  HostTtySession(int fd, const std::string& enter, const std::string& leave)
      : active_(host_tty_enter(fd, enter, leave)) {}
  ~HostTtySession() {
    if (active_) host_tty_leave();
  }
  HostTtySession(const HostTtySession&) = delete;
  HostTtySession& operator=(const HostTtySession&) = delete;
  bool active() const { return active_; }

 private:
  bool active_;
};
