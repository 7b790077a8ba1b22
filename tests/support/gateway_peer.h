// A loopback database gateway for the tests: it listens on 127.0.0.1 (port 0
// unless asked), greets every connection, takes logins, serves in-memory
// tables as keyed files, answers "PLEASESYNC" with "SYNCAKNOWL", logs every
// message byte for byte and can be scripted to answer otherwise. The wire
// layouts are in extdata/gateway_protocol.h; the peer was written from them
// and the message descriptions, not from the client.
//
// What the peer checks: a request length below 6 or a message that does not
// arrive whole ends nothing (it waits, as a gateway would) until the
// connection closes; a row that stops inside its columns, a table name the
// peer does not hold, an unknown handle or code each get a failure status
// and the connection stays. A request shorter than 10 bytes is taken as the
// 10 bytes that cross the wire. Every wait in the peer has an end: its thread
// polls with a 100 ms tick so that stop() is seen at once.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gateway_peer {

constexpr uint16_t kAnyRequest = 0xFFFF;

// Status words the peer answers with (bit 30 and one condition bit).
constexpr uint32_t kStatusBusy = 0x40003000;
constexpr uint32_t kStatusFailed = 0x40000001;
constexpr uint32_t kStatusParameter = 0x40000010;
constexpr uint32_t kStatusMissingKey = 0x40000100;
constexpr uint32_t kStatusEndOfFile = 0x40000400;
constexpr uint32_t kStatusNotFound = 0x40000800;

struct Column {
  std::string name;
  size_t width = 0;
};
struct KeyPart {
  uint8_t field = 1;       // from 1
  bool descending = false;
  uint8_t start = 0;       // from 1; 0 = the whole column
  uint8_t length = 0;      // 0 = the rest of the column
};
struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<KeyPart>> keys;       // key 0 first: unique
  std::vector<std::vector<std::string>> rows;   // each column at its full width
  bool exists = true;                           // false: request 14 creates it
};

// A text table (opened with request 43): per key its two dates, its text
// width and its lines.
struct TextRow {
  std::string created = std::string(14, ' ');  // "MMDDYYYYHHMISS"
  std::string changed = std::string(14, ' ');
  std::string width = "  0";
  std::vector<std::string> lines;
};
struct TextTable {
  size_t key_width = 0;
  std::map<std::string, TextRow> rows;  // by key, blank-padded to key_width
};

enum class Fault : uint8_t {
  kCanned,             // `bytes` sent exactly as they stand, in place of the answer
  kStatus,             // a reply with `status`, `extended` and `bytes` as its data
  kWithholdUntilSync,  // no reply until "PLEASESYNC" comes; then SYNCAKNOWL and the reply
  kSilence,            // no reply, and nothing more on that connection (PLEASESYNC too)
  kHalfHeader,         // the first 5 bytes of the real reply, then silence
  kCloseNow,           // the connection is closed instead of answering
  kCutRow,             // the real reply with its last data byte cut off (length to match)
};

struct Script {
  uint16_t code = kAnyRequest;
  Fault fault = Fault::kStatus;
  std::vector<uint8_t> bytes;
  uint32_t status = 0;
  uint32_t extended = 0;
  uint32_t times = 1;  // matching requests it serves; 0 = every one
  uint32_t skip = 0;   // matching requests let through before it applies
};

inline Script status_reply(uint16_t code, uint32_t status, uint32_t extended = 0, std::vector<uint8_t> data = {}) {
  Script s;
  s.code = code;
  s.status = status;
  s.extended = extended;
  s.bytes = std::move(data);
  return s;
}
inline Script canned(uint16_t code, std::vector<uint8_t> bytes) {
  Script s;
  s.code = code;
  s.fault = Fault::kCanned;
  s.bytes = std::move(bytes);
  return s;
}
inline Script fault(uint16_t code, Fault f) {
  Script s;
  s.code = code;
  s.fault = f;
  return s;
}

// One answer to a login; the list is used in order, then every login is
// accepted.
struct LoginReply {
  uint8_t type = 0;
  uint32_t value = 0;  // bytes 6-9 (the session value of an accept)
  std::string text;    // type 154: the message text
};

struct Options {
  uint16_t port = 0;
  std::string greeting = "KXDSERVER ";  // 10 bytes; first byte "S": no login
  std::vector<LoginReply> login_replies;
  uint32_t session_value = 0x1234;      // of the accept when the list is used up
};

// A login as the peer read it, the password turned back.
struct Login {
  uint8_t option = 0;
  std::string login;     // as on the wire
  std::string user;
  std::string password;  // unscrambled
  std::string client;
  std::string database;
  uint8_t waitlock = 0;
  uint32_t session_value = 0;
  uint8_t numeric_nulls = 0;
};

struct LogEntry {
  bool from_client = true;
  int connection = 0;
  std::vector<uint8_t> wire;
  uint16_t code = 0;  // request code (of the request answered, for replies)
  bool sync = false;  // PLEASESYNC or SYNCAKNOWL
};

class Peer {
 public:
  explicit Peer(Options options = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  void stop();

  void put_table(const std::string& name, Table table);
  std::optional<Table> table(const std::string& name) const;
  void put_text_table(const std::string& name, TextTable table);
  std::optional<TextTable> text_table(const std::string& name) const;
  void script(Script entry);
  std::vector<LogEntry> log() const;
  std::vector<std::vector<uint8_t>> requests(uint16_t code) const;
  std::vector<uint16_t> request_codes() const;
  std::vector<Login> logins() const;
  bool wait_for_requests(uint16_t code, size_t count, int timeout_ms) const;
  uint16_t ctc_value() const;

 private:
  struct Impl;

  Options options_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// The row codec and the password transform, as the peer applies them.
std::vector<uint8_t> pack_row(const std::vector<std::string>& columns, const std::vector<Column>& layout);
// false when the data ends inside the columns.
bool unpack_row(const uint8_t* data, size_t length, const std::vector<Column>& layout, std::vector<std::string>* out);
std::string scramble_password(const std::string& plain);
std::string unscramble_password(const std::string& wire);

}  // namespace gateway_peer
