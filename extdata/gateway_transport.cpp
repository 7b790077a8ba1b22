// The gateway transport (layouts in extdata/gateway_protocol.h): a request
// goes out whole, at least 10 bytes; its reply is a 10-byte header and the
// rest its length announces. After 10 s of silence the client asks
// "PLEASESYNC"; the "SYNCAKNOWL" answers in front of a header are dropped.
//
// What a reader must check before it trusts a reply: the header arrives
// whole; the length fits the I/O buffer; at most 20 SYNCAKNOWL precede the
// header. A reply failing a check closes the link, since the stream can no
// longer be framed, and the request fails with 0x40000001.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channels/channel_layer.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "extdata/gateway_client.h"
#include "extdata/gateway_protocol.h"
#include "extdata/server_errors.h"

using namespace gateway;

namespace {

constexpr int kSendWaitsMax = 21;
constexpr int kSyncAnswersMax = 20;

// 1 ready, 0 time-out, -1 error (errno kept).
int wait_for(int socket, short events) {
  pollfd p{socket, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, kGwWaitSeconds * 1000);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) {
      g_os_error = errno;
      return -1;
    }
  }
}

// Reads exactly n bytes; 0 when the link ended, failed or stayed silent.
bool read_exactly(int socket, uint8_t* buffer, size_t n) {
  size_t have = 0;
  int waits = 0;
  while (have < n) {
    const int ready = wait_for(socket, POLLIN);
    if (ready < 0) return false;
    if (ready == 0) {
      if (++waits >= kGwWaitsMax) return false;
      if (gateway_send(socket, reinterpret_cast<const uint8_t*>(kGwSyncRequest), kGwSyncSize) < 0) return false;
      continue;
    }
    const ssize_t r = ::recv(socket, buffer + have, n - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      g_os_error = r == 0 ? ECONNRESET : errno;
      return false;
    }
    have += static_cast<size_t>(r);
  }
  return true;
}

void close_link(GatewayLink* link) {
  if (link->socket >= 0) ::close(link->socket);
  link->socket = -1;
}

}  // namespace

int gateway_send(int socket, const uint8_t* bytes, size_t count) {
  size_t sent = 0;
  int waits = 0;
  while (sent < count) {
    const int ready = wait_for(socket, POLLOUT);
    if (ready < 0) return -1;
    if (ready == 0) {
      if (++waits >= kSendWaitsMax) return -1;
      continue;
    }
    const ssize_t r = ::send(socket, bytes + sent, count - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      g_os_error = errno;
      return -1;
    }
    sent += static_cast<size_t>(r);
  }
  return static_cast<int>(count);
}

int gateway_recv(int socket, uint8_t* buffer, size_t count) {
  if (!read_exactly(socket, buffer, count)) return -1;
  if (count < kGwSyncSize) return static_cast<int>(count);
  // A run of answers to our own PLEASESYNC ahead of the message: a gateway
  // that sends nothing else is not answering.
  for (int answers = 0; std::memcmp(buffer, kGwSyncAnswer, kGwSyncSize) == 0; ++answers) {
    if (answers >= kSyncAnswersMax) return -1;
    std::memmove(buffer, buffer + kGwSyncSize, count - kGwSyncSize);
    if (!read_exactly(socket, buffer + count - kGwSyncSize, kGwSyncSize)) return -1;
  }
  return static_cast<int>(count);
}

int gateway_transact() {
  GatewayLink* link = gateway_link(g_cur_device);
  g_io_status = 0;
  if (link == nullptr || link->socket < 0 || g_io_buffer == nullptr || g_io_buffer_size < kGwHeaderSize) {
    g_io_status = kStatusFailed;
    return 0;
  }
  const size_t length = load_be16(g_io_buffer);
  const size_t wire = length < kGwMinimumSend ? kGwMinimumSend : length;
  if (wire > g_io_buffer_size || gateway_send(link->socket, g_io_buffer, wire) < 0 ||
      gateway_recv(link->socket, g_io_buffer, kGwHeaderSize) < 0) {
    close_link(link);
    g_io_status = kStatusFailed;
    return 0;
  }
  const size_t reply = load_be16(g_io_buffer);
  if (reply > g_io_buffer_size) {
    close_link(link);
    g_io_status = kStatusFailed;
    return 0;
  }
  if (reply > kGwHeaderSize && !read_exactly(link->socket, g_io_buffer + kGwHeaderSize, reply - kGwHeaderSize)) {
    close_link(link);
    g_io_status = kStatusFailed;
    return 0;
  }
  g_io_status = load_be32(g_io_buffer + 2);
  g_server_error = static_cast<int32_t>(load_be32(g_io_buffer + 6));
  return g_io_status == 0 ? 1 : 0;
}
