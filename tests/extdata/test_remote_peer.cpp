// The remote file-server test peer itself, spoken to over a raw socket with
// messages built by hand from the byte layouts: framing, packing,
// scrambling, resync, the scripted faults, and the files it keeps.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/big_endian.h"
#include "support/byte_text.h"
#include "support/peer_client.h"
#include "support/remote_peer.h"
#include "support/run_kbasic.h"

namespace {

using Bytes = std::vector<uint8_t>;
using remote_peer::Fault;
using remote_peer::Peer;
using remote_peer::Script;

// What a test puts into a request; the defaults give a bare one with everything zero. In the tests
// below the items are a path, a second path or name, a key, a sort name and the record.
struct Fields {
  uint16_t channel = 0;
  uint32_t count = 0;
  uint8_t key_length = 0;
  uint32_t record_count = 0;
  uint32_t record_length = 0;
  uint8_t mode = 0;
  uint8_t flags = 0;
  // Only the low 48 bits travel, the high 16 of them at bytes 25-26 and the low 32 at 27-30.
  uint64_t position = 0;
  uint32_t value = 0;
  // The first four have one-byte lengths at 35-38, so each must stay within 255 bytes; the fifth
  // has a four-byte length at 39.
  std::string items[5];
  Bytes tail;  // bytes after the items (sort descriptions, a data block)
};

// A plain request as the client builds it before packing.
Bytes request(uint16_t code, uint16_t sequence, const Fields& f = {}) {
  // The fixed part is 43 bytes. Byte 0 stays 0, the plain type.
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
  // Some requests use bytes 39-42 for another number, such as a proposed task number or a length
  // to read. Their tests overwrite this field after the request is built.
  put_be32(m.data() + 39, static_cast<uint32_t>(f.items[4].size()));
  for (const std::string& item : f.items) m.insert(m.end(), item.begin(), item.end());
  m.insert(m.end(), f.tail.begin(), f.tail.end());
  // Stamped last because a request's length counts the whole message, header included. A test that
  // resizes the message afterwards has to stamp it again.
  put_be24(m.data() + 1, static_cast<uint32_t>(m.size()));
  return m;
}

// Adds the reply framing to the raw socket client and makes a failed send a test failure.
class Client : public PeerClient {
 public:
  using PeerClient::PeerClient;
  // ASSERT_TRUE leaves this function only; the calling test runs on after a failed send.
  void send(const Bytes& b) const { ASSERT_TRUE(PeerClient::send(b)); }
  // One reply: its header, then the body its length gives (data replies).
  Bytes reply(int timeout_ms = 2000) {
    Bytes head = read(4, timeout_ms);
    // These types do not use bytes 1-3 as a body length. {1, 0, 0, 12} is error 12, and reading on
    // would wait for 12 bytes that do not come. The mask lets a type with the 0x10 scrambling bit
    // be judged by its low half. A header cut short is returned as it is.
    if (head.size() < 4 || (head[0] & 0x0F) == 1 || head[0] == 2 || head[0] == 8) return head;
    const Bytes body = read(load_be24(head.data() + 1), timeout_ms);
    head.insert(head.end(), body.begin(), body.end());
    return head;
  }
};

// A reply without a whole header gives an empty body, so callers check the size before they index
// it.
Bytes body_of(const Bytes& reply) { return reply.size() < 4 ? Bytes{} : Bytes(reply.begin() + 4, reply.end()); }

// Brings a packed reply to its plain form, so tests can compare replies without knowing whether
// the peer packed them. A scrambled type such as 0x14 passes through untouched and has to be
// unscrambled first.
Bytes unpacked(const Bytes& reply) {
  bool ok = true;
  Bytes full = reply;
  if (!full.empty() && full[0] == 4) {
    // A reply's count stands at the end of its body.
    full = remote_peer::unpack_message(reply, 1u << 24, &ok);
    // The length has to match the restored body. It leaves out the 4 header bytes, as a reply's
    // length does.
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
  // The bytes up to 27 are read next, so a shorter answer must stop the test here.
  ASSERT_GE(info.size(), 28u);
  EXPECT_EQ(info[10], 'U');
  EXPECT_EQ(info[11], 0);
  EXPECT_EQ(info[27], 2);

  c.send(request(58, 2));
  const Bytes session = body_of(unpacked(c.reply()));
  ASSERT_EQ(session.size(), 44u);
  EXPECT_EQ(session[29], 77);

  // A configured number of -1 leaves the choice to the proposal; any other is answered whatever
  // was proposed, so 9 configured and 7 proposed gives 9.
  struct Case {
    int64_t configured;
    uint32_t proposed;
    uint32_t answered;
  } cases[] = {{-1, 0, 0}, {-1, 7, 7}, {5, 0, 5}, {9, 7, 9}};
  uint16_t seq = 3;
  for (const Case& k : cases) {
    peer.set_task_number(k.configured);
    Fields f;
    f.items[4].clear();
    Bytes m = request(61, seq++, f);
    // The proposal takes the place of the fifth item's length, so it is written after request()
    // has filled that field, and no item may follow.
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

// A task number request with its proposal in bytes 39-42.
Bytes task_number_request(uint16_t sequence, uint32_t proposed) {
  Bytes m = request(61, sequence);
  put_be32(m.data() + 39, proposed);
  return m;
}

// Each live session holds the number it was answered; a proposal of a held
// number is answered with the next one that is free, and the number is free
// again once its session's connection ends.
TEST(RemotePeerSession, TaskNumberHeldByALiveSessionIsRefused) {
  Peer peer;
  Client a(peer.port());
  Client b(peer.port());
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(b.connected());
  a.send(task_number_request(1, 0));
  // a now holds 0, so b's proposal of 0 moves on to 1.
  EXPECT_EQ(body_of(unpacked(a.reply())), u32_bytes(0));
  b.send(task_number_request(1, 0));
  EXPECT_EQ(body_of(unpacked(b.reply())), u32_bytes(1));
  // The client proposes the number answered; the session keeps it.
  b.send(task_number_request(2, 1));
  EXPECT_EQ(body_of(unpacked(b.reply())), u32_bytes(1));
  // A session that moves to another number gives up the one it had.
  a.send(task_number_request(2, 1));
  // 1 is held by b, so a gets 2 and lets go of 0, which c is given below.
  EXPECT_EQ(body_of(unpacked(a.reply())), u32_bytes(2));
  {
    Client c(peer.port());
    ASSERT_TRUE(c.connected());
    c.send(task_number_request(1, 0));
    EXPECT_EQ(body_of(unpacked(c.reply())), u32_bytes(0));
    c.send(task_number_request(2, 1));
    // 1 is b's and 2 is a's, so the next free number is 3.
    EXPECT_EQ(body_of(unpacked(c.reply())), u32_bytes(3));
  }
  // c's connection ended: its number 3 is free again.
  ASSERT_TRUE(peer.wait_for_requests(61, 6, 2000));
  // The peer may notice the end of c's connection a little later, so the proposal is repeated for
  // about five seconds, 100 ms apart. Each try is a new connection that gives up its own number
  // when it closes.
  for (int tries = 0; tries < 50; ++tries) {
    Client d(peer.port());
    ASSERT_TRUE(d.connected());
    d.send(task_number_request(1, 3));
    const Bytes got = body_of(unpacked(d.reply()));
    if (got == u32_bytes(3)) return;
    usleep(100000);
  }
  ADD_FAILURE() << "number 3 stayed held after its session ended";
}

TEST(RemotePeerFraming, PackedRequestIsUnpackedAndThePackedReplyCountsItsZeros) {
  Peer peer;
  Client c(peer.port());
  Fields make;
  make.record_count = 10;
  make.record_length = 20;
  make.items[0] = "/srv/CUS/CUST";
  c.send(request(1, 1, make));
  // A success without data is a bare header: type 0 and length 0.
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
  // The next record, counted from 1: nothing read yet gives 1.
  EXPECT_EQ(c.reply(), (Bytes{0x00, 0x00, 0x00, 0x06, 0, 0, 0, 0, 0, 1}));
  // requests() gives the messages after unpacking, while log() keeps the bytes as they came.
  const auto asked = peer.requests(25);
  ASSERT_EQ(asked.size(), 1u);
  // The 10 bytes sent plus 33 zeros make the full 43-byte request. Reusing `open` brings in the
  // channel but also the path, so the path is cut off and both the message length and the path
  // length are put right.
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
  // The pauses let the peer read each piece by itself. The first cut falls inside the length
  // field, the second inside the fixed part.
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
  // Each message was taken once and in order, whether split or joined.
  EXPECT_EQ(peer.request_codes(), (std::vector<uint16_t>{62, 64, 70}));

  // Unknown codes and short messages get error 17 and the connection stays.
  c.send(request(99, 4));
  EXPECT_EQ(c.reply(), (Bytes{1, 0, 0, 17}));
  // The length of 10 is true, so the peer can find the next message, but the request is shorter
  // than the 43 bytes of the fixed part.
  c.send(Bytes{0, 0, 0, 10, 0, 5, 0, 7, 0, 1});
  EXPECT_EQ(c.reply(), (Bytes{1, 0, 0, 17}));
  // A length below a header's worth loses the framing.
  c.send(Bytes{0, 0, 0, 3});
  // With an impossible length there is no telling where the next message starts, so the peer
  // closes.
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(RemotePeerFraming, SyncRequestIsAnsweredWithItsCounter) {
  Peer peer;
  Client c(peer.port());
  // The counter is appended as characters because a string literal passed to std::string would end
  // at the zero byte.
  c.send(bytes_of(std::string("SYNCREQ") + '\x00' + '\x01'));
  EXPECT_EQ(c.read(9), bytes_of(std::string("SYNCACK") + '\x00' + '\x01'));
  // A sync request split across sends is still one.
  c.send(bytes_of("SYNC"));
  usleep(50000);
  c.send(bytes_of(std::string("REQ") + '\x01' + '\x02'));
  EXPECT_EQ(c.read(9), bytes_of(std::string("SYNCACK") + '\x01' + '\x02'));
  // Anything else led by an 'S' loses the framing.
  c.send(bytes_of("SYNCXXX12"));
  // The text is nine bytes, as long as a real sync request, so it is the wording that is refused
  // and not the size.
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(RemotePeerScrambling, KeysAndBlocksReachTheMessageEndAndNoFurther) {
  // Five rows of five words, the row being chosen by the sequence number.
  uint32_t keys[25];
  remote_peer::build_keys(91, keys);
  // The lengths sit on the edges: 12 has nothing to scramble, 13 has one byte, 32 is 12 plus the
  // 20 bytes of a five-word row, and 33 goes one byte beyond it.
  struct Case {
    size_t length;
    uint16_t sequence;
  } cases[] = {{12, 3}, {13, 3}, {32, 0x10}, {33, 0x11}, {200, 7}};
  for (const Case& k : cases) {
    Bytes m(k.length + 8, 0xAA);  // guard bytes behind the message
    m[0] = 4;
    const Bytes before = m;
    remote_peer::scramble(m.data(), k.length, keys, k.sequence);
    // Bytes 1-11 hold the length, the sequence number and the code. They stay clear because a
    // receiver needs the length to frame the message and the sequence number to pick the row.
    EXPECT_TRUE(std::equal(m.begin() + 1, m.begin() + 12, before.begin() + 1)) << k.length;
    EXPECT_TRUE(std::equal(m.begin() + static_cast<std::ptrdiff_t>(k.length), m.end(),
                           before.begin() + static_cast<std::ptrdiff_t>(k.length)))
        << k.length;
    if (k.length > 12) {
      // Scrambling adds the bit 0x10 to the type, so packed type 4 becomes 0x14.
      EXPECT_EQ(m[0], 0x14) << k.length;
      EXPECT_NE(m, before) << k.length;
    } else {
      EXPECT_EQ(m, before);
    }
    // The same call undoes itself, the type byte included; there is no direction to pass.
    remote_peer::scramble(m.data(), k.length, keys, k.sequence);
    EXPECT_EQ(m, before) << k.length;
  }
  // The row is the sequence number modulo 5; bit 0x10 of it takes the row's
  // words forward, else backward: 1 and 16 both use row 1, byte 12 meeting
  // its last and its first word.
  Bytes back(13, 0), forward(13, 0);
  remote_peer::scramble(back.data(), 13, keys, 1);
  remote_peer::scramble(forward.data(), 13, keys, 16);
  // The message is all zeros, so byte 12 shows the key byte it met: the low byte of a word in row
  // 1, which starts at word 5.
  EXPECT_EQ(back[12], static_cast<uint8_t>(keys[5 + 4]));
  EXPECT_EQ(forward[12], static_cast<uint8_t>(keys[5 + 0]));
}

// Builds a nine-byte sync message: a seven-letter word and the counter, high byte first.
Bytes sync(const char* word, uint16_t counter) {
  Bytes b = bytes_of(word);
  b.push_back(static_cast<uint8_t>(counter >> 8));
  b.push_back(static_cast<uint8_t>(counter));
  return b;
}

TEST(RemotePeerScript, EachFaultAnswersAsItSays) {
  struct Case {
    const char* name;
    Script script;
    Bytes reply;         // the bytes that come (all of them)
    bool closed;         // the peer closes the connection after them
    bool answers_sync;   // a SYNCREQ afterwards gets its SYNCACK
  } cases[] = {
      {"canned", remote_peer::canned(65, {1, 0, 0, 12}), {1, 0, 0, 12}, false, true},
      {"data", remote_peer::data_reply(62, {0, 0, 0, 0, 0, 5}), {0, 0, 0, 6, 0, 0, 0, 0, 0, 5}, false, true},
      {"error with body", remote_peer::error_reply(62, 13, 2, {0, 2}), {2, 0, 0, 13, 0, 2}, false, true},
      {"withheld", remote_peer::fault(62, Fault::kWithhold), {}, false, true},
      {"silence", remote_peer::fault(62, Fault::kSilence), {}, false, false},
      {"half a header", remote_peer::fault(62, Fault::kHalfHeader), {0, 0}, false, false},
      {"closed", remote_peer::fault(62, Fault::kCloseNow), {}, true, false},
      {"closed mid-body", remote_peer::fault(61, Fault::kCloseMidBody), {0, 0, 0, 4, 1, 2}, true, false},
      {"stray SYNCACK first", remote_peer::fault(62, Fault::kSyncAckFirst),
       {'S', 'Y', 'N', 'C', 'A', 'C', 'K', 0, 0, 0, 0, 0, 0}, false, true},
  };
  for (const Case& k : cases) {
    remote_peer::Options o;
    // A fixed number makes the reply that is cut short predictable: its four bytes would be 1 2 3
    // 4, and the first two arrive.
    o.task_number = 0x01020304;
    Peer peer(o);
    peer.script(k.script);
    Client c(peer.port());
    c.send(request(k.script.code, 1));
    // Asks for more bytes than any case sends and takes what arrives in 300 ms, so surplus bytes
    // fail the comparison as missing ones do.
    EXPECT_EQ(c.read(64, 300), k.reply) << k.name;
    if (k.closed) {
      EXPECT_TRUE(c.closed_by_peer()) << k.name;
      continue;
    }
    c.send(sync("SYNCREQ", 1));
    // After a silence or half a header the peer stays mute, so an empty answer is expected there.
    EXPECT_EQ(c.read(9, 300), k.answers_sync ? sync("SYNCACK", 1) : Bytes{}) << k.name;
  }
}

TEST(RemotePeerScript, WithheldRequestIsAnsweredWhenSentAgainAfterResync) {
  Peer peer;
  peer.script(remote_peer::fault(62, Fault::kWithhold));
  Client c(peer.port());
  // Kept so that the second try sends the same bytes, sequence number included.
  const Bytes start = request(62, 9);
  c.send(start);
  EXPECT_EQ(c.read(4, 300), Bytes{});
  c.send(sync("SYNCREQ", 1));
  EXPECT_EQ(c.read(9), sync("SYNCACK", 1));
  c.send(start);
  // The first try used up the scripted fault, so the second gets the ordinary answer.
  EXPECT_EQ(c.reply(), (Bytes{0, 0, 0, 0}));
  // Both tries are in the log with the same sequence number.
  const auto sent = peer.requests(62);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
}

TEST(RemotePeerScript, SkipTimesAndAnyCodeSelectTheRequestsAnEntryServes) {
  Peer peer;
  // The entry lets one request pass, fails the next two with 161 and is then used up, which gives
  // ok, failed, failed, ok.
  Script twice = remote_peer::error_reply(remote_peer::kAnyRequest, 161);
  twice.skip = 1;
  twice.times = 2;
  peer.script(twice);
  Client c(peer.port());
  const Bytes ok{0, 0, 0, 0};
  const Bytes failed{1, 0, 0, 161};
  const Bytes expected[] = {ok, failed, failed, ok};
  uint16_t seq = 1;
  for (const Bytes& e : expected) {
    // Alternates two codes to show that the entry counts requests whatever their code.
    c.send(request(seq % 2 ? 62 : 64, seq));
    ++seq;
    EXPECT_EQ(c.reply(), e) << seq;
  }
}

TEST(RemotePeerScript, ReplyFilterSeesEveryReplyOnTheWire) {
  Peer peer;
  std::vector<uint16_t> seen;
  // The filter gets the request's code and the reply's bytes by reference, so a change made here
  // is what the client receives.
  peer.set_reply_filter([&seen](uint16_t code, Bytes& wire) {
    seen.push_back(code);
    wire[0] = 7;  // an unknown reply type
  });
  Client c(peer.port());
  c.send(request(62, 1));
  EXPECT_EQ(c.read(4), (Bytes{7, 0, 0, 0}));
  EXPECT_EQ(seen, (std::vector<uint16_t>{62}));
}

TEST(RemotePeerScrambling, SecureSessionUnscramblesRequestsAndScramblesTheirReplies) {
  remote_peer::Options o;
  o.level = 2;
  o.seed = 201;
  o.task_number = 5;
  Peer peer(o);
  uint32_t keys[25];
  remote_peer::build_keys(o.seed, keys);
  Client c(peer.port());
  Fields f;
  f.record_count = 4;
  f.record_length = 30;
  f.items[0] = "/srv/SEC/SECRET";
  f.items[1] = std::string(5, '\0');  // zeros at the end: packed, then scrambled
  const Bytes plain = request(1, 0x13, f);
  Bytes wire = remote_peer::pack_message(plain, 0);
  // Five zeros give way to a two-byte count, so three bytes are saved.
  ASSERT_EQ(wire.size(), plain.size() - 3);
  // Packing comes first and scrambling second, so the receiver has to undo them in the opposite
  // order. 0x13 is 19: row 4, with bit 0x10 set, so forward.
  remote_peer::scramble(wire.data(), wire.size(), keys, 0x13);
  ASSERT_EQ(wire[0], 0x14);
  c.send(wire);
  EXPECT_EQ(c.reply(), (Bytes{0, 0, 0, 0}));  // too short to scramble or pack
  // The peer logs the request unscrambled and unpacked, equal to what was built before either
  // step.
  EXPECT_EQ(peer.requests(1).at(0), plain);

  // The open reply's 18 bytes are scrambled with the request's sequence.
  Fields open;
  open.channel = 3;
  open.items[0] = "/srv/SEC/SECRET";
  Bytes o_wire = remote_peer::pack_message(request(7, 0x24, open), 0);
  remote_peer::scramble(o_wire.data(), o_wire.size(), keys, 0x24);
  c.send(o_wire);
  // The length in bytes 1-3 is not scrambled, so the reply can be framed before it is unscrambled.
  Bytes reply = c.reply();
  ASSERT_EQ(reply[0], 0x14);
  // A reply carries no sequence number, so the client has to remember the request's. 0x24 is 36:
  // row 1, with bit 0x10 clear, so backward. This must come before unpacked(), which does not
  // recognise 0x14.
  remote_peer::scramble(reply.data(), reply.size(), keys, 0x24);
  const Bytes geometry = body_of(unpacked(reply));
  ASSERT_EQ(geometry.size(), 14u);
  EXPECT_EQ(load_be32(geometry.data() + 1), 4u);
  EXPECT_EQ(load_be16(geometry.data() + 6), 30u);
}

TEST(RemotePeerScrambling, ScrambledRequestWithoutASeedIsRefused) {
  Peer peer;  // no seed
  Client c(peer.port());
  Bytes wire = request(62, 1);
  // Sets the scrambling bit alone. The bytes are otherwise plain, so the refusal comes from the
  // type.
  wire[0] = 0x10;
  c.send(wire);
  EXPECT_EQ(c.reply(), (Bytes{1, 0, 0, 17}));
}

// A client session that numbers its requests and reads their replies
// unpacked.
struct Session {
  explicit Session(uint16_t port) : c(port) {}
  // Sends one request under the next sequence number, the first being 1, and returns the reply in
  // its plain form.
  Bytes ask(uint16_t code, const Fields& f = {}) {
    c.send(request(code, ++seq, f));
    return unpacked(c.reply());
  }
  Client c;
  // Tests that build a message by hand take their number from here with ++seq, so the numbering
  // has no gaps or repeats.
  uint16_t seq = 0;
};

Fields path_fields(const std::string& path, uint16_t channel = 0) {
  Fields f;
  f.items[0] = path;
  f.channel = channel;
  return f;
}

// The fields of a record request. The flags say which of them select the record: kInd the
// position, kKey the key, and neither means the file's current place.
Fields io(uint16_t channel, uint8_t flags, uint64_t position = 0, const std::string& key = "",
          const std::string& record = "") {
  Fields f;
  f.channel = channel;
  f.flags = flags;
  f.position = position;
  f.items[2] = key;
  f.items[4] = record;
  return f;
}

// The plain reply expected for a body. A body with zero bytes must be passed as std::string(text,
// length), or it ends at the first zero.
Bytes data_reply(const std::string& body) {
  Bytes r(4, 0);
  put_be24(r.data() + 1, static_cast<uint32_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
const Bytes kAck{0, 0, 0, 0};
// The type byte 1 marks the error, so error 0, which the tests below get for a record or file in
// use, still differs from kAck.
Bytes error_of(uint8_t number) { return Bytes{1, 0, 0, number}; }

// Flag bits of byte 24. With kDom a write refuses a key that already exists. The tests also use
// 0x04 to name a sort and 0x20 for a device search.
constexpr uint8_t kInd = 0x01, kKey = 0x02, kDom = 0x08;

TEST(RemotePeerFiles, IndexedRecordsByIndexSurviveTheServerRestarting) {
  const std::string root = make_temp_dir();
  remote_peer::Options o;
  // An explicit root lets the second peer below find the files of the first.
  o.root = root;
  {
    Peer peer(o);
    Session s(peer.port());
    Fields make = path_fields("/srv/CUS/CUST");
    make.record_count = 5;
    make.record_length = 8;
    EXPECT_EQ(s.ask(1, make), kAck);
    EXPECT_EQ(s.ask(1, make), error_of(12)) << "a second create of the same file";
    EXPECT_EQ(s.ask(7, path_fields("/srv/CUS/CUST", 1)).at(4), 0);
    EXPECT_EQ(s.ask(19, io(1, kInd, 2, "", "HELLO")), kAck);
    // HELLO is shorter than the record length of 8 and comes back filled up with zeros.
    EXPECT_EQ(s.ask(13, io(1, kInd, 2)), data_reply(std::string("HELLO\0\0\0", 8)));
    EXPECT_EQ(s.ask(13, io(1, kInd, 1)), data_reply(std::string(8, '\0'))) << "a record never written";
    // Records are numbered from 0, so a capacity of 5 ends at index 4.
    EXPECT_EQ(s.ask(13, io(1, kInd, 5)), error_of(2)) << "past the capacity";
    EXPECT_EQ(s.ask(19, io(1, kInd, 5, "", "X")), error_of(2));
    EXPECT_EQ(s.ask(8, io(1, 0)), kAck);
  }
  Peer again(o);
  Session s(again.port());
  s.ask(7, path_fields("\\srv\\CUS\\CUST", 4));  // the separators of a 'W' client read alike
  EXPECT_EQ(s.ask(13, io(4, kInd, 2)), data_reply(std::string("HELLO\0\0\0", 8)));
}

TEST(RemotePeerFiles, DirectFileKeepsKeysInOrderAndAnswersMissingAndDuplicateKeys) {
  Peer peer;
  Session s(peer.port());
  Fields make = path_fields("/srv/DIR/DIRF");
  make.key_length = 4;
  make.record_count = 10;
  make.record_length = 6;
  ASSERT_EQ(s.ask(0, make), kAck);
  s.ask(7, path_fields("/srv/DIR/DIRF", 2));
  // Written out of order, so reads in sorted order can come only from the keys. BBBB is written
  // last, so the next read without a key gives CCCC.
  for (const char* k : {"CCCC", "AAAA", "BBBB"}) EXPECT_EQ(s.ask(20, io(2, kKey, 0, k, std::string("r") + k)), kAck);
  // A write positions the file at its key; a fresh open at the start.
  EXPECT_EQ(s.ask(13, io(2, 0)), data_reply(std::string("rCCCC\0", 6)));
  s.ask(8, io(2, 0));
  s.ask(7, path_fields("/srv/DIR/DIRF", 2));
  // Asking for the key does not move the file: the loop below still starts at AAAA.
  EXPECT_EQ(s.ask(23, io(2, 0)), data_reply("AAAA")) << "KEY( before any read";
  const char* order[] = {"rAAAA\0", "rBBBB\0", "rCCCC\0"};
  for (const char* r : order) EXPECT_EQ(s.ask(13, io(2, 0)), data_reply(std::string(r, 6)));
  // Running off the end is error 2, while a key that is not there is error 11.
  EXPECT_EQ(s.ask(13, io(2, 0)), error_of(2));
  EXPECT_EQ(s.ask(13, io(2, kKey, 0, "ZZZZ")), error_of(11));
  EXPECT_EQ(s.ask(20, io(2, kKey | kDom, 0, "AAAA", "dup")), error_of(11));
  // The refused write left the old record in place.
  EXPECT_EQ(s.ask(13, io(2, kKey, 0, "AAAA")), data_reply(std::string("rAAAA\0", 6)));
  // A missed key positions the file where it would be.
  EXPECT_EQ(s.ask(13, io(2, kKey, 0, "BAAA")), error_of(11));
  EXPECT_EQ(s.ask(13, io(2, 0)), data_reply(std::string("rBBBB\0", 6)));
  EXPECT_EQ(s.ask(31, io(2, 0, 0, "BBBB")), kAck);
  EXPECT_EQ(s.ask(31, io(2, 0, 0, "BBBB")), error_of(11));
  // With BBBB removed, code 21 answers the first key and code 24 the last.
  EXPECT_EQ(s.ask(21, io(2, 0)), data_reply("AAAA"));
  EXPECT_EQ(s.ask(24, io(2, 0)), data_reply("CCCC"));
}

// What the client asks of a held record: the record again by a read
// without KEY=, and its key from KEY( and PKY(. A DIRECT record keeps the
// number it was written under; REMOVE frees it for the next new key, and
// the numbers stand after the peer restarts.
TEST(RemotePeerFiles, HeldRecordAndRecordNumbersAsOnALocalFile) {
  remote_peer::Options o;
  o.root = make_temp_dir();
  // The reply to an index request: six bytes, high byte first.
  auto index_of = [](uint64_t n) {
    std::string b(6, '\0');
    put_be48(reinterpret_cast<uint8_t*>(b.data()), n);
    return data_reply(b);
  };
  {
    Peer peer(o);
    Session s(peer.port());
    Fields make = path_fields("/srv/DIR/HELD");
    make.key_length = 4;
    make.record_count = 10;
    make.record_length = 2;
    ASSERT_EQ(s.ask(0, make), kAck);
    s.ask(7, path_fields("/srv/DIR/HELD", 1));
    // Numbers follow the order of writing, not of the keys: EEEE is 0, CCCC 1 and AAAA 2.
    for (const char* k : {"EEEE", "CCCC", "AAAA"}) EXPECT_EQ(s.ask(20, io(1, kKey, 0, k, std::string(1, k[0]))), kAck);
    EXPECT_EQ(s.ask(17, io(1, kKey, 0, "CCCC")), data_reply(std::string("C\0", 2))) << "EXTRACT";
    EXPECT_EQ(s.ask(23, io(1, 0)), data_reply("CCCC")) << "KEY( of the held record";
    EXPECT_EQ(s.ask(22, io(1, 0)), data_reply("CCCC")) << "PKY( of the held record";
    EXPECT_EQ(s.ask(25, io(1, 0)), index_of(1)) << "IND( of the held record";
    EXPECT_EQ(s.ask(13, io(1, 0)), data_reply(std::string("C\0", 2))) << "read again";
    // The first read without a key gave the held record again. This one moves on in key order, and
    // EEEE follows CCCC.
    EXPECT_EQ(s.ask(13, io(1, 0)), data_reply(std::string("E\0", 2))) << "then on from its place";
    EXPECT_EQ(s.ask(13, io(1, kInd, 0)), data_reply(std::string("E\0", 2))) << "IND=0: the first written";
    EXPECT_EQ(s.ask(31, io(1, 0, 0, "CCCC")), kAck);
    // Removing CCCC freed number 1, and the new key takes it before any unused number.
    EXPECT_EQ(s.ask(20, io(1, kKey, 0, "BBBB", "B")), kAck);
    EXPECT_EQ(s.ask(13, io(1, kInd, 1)), data_reply(std::string("B\0", 2))) << "the freed number taken again";
    EXPECT_EQ(s.ask(13, io(1, kInd, 5)), data_reply(std::string(2, '\0'))) << "a number never used";
    EXPECT_EQ(s.ask(13, io(1, kInd, 10)), error_of(2)) << "past the capacity";
  }
  Peer again(o);
  Session s(again.port());
  s.ask(7, path_fields("/srv/DIR/HELD", 1));
  EXPECT_EQ(s.ask(11, io(1, 0)), error_of(2)) << "PREAD of a channel not placed yet";
  EXPECT_EQ(s.ask(13, io(1, kInd, 1)), data_reply(std::string("B\0", 2)));
  EXPECT_EQ(s.ask(20, io(1, kKey, 0, "DDDD", "D")), kAck);
  // Numbers 0 to 2 are taken by E, B and A, so the restarted peer must have recovered which are in
  // use to give D number 3.
  EXPECT_EQ(s.ask(13, io(1, kInd, 3)), data_reply(std::string("D\0", 2))) << "the next never-used number";
}

TEST(RemotePeerFiles, TextReadsLineByLineAndProgramImageReadsBackBehindItsHeader) {
  Peer peer;
  Session s(peer.port());
  ASSERT_EQ(s.ask(6, path_fields("/srv/TXT/NOTES")), kAck);
  s.ask(7, path_fields("/srv/TXT/NOTES", 1));
  s.ask(20, io(1, 0, 0, "", "ab\n"));
  s.ask(20, io(1, 0, 0, "", "cde\n"));
  // A line's end reaches the client as the field separator.
  EXPECT_EQ(s.ask(13, io(1, kInd, 0)), data_reply("ab\x8A"));
  // In a text file the position is a byte offset: "ab\n" fills bytes 0-2, so the second line
  // starts at 3 and the text ends at 7.
  EXPECT_EQ(s.ask(13, io(1, kInd, 3)), data_reply("cde\x8A"));
  Fields sized = io(1, kInd, 3);
  sized.value = 2u << 16;  // SIZ=2 in bytes 31-32
  // A size shorter than the line cuts it before its end, so no separator follows.
  EXPECT_EQ(s.ask(13, sized), data_reply("cd"));
  EXPECT_EQ(s.ask(13, io(1, kInd, 7)), error_of(2));

  Fields make = path_fields("/srv/PRO/PROG");
  make.record_length = 512;
  ASSERT_EQ(s.ask(37, make), kAck);
  s.ask(7, path_fields("/srv/PRO/PROG", 2));
  EXPECT_EQ(s.ask(63, io(2, 0)), kAck);
  Bytes header(26, 0);
  header[8] = 4;  // PROGRAM
  put_be16(header.data() + 10, 512);
  put_be32(header.data() + 12, 1);
  put_be16(header.data() + 16, 512);
  // This 3 must come back as the data block count when the file is opened again.
  put_be32(header.data() + 22, 3);
  Bytes image(50000);
  // The pattern repeats every 256 bytes, so a block stored slightly out of place does not match.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  const struct {
    uint32_t at;
    Bytes block;
  } blocks[] = {{0, header}, {26, Bytes(12, 64)}, {38, image}};
  for (const auto& b : blocks) {
    Fields w = io(2, 0, b.at);
    w.tail = b.block;
    Bytes m = request(38, ++s.seq, w);
    // request() does not count the tail, so the block's length is written here, where the fifth
    // item's length would stand.
    put_be32(m.data() + 39, static_cast<uint32_t>(b.block.size()));
    s.c.send(m);
    EXPECT_EQ(s.c.reply(), kAck);
  }
  s.ask(8, io(2, 0));
  const Bytes geometry = body_of(s.ask(7, path_fields("/srv/PRO/PROG", 3)));
  EXPECT_EQ(geometry[0], 4);
  EXPECT_EQ(load_be32(geometry.data() + 10), 3u) << "data blocks from the saved header";
  Fields all = io(3, 0);
  // The number of bytes to read. Position 0 of this read is the first byte behind the 26-byte
  // header, so the header is not in the answer.
  all.value = 12 + 50000;
  Bytes expected = Bytes(12, 64);
  expected.insert(expected.end(), image.begin(), image.end());
  EXPECT_EQ(body_of(s.ask(39, all)), expected);
}

TEST(RemotePeerFiles, PathsEraseRenameAndDeviceSearch) {
  Peer peer;
  Session s(peer.port());
  EXPECT_EQ(s.ask(6, path_fields("/srv/../../outside")), error_of(12)) << "a path that climbs out";
  EXPECT_EQ(s.ask(7, path_fields("/srv/NOF/NOFILE", 1)), error_of(12));
  ASSERT_EQ(s.ask(6, path_fields("/srv/ABC/ABCDEF")), kAck);
  ASSERT_EQ(s.ask(6, path_fields("/srv/XYZ/XYZ123")), kAck);
  // Item 0 is the old path and item 1 the new one.
  Fields rename = path_fields("/srv/ABC/ABCDEF");
  rename.items[1] = "/srv/XYZ/XYZ123";
  EXPECT_EQ(s.ask(27, rename), error_of(12)) << "onto a file that exists";
  rename.items[1] = "/srv/USR/MOVED";
  EXPECT_EQ(s.ask(27, rename), kAck);
  EXPECT_EQ(s.ask(26, path_fields("/srv/ABC/ABCDEF")), error_of(12));
  // The server's paths lie below the peer's root directory.
  EXPECT_TRUE(std::filesystem::exists(peer.root() + "/srv/USR/MOVED"));

  // Device search: entries {device, length, path}; the first file found
  // answers with its own entry in front of the geometry.
  std::string run;
  // Device 1's path does not exist, so the search has to go on to device 2.
  for (const auto& [dev, path] : std::vector<std::pair<int, std::string>>{{1, "/a/NOF/MOVED"}, {2, "/srv/USR/MOVED"}}) {
    run += static_cast<char>(dev);
    run += static_cast<char>(path.size());
    run += path;
  }
  Fields search = io(5, 0x20);
  search.items[0] = run;
  Bytes m = request(7, ++s.seq, search);
  // In a search, byte 35 holds the number of entries, not the length of item 0, so it is
  // overwritten once request() has written the length there.
  m[35] = 2;  // the entry count
  s.c.send(m);
  const Bytes body = body_of(unpacked(s.c.reply()));
  // The entry is 2 + 14 bytes and the geometry another 14, so the file type stands at byte 16.
  ASSERT_GE(body.size(), 16u + 14u);
  EXPECT_EQ(body[0], 2);
  EXPECT_EQ(std::string(body.begin() + 2, body.begin() + 2 + body[1]), "/srv/USR/MOVED");
  EXPECT_EQ(body[2 + body[1]], 3) << "TEXT";
  // The search opened the file on channel 5, and it is still open.
  EXPECT_EQ(s.ask(26, path_fields("/srv/USR/MOVED")), error_of(0)) << "erasing a file in use";
}

TEST(RemotePeerFiles, ExtractHoldsTheRecordAgainstOtherConnections) {
  Peer peer;
  Session a(peer.port());
  Session b(peer.port());
  Fields make = path_fields("/srv/IDX/HELD");
  make.record_count = 4;
  make.record_length = 4;
  a.ask(1, make);
  a.ask(7, path_fields("/srv/IDX/HELD", 1));
  b.ask(7, path_fields("/srv/IDX/HELD", 1));
  EXPECT_EQ(a.ask(17, io(1, kInd, 2)).at(0), 0) << "EXTRACT";
  // Error 0 means held by another session; the write below is refused in the same way.
  EXPECT_EQ(b.ask(13, io(1, kInd, 2)), error_of(0));
  EXPECT_EQ(b.ask(19, io(1, kInd, 2, "", "XXXX")), error_of(0));
  EXPECT_EQ(b.ask(13, io(1, kInd, 1)).at(0), 0) << "another record is free";
  a.ask(13, io(1, kInd, 3));  // the next read lets the held one go
  EXPECT_EQ(b.ask(13, io(1, kInd, 2)).at(0), 0);
}

// One 160-byte sort description: name and parts of {offset, length}.
Bytes sort_description(uint16_t number, const std::string& name, const std::vector<std::pair<int, int>>& parts) {
  // The name starts at byte 12 and the parts at 32, so a name may have up to 20 bytes.
  Bytes d(160, 0);
  put_be16(d.data(), number);
  put_be16(d.data() + 2, static_cast<uint16_t>(parts.size()));
  put_be16(d.data() + 10, static_cast<uint16_t>(name.size()));
  std::memcpy(d.data() + 12, name.data(), name.size());
  // Each part takes 8 bytes, of which the first four are set, so 16 parts fill the 160 bytes.
  for (size_t i = 0; i < parts.size(); ++i) {
    put_be16(d.data() + 32 + i * 8, static_cast<uint16_t>(parts[i].first));
    put_be16(d.data() + 34 + i * 8, static_cast<uint16_t>(parts[i].second));
  }
  return d;
}

TEST(RemotePeerFiles, MsortReadsAlongTheSortNamedAndOpensWithItsKeyRecords) {
  Peer peer;
  Session s(peer.port());
  Fields make = path_fields("/srv/MSO/MULTI");
  // The number of sort descriptions that follow in the tail.
  make.count = 2;
  make.record_count = 10;
  make.record_length = 10;
  // BYID covers bytes 0-2 of a record and BYNAME bytes 3-7, so "003CAROL" has the keys 003 and
  // CAROL.
  make.tail = sort_description(1, "BYID", {{0, 3}});
  const Bytes second = sort_description(2, "BYNAME", {{3, 5}});
  make.tail.insert(make.tail.end(), second.begin(), second.end());
  ASSERT_EQ(s.ask(4, make), kAck);
  const Bytes geometry = body_of(s.ask(7, path_fields("/srv/MSO/MULTI", 1)));
  // Behind the 14 bytes of geometry come a block of 44 bytes and one 47-byte record for each key,
  // so the first key record starts at 58.
  ASSERT_GE(geometry.size(), 14u + 44 + 2 * 47);
  EXPECT_EQ(geometry[0], 6);
  EXPECT_EQ(geometry[14 + 2], 2) << "two keys in the key records";
  EXPECT_EQ(std::string(geometry.begin() + 58 + 3, geometry.begin() + 58 + 7), "BYID");
  // No key is sent with these writes; the peer takes the keys out of the record.
  for (const char* rec : {"003CAROL", "001ALICE", "002BOB  "}) EXPECT_EQ(s.ask(20, io(1, 0, 0, "", rec)), kAck);
  s.ask(8, io(1, 0));
  s.ask(7, path_fields("/srv/MSO/MULTI", 1));
  EXPECT_EQ(s.ask(13, io(1, 0)), data_reply(std::string("001ALICE\0\0", 10)));
  Fields by_name = io(1, 0x04);
  by_name.items[3] = "BYNAME";
  // Naming another sort starts at its first record, so ALICE comes again. Naming the same sort
  // once more goes on to BOB.
  EXPECT_EQ(s.ask(13, by_name), data_reply(std::string("001ALICE\0\0", 10)));
  EXPECT_EQ(s.ask(13, by_name), data_reply(std::string("002BOB  \0\0", 10)));
  Fields key = io(1, 0x04 | kKey, 0, "CAROL");
  key.items[3] = "BYNAME";
  EXPECT_EQ(s.ask(13, key), data_reply(std::string("003CAROL\0\0", 10)));
  // 002 is a BYID key. Without the flag 0x04 the lookup stays in BYNAME, where there is no such
  // key.
  EXPECT_EQ(s.ask(13, io(1, kKey, 0, "002")), error_of(11)) << "BYNAME stays the sort in use";
  Fields primary = io(1, 0x04 | kKey, 0, "002");
  primary.items[3] = "BYID";
  EXPECT_EQ(s.ask(13, primary), data_reply(std::string("002BOB  \0\0", 10)));
}

TEST(RemotePeerDictionary, FormatsAndLinksAnswerByNameWithTheirOwnErrors) {
  Peer peer;
  Session s(peer.port());
  // Builds a dictionary request by hand, because its 30-byte argument block lies between the fixed
  // part and the path, where request() has no room for it.
  auto lookup = [&](uint16_t code, const std::string& name) {
    Bytes m = request(code, ++s.seq);
    m.resize(73);  // the argument block fills 43-72
    // The field holds nine bytes of the name, while the length written behind it is that of the
    // whole name.
    std::memcpy(m.data() + 50, name.data(), std::min<size_t>(9, name.size()));
    put_be16(m.data() + 59, static_cast<uint16_t>(name.size()));
    const std::string path = "/srv";
    m.insert(m.end(), path.begin(), path.end());
    m[35] = static_cast<uint8_t>(path.size());
    // The message has grown since request() stamped its length.
    put_be24(m.data() + 1, static_cast<uint32_t>(m.size()));
    s.c.send(m);
    return unpacked(s.c.reply());
  };
  // Each failure has its own number: 168 without a dictionary, 161 for an unknown format and 171
  // for an unknown link.
  EXPECT_EQ(lookup(66, "%CUSTFMT"), error_of(168)) << "no dictionary";
  peer.put_dictionary_record(66, "CUSTFMT", {1, 2, 3});
  peer.put_dictionary_record(67, "CUSTLNK", {4, 5});
  EXPECT_EQ(lookup(66, "%CUSTFMT"), (Bytes{0, 0, 0, 3, 1, 2, 3}));
  // The leading % is optional in the name.
  EXPECT_EQ(lookup(66, "CUSTFMT"), (Bytes{0, 0, 0, 3, 1, 2, 3}));
  EXPECT_EQ(lookup(66, "OTHER"), error_of(161));
  EXPECT_EQ(lookup(67, "CUSTLNK"), (Bytes{0, 0, 0, 2, 4, 5}));
  EXPECT_EQ(lookup(67, "NOLINK"), error_of(171));
  EXPECT_EQ(peer.requests(66).at(0).size(), 77u) << "the path item at 73";
  peer.put_dictionary_record(68, "UPPER", {'A', 'B'});
  // Code 68 needs no argument block: the name is item 0 and the directory item 1.
  Fields table = path_fields("UPPER");
  table.items[1] = "/srv";
  EXPECT_EQ(s.ask(68, table), (Bytes{0, 0, 0, 2, 'A', 'B'}));
  EXPECT_EQ(s.ask(68, path_fields("LOWER")), error_of(12));
}

TEST(RemotePeerJournal, TransactionLogBlocksAndJournalValues) {
  Peer peer;
  Session s(peer.port());
  auto block = [](uint64_t at, const std::string& bytes) {
    Fields f;
    f.position = at;
    f.items[4] = bytes;
    return f;
  };
  // A write answers where the log now ends: 5 after FIRST, then 5 + 6 = 11 after SECOND.
  EXPECT_EQ(s.ask(55, block(0, "FIRST")), data_reply(std::string("\0\0\0\5", 4)));
  EXPECT_EQ(s.ask(55, block(5, "SECOND")), data_reply(std::string("\0\0\0\x0B", 4)));
  Fields read = block(3, "");
  Bytes m = request(54, ++s.seq, read);
  put_be32(m.data() + 39, 4);  // the length to read back
  s.c.send(m);
  // The log reads FIRSTSECOND, so four bytes from offset 3 cross from one block into the next.
  EXPECT_EQ(unpacked(s.c.reply()), data_reply("STSE"));
  Fields cut;
  cut.value = 5;
  // Cuts the log back to 5 bytes and answers the new end.
  EXPECT_EQ(s.ask(52, cut), data_reply(std::string("\0\0\0\5", 4)));
  Bytes past = request(54, ++s.seq, block(5, ""));
  put_be32(past.data() + 39, 4);
  s.c.send(past);
  EXPECT_EQ(s.c.reply(), error_of(2)) << "cut back to the mark";
  // The journal lock answers a value that counts up; 53 the log's end,
  // where the next journal record goes.
  EXPECT_EQ(s.ask(50), data_reply(std::string("\0\0\0\1", 4)));
  EXPECT_EQ(s.ask(53), data_reply(std::string("\0\0\0\5", 4)));
  for (uint16_t code : {56, 57, 62, 64, 70}) EXPECT_EQ(s.ask(code), kAck) << code;
}

TEST(RemotePeerScript, HostileRepliesAreTheBytesTheirNamesSay) {
  using remote_peer::Hostile;
  struct Case {
    Hostile kind;
    Bytes reply;
  } cases[] = {
      {Hostile::kHugeLength, {0, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}},
      {Hostile::kPackedPastBuffer, {4, 0, 0, 2, 0xFF, 0xFF}},
      {Hostile::kUnknownType, {7, 0, 0, 2, 0, 0}},
      {Hostile::kHalfHeaderSilence, {1, 0}},  // of the answer 12 to an OPEN of no file
      {Hostile::kKeyLength200, {0, 0, 0, 14, 0, 0, 0, 0, 0, 200, 0, 20, 2, 0, 0, 0, 0, 0}},
      {Hostile::kDeviceNumber99, {0, 0, 0, 20, 99, 4, '/', 's', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, 20, 2, 0, 0, 0, 0, 0}},
      {Hostile::kError107WithoutBody, {1, 0, 0, 107}},
  };
  for (const Case& k : cases) {
    Peer peer;
    // 7 is the code of the OPEN request that each reply answers.
    peer.script(remote_peer::hostile(k.kind, 7));
    Client c(peer.port());
    c.send(request(7, 1, path_fields("/srv/X/X", 1)));
    // Read raw, because reply() would trust the length in the header: kHugeLength claims 16777215
    // bytes and sends four.
    EXPECT_EQ(c.read(64, 300), k.reply) << static_cast<int>(k.kind);
  }
}

TEST(RemotePeerFraming, GarbledRequestsNeverStopThePeer) {
  Peer peer;
  // A fixed seed keeps the sequence of random numbers the same from run to run.
  std::mt19937 rng(38);
  for (int round = 0; round < 200; ++round) {
    // A new connection for each round, since a garbled length can make the peer close the old one.
    Client c(peer.port());
    // A well-formed request with some of its bytes changed, or noise.
    Fields f = path_fields("/srv/G/G", static_cast<uint16_t>(round));
    f.items[2] = "KEY";
    f.items[4] = "DATA";
    Bytes m = request(static_cast<uint16_t>(rng() % 80), static_cast<uint16_t>(round), f);
    if (round % 3 == 0) m = remote_peer::pack_message(m, 0);
    const int changes = 1 + static_cast<int>(rng() % 6);
    // The change may hit any byte, the type and the length included, and the length is not put
    // right afterwards.
    for (int i = 0; i < changes; ++i) m[rng() % m.size()] = static_cast<uint8_t>(rng());
    if (round % 10 == 0) m.assign(1 + rng() % 64, static_cast<uint8_t>(rng()));
    c.send(m);
    // Whatever comes back is ignored; the short wait gives the peer a moment before the connection
    // closes.
    c.read(65536, 5);
  }
  // The real check: after 200 rounds a new client must still be accepted and get an ordinary
  // answer.
  Client after(peer.port());
  after.send(request(62, 1));
  EXPECT_EQ(after.reply(), (Bytes{0, 0, 0, 0}));
}

}  // namespace
