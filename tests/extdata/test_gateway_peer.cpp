// The database-gateway test peer itself, spoken to over a raw socket with
// requests built by hand from the layouts: greeting and logins, the key
// block, reads of every kind on an in-memory table, 0x8A-packed rows,
// "PLEASESYNC", and the scripted faults.
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/big_endian.h"
#include "support/byte_text.h"
#include "support/peer_client.h"
#include "support/gateway_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using gateway_peer::Fault;
using gateway_peer::Peer;

// Wraps the base client with the two steps the tests repeat: a checked send and a framed read.
// reply() fits only messages that begin with a length field; the greeting and the sync answer
// carry none, so tests take those with read().
class GwClient : public PeerClient {
 public:
  using PeerClient::PeerClient;
  // A failed ASSERT leaves only this function, so the calling test records the failure and still
  // runs on to its next read.
  void send(const Bytes& b) const { ASSERT_TRUE(PeerClient::send(b)); }
  // A reply: its 10-byte header, then what its length field adds.
  Bytes reply(int timeout_ms = 2000) {
    // A header cut short by timeout or close is returned as it came, since its length field may be
    // absent; the caller's comparison then shows the bytes that did arrive.
    Bytes h = read(10, timeout_ms);
    if (h.size() < 10) return h;
    const size_t length = load_be16(h.data());
    // The length counts the header itself: 17 means 7 more bytes, while 10 or less means nothing
    // follows.
    if (length > 10) {
      const Bytes rest = read(length - 10, timeout_ms);
      h.insert(h.end(), rest.begin(), rest.end());
    }
    return h;
  }
};

// A request: length, code, handle, data; padded to the 10 bytes that cross
// the wire, its length field left as it is.
Bytes gw_request(uint16_t code, uint16_t handle, const Bytes& data = {}) {
  Bytes m(6);
  put_be16(m.data(), static_cast<uint16_t>(6 + data.size()));
  put_be16(m.data() + 2, code);
  put_be16(m.data() + 4, handle);
  m.insert(m.end(), data.begin(), data.end());
  // Padding comes after the length is set, so the two can differ: two data bytes give a length of
  // 8, yet 10 bytes are sent.
  if (m.size() < 10) m.resize(10, 0);
  return m;
}

// Builds a login whose user, password and client travel behind one-byte sizes, so each text must
// stay within 255 bytes. A nonzero session asks to resume that session. For SCOTT and AB the
// message is 34 bytes: 4 of length and code, then 30 of data.
Bytes login(const std::string& user, const std::string& password, uint32_t session = 0) {
  const std::string text = user + "/" + gateway_peer::scramble_password(password);
  Bytes d{0, 0, static_cast<uint8_t>(text.size())};
  d.insert(d.end(), text.begin(), text.end());
  const std::string client = "testhost 42";
  d.push_back(static_cast<uint8_t>(client.size()));
  d.insert(d.end(), client.begin(), client.end());
  d.push_back(0);  // no database
  d.push_back(9);  // WAITLOCK
  Bytes s(4);
  put_be32(s.data(), session);
  d.insert(d.end(), s.begin(), s.end());
  d.push_back(0);
  Bytes m = gw_request(38, 0);
  // Keeps only length and code. The handle and padding go, because the data begins with its own
  // two zero bytes in the handle's place; the length is then stale and is written again once the
  // message is whole.
  m.resize(4);
  m.insert(m.end(), d.begin(), d.end());
  put_be16(m.data(), static_cast<uint16_t>(m.size()));
  return m;
}

// Builds the expected 10-byte reply header: length at 0, status at 2, extended value at 6, all
// big-endian. The length is taken as given and must already count the data that the caller
// appends.
Bytes header(uint16_t length, uint32_t status, uint32_t extended = 0) {
  Bytes h(10);
  put_be16(h.data(), length);
  put_be32(h.data() + 2, status);
  put_be32(h.data() + 6, extended);
  return h;
}

Bytes gateway_data_reply(const Bytes& data) {
  Bytes r = header(static_cast<uint16_t>(10 + data.size()), 0);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// Takes its bytes by value, so the caller's copy stays as it was, and appends by the string's
// size, so embedded zeros survive and no terminator is added.
Bytes with_text(Bytes b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// Walks one scripted list over a single connection. The first login draws both the 154 message and
// the 156 repeat; the second draws the acceptance. Only 156 calls for a new login, so three logins
// are recorded in all.
TEST(GatewayPeerLogin, GreetingThenLoginRepliesInOrderAndTheLoginReadBack) {
  gateway_peer::Options o;
  o.login_replies = {{154, 0, "WELCOME"}, {156, 0, ""}, {0, 0x00001234, ""}};
  Peer peer(o);
  GwClient c(peer.port());
  EXPECT_EQ(c.read(10), bytes_of("KXDSERVER "));
  EXPECT_EQ(gateway_peer::scramble_password("AB"), "\xF5\xED");
  EXPECT_EQ(gateway_peer::scramble_password("\x80"), "\xFB");
  c.send(login("SCOTT", "TIGER"));
  // The reply type sits in the first status byte, at offset 2, and the length is 10 plus the 7
  // letters of WELCOME.
  Bytes message = header(17, 0);
  message[2] = 154;
  EXPECT_EQ(c.read(17), with_text(message, "WELCOME"));
  Bytes repeat = header(10, 0);
  repeat[2] = 156;
  EXPECT_EQ(c.read(10), repeat);
  c.send(login("SCOTT", "TIGER"));
  EXPECT_EQ(c.read(10), header(10, 0, 0x1234));
  c.send(login("SCOTT", "TIGER", 0x1234));
  EXPECT_EQ(c.read(10), header(10, 0, 0x1234)) << "the list used up: every login accepted";
  const auto logins = peer.logins();
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0].user, "SCOTT");
  EXPECT_EQ(logins[0].password, "TIGER");
  EXPECT_EQ(logins[0].client, "testhost 42");
  EXPECT_EQ(logins[0].waitlock, 9);
  EXPECT_EQ(logins[2].session_value, 0x1234u);

  // A greeting shorter than 10 bytes is filled up with blanks, so a client can read a fixed size.
  gateway_peer::Options no_login;
  no_login.greeting = "S";
  Peer quiet(no_login);
  GwClient q(quiet.port());
  EXPECT_EQ(q.read(10), bytes_of("S         "));
}

// The rows are stored out of ID order on purpose, so a sorted read cannot pass by returning stored
// order. Sorts 0 to 3 are ID, NAME, NAME descending, and three characters of ID from position 2,
// counted from 1.
gateway_peer::Table customers() {
  gateway_peer::Table t;
  t.columns = {{"ID", 6}, {"NAME", 10}};
  t.keys = {{{1}}, {{2}}, {{2, true}}, {{1, false, 2, 3}}};
  t.rows = {{"A2", "BOB"}, {"A1", "ALICE"}, {"A3", "CAROL"}};
  return t;
}

// Data of a read request: the sort number in four bytes, then the key text, left empty for reads
// that go by position.
Bytes sort_and_key(uint32_t sort, const std::string& key = "") {
  Bytes d(4);
  put_be32(d.data(), sort);
  d.insert(d.end(), key.begin(), key.end());
  return d;
}

// The column widths repeat those of customers() and must change with them, as the packing depends
// on them.
Bytes row(const std::string& id, const std::string& name) {
  return gateway_peer::pack_row({id, name}, {{"ID", 6}, {"NAME", 10}});
}

// Checks the open reply first, then runs the read codes through one handle, so the cursor left by
// one read is the start of the next.
TEST(GatewayPeerTable, OpenAnswersTheKeyBlockAndReadsFollowTheirCodes) {
  Peer peer;
  peer.put_table("CUST", customers());
  GwClient c(peer.port());
  c.read(10);
  c.send(gw_request(0, 1, with_text({5}, "OTHER")));
  EXPECT_EQ(c.reply(), header(10, gateway_peer::kStatusNotFound));
  c.send(gw_request(0, 1, with_text({4}, "CUST")));
  // Nine bytes for each key column: FF FF, the sort number, the column number from 1, a zero, the
  // descending flag, the substring's start and length, and a zero. The last group reads as sort 3,
  // column 1, from 2 for 3.
  const Bytes keys{0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 0,  0xFF, 0xFF, 1, 2, 0, 0, 0, 0, 0,
                   0xFF, 0xFF, 2, 2, 0, 1, 0, 0, 0,  0xFF, 0xFF, 3, 1, 0, 0, 2, 3, 0};
  EXPECT_EQ(c.reply(), gateway_data_reply(keys));

  // The order of the cases matters: next and previous depend on the read before them. Running past
  // the end leaves the cursor on A3, so previous gives A2. A15 sorts between A1 and A2, so at or
  // after finds A2. Index numbers count from 0 in sort order, not stored order: 1 is A2, though A1
  // is stored second. Sort 4 is the first number beyond the table's four keys.
  struct Case {
    const char* what;
    uint16_t code;
    uint32_t sort;
    std::string key;
    Bytes reply;
  } cases[] = {
      {"first", 12, 0, "", gateway_data_reply(row("A1", "ALICE"))},
      {"next", 6, 0, "", gateway_data_reply(row("A2", "BOB"))},
      {"next again", 6, 0, "", gateway_data_reply(row("A3", "CAROL"))},
      {"past the end", 6, 0, "", header(10, gateway_peer::kStatusEndOfFile)},
      {"previous", 7, 0, "", gateway_data_reply(row("A2", "BOB"))},
      {"by key", 5, 0, "A3    ", gateway_data_reply(row("A3", "CAROL"))},
      {"missing key", 5, 0, "A9    ", header(10, gateway_peer::kStatusMissingKey)},
      {"at or after", 8, 0, "A15   ", gateway_data_reply(row("A2", "BOB"))},
      {"after", 9, 0, "A2    ", gateway_data_reply(row("A3", "CAROL"))},
      {"at or before", 10, 0, "A2    ", gateway_data_reply(row("A2", "BOB"))},
      {"before", 11, 0, "A2    ", gateway_data_reply(row("A1", "ALICE"))},
      {"last", 13, 0, "", gateway_data_reply(row("A3", "CAROL"))},
      {"first by name", 12, 1, "", gateway_data_reply(row("A1", "ALICE"))},
      {"first by name descending", 12, 2, "", gateway_data_reply(row("A3", "CAROL"))},
      {"by substring key", 5, 3, "2", gateway_data_reply(row("A2", "BOB"))},
      {"exact: the first column only", 22, 0, "A1    ", gateway_data_reply(gateway_peer::pack_row({"A1"}, {{"ID", 6}}))},
      {"index query", 108, 0, "A3    ", gateway_data_reply(bytes_of("000000000002"))},
      {"by index", 105, 0, "000000000001", gateway_data_reply(row("A2", "BOB"))},
      {"a sort the table lacks", 12, 4, "", header(10, gateway_peer::kStatusParameter)},
  };
  for (const Case& k : cases) {
    c.send(gw_request(k.code, 1, sort_and_key(k.sort, k.key)));
    EXPECT_EQ(c.reply(), k.reply) << k.what;
  }
  // A keep read leaves the cursor where it was.
  c.send(gw_request(12, 1, sort_and_key(0)));
  // Takes the reply off the connection, or the next comparison would see this one.
  c.reply();
  // Adding 50 to a read code makes it a keep read. From A1 both this and the plain next must give
  // A2; had the cursor moved, the second would give A3.
  c.send(gw_request(6 + 50, 1, sort_and_key(0)));
  EXPECT_EQ(c.reply(), gateway_data_reply(row("A2", "BOB")));
  c.send(gw_request(6, 1, sort_and_key(0)));
  EXPECT_EQ(c.reply(), gateway_data_reply(row("A2", "BOB")));
}

// Changes one table step by step, then renames, empties and erases it, so each step relies on what
// the earlier ones left.
TEST(GatewayPeerTable, InsertUpdateDeleteAndTheirFailures) {
  Peer peer;
  peer.put_table("CUST", customers());
  GwClient c(peer.port());
  c.read(10);
  c.send(gw_request(0, 1, with_text({4}, "CUST")));
  c.reply();
  const uint32_t missing = gateway_peer::kStatusMissingKey;
  // An insert on an existing key and an update or delete on an absent one share the same status.
  // The cut row ends inside NAME: one byte of ten and no 0x8A to close it.
  struct Case {
    const char* what;
    uint16_t code;
    Bytes data;
    uint32_t status;
  } cases[] = {
      {"insert", 2, row("B1", "DAN"), 0},
      {"insert an existing key", 2, row("B1", "EVE"), missing},
      {"update", 3, row("B1", "ERIN"), 0},
      {"update a missing key", 3, row("B9", "X"), missing},
      {"a cut row", 2, {'B', '2', 0x8A, 'X'}, gateway_peer::kStatusParameter},
      {"delete", 4, bytes_of("A2    "), 0},
      {"delete again", 4, bytes_of("A2    "), missing},
  };
  for (const Case& k : cases) {
    c.send(gw_request(k.code, 1, k.data));
    EXPECT_EQ(c.reply(), header(10, k.status)) << k.what;
  }
  const auto t = peer.table("CUST");
  ASSERT_TRUE(t.has_value());
  // Three rows, plus B1, less A2, leave A1, A3 and B1 in stored order; the stored values are
  // blank-filled to widths 6 and 10.
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_EQ(t->rows[2], (std::vector<std::string>{"B1    ", "ERIN      "}));
  // INITFILE empties, ERASE drops, RENAME moves.
  c.send(gw_request(41, 0, Bytes{0, 4, 'C', 'U', 'S', 'T', 0, 4, 'K', 'U', 'N', 'D'}));
  EXPECT_EQ(c.reply(), header(10, 0));
  // The explicit size 5 keeps the zero that ends the name; built from the literal alone, the
  // string would stop before it.
  c.send(gw_request(40, 0, with_text({}, std::string("KUND\0", 5))));
  EXPECT_EQ(c.reply(), header(10, 0));
  EXPECT_TRUE(peer.table("KUND")->rows.empty());
  c.send(gw_request(36, 0, with_text({}, std::string("KUND\0", 5))));
  EXPECT_EQ(c.reply(), header(10, 0));
  c.send(gw_request(36, 0, with_text({}, std::string("KUND\0", 5))));
  EXPECT_EQ(c.reply(), header(10, gateway_peer::kStatusNotFound));
}

// Two connections open the same table under the same handle number, so the lock has to belong to
// the connection. Code 405 is the keyed read 5 plus 400, which locks.
TEST(GatewayPeerTable, LockedReadHoldsTheRowAgainstOtherLockedReadsAndWrites) {
  Peer peer;
  peer.put_table("CUST", customers());
  GwClient a(peer.port());
  GwClient b(peer.port());
  for (GwClient* c : {&a, &b}) {
    c->read(10);
    c->send(gw_request(0, 1, with_text({4}, "CUST")));
    c->reply();
  }
  a.send(gw_request(405, 1, sort_and_key(0, "A1    ")));
  EXPECT_EQ(a.reply(), gateway_data_reply(row("A1", "ALICE")));
  b.send(gw_request(405, 1, sort_and_key(0, "A1    ")));
  EXPECT_EQ(b.reply(), header(10, gateway_peer::kStatusBusy));
  b.send(gw_request(5, 1, sort_and_key(0, "A1    ")));
  EXPECT_EQ(b.reply(), gateway_data_reply(row("A1", "ALICE"))) << "a plain read does not wait";
  b.send(gw_request(3, 1, row("A1", "MALLORY")));
  EXPECT_EQ(b.reply(), header(10, gateway_peer::kStatusBusy));
  a.send(gw_request(3, 1, row("A1", "ALICIA")));
  EXPECT_EQ(a.reply(), header(10, 0)) << "the holder's write lets the row go";
  b.send(gw_request(405, 1, sort_and_key(0, "A1    ")));
  EXPECT_EQ(b.reply(), gateway_data_reply(row("A1", "ALICIA")));
}

// A column shorter than its width ends in 0x8A instead of its trailing blanks, a full one has no
// end mark, and an empty one is the mark alone. Leading blanks are kept.
TEST(GatewayPeerWire, RowsPackTheirColumnsWith8A) {
  const std::vector<gateway_peer::Column> ten{{"C", 10}};
  struct Case {
    std::string column;
    Bytes wire;
  } cases[] = {
      {"AB", {'A', 'B', 0x8A}},
      {"ABCDEFGHIJ", bytes_of("ABCDEFGHIJ")},
      {"", {0x8A}},
      {" A", {' ', 'A', 0x8A}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(gateway_peer::pack_row({k.column}, ten), k.wire) << k.column;
    std::vector<std::string> back;
    ASSERT_TRUE(gateway_peer::unpack_row(k.wire.data(), k.wire.size(), ten, &back));
    // Unpacking restores the full width, so AB comes back with eight blanks.
    std::string full = k.column;
    full.resize(10, ' ');
    EXPECT_EQ(back, std::vector<std::string>{full});
  }
  std::vector<std::string> back;
  // Two bytes of a ten-byte column with no end mark must be refused, not filled up.
  const Bytes cut{'A', 'B'};
  EXPECT_FALSE(gateway_peer::unpack_row(cut.data(), cut.size(), ten, &back));
}

TEST(GatewayPeerWire, ShortRequestsCarryTenBytesAndSyncIsAnswered) {
  Peer peer;
  GwClient c(peer.port());
  c.read(10);
  // The length says 8 but 10 bytes arrive; the peer must take all ten, or the two left over would
  // be read as the start of the next request.
  c.send(gw_request(29, 0, Bytes{0, 7}));  // SET CTC 7
  EXPECT_EQ(c.reply(), header(10, 0));
  Bytes get = gw_request(30, 0);
  put_be16(get.data(), 4);  // CTC(: a 4-byte request, 10 bytes sent
  c.send(get);
  EXPECT_EQ(c.reply(), gateway_data_reply(Bytes{0, 7}));
  EXPECT_EQ(peer.ctc_value(), 7);
  // This text has no length field: its first two letters taken as one would announce 20556 bytes,
  // so the peer has to recognise it before framing.
  c.send(bytes_of("PLEASESYNC"));
  EXPECT_EQ(c.read(10), bytes_of("SYNCAKNOWL"));
  c.send(gw_request(39, 0));  // logout: no reply
  EXPECT_EQ(c.read(1, 300), Bytes{});
}

// Each case ties a fault to one request code, sends that request, then a PLEASESYNC, and compares
// what arrives before and after. A withheld reply follows the sync answer, while silence and half
// a header leave even the sync unanswered.
TEST(GatewayPeerScript, FaultsAnswerAsTheySay) {
  struct Case {
    const char* what;
    gateway_peer::Script script;
    Bytes first;          // what comes before any PLEASESYNC
    bool closed;
    Bytes after_sync;     // what a PLEASESYNC then brings
  } cases[] = {
      {"canned", gateway_peer::canned(37, {0, 3}), {0, 3}, false, bytes_of("SYNCAKNOWL")},
      {"status", gateway_peer::status_reply(37, 0x40000800, 942, {1}), with_text(header(11, 0x40000800, 942), "\x01"),
       false, bytes_of("SYNCAKNOWL")},
      {"withheld", gateway_peer::fault(37, Fault::kWithholdUntilSync), {}, false,
       joined(bytes_of("SYNCAKNOWL"), header(10, 0))},
      {"silence", gateway_peer::fault(37, Fault::kSilence), {}, false, {}},
      {"half a header", gateway_peer::fault(37, Fault::kHalfHeader), {0, 10, 0, 0, 0}, false, {}},
      {"closed", gateway_peer::fault(37, Fault::kCloseNow), {}, true, {}},
      {"cut row", gateway_peer::fault(30, Fault::kCutRow), {0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false,
       bytes_of("SYNCAKNOWL")},
  };
  for (const Case& k : cases) {
    // A new peer for each case keeps one fault from carrying over into the next.
    Peer peer;
    peer.script(k.script);
    GwClient c(peer.port());
    c.read(10);
    c.send(gw_request(k.script.code, 0));
    // Asks for more than any expected reply holds, so surplus bytes would show up in the
    // comparison.
    EXPECT_EQ(c.read(64, 300), k.first) << k.what;
    if (k.closed) {
      EXPECT_TRUE(c.closed_by_peer()) << k.what;
      continue;
    }
    c.send(bytes_of("PLEASESYNC"));
    EXPECT_EQ(c.read(64, 300), k.after_sync) << k.what;
  }
}

TEST(GatewayPeerWire, GarbledRequestsNeverStopThePeer) {
  Peer peer;
  peer.put_table("CUST", customers());
  // The fixed seed gives the same draws on every run, so a failing round can be repeated.
  std::mt19937 rng(39);
  for (int round = 0; round < 200; ++round) {
    // Each round has its own connection, since a garbled length can leave the peer waiting for
    // bytes that never come.
    GwClient c(peer.port());
    c.read(10);
    Bytes open = gw_request(0, 1, with_text({4}, "CUST"));
    c.send(open);
    c.reply();
    const uint16_t codes[] = {2, 3, 4, 5, 6, 12, 22, 38, 41, 105, 108, 405, 36, 40};
    Bytes m = gw_request(codes[rng() % std::size(codes)], 1, joined(sort_and_key(rng() % 5, "A1    "), row("Z", "Q")));
    const int changes = 1 + static_cast<int>(rng() % 6);
    // Any byte may change, length and code included, and the same byte may be hit twice.
    for (int i = 0; i < changes; ++i) m[rng() % m.size()] = static_cast<uint8_t>(rng());
    c.send(m);
    // The answer is ignored, as a garbled request may bring anything or nothing; the short wait
    // keeps 200 rounds quick.
    c.read(65536, 5);
  }
  // The real check: a new connection still gets its greeting and an ordinary reply after all the
  // rounds.
  GwClient after(peer.port());
  after.read(10);
  after.send(gw_request(37, 0));
  EXPECT_EQ(after.reply(), header(10, 0));
}

}  // namespace
