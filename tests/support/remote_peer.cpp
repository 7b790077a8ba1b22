// The test peer's transport: the listening socket, the poll loop over its
// connections, framing and resync, the script and the log. The message
// layouts are in remote_peer.h; what a request does is in
// remote_peer_requests.cpp.
#include "support/remote_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <stdexcept>

#include "engine/big_endian.h"
#include "support/remote_peer_requests.h"
#include "support/run_kbasic.h"

namespace remote_peer {

namespace {

constexpr size_t kMessageLimit = 16u << 20;
constexpr size_t kSyncBytes = 9;
constexpr char kSyncRequest[] = "SYNCREQ";
constexpr char kSyncAnswer[] = "SYNCACK";
constexpr size_t kSyncWord = 7;
constexpr int kPollTickMs = 100;
constexpr int kSendTimeoutSeconds = 5;
constexpr size_t kReceiveChunk = 65536;

struct Connection {
  int fd = -1;
  int id = 0;
  std::vector<uint8_t> in;
  Session session;
  bool silent = false;
  bool closing = false;
};

}  // namespace

struct Peer::Impl {
  explicit Impl(const Options& o) : server(o) {
    if (o.seed != 0) build_keys(o.seed, keys);
  }
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  ServerState server;
  uint32_t keys[25] = {};
  std::deque<Script> scripts;
  std::function<void(uint16_t, std::vector<uint8_t>&)> filter;
  std::vector<LogEntry> log;
  std::list<Connection> connections;
  int accepted = 0;

  void record(LogEntry e) {
    log.push_back(std::move(e));
    changed.notify_all();
  }

  void send_bytes(Connection& c, std::vector<uint8_t> wire, uint16_t code, uint16_t sequence, bool sync,
                  std::vector<uint8_t> plain = {}) {
    size_t sent = 0;
    while (sent < wire.size()) {
      const ssize_t n = ::send(c.fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        c.closing = true;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    LogEntry e;
    e.from_client = false;
    e.connection = c.id;
    e.wire = std::move(wire);
    e.plain = plain.empty() ? e.wire : std::move(plain);
    e.code = code;
    e.sequence = sequence;
    e.sync = sync;
    record(std::move(e));
  }

  std::vector<uint8_t> frame(const Answer& a, bool scrambled, uint16_t sequence, std::vector<uint8_t>* plain) {
    std::vector<uint8_t> wire(kReplyHeader);
    if (a.kind == Answer::kError) {
      // Complete at its header: never packed nor scrambled.
      wire[0] = a.error_type;
      put_be24(wire.data() + 1, a.number);
      wire.insert(wire.end(), a.body.begin(), a.body.end());
      *plain = wire;
      return wire;
    }
    wire[0] = 0;
    put_be24(wire.data() + 1, static_cast<uint32_t>(a.body.size()));
    wire.insert(wire.end(), a.body.begin(), a.body.end());
    *plain = wire;
    if (server.options.level >= 1 && server.options.pack_replies) wire = pack_message(wire, kReplyHeader);
    if (scrambled) scramble(wire.data(), wire.size(), keys, sequence);
    return wire;
  }

  // The first script entry that takes this request, consumed as it says.
  std::optional<Script> take_script(uint16_t code) {
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->code != kAnyRequest && it->code != code) continue;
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

  void answer(Connection& c, const std::vector<uint8_t>& wire_in) {
    std::vector<uint8_t> plain = wire_in;
    const uint16_t sequence = load_be16(plain.data() + 4);
    const bool scrambled = (plain[0] & 0x10) != 0;
    bool ok = true;
    if (scrambled) {
      if (server.options.seed == 0) ok = false;
      else scramble(plain.data(), plain.size(), keys, sequence);
    }
    if (ok) plain = unpack_message(plain, kMessageLimit, &ok);
    if (ok && plain.size() >= 8) put_be24(plain.data() + 1, static_cast<uint32_t>(plain.size()));
    const uint16_t code = load_be16(plain.data() + 6);
    LogEntry e;
    e.connection = c.id;
    e.wire = wire_in;
    e.plain = plain;
    e.code = code;
    e.sequence = sequence;
    record(std::move(e));
    if (c.silent) return;
    std::vector<uint8_t> reply_plain;
    auto real_answer = [&]() -> Answer {
      if (!ok) {
        Answer bad;
        bad.kind = Answer::kError;
        bad.number = kPeerParameter;
        return bad;
      }
      return answer_request(server, c.session, plain);
    };
    auto send_answer = [&](const Answer& a) {
      if (a.kind == Answer::kNone) return;
      std::vector<uint8_t> wire = frame(a, scrambled && a.kind == Answer::kData, sequence, &reply_plain);
      if (filter) filter(code, wire);
      send_bytes(c, std::move(wire), code, sequence, false, reply_plain);
    };
    const std::optional<Script> s = take_script(code);
    if (!s) {
      send_answer(real_answer());
      return;
    }
    switch (s->fault) {
      case Fault::kCanned:
        send_bytes(c, s->bytes, code, sequence, false);
        return;
      case Fault::kData: {
        Answer a;
        a.body = s->bytes;
        send_answer(a);
        return;
      }
      case Fault::kError: {
        Answer a;
        a.kind = Answer::kError;
        a.error_type = s->error_type;
        a.number = s->error_number;
        a.body = s->bytes;
        send_answer(a);
        return;
      }
      case Fault::kWithhold:
        return;
      case Fault::kSilence:
        c.silent = true;
        return;
      case Fault::kCloseNow:
        c.closing = true;
        return;
      case Fault::kHalfHeader:
      case Fault::kCloseMidBody: {
        Answer a = real_answer();
        if (a.kind == Answer::kNone) a = Answer{};
        std::vector<uint8_t> wire = frame(a, scrambled && a.kind == Answer::kData, sequence, &reply_plain);
        const size_t keep = s->fault == Fault::kHalfHeader ? 2 : kReplyHeader + (wire.size() - kReplyHeader) / 2;
        wire.resize(std::min(keep, wire.size()));
        send_bytes(c, std::move(wire), code, sequence, false, reply_plain);
        if (s->fault == Fault::kHalfHeader) c.silent = true;
        else c.closing = true;
        return;
      }
      case Fault::kSyncAckFirst: {
        std::vector<uint8_t> ack(kSyncAnswer, kSyncAnswer + kSyncWord);
        ack.push_back(0);
        ack.push_back(0);
        send_bytes(c, std::move(ack), 0, 0, true);
        send_answer(real_answer());
        return;
      }
    }
  }

  // Takes every whole message the connection holds.
  void take_messages(Connection& c) {
    while (!c.closing) {
      if (!c.in.empty() && c.in[0] == static_cast<uint8_t>(kSyncRequest[0])) {
        if (c.in.size() < kSyncBytes) return;
        std::vector<uint8_t> sync(c.in.begin(), c.in.begin() + kSyncBytes);
        c.in.erase(c.in.begin(), c.in.begin() + kSyncBytes);
        LogEntry e;
        e.connection = c.id;
        e.wire = sync;
        e.plain = sync;
        e.sync = true;
        record(std::move(e));
        if (std::memcmp(sync.data(), kSyncRequest, kSyncWord) != 0) {
          c.closing = true;  // the framing is lost
          return;
        }
        if (c.silent) continue;
        std::memcpy(sync.data(), kSyncAnswer, kSyncWord);
        send_bytes(c, std::move(sync), 0, 0, true);
        continue;
      }
      if (c.in.size() < kReplyHeader) return;
      const size_t length = load_be24(c.in.data() + 1);
      if (length < 8 || length > kMessageLimit) {
        LogEntry e;
        e.connection = c.id;
        e.wire = c.in;
        e.plain = c.in;
        record(std::move(e));
        c.closing = true;
        return;
      }
      if (c.in.size() < length) return;
      std::vector<uint8_t> message(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(length));
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(length));
      answer(c, message);
    }
  }

  void close(Connection& c) {
    end_session(server, c.session);
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
};

Peer::Peer(Options options) : options_(std::move(options)) {
  if (options_.root.empty()) options_.root = make_temp_dir();
  impl_ = std::make_unique<Impl>(options_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("peer: socket failed");
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options_.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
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

Peer::~Peer() { stop(); }

void Peer::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const char b = 1;
  (void)!::write(wake_pipe_[1], &b, 1);
  thread_.join();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (Connection& c : impl_->connections) impl_->close(c);
  impl_->connections.clear();
  impl_->server.store.flush_all();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = -1;
}

void Peer::run() {
  std::vector<pollfd> fds;
  std::vector<uint8_t> chunk(kReceiveChunk);
  while (!stopping_) {
    fds.clear();
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      for (const Connection& c : impl_->connections) fds.push_back({c.fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), kPollTickMs) < 0 && errno != EINTR) break;
    if (stopping_) break;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval tv{kSendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        Connection c;
        c.fd = fd;
        c.id = ++impl_->accepted;
        c.session.id = c.id;
        impl_->connections.push_back(std::move(c));
      }
    }
    size_t i = 2;
    for (auto it = impl_->connections.begin(); it != impl_->connections.end(); ++i) {
      Connection& c = *it;
      if (i < fds.size() && fds[i].fd == c.fd && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) {
          c.in.insert(c.in.end(), chunk.begin(), chunk.begin() + n);
          impl_->take_messages(c);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.closing = true;
        }
      }
      if (c.closing) {
        impl_->close(c);
        it = impl_->connections.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Peer::script(Script entry) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts.push_back(std::move(entry));
}

void Peer::set_reply_filter(std::function<void(uint16_t, std::vector<uint8_t>&)> filter) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->filter = std::move(filter);
}

void Peer::put_dictionary_record(uint16_t code, const std::string& name, std::vector<uint8_t> record) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->server.dictionary[{code, name}] = std::move(record);
}

void Peer::set_task_number(int64_t number) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->server.task_number = number;
}

std::vector<LogEntry> Peer::log() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

std::vector<std::vector<uint8_t>> Peer::requests(uint16_t code) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::vector<uint8_t>> out;
  for (const LogEntry& e : impl_->log)
    if (e.from_client && !e.sync && e.code == code) out.push_back(e.plain);
  return out;
}

std::vector<uint16_t> Peer::request_codes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<uint16_t> out;
  for (const LogEntry& e : impl_->log)
    if (e.from_client && !e.sync) out.push_back(e.code);
  return out;
}

bool Peer::wait_for_requests(uint16_t code, size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t n = 0;
    for (const LogEntry& e : impl_->log)
      if (e.from_client && !e.sync && e.code == code) ++n;
    return n >= count;
  });
}

int Peer::connections_accepted() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace remote_peer
