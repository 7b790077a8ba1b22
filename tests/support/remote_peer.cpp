// The test peer's transport: the listening socket, the poll loop over its
// connections, framing and resync, the script and the log. The message
// layouts are in remote_peer.h; what a request does is in
// remote_peer_requests.cpp.
#include "support/remote_peer.h"

#include <chrono>
#include <cstring>
#include <deque>

#include "engine/big_endian.h"
#include "support/peer_listener.h"
#include "support/remote_peer_requests.h"
#include "support/run_kbasic.h"

namespace remote_peer {

namespace {

// 16777216 bytes, one more than a 24-bit length can express; it is also the limit given to
// unpacking, where a short message may grow.
constexpr size_t kMessageLimit = 16u << 20;
constexpr size_t kSyncBytes = remote::kSyncMessageSize;
constexpr const char* kSyncRequest = remote::kSyncRequestText;
constexpr const char* kSyncAnswer = remote::kSyncAnswerText;
constexpr size_t kSyncWord = remote::kSyncTextSize;
// What the peer keeps per connection besides the listener's part.
struct Connection {
  // References into the listener's connection and the stored state, put together for one hook call
  // and not kept after it.
  PeerConnection& link;
  Session& session;
  bool& silent;
};

// Lives in the states map under the connection's id, so silence lasts from one hook call to the
// next.
struct ConnectionState {
  Session session;
  bool silent = false;
};

}  // namespace

// The state behind Peer, guarded by the mutex: hooks enter with it held, and Peer's methods lock
// it before touching these fields. The methods here do not lock. A request passes from
// take_messages() to answer(), which logs it, consults the script, and sends a reply through
// frame() and send_bytes().
struct Peer::Impl {
  explicit Impl(const Options& o) : server(o) {
    // Without a seed no keys are built, and answer() turns scrambled requests down with an error.
    if (o.seed != 0) build_keys(o.seed, keys);
  }
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  ServerState server;
  uint32_t keys[25] = {};
  std::deque<Script> scripts;
  std::function<void(uint16_t, std::vector<uint8_t>&)> filter;
  std::vector<LogEntry> log;
  std::map<int, ConnectionState> states;
  std::unique_ptr<PeerListener> listener;

  // Waiters are woken even when the log is off; they check their own condition again.
  void record(LogEntry e) {
    if (server.options.keep_log) log.push_back(std::move(e));
    changed.notify_all();
  }

  void send_bytes(Connection& c, std::vector<uint8_t> wire, uint16_t code, uint16_t sequence, bool sync,
                  std::vector<uint8_t> plain = {}) {
    // Sending comes first because the bytes are moved into the log entry afterwards. An empty
    // plain means the wire bytes were readable as they are.
    PeerListener::send_all(c.link, wire);
    LogEntry e;
    e.from_client = false;
    e.connection = c.link.id;
    e.wire = std::move(wire);
    e.plain = plain.empty() ? e.wire : std::move(plain);
    e.code = code;
    e.sequence = sequence;
    e.sync = sync;
    record(std::move(e));
  }

  // Builds the header and body of a reply. The three bytes after the type hold the body's length
  // in a data reply, 0 0 5 for five bytes, but the error number in an error reply. The readable
  // copy is taken before packing and scrambling, so the log can show both forms.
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
    // Packed first and scrambled second, the reverse of how answer() undoes a request.
    if (server.options.level >= 1 && server.options.pack_replies) wire = pack_message(wire, kReplyHeader);
    if (scrambled) scramble(wire.data(), wire.size(), keys, sequence);
    return wire;
  }

  // Needs at least 8 bytes, which take_messages() ensures, because the sequence at offset 4 is
  // read before anything is checked.
  void answer(Connection& c, const std::vector<uint8_t>& wire_in) {
    std::vector<uint8_t> plain = wire_in;
    // Taken from the message as it arrived, since unscrambling needs it as input.
    const uint16_t sequence = load_be16(plain.data() + 4);
    const bool scrambled = (plain[0] & remote::kTypeScrambled) != 0;
    bool ok = true;
    if (scrambled) {
      if (server.options.seed == 0) ok = false;
      else scramble(plain.data(), plain.size(), keys, sequence);
    }
    if (ok) plain = unpack_message(plain, kMessageLimit, &ok);
    // The length field still holds the packed size; a 40-byte message that unpacks to 100 bytes
    // now says 100.
    if (ok && plain.size() >= 8) put_be24(plain.data() + 1, static_cast<uint32_t>(plain.size()));
    const uint16_t code = load_be16(plain.data() + 6);
    LogEntry e;
    e.connection = c.link.id;
    e.wire = wire_in;
    e.plain = plain;
    e.code = code;
    e.sequence = sequence;
    // Logged before the silence test and the script, so tests can also wait for requests that get
    // no reply.
    record(std::move(e));
    if (c.silent) return;
    std::vector<uint8_t> reply_plain;
    // Deferred in a lambda because carrying out a request can change the server's state: the
    // canned, data, error, withhold, silence and close-now faults leave it undone.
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
      // The filter gets the final wire bytes and may change them; the readable copy in the log is
      // from before that.
      if (filter) filter(code, wire);
      send_bytes(c, std::move(wire), code, sequence, false, reply_plain);
    };
    const std::optional<Script> s = take_script(scripts, code, kAnyRequest);
    if (!s) {
      send_answer(real_answer());
      return;
    }
    switch (s->fault) {
      case Fault::kCanned:
        // Goes out exactly as scripted, without framing or the filter.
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
      // Drops this one reply, while the silence below also covers later requests on the
      // connection.
      case Fault::kWithhold:
        return;
      case Fault::kSilence:
        c.silent = true;
        return;
      case Fault::kCloseNow:
        c.link.closing = true;
        return;
      case Fault::kHalfHeader:
      case Fault::kCloseMidBody: {
        Answer a = real_answer();
        // A request that has no answer gets an empty data reply here, so that there is something
        // to cut.
        if (a.kind == Answer::kNone) a = Answer{};
        std::vector<uint8_t> wire = frame(a, scrambled && a.kind == Answer::kData, sequence, &reply_plain);
        // Keeps 2 bytes of the header, or the header and half the body: 5 bytes of a 10-byte body.
        // The connection then falls silent in the first case and closes in the second.
        const size_t keep = s->fault == Fault::kHalfHeader ? 2 : kReplyHeader + (wire.size() - kReplyHeader) / 2;
        wire.resize(std::min(keep, wire.size()));
        send_bytes(c, std::move(wire), code, sequence, false, reply_plain);
        if (s->fault == Fault::kHalfHeader) c.silent = true;
        else c.link.closing = true;
        return;
      }
      case Fault::kSyncAckFirst: {
        // A sync answer nobody asked for, sent ahead of the real reply.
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
    // One receive may hold several messages or part of one. An incomplete message stays in the
    // buffer until the next received hook.
    while (!c.link.closing) {
      if (!c.link.in.empty() && c.link.in[0] == static_cast<uint8_t>(kSyncRequest[0])) {
        if (c.link.in.size() < kSyncBytes) return;
        std::vector<uint8_t> sync(c.link.in.begin(), c.link.in.begin() + kSyncBytes);
        c.link.in.erase(c.link.in.begin(), c.link.in.begin() + kSyncBytes);
        LogEntry e;
        e.connection = c.link.id;
        e.wire = sync;
        e.plain = sync;
        e.sync = true;
        record(std::move(e));
        // The first byte alone led here, so the whole word is compared now.
        if (std::memcmp(sync.data(), kSyncRequest, kSyncWord) != 0) {
          c.link.closing = true;  // the framing is lost
          return;
        }
        // A silent connection still has its messages consumed and logged.
        if (c.silent) continue;
        // Replaces the word alone, so the bytes after it go back as the client sent them.
        std::memcpy(sync.data(), kSyncAnswer, kSyncWord);
        send_bytes(c, std::move(sync), 0, 0, true);
        continue;
      }
      if (c.link.in.size() < kReplyHeader) return;
      // In a request the length covers the header too, hence the minimum of 8; in a data reply it
      // counts the body alone.
      const size_t length = load_be24(c.link.in.data() + 1);
      if (length < 8 || length > kMessageLimit) {
        // With a wrong length the start of the next message is unknown, so the whole buffer is
        // logged and the connection closed.
        LogEntry e;
        e.connection = c.link.id;
        e.wire = c.link.in;
        e.plain = c.link.in;
        record(std::move(e));
        c.link.closing = true;
        return;
      }
      if (c.link.in.size() < length) return;
      std::vector<uint8_t> message(c.link.in.begin(), c.link.in.begin() + static_cast<std::ptrdiff_t>(length));
      c.link.in.erase(c.link.in.begin(), c.link.in.begin() + static_cast<std::ptrdiff_t>(length));
      answer(c, message);
    }
  }

  // The first message creates the state; later calls find the same entry.
  Connection connection(PeerConnection& link) {
    ConnectionState& st = states[link.id];
    st.session.id = link.id;
    return Connection{link, st.session, st.silent};
  }
};

Peer::Peer(Options options) : options_(std::move(options)) {
  // Filled in before Impl copies the options into the server's state.
  if (options_.root.empty()) options_.root = make_temp_dir();
  impl_ = std::make_unique<Impl>(options_);
  PeerListener::Hooks hooks;
  hooks.received = [this](PeerConnection& link) {
    Connection c = impl_->connection(link);
    impl_->take_messages(c);
  };
  hooks.closed = [this](PeerConnection& link) {
    auto it = impl_->states.find(link.id);
    // A connection that sent nothing has no state and no session to end.
    if (it == impl_->states.end()) return;
    end_session(impl_->server, it->second.session);
    impl_->states.erase(it);
  };
  // Made last, because its thread can call the hooks at once and they use impl_.
  impl_->listener = std::make_unique<PeerListener>(options_.port, impl_->mutex, std::move(hooks));
  port_ = impl_->listener->port();
}

Peer::~Peer() { stop(); }

void Peer::stop() {
  // Must come before the lock, since the listener takes the same mutex while closing connections.
  // After it no request can run, so the flush sees the final state.
  impl_->listener->stop();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->server.store.flush_all();
}

// Turns a kind of bad reply into a script entry for one request code. Most are canned bytes, which
// bypass framing, so header and body can contradict each other.
Script hostile(Hostile kind, uint16_t code) {
  std::vector<uint8_t> geometry(14, 0);
  put_be16(geometry.data() + 6, 20);  // record length
  put_be16(geometry.data() + 8, 512);
  // Adds a header with the true length, so that the wrong value sits in the body alone.
  auto data_of = [](std::vector<uint8_t> body) {
    std::vector<uint8_t> wire(kReplyHeader, 0);
    put_be24(wire.data() + 1, static_cast<uint32_t>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
    return wire;
  };
  switch (kind) {
    // Announces 16777215 bytes and delivers four.
    case Hostile::kHugeLength: return canned(code, {0, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4});
    case Hostile::kPackedPastBuffer: return canned(code, {remote::kTypePacked, 0, 0, 2, 0xFF, 0xFF});
    case Hostile::kUnknownType: return canned(code, {7, 0, 0, 2, 0, 0});
    case Hostile::kCloseMidBody: return fault(code, Fault::kCloseMidBody);
    case Hostile::kHalfHeaderSilence: return fault(code, Fault::kHalfHeader);
    case Hostile::kKeyLength200:
      geometry[5] = 200;
      return canned(code, data_of(geometry));
    case Hostile::kDeviceNumber99: {
      // Device number 99, then a path length of 4 and "/srv", followed by the geometry.
      std::vector<uint8_t> body = {99, 4, '/', 's', 'r', 'v'};
      body.insert(body.end(), geometry.begin(), geometry.end());
      return canned(code, data_of(body));
    }
    case Hostile::kError107WithoutBody: return canned(code, {remote::kTypeError, 0, 0, 107});
  }
  return fault(code, Fault::kSilence);
}

// Entries queue in order, and the first that fits a request is used.
void Peer::script(Script entry) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts.push_back(std::move(entry));
}

// Replaces the earlier filter. It runs with the mutex held, so it must not call methods of Peer
// that lock.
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
  return logged_requests(impl_->log, code, &LogEntry::plain);
}

std::vector<uint16_t> Peer::request_codes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return logged_request_codes(impl_->log);
}

// Counts from the start of the log, not from the call, so requests already logged satisfy it at
// once. The wait releases the mutex, which lets the peer's thread go on. It relies on keep_log:
// without it the log stays empty.
bool Peer::wait_for_requests(uint16_t code, size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return count_requests(impl_->log, code) >= count; });
}

int Peer::connections_accepted() const {
  // The listener's thread changes the counter under this mutex.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->listener->accepted();
}

}  // namespace remote_peer
