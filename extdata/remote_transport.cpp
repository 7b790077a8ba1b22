// The byte transport of the remote file-server protocol: a message goes out
// in pieces of at most 1472 bytes; a reply is read whole (header first, then
// the body its header announces), skipping stray "SYNCACK" answers and
// resynchronising after silence. Waits are in server_slots.h.
//
// What a reader must check before it trusts a reply: the type is one of
// 0, 4 (| 0x10 scrambled) or 1, 2, 8 (errors); header and body fit the
// capacity; a packed body's zero count is at least 2 and the result fits.
// A reply that fails a check closes the connection: the stream can no longer
// be framed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "extdata/remote_messages.h"
#include "extdata/server_slots.h"

using namespace remote;

namespace {

constexpr int kMaxSendTimeouts = 21;
constexpr int kErrorBodyWaitMs = 2000;

using Clock = std::chrono::steady_clock;

// 1 ready, 0 time-out, -1 error.
int wait_for(int sock, short events, int milliseconds) {
  pollfd p{sock, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, milliseconds);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

ssize_t receive(int sock, uint8_t* into, size_t n) {
  for (;;) {
    const ssize_t r = ::recv(sock, into, n, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The error-reply body size that its number implies.
size_t error_body_size(uint8_t type, uint32_t number) {
  size_t n = type == kTypeOsError ? kOsErrorSize : 0;
  if (number == 166 || number == 167 || number == 169) n = kErrorDetailSize > n ? kErrorDetailSize : n;
  if (number == 107) n = kErrorValuesSize > n ? kErrorValuesSize : n;
  return n;
}

bool is_error_type(uint8_t type) { return type == kTypeError || type == kTypeOsError || type == kTypeErrorAlt; }
bool is_data_type(uint8_t type) {
  const uint8_t t = static_cast<uint8_t>(type & ~kTypeScrambled);
  return t == kTypeData || t == kTypePacked;
}

void drop_front(uint8_t* buffer, size_t& held, size_t n) {
  std::memmove(buffer, buffer + n, held - n);
  held -= n;
}

// The connection can no longer be framed: close it for every slot using it.
int framing_fault(int32_t slot) {
  const int sock = g_server_slots[slot].socket;
  if (sock != kNoSocket) ::close(sock);
  for (ServerSlot& s : g_server_slots)
    if (s.socket == sock) s.socket = kNoSocket;
  g_remote_framing_fault = 1;
  g_os_error = ECONNRESET;
  return 0;
}

bool starts_sync_answer(const uint8_t* p, size_t held) {
  const size_t n = held < kSyncTextSize ? held : kSyncTextSize;
  return std::memcmp(p, kSyncAnswerText, n) == 0;
}

}  // namespace

int remote_send(int32_t slot, const uint8_t* bytes, size_t length) {
  ServerSlot& s = g_server_slots[slot];
  if (s.socket == kNoSocket) return 0;
  s.send_timeouts = 0;
  size_t done = 0;
  while (done < length) {
    const size_t piece = length - done < kSendPiece ? length - done : kSendPiece;
    const ssize_t sent = ::send(s.socket, bytes + done, piece, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        g_os_error = errno;
        return 0;
      }
    } else {
      done += static_cast<size_t>(sent);
      if (static_cast<size_t>(sent) == piece) continue;
    }
    for (;;) {
      const int w = wait_for(s.socket, POLLOUT, g_send_wait * 1000);
      if (w < 0) {
        g_os_error = errno;
        return 0;
      }
      if (w > 0) break;
      if (++s.send_timeouts >= kMaxSendTimeouts) {
        g_os_error = ETIMEDOUT;
        return 0;
      }
    }
  }
  return 1;
}

int remote_read_reply(int32_t slot, uint8_t* buffer, size_t capacity, uint16_t sequence) {
  ServerSlot& s = g_server_slots[slot];
  g_remote_framing_fault = 0;
  if (s.socket == kNoSocket) return 0;
  size_t held = 0;
  bool resync = false;
  int timeouts = 0;
  int limit = 2;
  uint16_t counter = 0;
  Clock::time_point last_byte = Clock::now();
  // Set once an error header is in: the deadline for its body.
  bool error_wait = false;
  Clock::time_point error_deadline{};
  // The receive itself waits (SO_RCVTIMEO, one step): a reply costs one
  // recv, not a poll and a recv. Only the short wait for an error body polls.
  if (s.timed_socket != s.socket) {
    timeval step{};
    step.tv_sec = g_recv_wait;
    if (setsockopt(s.socket, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step) != 0) {
      g_os_error = errno;
      return 0;
    }
    for (ServerSlot& t : g_server_slots)
      if (t.socket == s.socket) t.timed_socket = s.socket;
  }
  for (;;) {
    const size_t room = capacity - held;
    if (room == 0) return framing_fault(slot);
    ssize_t got = 0;
    bool timed_out = false;
    if (error_wait) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(error_deadline - Clock::now()).count();
      const int ready = wait_for(s.socket, POLLIN, left > 0 ? static_cast<int>(left) : 0);
      if (ready < 0) {
        g_os_error = errno;
        return 0;
      }
      // An error reply is complete with what arrived in time.
      if (ready == 0) return 1;
    }
    got = receive(s.socket, buffer + held, room < g_recv_chunk ? room : g_recv_chunk);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (error_wait) return 1;
      timed_out = true;
    }
    if (timed_out) {
      pump_messages();
      if (Clock::now() - last_byte >= std::chrono::seconds(g_reply_silence_limit)) {
        // A reply that came after this would be taken for the next
        // request's: the connection is given up with the wait.
        framing_fault(slot);
        g_os_error = ETIMEDOUT;
        return 0;
      }
      if (++timeouts < limit) continue;
      resync = true;
      limit *= 2;
      timeouts = 0;
      held = 0;
      ++s.resync_count;
      ++counter;
      if (counter < kResyncHistogramSize) ++s.resync_histogram[counter];
      uint8_t request[kSyncMessageSize];
      std::memcpy(request, kSyncRequestText, kSyncTextSize);
      put_be16(request + kSyncTextSize, counter);
      if (remote_send(slot, request, sizeof request) == 0) return 0;
      continue;
    }
    if (got <= 0) {
      g_os_error = got == 0 ? ECONNRESET : errno;
      // Closed in the middle of a reply: nothing more can be read from it.
      return framing_fault(slot);
    }
    held += static_cast<size_t>(got);
    last_byte = Clock::now();

    if (resync) {
      while (held >= kSyncMessageSize && std::memcmp(buffer, kSyncAnswerText, kSyncTextSize) == 0) {
        if (load_be16(buffer + kSyncTextSize) == counter) return -1;
        drop_front(buffer, held, kSyncMessageSize);
      }
      if (held > 0 && held < kSyncMessageSize && starts_sync_answer(buffer, held)) continue;
      // A late reply or noise: drain it and keep waiting for the answer.
      uint8_t sink[4096];
      while (wait_for(s.socket, POLLIN, g_recv_wait * 1000) > 0) {
        const ssize_t r = receive(s.socket, sink, sizeof sink);
        if (r <= 0) return framing_fault(slot);
      }
      timeouts = 0;
      limit = 2;
      held = 0;
      continue;
    }

    while (held >= kSyncMessageSize && std::memcmp(buffer, kSyncAnswerText, kSyncTextSize) == 0)
      drop_front(buffer, held, kSyncMessageSize);
    if (held < kHeaderSize || (held < kSyncMessageSize && starts_sync_answer(buffer, held))) continue;
    const uint8_t type = buffer[kOffType];
    const uint32_t length = load_be24(buffer + kOffLength);
    if (is_error_type(type)) {
      const size_t need = kHeaderSize + error_body_size(type, length);
      if (need > capacity) return framing_fault(slot);
      if (held >= need) return 1;
      if (!error_wait) {
        error_wait = true;
        error_deadline = Clock::now() + std::chrono::milliseconds(kErrorBodyWaitMs);
      }
      continue;
    }
    if (!is_data_type(type)) return framing_fault(slot);
    const size_t total = kHeaderSize + length;
    if (total > capacity) return framing_fault(slot);
    if (held < total) continue;
    if (type & kTypeScrambled) scramble_message(buffer, total, s.key_table, sequence, 1);
    if ((buffer[kOffType] & kTypeScrambled) != 0) return framing_fault(slot);
    if (buffer[kOffType] == kTypePacked && unpack_trailing_zeros(buffer, total, capacity) == 0)
      return framing_fault(slot);
    return 1;
  }
}
