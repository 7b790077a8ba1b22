// A raw client socket to a test peer on 127.0.0.1, for the tests of the
// peers themselves: whole sends and reads that end by a deadline.
#pragma once
#include <cstdint>
#include <vector>

class PeerClient {
 public:
  explicit PeerClient(uint16_t port);
  ~PeerClient();
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  bool connected() const { return connected_; }
  // false when not every byte went.
  bool send(const std::vector<uint8_t>& bytes) const;
  // Up to n bytes: what arrived within the time given.
  std::vector<uint8_t> read(size_t n, int timeout_ms = 2000);
  // Whether the peer closed the connection within the time given.
  bool closed_by_peer(int timeout_ms = 2000);

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};
