// The gateway test peer's transport: the listening socket, the poll loop over
// its connections, greeting, login, framing and "PLEASESYNC", the script
// and the log. Layouts in extdata/gateway_protocol.h; what a table request
// does is in gateway_peer_tables.cpp.
#include "support/gateway_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>

#include "engine/big_endian.h"
#include "extdata/gateway_protocol.h"
#include "support/gateway_peer_tables.h"

namespace gateway_peer {

namespace {

using namespace gateway;

constexpr int kPollTickMs = 100;
constexpr int kSendTimeoutSeconds = 5;
constexpr size_t kReceiveChunk = 65536;
constexpr size_t kHalfHeaderBytes = 5;

struct Connection {
  int fd = -1;
  int id = 0;
  std::vector<uint8_t> in;
  Session session;
  bool silent = false;
  bool closing = false;
  std::optional<std::vector<uint8_t>> withheld;  // sent after the next PLEASESYNC
  std::optional<uint16_t> withheld_code;
};

std::vector<uint8_t> header(uint16_t length, uint32_t status, uint32_t extended) {
  std::vector<uint8_t> h(kGwHeaderSize);
  put_be16(h.data(), length);
  put_be32(h.data() + 2, status);
  put_be32(h.data() + 6, extended);
  return h;
}

std::vector<uint8_t> reply_bytes(const Answer& a) {
  std::vector<uint8_t> wire = header(static_cast<uint16_t>(kGwHeaderSize + a.data.size()), a.status, a.extended);
  wire.insert(wire.end(), a.data.begin(), a.data.end());
  return wire;
}

bool parse_login(const std::vector<uint8_t>& m, Login* out) {
  size_t at = 4;
  auto byte = [&](uint8_t* v) {
    if (at >= m.size()) return false;
    *v = m[at++];
    return true;
  };
  auto text = [&](std::string* s) {
    uint8_t n = 0;
    if (!byte(&n) || at + n > m.size()) return false;
    s->assign(reinterpret_cast<const char*>(m.data() + at), n);
    at += n;
    return true;
  };
  uint8_t zero = 0;
  if (!byte(&zero) || !byte(&out->option) || !text(&out->login) || !text(&out->client) || !text(&out->database) ||
      !byte(&out->waitlock) || at + 5 > m.size())
    return false;
  out->session_value = load_be32(m.data() + at);
  out->numeric_nulls = m[at + 4];
  const size_t slash = out->login.find('/');
  out->user = out->login.substr(0, slash);
  if (slash != std::string::npos) out->password = unscramble_password(out->login.substr(slash + 1));
  return true;
}

}  // namespace

struct Peer::Impl {
  explicit Impl(const Options& o) : options(o), login_replies(o.login_replies.begin(), o.login_replies.end()) {}
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Options options;
  Server server;
  std::deque<LoginReply> login_replies;
  std::deque<Script> scripts;
  std::vector<LogEntry> log;
  std::vector<Login> logins;
  std::list<Connection> connections;
  int accepted = 0;

  void record(LogEntry e) {
    log.push_back(std::move(e));
    changed.notify_all();
  }

  void send_bytes(Connection& c, std::vector<uint8_t> wire, uint16_t code, bool sync) {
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
    e.code = code;
    e.sync = sync;
    record(std::move(e));
  }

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

  // The login replies up to and including the one that ends this login.
  std::vector<uint8_t> login_answer(const std::vector<uint8_t>& m) {
    Login l;
    if (!parse_login(m, &l)) return header(kGwHeaderSize, 0xFF000000u, 0);  // type 255: not a login
    logins.push_back(l);
    std::vector<uint8_t> wire;
    while (true) {
      LoginReply r;
      if (login_replies.empty()) {
        r.value = options.session_value;
      } else {
        r = login_replies.front();
        login_replies.pop_front();
      }
      std::vector<uint8_t> h = header(static_cast<uint16_t>(kGwHeaderSize + r.text.size()), 0, r.value);
      h[2] = r.type;
      h.insert(h.end(), r.text.begin(), r.text.end());
      wire.insert(wire.end(), h.begin(), h.end());
      if (r.type != kGwLoginMessage) return wire;
    }
  }

  std::vector<uint8_t> real_reply(Connection& c, uint16_t code, const std::vector<uint8_t>& m, bool* none) {
    *none = false;
    if (code == kGwLogin) return login_answer(m);
    const Answer a = answer_table_request(server, c.session, m);
    *none = a.none;
    return reply_bytes(a);
  }

  void answer(Connection& c, const std::vector<uint8_t>& m) {
    const uint16_t code = load_be16(m.data() + 2);
    LogEntry e;
    e.connection = c.id;
    e.wire = m;
    e.code = code;
    record(std::move(e));
    if (c.silent) return;
    const std::optional<Script> s = take_script(code);
    bool none = false;
    if (!s) {
      std::vector<uint8_t> wire = real_reply(c, code, m, &none);
      if (!none) send_bytes(c, std::move(wire), code, false);
      return;
    }
    switch (s->fault) {
      case Fault::kCanned:
        send_bytes(c, s->bytes, code, false);
        return;
      case Fault::kStatus: {
        Answer a;
        a.status = s->status;
        a.extended = s->extended;
        a.data = s->bytes;
        send_bytes(c, reply_bytes(a), code, false);
        return;
      }
      case Fault::kWithholdUntilSync:
        c.withheld = real_reply(c, code, m, &none);
        c.withheld_code = code;
        return;
      case Fault::kSilence:
        c.silent = true;
        return;
      case Fault::kCloseNow:
        c.closing = true;
        return;
      case Fault::kHalfHeader: {
        std::vector<uint8_t> wire = real_reply(c, code, m, &none);
        wire.resize(std::min(wire.size(), kHalfHeaderBytes));
        send_bytes(c, std::move(wire), code, false);
        c.silent = true;
        return;
      }
      case Fault::kCutRow: {
        std::vector<uint8_t> wire = real_reply(c, code, m, &none);
        if (wire.size() > kGwHeaderSize) {
          wire.pop_back();
          put_be16(wire.data(), static_cast<uint16_t>(wire.size()));
        }
        send_bytes(c, std::move(wire), code, false);
        return;
      }
    }
  }

  void take_messages(Connection& c) {
    while (!c.closing) {
      if (!c.in.empty() && c.in[0] == static_cast<uint8_t>(kGwSyncRequest[0])) {
        if (c.in.size() < kGwSyncSize) return;
        if (std::memcmp(c.in.data(), kGwSyncRequest, kGwSyncSize) == 0) {
          LogEntry e;
          e.connection = c.id;
          e.wire.assign(c.in.begin(), c.in.begin() + kGwSyncSize);
          e.sync = true;
          record(std::move(e));
          c.in.erase(c.in.begin(), c.in.begin() + kGwSyncSize);
          if (c.silent) continue;
          send_bytes(c, std::vector<uint8_t>(kGwSyncAnswer, kGwSyncAnswer + kGwSyncSize), 0, true);
          if (c.withheld) {
            send_bytes(c, std::move(*c.withheld), *c.withheld_code, false);
            c.withheld.reset();
          }
          continue;
        }
      }
      if (c.in.size() < 2) return;
      // A request shorter than 10 bytes still brings 10.
      const size_t length = std::max<size_t>(load_be16(c.in.data()), kGwMinimumSend);
      if (c.in.size() < length) return;
      std::vector<uint8_t> message(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(length));
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(length));
      answer(c, message);
    }
  }

  void close(Connection& c) {
    end_table_session(server, c.session);
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
};

Peer::Peer(Options options) : options_(std::move(options)) {
  impl_ = std::make_unique<Impl>(options_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("gateway peer: socket failed");
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options_.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("gateway peer: bind failed");
  }
  socklen_t n = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("gateway peer: pipe failed");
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
        std::string greeting = impl_->options.greeting;
        greeting.resize(kGwHeaderSize, ' ');
        impl_->send_bytes(impl_->connections.back(), std::vector<uint8_t>(greeting.begin(), greeting.end()), 0, false);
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

void Peer::put_table(const std::string& name, Table table) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& row : table.rows)
    for (size_t i = 0; i < row.size() && i < table.columns.size(); ++i) row[i].resize(table.columns[i].width, ' ');
  impl_->server.tables[name] = std::move(table);
}

std::optional<Table> Peer::table(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->server.tables.find(name);
  if (it == impl_->server.tables.end()) return std::nullopt;
  return it->second;
}

void Peer::script(Script entry) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts.push_back(std::move(entry));
}

std::vector<LogEntry> Peer::log() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

std::vector<std::vector<uint8_t>> Peer::requests(uint16_t code) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::vector<uint8_t>> out;
  for (const LogEntry& e : impl_->log)
    if (e.from_client && !e.sync && e.code == code) out.push_back(e.wire);
  return out;
}

std::vector<uint16_t> Peer::request_codes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<uint16_t> out;
  for (const LogEntry& e : impl_->log)
    if (e.from_client && !e.sync) out.push_back(e.code);
  return out;
}

std::vector<Login> Peer::logins() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->logins;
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

uint16_t Peer::ctc_value() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->server.ctc;
}

}  // namespace gateway_peer
