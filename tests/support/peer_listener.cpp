/*
 * Runs a small TCP server on one thread: the constructor binds the port and starts the thread,
 * run() polls and calls the hooks, and stop() ends it. The connection list is shared under the
 * caller's mutex, which is held while a hook runs, so a hook must not lock it again.
 */
#include "support/peer_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {
constexpr int kPollTickMs = 100;
// Limits how long a send to a client that does not read can hold the mutex in one call.
constexpr int kSendTimeoutSeconds = 5;
constexpr size_t kReceiveChunk = 65536;
constexpr int kBacklog = 16;
}  // namespace

// Port 0 lets the system choose, and getsockname then tells which port it was. The thread starts
// last, when the socket and the pipe it polls exist.
PeerListener::PeerListener(uint16_t port, std::mutex& mutex, Hooks hooks) : mutex_(mutex), hooks_(std::move(hooks)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("peer: socket failed");
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, kBacklog) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("peer: bind failed");
  }
  socklen_t n = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("peer: pipe failed");
  }
  thread_ = std::thread([this] { run(); });
}

PeerListener::~PeerListener() { stop(); }

// A second call returns at once, because the thread is no longer joinable. The caller must not
// hold the mutex: the thread may need it to finish its round before the join.
void PeerListener::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const char b = 1;
  (void)!::write(wake_pipe_[1], &b, 1);
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (PeerConnection& c : connections_) {
    if (hooks_.closed) hooks_.closed(c);
    ::close(c.fd);
  }
  connections_.clear();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = -1;
}

// A timed-out send also ends here as a failure. The connection is merely marked, so the reference
// a hook holds stays valid until run() closes it.
void PeerListener::send_all(PeerConnection& c, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      c.closing = true;
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

// The poll list is rebuilt in each round: listener at 0, wake pipe at 1, connections from 2.
void PeerListener::run() {
  std::vector<pollfd> fds;
  std::vector<uint8_t> chunk(kReceiveChunk);
  while (!stopping_) {
    fds.clear();
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    {
      // Held just for the copy, so other threads can take the mutex while poll waits.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const PeerConnection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), kPollTickMs) < 0 && errno != EINTR) break;
    if (stopping_) break;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval tv{kSendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        PeerConnection c;
        c.fd = fd;
        c.id = ++accepted_;
        connections_.push_back(std::move(c));
        if (hooks_.accepted) hooks_.accepted(connections_.back());
      }
    }
    // Connections accepted just now have no poll entry yet: the walk stops
    // matching entries at the end of the list it polled.
    size_t i = 2;
    // Both positions advance together, also after an erase: with A and B at entries 2 and 3,
    // erasing A leaves the iterator at B and i at 3.
    for (auto it = connections_.begin(); it != connections_.end(); ++i) {
      PeerConnection& c = *it;
      if (i < fds.size() && fds[i].fd == c.fd && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        // MSG_DONTWAIT keeps a wake-up without data from blocking the thread with the mutex held.
        const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) {
          c.in.insert(c.in.end(), chunk.begin(), chunk.begin() + n);
          if (hooks_.received) hooks_.received(c);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.closing = true;
        }
      }
      // Tested outside the poll condition, so a connection that the accepted hook marked is closed
      // too.
      if (c.closing) {
        if (hooks_.closed) hooks_.closed(c);
        ::close(c.fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
}
