// A loopback remote file server for the tests: it listens on 127.0.0.1 (port
// 0 unless asked), speaks the remote file-server protocol to any number of
// connections on one thread, keeps its files in a directory of its own, logs
// every message byte for byte and can be scripted to answer otherwise.
//
// The protocol, as the server sees it (all integers big-endian):
//
//   request  0 type      0 plain, 4 packed; bit 0x10 scrambled
//            1 u24       length of the whole message, these 4 bytes included
//                        (request 38: the data block sent behind it too)
//            4 u16       sequence number     6 u16  request code
//            8 u16       channel            10 u32  count (sort descriptions)
//           14 u8        key length         15 u32  record count
//           19 u32       record length      23 u8   mode byte
//           24 u8        flags              25 u48  position
//           31 u32       value (reads: SIZ= as u16 at 31)
//           35..38 u8    lengths of items 1-4 (path, second path, key, sort)
//           39 u32       length of item 5 (data)
//           43 ...       the items, in that order
//   reply    0 type      0 data, 4 packed data, 1/2/8 error; bit 0x10 scrambled
//            1 u24       data: body length (header not counted);
//                        error: the error number
//            4 ...       body (type 2: u16 OS error first; 166/167/169: a
//                        30-byte text; 107: four u32)
//   resync   "SYNCREQ" u16 counter  ->  "SYNCACK" u16 counter
//
// Packed (type 4): the message's last two bytes count the zero bytes they
// stand for; unpacking puts them back. Scrambled: from byte 12 to the end,
// in 20-byte blocks XORed with one row of a 25-word key table built from
// the connection's seed; row = sequence % 5, words in forward order when
// bit 0x10 of the sequence is set, else reversed. A request is unscrambled
// first and unpacked second; a reply is packed first and scrambled second,
// with the sequence number of the request it answers, and only when that
// request came scrambled.
//
// What the peer must check: a length below 8 or beyond its 16 MiB limit
// ends the connection (the framing is lost); a packed count that would grow
// the message past the limit, an item that reaches past the message end, a
// path that climbs out of the directory, or an unknown code each get error
// 17 and the connection stays. Nothing here waits without an end: the
// thread polls with a 100 ms tick so that stop() is seen at once.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace remote_peer {

constexpr uint16_t kAnyRequest = 0xFFFF;

// How a scripted entry answers the requests it matches.
enum class Fault : uint8_t {
  kCanned,         // `bytes` sent exactly as they stand, in place of the answer
  kData,           // a data reply with `bytes` as its body (packed and scrambled as usual)
  kError,          // an error reply: `error_type`, `error_number`, `bytes` as its body
  kWithhold,       // no reply; the request is not acted on, SYNCREQ is answered
  kSilence,        // no reply, and nothing more on that connection (SYNCREQ too)
  kHalfHeader,     // the first 2 bytes of the real reply, then silence
  kCloseNow,       // the connection is closed instead of answering
  kCloseMidBody,   // the reply's header and half its body, then the connection closes
  kSyncAckFirst,   // a stray "SYNCACK" + counter in front of the real reply
};

struct Script {
  uint16_t code = kAnyRequest;  // the request code it matches
  Fault fault = Fault::kData;
  std::vector<uint8_t> bytes;
  uint8_t error_type = 1;
  uint32_t error_number = 0;
  uint32_t times = 1;  // matching requests it serves; 0 = every one
  uint32_t skip = 0;   // matching requests let through before it applies
};

// The common entries in one call each.
inline Script canned(uint16_t code, std::vector<uint8_t> bytes) {
  Script s;
  s.code = code;
  s.fault = Fault::kCanned;
  s.bytes = std::move(bytes);
  return s;
}
inline Script data_reply(uint16_t code, std::vector<uint8_t> body) {
  Script s;
  s.code = code;
  s.fault = Fault::kData;
  s.bytes = std::move(body);
  return s;
}
inline Script error_reply(uint16_t code, uint32_t number, uint8_t type = 1, std::vector<uint8_t> body = {}) {
  Script s;
  s.code = code;
  s.fault = Fault::kError;
  s.error_type = type;
  s.error_number = number;
  s.bytes = std::move(body);
  return s;
}
inline Script fault(uint16_t code, Fault f) {
  Script s;
  s.code = code;
  s.fault = f;
  return s;
}

// The hostile replies a client must survive, each as the script that sends
// it in answer to the request code given.
enum class Hostile : uint8_t {
  kHugeLength,          // a data reply claiming FFFFFF body bytes
  kPackedPastBuffer,    // a packed reply whose zero count grows it past 64 KiB
  kUnknownType,         // reply type 7
  kCloseMidBody,        // header and half the body, then the connection closes
  kHalfHeaderSilence,   // 2 header bytes, then nothing
  kKeyLength200,        // an open reply with key length 200
  kDeviceNumber99,      // a device-search open reply naming device 99
  kError107WithoutBody, // error 107 with none of its 16 value bytes
};
Script hostile(Hostile kind, uint16_t code);

struct Options {
  std::string root;        // the directory that holds the server's files (made when empty)
  uint16_t port = 0;       // 0: any free port
  uint8_t level = 1;       // server level answered at byte 27 of request 65
  char system = 'U';       // server-system letter at byte 10 of request 65
  uint8_t seed = 0;        // scramble seed in byte 29 of request 58 (0 = none)
  int64_t task_number = -1;  // answer to 61; -1: the first number from the proposal that no live session holds
  bool pack_replies = true;  // pack replies at level 1 and above
  bool keep_log = true;      // log every message (the stand-alone benchmark peer does not)
};

struct LogEntry {
  bool from_client = true;
  int connection = 0;          // 1, 2, ... in order of acceptance
  std::vector<uint8_t> wire;   // the bytes as they crossed the socket
  std::vector<uint8_t> plain;  // requests: unscrambled and unpacked; replies: before packing
  uint16_t sequence = 0;
  uint16_t code = 0;           // request code (of the request answered, for replies)
  bool sync = false;           // a SYNCREQ or SYNCACK message
};

class Peer {
 public:
  explicit Peer(Options options = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& root() const { return options_.root; }
  void stop();

  // Queued in order; the first entry that matches a request answers it.
  void script(Script entry);
  // Applied to every reply's wire bytes before they are sent (fuzzing).
  void set_reply_filter(std::function<void(uint16_t code, std::vector<uint8_t>& wire)> filter);
  // Records answered to request 66 or 67 by the name in the request (the
  // format name, its view sigil and trailing blanks and NULs dropped), and
  // to request 68 by the table name of item 1.
  void put_dictionary_record(uint16_t code, const std::string& name, std::vector<uint8_t> record);
  void set_task_number(int64_t number);

  std::vector<LogEntry> log() const;
  // The plain requests with the given code, in order of arrival.
  std::vector<std::vector<uint8_t>> requests(uint16_t code) const;
  std::vector<uint16_t> request_codes() const;
  // Waits (at most timeout_ms) until `count` requests with the code arrived.
  bool wait_for_requests(uint16_t code, size_t count, int timeout_ms) const;
  int connections_accepted() const;

 private:
  struct Impl;

  Options options_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// Wire helpers the peer is made of, public so that its own tests can hand-
// build messages with them.
std::vector<uint8_t> unpack_message(const std::vector<uint8_t>& message, size_t limit, bool* ok);
// length_bias: what the length field leaves out (0 for a request, 4 for a
// reply, whose length counts only its body).
std::vector<uint8_t> pack_message(const std::vector<uint8_t>& message, size_t length_bias);
void build_keys(uint8_t seed, uint32_t keys[25]);
void scramble(uint8_t* message, size_t length, const uint32_t keys[25], uint16_t sequence);

}  // namespace remote_peer
