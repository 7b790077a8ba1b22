// Socket channels. The peer is looked up with getaddrinfo (a dotted address
// as a number, never by reverse lookup) and connected without blocking; the
// connection has TCP_NODELAY and SO_KEEPALIVE on and no linger, and every
// wait is a pumping poll loop (socket_wait.h), so the interrupt key ends it.
// Reads go through the channel's 1500-byte read-ahead buffer. Bytes a read
// had taken when it failed (a time-out, an interrupt) are kept in front of
// the read-ahead for the next read, so no received byte is lost; a line the
// peer left unterminated when it closed is returned as a line, and the next
// read reports the end.
#include "channels/socket_access.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "channels/native_access.h"
#include "channels/os_error_map.h"
#include "channels/os_file.h"
#include "channels/socket_wait.h"
#include "channels/temp_channel.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"

namespace {

constexpr uint32_t kStatusHostNotFound = kStatusFailed | kStatusInvalidParameter;  // 0x40000010
constexpr uint32_t kStatusTimedOut = kStatusFailed | kStatusHeld;                  // 0x40001000
constexpr uint32_t kMaxTransfer = 65000;
constexpr uint32_t kLineBufferBytes = 65016;
constexpr int64_t kLookAheadMs = 1000;
constexpr uint8_t kCR = 13;
constexpr uint8_t kLF = 10;

// sockdev_recv results besides a count.
constexpr int32_t kRecvError = -1;
constexpr int32_t kRecvTimeout = -2;
constexpr int32_t kRecvClosed = -3;
constexpr int32_t kRecvEscape = -4;

void keep_errno() { g_os_error = os_error_from_errno(errno); }

bool dotted_address(const char* host) {
  if (*host == '\0') return false;
  for (const char* p = host; *p != '\0'; ++p)
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  return true;
}

void set_options(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  const struct linger off {0, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

// One address tried: the connected socket, or -1 (errno kept, *escape set
// when the interrupt key ended the wait).
int connect_one(const addrinfo& a, bool* escape) {
  const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, a.ai_addr, a.ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    const SocketWait w = wait_socket(fd, POLLOUT, -1);
    int err = 0;
    socklen_t len = sizeof err;
    if (w == SocketWait::kReady && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    if (w == SocketWait::kEscape) *escape = true;
    errno = err != 0 ? err : (w == SocketWait::kEscape ? EINTR : errno);
  }
  const int e = errno;
  close(fd);
  errno = e;
  return -1;
}

void sockdev_connect(TempChannel& t) {
  g_io_status = kStatusFailOs;
  const std::string host(t.host, t.host_length);
  const std::string port = std::to_string(t.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = dotted_address(host.c_str()) ? AI_NUMERICHOST : 0;
  addrinfo* list = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
    g_os_error = kCrtENOENT;
    g_io_status = kStatusHostNotFound;
    return;
  }
  int fd = -1;
  bool escape = false;
  for (const addrinfo* a = list; a != nullptr && fd < 0 && !escape; a = a->ai_next) fd = connect_one(*a, &escape);
  freeaddrinfo(list);
  if (fd < 0) {
    keep_errno();
    g_io_status = escape ? kStatusTimedOut : kStatusFailAccess;
    return;
  }
  set_options(fd);
  t.socket = fd;
  g_io_status = 0;
}

void sockdev_close(TempChannel& t) {
  if (t.socket >= 0) close(t.socket);
  t.socket = -1;
}

// Receives up to size bytes (size 0: one byte after a wait of at most a
// second); the count, or one of the kRecv results.
int32_t sockdev_recv(TempChannel& t, uint8_t* out, uint32_t size) {
  int64_t limit = -1;
  if (size == 0) {
    limit = kLookAheadMs;
    size = 1;
  } else if (g_opt_tim_set && g_opt_tim != 0) {
    limit = static_cast<int64_t>(g_opt_tim) * 1000;
  }
  // Bytes already there are taken without a wait.
  for (;;) {
    const ssize_t n = recv(t.socket, out, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<int32_t>(n);
    if (n == 0) return kRecvClosed;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      keep_errno();
      return kRecvError;
    }
    const SocketWait w = wait_socket(t.socket, POLLIN, limit);
    if (w == SocketWait::kEscape) return kRecvEscape;
    if (w == SocketWait::kTimeout) return kRecvTimeout;
    if (w == SocketWait::kError) {
      keep_errno();
      return kRecvError;
    }
  }
}

void sockdev_send(TempChannel& t) {
  if (g_opt_tim_set) {
    g_io_status = kStatusRefused;
    return;
  }
  const uint32_t count = load_le16(g_io_buffer);
  const uint8_t* p = g_io_buffer + 2;
  uint32_t sent = 0;
  while (sent < count) {
    const ssize_t n = t.socket < 0 ? -1 : send(t.socket, p + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      const SocketWait w = wait_socket(t.socket, POLLOUT, -1);
      if (w == SocketWait::kReady) continue;
      if (w == SocketWait::kEscape) {
        // What was sent is gone; the rest is not sent twice.
        g_io_status = kStatusTimedOut;
        return;
      }
    }
    if (n == 0) errno = EPIPE;
    keep_errno();
    g_io_status = kStatusFailAccess;
    return;
  }
}

// What a read takes its bytes from: the bytes carried from a failed read
// first, then the 1500-byte read-ahead buffer.
class ReadAhead {
 public:
  explicit ReadAhead(TempChannel& t) : t_(t) {}
  bool has_byte() const { return t_.carry != nullptr || t_.ahead_next < t_.ahead_count; }
  uint8_t peek() const { return t_.carry != nullptr ? t_.carry[t_.carry_next] : t_.device.buffer[t_.ahead_next]; }
  void take() {
    if (t_.carry == nullptr) {
      ++t_.ahead_next;
    } else if (++t_.carry_next >= t_.carry_count) {
      delete[] t_.carry;
      t_.carry = nullptr;
      t_.carry_count = t_.carry_next = 0;
    }
  }
  // Refills the empty buffer (look_ahead: one byte within a second); a
  // count above 0 or a kRecv result.
  int32_t refill(bool look_ahead) {
    const int32_t n = sockdev_recv(t_, t_.device.buffer, look_ahead ? 0 : t_.device.buffer_size);
    if (n > 0) {
      t_.ahead_count = static_cast<uint16_t>(n);
      t_.ahead_next = 0;
    }
    return n;
  }
  // Puts bytes a failed read had taken back in front of what is unread
  // (a failed read has used up everything else).
  void put_back(const uint8_t* bytes, uint32_t n) {
    if (n == 0) return;
    auto* kept = new uint8_t[n];
    std::memcpy(kept, bytes, n);
    t_.carry = kept;
    t_.carry_count = n;
    t_.carry_next = 0;
  }

 private:
  TempChannel& t_;
};

uint32_t status_of_recv(int32_t r) {
  switch (r) {
    case kRecvClosed:
      return kStatusFailEndOfFile;
    case kRecvTimeout:
    case kRecvEscape:
      return kStatusTimedOut;
    default:
      return kStatusFailOs;
  }
}

void read_line(TempChannel& t) {
  if (grow_io_buffer(kLineBufferBytes) != 0) {
    g_io_status = kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  ReadAhead ahead(t);
  uint8_t* out = g_io_buffer + 2;
  const uint8_t sep = g_cur_channel.separator;
  uint32_t stored = 0;
  bool after_cr = false;
  for (;;) {
    if (!ahead.has_byte()) {
      const int32_t r = ahead.refill(after_cr);
      if (r <= 0) {
        // A CR with nothing after it within a second ends its line, and
        // so does the end of the connection behind the peer's last bytes.
        if ((after_cr && r == kRecvTimeout) || (r == kRecvClosed && (after_cr || stored != 0))) {
          out[stored++] = sep;
          break;
        }
        if (after_cr) out[stored++] = kCR;
        ahead.put_back(out, stored);
        g_io_status = status_of_recv(r);
        return;
      }
    }
    const uint8_t b = ahead.peek();
    if (after_cr) {
      // An LF goes with the CR; any other byte begins the next line.
      if (b == kLF) ahead.take();
      out[stored++] = sep;
      break;
    }
    ahead.take();
    if (b == kCR) {
      after_cr = true;
      continue;
    }
    out[stored++] = b == kLF ? sep : b;
    if (out[stored - 1] == sep || stored == kMaxTransfer) break;
  }
  put_le16(g_io_buffer, static_cast<uint16_t>(stored));
}

void read_block(TempChannel& t) {
  const bool size_given = g_opt_siz != 0;
  const uint32_t n = size_given ? g_opt_siz : kMaxTransfer;
  if (grow_io_buffer(n + 2) != 0) {
    g_io_status = kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  ReadAhead ahead(t);
  uint8_t* out = g_io_buffer + 2;
  uint32_t got = 0;
  for (; got < n && ahead.has_byte(); ahead.take()) out[got++] = ahead.peek();
  while (got < n) {
    const int32_t r = sockdev_recv(t, out + got, n - got);
    if (r > 0) {
      got += static_cast<uint32_t>(r);
      continue;
    }
    if (r == kRecvClosed) {
      if (got == 0) g_io_status = kStatusFailAccess;
      break;
    }
    if (r == kRecvTimeout && got != 0 && !size_given) break;
    ahead.put_back(out, got);
    g_io_status = status_of_recv(r);
    return;
  }
  put_le16(g_io_buffer, static_cast<uint16_t>(got));
}

bool refused_options() { return g_opt_ind || g_opt_key || g_opt_srt_set || g_opt_lock || g_opt_append; }

}  // namespace

void socket_access() {
  // A CLOSE always goes through: the records must not outlive the channel.
  TempChannel* t = begin_temp_request(g_io_op != kOpClose && refused_options());
  if (t == nullptr) return;
  switch (g_io_op) {
    case kOpOpen:
      sockdev_connect(*t);
      return;
    case kOpClose:
      sockdev_close(*t);
      free_temp_channel();
      return;
    case kOpWrite:
      sockdev_send(*t);
      return;
    case kOpRead:
      read_line(*t);
      return;
    case kOpReadRecord:
      read_block(*t);
      return;
    default:
      g_io_status = kStatusRefused;
      return;
  }
}
