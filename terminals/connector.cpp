// The connector socket of the remote console: the terminal's bytes over a
// TCP stream. Sends never raise SIGPIPE; a peer that goes away ends the task
// through RELEASE instead of killing it.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/console_output.h"
#include "engine/main_loop.h"
#include "frontend/release_signals.h"
#include "platform/host_window.h"
#include "startup/device_table.h"
#include "startup/monitor_link.h"
#include "startup/prm_options.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"

namespace {

int socket_of(DeviceRecord* device) {
  if (device != nullptr) {
    TerminalState& s = terminal_state(device);
    if (s.socket >= 0) return s.socket;
  }
  return g_connector_socket;
}

void pump() {
  host_pump_messages();
  pump_messages();
}

// What connector_unread gave back, for the connector socket's next reads.
std::vector<uint8_t> s_unread;

// Up to `size` of the bytes given back; 0 when there are none.
size_t take_unread(uint8_t* buffer, size_t size) {
  const size_t n = std::min(size, s_unread.size());
  std::copy(s_unread.begin(), s_unread.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  s_unread.erase(s_unread.begin(), s_unread.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

bool connection_lost(int e) { return e == ENETDOWN || e == ENETRESET || e == ECONNABORTED || e == ECONNRESET || e == EPIPE; }

}  // namespace

int connector_send(DeviceRecord* device, const uint8_t* bytes, size_t length) {
  const int fd = socket_of(device);
  if (fd < 0) return -2;
  if (fd == g_connector_socket) return connector_send_held(fd, bytes, length);
  return connector_send_now(fd, bytes, length);
}

int connector_send_now(int fd, const uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    // The send is tried first: a socket with room takes the bytes without
    // a wait, and only a full one is waited on.
    const size_t n = length - done > 65535 ? 65535 : length - done;
    const ssize_t w = ::send(fd, bytes + done, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        while (poll(&p, 1, 10) == 0) {
          pump();
          if (g_escape_pending) return -1;
        }
        continue;
      }
      set_errno_from_win32(static_cast<uint32_t>(errno));
      return -2;
    }
    done += static_cast<size_t>(w);
    if (done < length) pump();
  }
  return static_cast<int>(length);
}

int connector_read(DeviceRecord* device, uint8_t* buffer, size_t size, int timeout_seconds) {
  const int fd = socket_of(device);
  if (fd < 0) return -2;
  // What was printed is seen before its answer is awaited.
  if (fd == g_connector_socket && connector_flush() == -2) return -2;
  if (fd == g_connector_socket && !s_unread.empty()) return static_cast<int>(take_unread(buffer, size));
  const bool single = timeout_seconds == -1;
  const bool timed = timeout_seconds > 0;
  uint64_t limit_ms = timed ? static_cast<uint64_t>(timeout_seconds) * 1000 : 0;
  if (g_monlink_block != nullptr && timed) limit_ms = 10;
  const uint64_t start = host_clock_ms();
  TerminalState* s = device != nullptr ? &terminal_state(device) : nullptr;
  const uint8_t interrupt = s != nullptr ? device_model(*s)[kModelInterruptChar] : g_escape_char;
  for (;;) {
    take_release_signal();
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timed ? 1000 < limit_ms ? 1000 : static_cast<int>(limit_ms) : 10);
    if (ready > 0) {
      const size_t n = size > 65535 ? 65535 : size;
      const ssize_t r = ::recv(fd, buffer, n, 0);
      if (r == 0) return -2;
      if (r < 0) {
        if (connection_lost(errno)) return -2;
        if (errno != EINTR && errno != EAGAIN) return 0;
      } else {
        size_t got = static_cast<size_t>(r);
        if (got == 1 && g_prm_quit_char != 0 && buffer[0] == g_prm_quit_char) handle_interrupt_key();
        if (got == 1 && buffer[0] == interrupt) signal_escape();
        if (g_escape_pending) return -1;
        while (got > 0 && buffer[got - 1] == 0) --got;
        if (got > 0) return static_cast<int>(got);
      }
    } else {
      HostMessage m;
      if (host_peek_message(m)) {
        if (m.message == kMsgQuit) return -2;
        host_dispatch_message(m);
      }
    }
    if (g_escape_pending) return -1;
    if (single) return 0;
    if (timed && host_clock_ms() - start >= limit_ms) return 0;
  }
}

void connector_unread(const uint8_t* bytes, size_t length) { s_unread.insert(s_unread.begin(), bytes, bytes + length); }

void poll_connector_input(DeviceRecord* device) {
  const int fd = socket_of(device);
  if (fd < 0 || device == nullptr) return;
  TerminalState& s = terminal_state(device);
  if (fd == g_connector_socket && !s_unread.empty()) {
    if (s.input_read == s.input_end) s.input_read = s.input_end = 0;
    s.input_end += take_unread(s.input.data() + s.input_end, s.input.size() - s.input_end);
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return;
  if (s.input_read == s.input_end) s.input_read = s.input_end = 0;
  const size_t room = s.input.size() - s.input_end;
  if (room == 0) return;
  const ssize_t r = ::recv(fd, s.input.data() + s.input_end, room, MSG_DONTWAIT);
  // A program that never reads its terminal would otherwise run on for
  // nobody once the peer has gone.
  if (r == 0 || (r < 0 && connection_lost(errno))) release_task();
  if (r < 0) return;
  const uint8_t interrupt = device_model(s)[kModelInterruptChar];
  for (ssize_t i = 0; i < r; ++i) {
    const uint8_t b = s.input[s.input_end + static_cast<size_t>(i)];
    if (b == interrupt) signal_escape();
    if (g_prm_quit_char != 0 && b == g_prm_quit_char) handle_interrupt_key();
  }
  s.input_end += static_cast<size_t>(r);
  if (g_escape_pending) s.input_read = s.input_end = 0;
}

namespace {

// The look between statements needs a system call only when the socket has
// something to read: a thread of its own waits on the socket and says so.
// After each look it waits again, so that what arrives after a look is seen
// at the next one.
struct InputWatch {
  std::mutex lock;
  std::condition_variable again;
  // Something may be readable (set before the first wait: the first look
  // is a real one).
  std::atomic<bool> readable{true};
  bool wanted = false;
  bool started = false;
  bool running = false;
  int fd = -1;
};

// Never destroyed: the thread may still wait on it while the process ends.
InputWatch& input_watch() {
  static InputWatch* w = new InputWatch;
  return *w;
}

void watch_connector_input() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  InputWatch& w = input_watch();
  std::unique_lock<std::mutex> l(w.lock);
  for (;;) {
    w.again.wait(l, [&w] { return w.wanted; });
    w.wanted = false;
    pollfd p{w.fd, POLLIN, 0};
    l.unlock();
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    w.readable.store(true, std::memory_order_release);
    l.lock();
  }
}

// The watch after a look: the thread waits on the socket again.
void watch_again(InputWatch& w, int fd) {
  std::lock_guard<std::mutex> l(w.lock);
  if (!w.started) {
    w.started = true;
    try {
      std::thread(watch_connector_input).detach();
      w.running = true;
    } catch (const std::system_error&) {
    }
  }
  // Without the thread every look reads the socket.
  if (!w.running) {
    w.readable.store(true, std::memory_order_release);
    return;
  }
  w.fd = fd;
  w.wanted = true;
  w.again.notify_one();
}

}  // namespace

void start_connector_statement_count() { g_statements_before_attention = g_prm_socketpollrate; }

void connector_poll_now() {
  start_connector_statement_count();
  const int fd = g_task_terminal != nullptr ? socket_of(g_task_terminal) : -1;
  if (fd >= 0 && fd == g_connector_socket) {
    InputWatch& w = input_watch();
    if (w.readable.exchange(false, std::memory_order_acquire)) {
      poll_connector_input(g_task_terminal);
      watch_again(w, fd);
    }
  } else {
    poll_connector_input(g_task_terminal);
  }
  pump_messages();
}
