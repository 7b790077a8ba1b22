// The channel-0 socket server. READ accepts a client when none is connected
// (waiting at most TIM= seconds when given) and returns one line from it:
// bytes up to and including an LF, at most 65000 of them (the longest
// string), followed by the channel's separator so that the line is one
// field. A client that closed
// its side is closed once its last line was read, and the same READ goes
// on to accept the next client. WRITE sends the record as it stands;
// "GOODBYE" or OPT="SOCKET|CLOSE" closes the client at the next READ. Every
// wait is a pumping poll loop, so the interrupt key ends it. Log lines are
// written only when the log is open, and flushed at once.
#include "channels/socket_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "channels/channel_layer.h"
#include "channels/native_access.h"
#include "channels/os_error_map.h"
#include "channels/request_options.h"
#include "channels/os_file.h"
#include "channels/socket_wait.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"

int g_sockserv_listen_socket = -1;
std::string g_sockserv_host;
uint16_t g_sockserv_port = 0;
uint8_t g_sockserv_enabled = 0;
int g_sockserv_client = -1;
uint8_t g_sockserv_close_after_write = 0;
uint8_t g_sockserv_timed_out = 0;
std::FILE* g_sockserv_log = nullptr;

namespace {

constexpr uint32_t kReceiveBytes = 65536;
// The longest string a variable takes: a longer line could only fail.
constexpr uint32_t kLineMax = 65000;
constexpr int64_t kAcceptStepMs = 1000;
constexpr int64_t kSendRetryMs = 20;
constexpr int kTimerId = 1;
constexpr uint32_t kStatusTimedOut = kStatusFailed | kStatusHeld;
constexpr uint8_t kLF = 10;
constexpr char kDefaultHost[] = "127.0.0.1";
constexpr int kBacklog = 5;

uint8_t s_receive[kReceiveBytes];
uint32_t s_receive_count = 0;  // unread bytes
uint32_t s_receive_next = 0;

using Clock = std::chrono::steady_clock;
// The time-out of the running READ (armed while it waits for a client).
bool s_timer_armed = false;
Clock::time_point s_timer_deadline;
int64_t s_timeout_ms = 0;

__attribute__((format(printf, 1, 2))) void log_line(const char* format, ...) {
  if (g_sockserv_log == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(g_sockserv_log, format, args);
  va_end(args);
  std::fflush(g_sockserv_log);
}

void sockserv_start_timer() {
  s_timer_armed = true;
  s_timer_deadline = Clock::now() + std::chrono::milliseconds(s_timeout_ms);
  log_line("timeout event #%d, interval = %d\n", kTimerId, static_cast<int>(s_timeout_ms));
}

void sockserv_stop_timer() { s_timer_armed = false; }

// The armed timer's check, made between the waits.
void sockserv_timer_callback() {
  if (!s_timer_armed || Clock::now() < s_timer_deadline) return;
  log_line("***timeout*** - event #%d\n", kTimerId);
  g_sockserv_timed_out = 1;
  s_timer_armed = false;
}

int64_t timer_left_ms() {
  if (!s_timer_armed) return kAcceptStepMs;
  const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(s_timer_deadline - Clock::now()).count();
  return left < 0 ? 0 : (left < kAcceptStepMs ? left : kAcceptStepMs);
}

// A failed socket call for the log: the error's number and its text.
std::string error_text(int e) { return std::to_string(e) + " (" + std::strerror(e) + ")"; }

// 0 with a client connected, or the failure status.
uint32_t sockserv_accept() {
  log_line("Listening on %s:%d\n", g_sockserv_host.c_str(), g_sockserv_port);
  const int flags = fcntl(g_sockserv_listen_socket, F_GETFL);
  if (flags < 0 || fcntl(g_sockserv_listen_socket, F_SETFL, flags | O_NONBLOCK) != 0)
    log_line("! ! Can't make socket non-blocking, error=%s\n", error_text(errno).c_str());
  // An accept that finds no client yet is logged once per wait, not at
  // every poll of it.
  bool waiting_logged = false;
  for (;;) {
    sockserv_timer_callback();
    if (g_sockserv_timed_out) {
      sockserv_stop_timer();
      return kStatusTimedOut;
    }
    const int fd = accept4(g_sockserv_listen_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      g_sockserv_client = fd;
      break;
    }
    const int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED) {
      g_os_error = os_error_from_errno(e);
      log_line("Accept failed with error %s\n", error_text(e).c_str());
      sockserv_stop_timer();
      return kStatusFailOs;
    }
    if (!waiting_logged && e != EINTR) {
      log_line("Accept failed with error %s\n", error_text(e).c_str());
      waiting_logged = true;
    }
    const SocketWait w = wait_socket(g_sockserv_listen_socket, POLLIN, timer_left_ms());
    if (w == SocketWait::kEscape) {
      sockserv_stop_timer();
      return kStatusTimedOut;
    }
  }
  log_line("Client on %s:%d\n", g_sockserv_host.c_str(), g_sockserv_port);
  const int one = 1;
  if (setsockopt(g_sockserv_client, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
    log_line("Set Keepalive failed with error %s\n", error_text(errno).c_str());
  sockserv_stop_timer();
  s_receive_count = s_receive_next = 0;
  return 0;
}

// The next byte from the client: 1 with *b, 0 when it closed or the wait
// timed out (status set), negative on an error.
int sockserv_recv(uint8_t* b) {
  for (;;) {
    if (s_receive_count != 0) {
      *b = s_receive[s_receive_next++];
      --s_receive_count;
      return 1;
    }
    const int64_t limit = g_opt_tim_set && g_opt_tim != 0 ? static_cast<int64_t>(g_opt_tim) * 1000 : -1;
    const SocketWait w = wait_socket(g_sockserv_client, POLLIN, limit);
    if (w == SocketWait::kTimeout || w == SocketWait::kEscape) {
      g_io_status = kStatusTimedOut;
      if (w == SocketWait::kTimeout) log_line("Program timeout occurred after %d seconds.\n", g_opt_tim);
      return 0;
    }
    if (w == SocketWait::kError) {
      log_line("! ! Error on socket read.\n");
      return 0;
    }
    const ssize_t n = recv(g_sockserv_client, s_receive, kReceiveBytes, MSG_DONTWAIT);
    if (n > 0) {
      s_receive_count = static_cast<uint32_t>(n);
      s_receive_next = 0;
      continue;
    }
    if (n == 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    g_os_error = os_error_from_errno(errno);
    return -1;
  }
}

// Puts a line the time-out cut back in front of what is unread (the
// buffer is empty when a wait happens, and a line fits it).
void put_back(const uint8_t* bytes, uint32_t n) {
  if (n == 0 || n + s_receive_count > kReceiveBytes) return;
  std::memmove(s_receive + n, s_receive + s_receive_next, s_receive_count);
  std::memcpy(s_receive, bytes, n);
  s_receive_next = 0;
  s_receive_count += n;
}

// The record of a finished line: the bytes, then the separator.
void finish_line(uint8_t* out, uint32_t stored) {
  out[stored] = g_cur_channel.separator;
  put_le16(g_io_buffer + g_cur_channel.key_length, static_cast<uint16_t>(stored + 1));
}

}  // namespace

void close_socket_client() {
  if (g_sockserv_client < 0) return;
  close(g_sockserv_client);
  g_sockserv_client = -1;
  s_receive_count = s_receive_next = 0;
  log_line("Client connection on %s:%d closed.\n", g_sockserv_host.c_str(), g_sockserv_port);
}

void sockserv_read_line() {
  g_io_status = 0;
  const uint32_t key = g_cur_channel.key_length;
  if (grow_io_buffer(key + kReceiveBytes + 2) != 0) {
    g_io_status = kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  uint8_t* out = g_io_buffer + key + 2;
  put_le16(g_io_buffer + key, 0);
  if (g_sockserv_close_after_write) {
    close_socket_client();
    g_sockserv_close_after_write = 0;
  }
  g_sockserv_timed_out = 0;
  if (g_opt_tim_set) s_timeout_ms = static_cast<int64_t>(g_opt_tim) * 1000;
  for (;;) {
    if (g_sockserv_client < 0) {
      if (g_opt_tim_set) sockserv_start_timer();
      if (const uint32_t failed = sockserv_accept()) {
        g_io_status = failed;
        return;
      }
    }
    uint32_t stored = 0;
    int r = 1;
    uint8_t b = 0;
    while (stored < kLineMax && (r = sockserv_recv(&b)) == 1) {
      out[stored++] = b;
      if (b == kLF) break;
    }
    if (r == 1 || (r == 0 && g_io_status == 0 && stored != 0)) {
      // A line, or the last bytes of a client that left.
      if (r == 0) g_sockserv_close_after_write = 1;
      finish_line(out, stored);
      sockserv_stop_timer();
      return;
    }
    if (r == 0 && g_io_status == 0) {
      // The client left between lines: the next one is served.
      close_socket_client();
      continue;
    }
    if (r < 0) {
      // A connection that failed is of no further use.
      close_socket_client();
      if (g_io_status == 0) g_io_status = kStatusFailOs;
    } else {
      put_back(out, stored);
    }
    sockserv_stop_timer();
    return;
  }
}

void sockserv_write_record() {
  g_io_status = 0;
  const uint32_t key = g_cur_channel.key_length;
  const uint32_t count = load_le16(g_io_buffer + key);
  const uint8_t* p = g_io_buffer + key + 2;
  g_sockserv_close_after_write = g_opt_socket_close;
  if (count == 7 && std::memcmp(p, "GOODBYE", 7) == 0) g_sockserv_close_after_write = 1;
  uint32_t sent = 0;
  while (sent < count) {
    const ssize_t n =
        g_sockserv_client < 0 ? -1 : send(g_sockserv_client, p + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (pause_pumping(kSendRetryMs)) continue;
      g_io_status = kStatusTimedOut;
      return;
    }
    g_os_error = os_error_from_errno(n == 0 ? EPIPE : errno);
    close_socket_client();
    g_io_status = kStatusFailAccess;
    return;
  }
}

void sockserv_request() {
  if (g_io_op == kOpWrite)
    sockserv_write_record();
  else
    sockserv_read_line();
}

std::string start_socket_server() {
  const char* setting = std::getenv("KSTRL_SOCKSERV");
  if (setting == nullptr || *setting == '\0') return {};
  if (const char* log = std::getenv("KSTRL_SOCKLOG"); log != nullptr && *log != '\0')
    g_sockserv_log = std::fopen(log, "ae");
  std::string text(setting);
  std::string host = kDefaultHost;
  std::string port = text;
  if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535 || host.empty())
    return "KSTRL_SOCKSERV=" + text + ": not [host:]port";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (const int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); e != 0 || list == nullptr)
    return "KSTRL_SOCKSERV=" + text + ": " + gai_strerror(e);
  int fd = -1;
  int error = 0;
  for (const addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kBacklog) != 0) {
      error = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return "KSTRL_SOCKSERV=" + text + ": " + std::strerror(error);
  g_sockserv_listen_socket = fd;
  g_sockserv_host = host;
  g_sockserv_port = static_cast<uint16_t>(number);
  g_sockserv_enabled = 1;
  return {};
}
