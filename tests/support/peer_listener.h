// What the test peers share: a listening socket on 127.0.0.1, one thread
// polling it and every connection it accepted (a 100 ms tick, so that stop()
// is seen at once), whole sends that never raise SIGPIPE and give up after
// 5 s, the selection of scripted answers and the counting of logged
// requests. The hooks run on the peer's thread with the peer's mutex held.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

struct PeerConnection {
  int id = 0;  // 1, 2, ... in order of acceptance
  int fd = -1;
  std::vector<uint8_t> in;  // received and not yet taken
  bool closing = false;     // set by a hook (or a failed send): closed after the hook
};

class PeerListener {
 public:
  struct Hooks {
    std::function<void(PeerConnection&)> accepted;
    std::function<void(PeerConnection&)> received;
    std::function<void(PeerConnection&)> closed;
  };
  // Throws std::runtime_error when the socket cannot be had.
  PeerListener(uint16_t port, std::mutex& mutex, Hooks hooks);
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  uint16_t port() const { return port_; }
  // Joins the thread, then closes every connection (its closed hook first).
  void stop();
  int accepted() const { return accepted_; }  // under the peer's mutex

  // Sends every byte; a failure marks the connection closing.
  static void send_all(PeerConnection& c, const std::vector<uint8_t>& bytes);

 private:
  void run();
  std::mutex& mutex_;
  Hooks hooks_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::list<PeerConnection> connections_;
  int accepted_ = 0;
  std::thread thread_;
};

// The first queued script entry that takes a request with this code (or
// kAny), consumed as its skip and times fields say (times 0: for ever).
template <typename Script>
std::optional<Script> take_script(std::deque<Script>& scripts, uint16_t code, uint16_t any) {
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it->code != any && it->code != code) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    Script s = *it;
    if (it->times == 1) {
      scripts.erase(it);
    } else if (it->times > 1) {
      --it->times;
    }
    return s;
  }
  return std::nullopt;
}

template <typename Entry>
size_t count_requests(const std::vector<Entry>& log, uint16_t code) {
  size_t n = 0;
  for (const Entry& e : log)
    if (e.from_client && !e.sync && e.code == code) ++n;
  return n;
}

// The chosen bytes (as on the wire, or as the peer read them) of every
// logged request with the code.
template <typename Entry>
std::vector<std::vector<uint8_t>> logged_requests(const std::vector<Entry>& log, uint16_t code,
                                                  std::vector<uint8_t> Entry::*bytes) {
  std::vector<std::vector<uint8_t>> out;
  for (const Entry& e : log)
    if (e.from_client && !e.sync && e.code == code) out.push_back(e.*bytes);
  return out;
}

template <typename Entry>
std::vector<uint16_t> logged_request_codes(const std::vector<Entry>& log) {
  std::vector<uint16_t> out;
  for (const Entry& e : log)
    if (e.from_client && !e.sync) out.push_back(e.code);
  return out;
}
