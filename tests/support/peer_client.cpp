/*
 * Connects in the constructor, then sends and reads on a blocking socket, with poll keeping a read
 * within its time limit. A failed connect leaves connected() false instead of throwing.
 */
#include "support/peer_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

PeerClient::PeerClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

PeerClient::~PeerClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool PeerClient::send(const std::vector<uint8_t>& bytes) const {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The deadline is fixed once, so bytes trickling in do not extend the wait.
std::vector<uint8_t> PeerClient::read(size_t n, int timeout_ms) {
  std::vector<uint8_t> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    uint8_t buf[65536];
    // Takes no more than was asked for; later bytes stay in the socket for the next read.
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) {
      closed_ = true;
      break;
    }
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// Detects the close by trying to read a byte; one that arrives is consumed.
bool PeerClient::closed_by_peer(int timeout_ms) {
  read(1, timeout_ms);
  return closed_;
}
