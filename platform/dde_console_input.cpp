// The typed-ahead queue of the console input. Typing may come from another
// thread (the DDE server runs on its own), so the queue is under a mutex and
// a self-pipe wakes a console read that waits in poll.
#include "platform/dde_console_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

namespace {

std::mutex s_mutex;
std::deque<uint8_t> s_typed;
int s_wake[2] = {-1, -1};
std::once_flag s_wake_once;
// Set by console_input_wake for good: the byte it writes can be drained with
// the typed text's before the wait it was for begins to poll.
std::atomic<bool> s_woken{false};
static_assert(std::atomic<bool>::is_always_lock_free, "console_input_wake runs in a signal handler");

void make_wake_pipe() {
  if (pipe2(s_wake, O_CLOEXEC | O_NONBLOCK) != 0) s_wake[0] = s_wake[1] = -1;
}

void drain_wake_pipe() {
  uint8_t sink[64];
  if (s_wake[0] >= 0)
    while (read(s_wake[0], sink, sizeof sink) > 0) {
    }
}

size_t take_typed(uint8_t* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(s_mutex);
  size_t n = 0;
  while (n < size && !s_typed.empty()) {
    buffer[n++] = s_typed.front();
    s_typed.pop_front();
  }
  if (s_typed.empty()) drain_wake_pipe();
  return n;
}

}  // namespace

void dde_type_into_console(std::string_view text) {
  std::call_once(s_wake_once, make_wake_pipe);
  const size_t end = text.find('\0');
  if (end != std::string_view::npos) text = text.substr(0, end);
  if (text.empty()) return;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_typed.insert(s_typed.end(), text.begin(), text.end());
  }
  if (s_wake[1] >= 0) {
    const uint8_t one = 1;
    // A full pipe already wakes the reader; the byte is only a signal.
    [[maybe_unused]] ssize_t ignored = write(s_wake[1], &one, 1);
  }
}

void console_retype_front(std::string_view text) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_typed.insert(s_typed.begin(), text.begin(), text.end());
}

void console_input_prepare_wake() { std::call_once(s_wake_once, make_wake_pipe); }

void console_input_wake() {
  // Only what a signal handler may do: the pipe was made beforehand, or no
  // wait can be in poll on it yet.
  s_woken = true;
  if (s_wake[1] >= 0) {
    const uint8_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(s_wake[1], &one, 1);
  }
}

void console_input_unwake() {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_woken = false;
  drain_wake_pipe();
}

bool console_typed_byte(uint8_t& b) { return take_typed(&b, 1) == 1; }

bool console_typed_pending() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return !s_typed.empty();
}

bool console_input_wait(int fd, int timeout_ms) {
  std::call_once(s_wake_once, make_wake_pipe);
  if (console_typed_pending() || s_woken) return false;
  pollfd p[2] = {{fd, POLLIN, 0}, {s_wake[0], POLLIN, 0}};
  if (poll(p, s_wake[0] >= 0 ? 2 : 1, timeout_ms) <= 0) return false;
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int console_input_read(int fd, uint8_t* buffer, size_t size, int timeout_ms) {
  std::call_once(s_wake_once, make_wake_pipe);
  if (size == 0) return 0;
  if (const size_t n = take_typed(buffer, size); n > 0) return static_cast<int>(n);
  if (s_woken) return 0;
  pollfd p[2] = {{fd, POLLIN, 0}, {s_wake[0], POLLIN, 0}};
  const int r = poll(p, s_wake[0] >= 0 ? 2 : 1, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -2;
  if (r == 0) return 0;
  if (p[1].revents & POLLIN) {
    if (const size_t n = take_typed(buffer, size); n > 0) return static_cast<int>(n);
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return 0;
  }
  const ssize_t n = read(fd, buffer, size);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return -1;
  return errno == EINTR || errno == EAGAIN ? 0 : -2;
}
