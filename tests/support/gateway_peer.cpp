// The gateway test peer's transport: the listening socket, the poll loop over
// its connections, greeting, login, framing and "PLEASESYNC", the script
// and the log. Layouts in extdata/gateway_protocol.h; what a table request
// does is in gateway_peer_tables.cpp.
#include "support/gateway_peer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "engine/big_endian.h"
#include "extdata/gateway_protocol.h"
#include "support/gateway_peer_tables.h"
#include "support/peer_listener.h"

namespace gateway_peer {

namespace {

using namespace gateway;

constexpr size_t kHalfHeaderBytes = 5;

// Kept in Impl::states by link id, since a Connection is built afresh for each hook call. Once
// silent is set, nothing here clears it.
struct ConnectionState {
  Session session;
  bool silent = false;
  std::optional<std::vector<uint8_t>> withheld;  // sent after the next PLEASESYNC
  uint16_t withheld_code = 0;
};

// The listener's part of a connection and the peer's.
struct Connection {
  PeerConnection& link;
  ConnectionState& state;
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

// Walks the message from byte 4, past length and code. Each field is checked against m.size()
// before it is read; one that runs over the end returns false with *out partly filled, and
// login_answer then drops it.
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
  // SCOTT/AB gives the user SCOTT and the password that AB unscrambles to. Without a slash,
  // substr(0, npos) makes the whole login the user and the password stays empty.
  const size_t slash = out->login.find('/');
  out->user = out->login.substr(0, slash);
  if (slash != std::string::npos) out->password = unscramble_password(out->login.substr(slash + 1));
  return true;
}

}  // namespace

// The mutex covers what the tests and the listener's hooks share. Peer's accessors such as log()
// lock it; the methods here and the hooks do not, and the listener is handed the same mutex.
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
  std::map<int, ConnectionState> states;
  // Declared last so that it is destroyed first, while the mutex and the states its hooks use
  // still exist.
  std::unique_ptr<PeerListener> listener;

  // Entries are only appended, so an index into the log stays good; GatewayInstallation keeps one
  // as its mark. The notify wakes wait_for_requests, which then counts again.
  void record(LogEntry e) {
    log.push_back(std::move(e));
    changed.notify_all();
  }

  void send_bytes(Connection& c, std::vector<uint8_t> wire, uint16_t code, bool sync) {
    PeerListener::send_all(c.link, wire);
    LogEntry e;
    e.from_client = false;
    e.connection = c.link.id;
    e.wire = std::move(wire);
    e.code = code;
    e.sync = sync;
    record(std::move(e));
  }

  // The login replies up to and including the one that ends this login.
  std::vector<uint8_t> login_answer(const std::vector<uint8_t>& m) {
    Login l;
    if (!parse_login(m, &l)) return header(kGwHeaderSize, 0xFF000000u, 0);  // type 255: not a login
    logins.push_back(l);
    std::vector<uint8_t> wire;
    // Message replies pile up in one buffer until a reply of another type ends the login. An empty
    // queue supplies a type 0 accept, so the loop ends: one queued message gives two headers, the
    // first followed by its text.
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

  // Carries the request out, so a table changes even when answer() then withholds, halves or cuts
  // the reply. kCanned, kStatus, kSilence and kCloseNow do not come here and leave the tables as
  // they were.
  std::vector<uint8_t> real_reply(Connection& c, uint16_t code, const std::vector<uint8_t>& m, bool* none) {
    *none = false;
    if (code == kGwLogin) return login_answer(m);
    const Answer a = answer_table_request(server, c.state.session, m);
    *none = a.none;
    return reply_bytes(a);
  }

  // The request is logged before anything can stop it, so tests see what a silent connection was
  // sent. The silent check comes before take_script, so such requests use up no script.
  void answer(Connection& c, const std::vector<uint8_t>& m) {
    const uint16_t code = load_be16(m.data() + 2);
    LogEntry e;
    e.connection = c.link.id;
    e.wire = m;
    e.code = code;
    record(std::move(e));
    if (c.state.silent) return;
    const std::optional<Script> s = take_script(scripts, code, kAnyRequest);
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
        c.state.withheld = real_reply(c, code, m, &none);
        c.state.withheld_code = code;
        return;
      case Fault::kSilence:
        c.state.silent = true;
        return;
      case Fault::kCloseNow:
        c.link.closing = true;
        return;
      case Fault::kHalfHeader: {
        std::vector<uint8_t> wire = real_reply(c, code, m, &none);
        wire.resize(std::min(wire.size(), kHalfHeaderBytes));
        send_bytes(c, std::move(wire), code, false);
        c.state.silent = true;
        return;
      }
      // The length is rewritten so that the frame is whole and only the row inside it is short: 18
      // bytes become 17, with 17 in the length field. A reply without data goes out unchanged.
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

  // link.in is a stream that may hold part of a message or several. Whole ones are taken off the
  // front and a partial one waits for the next received hook. closing is tested on each pass, so
  // kCloseNow leaves later messages unanswered.
  void take_messages(Connection& c) {
    while (!c.link.closing) {
      // This byte may also be the high half of a length, as P is 0x50 and 0x5000 is 20480. The
      // choice waits for kGwSyncSize bytes, and a mismatch falls through to the request path.
      if (!c.link.in.empty() && c.link.in[0] == static_cast<uint8_t>(kGwSyncRequest[0])) {
        if (c.link.in.size() < kGwSyncSize) return;
        if (std::memcmp(c.link.in.data(), kGwSyncRequest, kGwSyncSize) == 0) {
          LogEntry e;
          e.connection = c.link.id;
          e.wire.assign(c.link.in.begin(), c.link.in.begin() + kGwSyncSize);
          e.sync = true;
          record(std::move(e));
          c.link.in.erase(c.link.in.begin(), c.link.in.begin() + kGwSyncSize);
          if (c.state.silent) continue;
          send_bytes(c, std::vector<uint8_t>(kGwSyncAnswer, kGwSyncAnswer + kGwSyncSize), 0, true);
          if (c.state.withheld) {
            send_bytes(c, std::move(*c.state.withheld), c.state.withheld_code, false);
            c.state.withheld.reset();
          }
          continue;
        }
      }
      if (c.link.in.size() < 2) return;
      // A request shorter than 10 bytes still brings 10.
      const size_t length = std::max<size_t>(load_be16(c.link.in.data()), kGwMinimumSend);
      if (c.link.in.size() < length) return;
      std::vector<uint8_t> message(c.link.in.begin(), c.link.in.begin() + static_cast<std::ptrdiff_t>(length));
      c.link.in.erase(c.link.in.begin(), c.link.in.begin() + static_cast<std::ptrdiff_t>(length));
      answer(c, message);
    }
  }

  // The first call for an id creates its state. References into a std::map survive other
  // insertions, so st stays valid while other connections come.
  Connection connection(PeerConnection& link) {
    ConnectionState& st = states[link.id];
    st.session.id = link.id;
    return Connection{link, st};
  }
};

Peer::Peer(Options options) : options_(std::move(options)) {
  impl_ = std::make_unique<Impl>(options_);
  PeerListener::Hooks hooks;
  hooks.accepted = [this](PeerConnection& link) {
    Connection c = impl_->connection(link);
    std::string greeting = impl_->options.greeting;
    greeting.resize(kGwHeaderSize, ' ');
    impl_->send_bytes(c, std::vector<uint8_t>(greeting.begin(), greeting.end()), 0, false);
    // A gateway that needs no login still answers as a login would: the
    // client reads that reply before its first request.
    if (!greeting.empty() && greeting[0] == static_cast<char>(kGwNoLoginGreeting)) {
      std::vector<uint8_t> accept = header(kGwHeaderSize, 0, impl_->options.session_value);
      impl_->send_bytes(c, std::move(accept), kGwLogin, false);
    }
  };
  hooks.received = [this](PeerConnection& link) {
    Connection c = impl_->connection(link);
    impl_->take_messages(c);
  };
  // Ending the table session frees the connection's row locks; left behind, they would keep
  // answering kStatusBusy to others.
  hooks.closed = [this](PeerConnection& link) {
    auto it = impl_->states.find(link.id);
    if (it == impl_->states.end()) return;
    end_table_session(impl_->server, it->second.session);
    impl_->states.erase(it);
  };
  // Created after impl_ and the hooks are ready, since the hooks reach everything through impl_.
  // With options_.port 0, the port in use is known only from the listener.
  impl_->listener = std::make_unique<PeerListener>(options_.port, impl_->mutex, std::move(hooks));
  port_ = impl_->listener->port();
}

Peer::~Peer() { stop(); }

void Peer::stop() { impl_->listener->stop(); }

// Columns are cut or padded to their width because keys are joined without separators: a short
// value would shift the key parts behind it.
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

void Peer::put_text_table(const std::string& name, TextTable table) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::map<std::string, TextRow> rows;
  // Map keys cannot be changed in place, so the rows are rebuilt under padded keys. With key_width
  // 2, ABC and ABD both become AB and the later one, ABD, stays.
  for (auto& [key, row] : table.rows) {
    std::string k = key;
    k.resize(table.key_width, ' ');
    rows[k] = std::move(row);
  }
  table.rows = std::move(rows);
  impl_->server.texts[name] = std::move(table);
}

std::optional<TextTable> Peer::text_table(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->server.texts.find(name);
  if (it == impl_->server.texts.end()) return std::nullopt;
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
  return logged_requests(impl_->log, code, &LogEntry::wire);
}

std::vector<uint16_t> Peer::request_codes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return logged_request_codes(impl_->log);
}

std::vector<Login> Peer::logins() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->logins;
}

// Counts from the start of the log, so requests already made count too and the call may return at
// once. False means the time ran out first.
bool Peer::wait_for_requests(uint16_t code, size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return count_requests(impl_->log, code) >= count; });
}

uint16_t Peer::ctc_value() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->server.ctc;
}

}  // namespace gateway_peer
