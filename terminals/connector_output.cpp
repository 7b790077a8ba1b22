// The remote console's output is held and sent in blocks: a send per PRINT
// made the console's throughput that of the system calls. The held bytes go
// out when the block is full, before any read from the connector (a prompt
// is seen before its answer is awaited), at the end of the process, and
// from a thread of their own once they have waited kHeldFor: output that a
// long statement or a wait follows still reaches the peer at once.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "terminals/terminal_transport.h"

namespace {

constexpr size_t kHeldMax = 64 * 1024;
constexpr auto kHeldFor = std::chrono::milliseconds(2);
// How long the end of the process waits for a peer that takes nothing.
constexpr int kExitWaitMs = 5000;

struct HeldOutput {
  std::mutex lock;
  std::condition_variable filled;
  std::vector<uint8_t> bytes;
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
  bool started = false;
  pid_t owner = 0;
};

// Never destroyed: the thread may still wait on it while the process ends.
HeldOutput& held() {
  static HeldOutput* h = new HeldOutput;
  return *h;
}

bool connection_gone(int e) { return e != EINTR && e != EAGAIN && e != EWOULDBLOCK; }

// Sends what the socket takes without waiting; false when the peer is gone.
bool send_what_fits(HeldOutput& h) {
  size_t done = 0;
  while (done < h.bytes.size()) {
    const ssize_t w = ::send(h.fd, h.bytes.data() + done, h.bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      if (w < 0 && connection_gone(errno)) {
        h.bytes.clear();
        return false;
      }
      break;
    }
  }
  h.bytes.erase(h.bytes.begin(), h.bytes.begin() + static_cast<std::ptrdiff_t>(done));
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

void flush_when_due() {
  // The main thread alone takes the process's signals (a blocked read
  // there must see SIGTERM).
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  HeldOutput& h = held();
  std::unique_lock<std::mutex> l(h.lock);
  for (;;) {
    h.filled.wait(l, [&h] { return !h.bytes.empty(); });
    h.filled.wait_for(l, kHeldFor);
    if (!h.bytes.empty() && !h.flushing && !send_what_fits(h)) mark_lost(h);
  }
}

void flush_at_exit() {
  HeldOutput& h = held();
  if (getpid() != h.owner) return;
  std::lock_guard<std::mutex> l(h.lock);
  for (int waited = 0; !h.bytes.empty() && !h.lost && waited < kExitWaitMs; waited += 10) {
    if (!send_what_fits(h)) break;
    if (h.bytes.empty()) break;
    pollfd p{h.fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
}

}  // namespace

int connector_send_held(int fd, const uint8_t* bytes, size_t length) {
  HeldOutput& h = held();
  {
    std::lock_guard<std::mutex> l(h.lock);
    if (peer_gone(h, fd)) return -2;
    if (!h.started) {
      h.started = true;
      h.owner = getpid();
      h.bytes.reserve(kHeldMax);
      std::thread(flush_when_due).detach();
      std::atexit(flush_at_exit);
    }
    h.fd = fd;
    // While a block is being sent, what the events pumped meanwhile print
    // waits behind it, however much it is.
    if (h.bytes.size() + length <= kHeldMax || h.flushing) {
      const bool was_empty = h.bytes.empty();
      h.bytes.insert(h.bytes.end(), bytes, bytes + length);
      if (was_empty) h.filled.notify_one();
      return static_cast<int>(length);
    }
  }
  const int flushed = connector_flush();
  if (flushed < 0) return flushed;
  if (length > kHeldMax) return connector_send_now(fd, bytes, length);
  return connector_send_held(fd, bytes, length);
}

int connector_flush() {
  HeldOutput& h = held();
  std::vector<uint8_t> out;
  int fd;
  {
    std::lock_guard<std::mutex> l(h.lock);
    if (h.fd >= 0 && peer_gone(h, h.fd)) return -2;
    if (h.bytes.empty() || h.flushing) return 0;
    out.swap(h.bytes);
    h.bytes.reserve(kHeldMax);
    fd = h.fd;
    h.flushing = true;
  }
  // Sent outside the lock: the wait for room pumps events, and what they
  // print is held behind these bytes.
  const int sent = connector_send_now(fd, out.data(), out.size());
  std::lock_guard<std::mutex> l(h.lock);
  h.flushing = false;
  if (!h.bytes.empty()) h.filled.notify_one();
  return sent < 0 ? sent : 0;
}
