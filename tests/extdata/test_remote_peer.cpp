// The remote file-server test peer itself, spoken to over a raw socket with
// messages built by hand from the byte layouts: framing, packing,
// scrambling, resync, the scripted faults, and the files it keeps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/big_endian.h"
#include "support/remote_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using remote_peer::Fault;
using remote_peer::Peer;
using remote_peer::Script;

struct Fields {
  uint16_t channel = 0;
  uint32_t count = 0;
  uint8_t key_length = 0;
  uint32_t record_count = 0;
  uint32_t record_length = 0;
  uint8_t mode = 0;
  uint8_t flags = 0;
  uint64_t position = 0;
  uint32_t value = 0;
  std::string items[5];
  Bytes tail;  // bytes after the items (sort descriptions, a data block)
};

// A plain request as the client builds it before packing.
Bytes request(uint16_t code, uint16_t sequence, const Fields& f = {}) {
  Bytes m(43, 0);
  put_be16(m.data() + 4, sequence);
  put_be16(m.data() + 6, code);
  put_be16(m.data() + 8, f.channel);
  put_be32(m.data() + 10, f.count);
  m[14] = f.key_length;
  put_be32(m.data() + 15, f.record_count);
  put_be32(m.data() + 19, f.record_length);
  m[23] = f.mode;
  m[24] = f.flags;
  put_be16(m.data() + 25, static_cast<uint16_t>(f.position >> 32));
  put_be32(m.data() + 27, static_cast<uint32_t>(f.position));
  put_be32(m.data() + 31, f.value);
  for (int i = 0; i < 4; ++i) m[35 + i] = static_cast<uint8_t>(f.items[i].size());
  put_be32(m.data() + 39, static_cast<uint32_t>(f.items[4].size()));
  for (const std::string& item : f.items) m.insert(m.end(), item.begin(), item.end());
  m.insert(m.end(), f.tail.begin(), f.tail.end());
  put_be24(m.data() + 1, static_cast<uint32_t>(m.size()));
  return m;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const Bytes& b) const { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }

  // Up to n bytes, what arrived within the time given.
  Bytes read(size_t n, int timeout_ms = 2000) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      uint8_t buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  // One reply: its header, then the body its length gives (data replies).
  Bytes reply(int timeout_ms = 2000) {
    Bytes head = read(4, timeout_ms);
    if (head.size() < 4 || (head[0] & 0x0F) == 1 || head[0] == 2 || head[0] == 8) return head;
    const Bytes body = read(load_be24(head.data() + 1), timeout_ms);
    head.insert(head.end(), body.begin(), body.end());
    return head;
  }

  bool closed_by_peer(int timeout_ms = 2000) {
    read(1, timeout_ms);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

Bytes body_of(const Bytes& reply) { return reply.size() < 4 ? Bytes{} : Bytes(reply.begin() + 4, reply.end()); }

Bytes unpacked(const Bytes& reply) {
  bool ok = true;
  Bytes full = reply;
  if (!full.empty() && full[0] == 4) {
    // A reply's count stands at the end of its body.
    full = remote_peer::unpack_message(reply, 1u << 24, &ok);
    put_be24(full.data() + 1, static_cast<uint32_t>(full.size() - 4));
  }
  EXPECT_TRUE(ok);
  return full;
}

Bytes u32_bytes(uint32_t v) {
  Bytes b(4);
  put_be32(b.data(), v);
  return b;
}

TEST(RemotePeerSession, ServerCheckTaskNumberAndSeedAnswerAtTheirBytes) {
  remote_peer::Options o;
  o.level = 2;
  o.seed = 77;
  Peer peer(o);
  Client c(peer.port());
  ASSERT_TRUE(c.connected());
  Fields check;
  check.mode = 2;
  c.send(request(65, 1, check));
  const Bytes info = body_of(unpacked(c.reply()));
  ASSERT_GE(info.size(), 28u);
  EXPECT_EQ(info[10], 'U');
  EXPECT_EQ(info[11], 0);
  EXPECT_EQ(info[27], 2);

  c.send(request(58, 2));
  const Bytes session = body_of(unpacked(c.reply()));
  ASSERT_EQ(session.size(), 44u);
  EXPECT_EQ(session[29], 77);

  struct Case {
    int64_t configured;
    uint32_t proposed;
    uint32_t answered;
  } cases[] = {{-1, 0, 1}, {-1, 7, 7}, {5, 0, 5}, {9, 7, 9}};
  uint16_t seq = 3;
  for (const Case& k : cases) {
    peer.set_task_number(k.configured);
    Fields f;
    f.items[4].clear();
    Bytes m = request(61, seq++, f);
    put_be32(m.data() + 39, k.proposed);
    c.send(m);
    EXPECT_EQ(body_of(unpacked(c.reply())), u32_bytes(k.answered)) << k.configured << " " << k.proposed;
  }
  // The check request was logged as it came, 43 bytes with the level at 23.
  const auto checks = peer.requests(65);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].size(), 43u);
  EXPECT_EQ(checks[0][23], 2);
}

TEST(RemotePeerFraming, PackedRequestIsUnpackedAndThePackedReplyCountsItsZeros) {
  Peer peer;
  Client c(peer.port());
  Fields make;
  make.record_count = 10;
  make.record_length = 20;
  make.items[0] = "/srv/CUS/CUST";
  c.send(request(1, 1, make));
  EXPECT_EQ(c.reply(), (Bytes{0, 0, 0, 0}));
  Fields open;
  open.channel = 1;
  open.items[0] = "/srv/CUS/CUST";
  c.send(request(7, 2, open));
  const Bytes geometry = body_of(unpacked(c.reply()));
  ASSERT_GE(geometry.size(), 14u);
  EXPECT_EQ(geometry[0], 0);                     // INDEXED
  EXPECT_EQ(load_be32(geometry.data() + 1), 10u);  // capacity
  EXPECT_EQ(load_be16(geometry.data() + 6), 20u);  // record length

  // IND( on channel 1, packed at level 1 as the client sends it.
  c.send(Bytes{0x04, 0x00, 0x00, 0x0C, 0x00, 0x03, 0x00, 0x19, 0x00, 0x01, 0x00, 0x21});
  // Six zero bytes of index come back as their count.
  EXPECT_EQ(c.reply(), (Bytes{0x04, 0x00, 0x00, 0x02, 0x00, 0x06}));
  const auto asked = peer.requests(25);
  ASSERT_EQ(asked.size(), 1u);
  Bytes expected = request(25, 3, open);
  expected.resize(43);
  put_be24(expected.data() + 1, 43);
  expected[35] = 0;
  EXPECT_EQ(asked[0], expected);
  // And the wire bytes are logged as they came.
  const auto log = peer.log();
  ASSERT_FALSE(log.empty());
  bool seen = false;
  for (const auto& e : log)
    if (e.from_client && e.code == 25) seen = e.wire == Bytes{0x04, 0, 0, 0x0C, 0, 3, 0, 0x19, 0, 1, 0, 0x21};
  EXPECT_TRUE(seen);
}

TEST(RemotePeerFraming, MessagesSplitOrJoinedAreTakenWholeAndABadLengthEndsTheConnection) {
  Peer peer;
  Client c(peer.port());
  const Bytes a = request(62, 1);
  const Bytes b = request(64, 2);
  // One message in three pieces, then two in one send.
  c.send(Bytes(a.begin(), a.begin() + 3));
  usleep(50000);
  c.send(Bytes(a.begin() + 3, a.begin() + 20));
  usleep(50000);
  c.send(Bytes(a.begin() + 20, a.end()));
  EXPECT_EQ(c.reply(), (Bytes{0, 0, 0, 0}));
  Bytes joined = b;
  Bytes again = request(70, 3);
  joined.insert(joined.end(), again.begin(), again.end());
  c.send(joined);
  EXPECT_EQ(c.reply(), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(c.reply(), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(peer.request_codes(), (std::vector<uint16_t>{62, 64, 70}));

  // Unknown codes and short messages get error 17 and the connection stays.
  c.send(request(99, 4));
  EXPECT_EQ(c.reply(), (Bytes{1, 0, 0, 17}));
  c.send(Bytes{0, 0, 0, 10, 0, 5, 0, 7, 0, 1});
  EXPECT_EQ(c.reply(), (Bytes{1, 0, 0, 17}));
  // A length below a header's worth loses the framing.
  c.send(Bytes{0, 0, 0, 3});
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(RemotePeerFraming, SyncRequestIsAnsweredWithItsCounter) {
  Peer peer;
  Client c(peer.port());
  c.send(bytes_of(std::string("SYNCREQ") + '\x00' + '\x01'));
  EXPECT_EQ(c.read(9), bytes_of(std::string("SYNCACK") + '\x00' + '\x01'));
  // A sync request split across sends is still one.
  c.send(bytes_of("SYNC"));
  usleep(50000);
  c.send(bytes_of(std::string("REQ") + '\x01' + '\x02'));
  EXPECT_EQ(c.read(9), bytes_of(std::string("SYNCACK") + '\x01' + '\x02'));
  // Anything else led by an 'S' loses the framing.
  c.send(bytes_of("SYNCXXX12"));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(RemotePeerScrambling, KeysAndBlocksReachTheMessageEndAndNoFurther) {
  uint32_t keys[25];
  remote_peer::build_keys(91, keys);
  struct Case {
    size_t length;
    uint16_t sequence;
  } cases[] = {{12, 3}, {13, 3}, {32, 0x10}, {33, 0x11}, {200, 7}};
  for (const Case& k : cases) {
    Bytes m(k.length + 8, 0xAA);  // guard bytes behind the message
    m[0] = 4;
    const Bytes before = m;
    remote_peer::scramble(m.data(), k.length, keys, k.sequence);
    EXPECT_TRUE(std::equal(m.begin() + 1, m.begin() + 12, before.begin() + 1)) << k.length;
    EXPECT_TRUE(std::equal(m.begin() + static_cast<std::ptrdiff_t>(k.length), m.end(),
                           before.begin() + static_cast<std::ptrdiff_t>(k.length)))
        << k.length;
    if (k.length > 12) {
      EXPECT_EQ(m[0], 0x14) << k.length;
      EXPECT_NE(m, before) << k.length;
    } else {
      EXPECT_EQ(m, before);
    }
    remote_peer::scramble(m.data(), k.length, keys, k.sequence);
    EXPECT_EQ(m, before) << k.length;
  }
  // The row is the sequence number modulo 5; bit 0x10 of it takes the row's
  // words forward, else backward: 1 and 16 both use row 1, byte 12 meeting
  // its last and its first word.
  Bytes back(13, 0), forward(13, 0);
  remote_peer::scramble(back.data(), 13, keys, 1);
  remote_peer::scramble(forward.data(), 13, keys, 16);
  EXPECT_EQ(back[12], static_cast<uint8_t>(keys[5 + 4]));
  EXPECT_EQ(forward[12], static_cast<uint8_t>(keys[5 + 0]));
}

}  // namespace
