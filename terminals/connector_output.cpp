// The remote console's output is held and sent in blocks: a send per PRINT
// made the console's throughput that of the system calls. The held bytes go
// out when the block is full, before any read from the connector (a prompt
// is seen before its answer is awaited), at the end of the process, and
// from a thread of their own once they have waited kHeldFor: output that a
// long statement or a wait follows still reaches the peer at once.
//
// The main thread sends every full block itself. The thread sends only
// bytes that have waited their time, outside the lock, and is woken only
// when it is not already waiting for a due time: a program that prints
// without pause never waits for it, and the two do not take turns at the
// lock for every block.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "terminals/terminal_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeldMax = 64 * 1024;
constexpr auto kHeldFor = std::chrono::milliseconds(2);
// How long the end of the process waits for a peer that takes nothing.
constexpr int kExitWaitMs = 5000;

// Bytes in a buffer that keeps its room: appended with one copy, the sent
// part dropped from the front.
struct HeldBlock {
  std::vector<uint8_t> room;
  size_t used = 0;

  bool empty() const { return used == 0; }
  void reserve(size_t n) {
    if (room.size() < n) room.resize(n);
  }
  void append(const uint8_t* bytes, size_t length) {
    if (length == 0) return;
    if (room.size() - used < length) room.resize(std::max(room.size() * 2, used + length));
    std::memcpy(room.data() + used, bytes, length);
    used += length;
  }
  void prepend(const HeldBlock& front) {
    reserve(used + front.used);
    std::memmove(room.data() + front.used, room.data(), used);
    std::memcpy(room.data(), front.room.data(), front.used);
    used += front.used;
  }
  void drop_front(size_t n) {
    std::memmove(room.data(), room.data() + n, used - n);
    used -= n;
  }
};

struct HeldOutput {
  // Taken for every PRINT, held only for a copy or a change of the fields,
  // never across a send.
  std::mutex lock;
  // The thread's wait: bytes held while it was not waiting for a due time.
  std::condition_variable wake;
  // The thread's send has ended.
  std::condition_variable sent;
  HeldBlock bytes;
  // The block taken out for a send; it keeps its room between sends.
  HeldBlock out;
  // When the first of the held bytes was held.
  Clock::time_point held_since;
  int fd = -1;
  // The thread's send failed: the peer is gone, and the next send to that
  // socket (known by its inode: a descriptor number may be used again) says
  // so.
  bool lost = false;
  dev_t lost_device = 0;
  ino_t lost_inode = 0;
  // The main thread sends a block outside the lock: what is held now must
  // wait for it.
  bool flushing = false;
  // The thread sends a block outside the lock: the main thread's own send
  // waits until it ends, and what is printed meanwhile is held behind it.
  bool thread_sending = false;
  // The thread waits for the held bytes' due time and needs no wake.
  bool armed = false;
  bool started = false;
  // The thread runs: output can be held.
  bool holding = false;
  pid_t owner = 0;
};

// Never destroyed: the thread may still wait on it while the process ends.
HeldOutput& held() {
  static HeldOutput* h = new HeldOutput;
  return *h;
}

bool connection_gone(int e) { return e != EINTR && e != EAGAIN && e != EWOULDBLOCK; }

// Sends what the socket takes of `block` without waiting and drops what
// was sent; false when the peer is gone.
bool send_what_fits(int fd, HeldBlock& block) {
  size_t done = 0;
  while (done < block.used) {
    const ssize_t w = ::send(fd, block.room.data() + done, block.used - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      if (w < 0 && connection_gone(errno)) {
        block.used = 0;
        return false;
      }
      break;
    }
  }
  block.drop_front(done);
  return true;
}

void mark_lost(HeldOutput& h) {
  struct stat st {};
  h.lost = true;
  h.lost_device = fstat(h.fd, &st) == 0 ? st.st_dev : 0;
  h.lost_inode = st.st_ino;
}

bool peer_gone(HeldOutput& h, int fd) {
  if (!h.lost) return false;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_dev == h.lost_device && st.st_ino == h.lost_inode && h.lost_inode != 0) return true;
  h.lost = false;
  return false;
}

// Bytes are held again: the thread is told unless it already waits for
// their time.
void note_held(HeldOutput& h) {
  h.held_since = Clock::now();
  if (!h.armed) {
    h.armed = true;
    h.wake.notify_one();
  }
}

void flush_when_due() {
  // The main thread alone takes the process's signals (a blocked read
  // there must see SIGTERM).
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  HeldOutput& h = held();
  std::unique_lock<std::mutex> l(h.lock);
  for (;;) {
    if (h.bytes.empty() || h.flushing) {
      h.armed = false;
      h.wake.wait(l);
      continue;
    }
    h.armed = true;
    const Clock::time_point due = h.held_since + kHeldFor;
    if (Clock::now() < due) {
      h.wake.wait_until(l, due);
      continue;
    }
    std::swap(h.out, h.bytes);
    const int fd = h.fd;
    h.thread_sending = true;
    l.unlock();
    const bool kept = send_what_fits(fd, h.out);
    l.lock();
    h.thread_sending = false;
    if (!kept) {
      mark_lost(h);
      h.bytes.used = 0;
    } else if (!h.out.empty()) {
      // The socket is full: what it did not take goes out first, tried
      // again after another wait.
      h.bytes.prepend(h.out);
      h.held_since = Clock::now();
    }
    h.out.used = 0;
    h.sent.notify_all();
  }
}

void flush_at_exit() {
  HeldOutput& h = held();
  if (getpid() != h.owner) return;
  std::unique_lock<std::mutex> l(h.lock);
  h.sent.wait(l, [&h] { return !h.thread_sending; });
  for (int waited = 0; !h.bytes.empty() && !h.lost && waited < kExitWaitMs; waited += 10) {
    if (!send_what_fits(h.fd, h.bytes)) break;
    if (h.bytes.empty()) break;
    pollfd p{h.fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
}

}  // namespace

int connector_send_held(int fd, const uint8_t* bytes, size_t length) {
  HeldOutput& h = held();
  bool holding;
  {
    std::lock_guard<std::mutex> l(h.lock);
    if (peer_gone(h, fd)) return -2;
    if (!h.started) {
      h.started = true;
      h.owner = getpid();
      try {
        h.bytes.reserve(kHeldMax);
        h.out.reserve(kHeldMax);
        std::thread(flush_when_due).detach();
        h.holding = true;
      } catch (const std::exception&) {
      }
      std::atexit(flush_at_exit);
    }
    holding = h.holding;
    h.fd = fd;
    // While a block is being sent, what is printed meanwhile (by the
    // events a wait pumps, or beside the thread's send) waits behind it,
    // however much it is.
    if (holding && (h.bytes.used + length <= kHeldMax || h.flushing || h.thread_sending)) {
      if (h.bytes.empty()) note_held(h);
      h.bytes.append(bytes, length);
      return static_cast<int>(length);
    }
  }
  // Without the thread nothing is held (held bytes would wait for the next
  // full block or read): each piece is sent at once.
  if (!holding) return connector_send_now(fd, bytes, length);
  const int flushed = connector_flush();
  if (flushed < 0) return flushed;
  if (length > kHeldMax) return connector_send_now(fd, bytes, length);
  return connector_send_held(fd, bytes, length);
}

int connector_flush() {
  HeldOutput& h = held();
  int fd;
  {
    std::unique_lock<std::mutex> l(h.lock);
    h.sent.wait(l, [&h] { return !h.thread_sending; });
    if (h.fd >= 0 && peer_gone(h, h.fd)) return -2;
    if (h.bytes.empty() || h.flushing) return 0;
    std::swap(h.out, h.bytes);
    fd = h.fd;
    h.flushing = true;
  }
  // Sent outside the lock: the wait for room pumps events, and what they
  // print is held behind these bytes.
  const int sent = connector_send_now(fd, h.out.room.data(), h.out.used);
  std::lock_guard<std::mutex> l(h.lock);
  h.out.used = 0;
  h.flushing = false;
  if (!h.bytes.empty()) note_held(h);
  return sent < 0 ? sent : 0;
}
