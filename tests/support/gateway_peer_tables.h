// What the gateway test peer does with one request on a table: the request
// read by the layout in extdata/gateway_protocol.h, carried out on the
// in-memory tables, and the reply's status and data.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway_peer.h"

namespace gateway_peer {

struct Cursor {
  std::string table;
  uint32_t sort = 0;
  std::optional<std::string> at;    // ordering key of the current row
  std::optional<std::string> held;  // key 0 of the row this handle locked
  // The key of the last read that carried one: code 11 ("last before the
  // key") comes without a key after a failed exact read and means it.
  std::string last_key;
  // A text table's cursor: the lines a read left for request 44, and the
  // text of a write whose batches are still coming (102/103, then 145/45).
  bool text = false;
  std::vector<std::string> pending;
  size_t next_pending = 0;
  bool writing = false;
  bool write_insert = false;
  std::string write_key;
  TextRow write_row;
};

struct Session {
  int id = 0;
  std::map<uint16_t, Cursor> cursors;
};

struct Server {
  std::map<std::string, Table> tables;
  std::map<std::string, TextTable> texts;
  std::map<std::string, std::pair<int, uint16_t>> locks;  // table + key 0 -> holder
  uint16_t ctc = 0;
};

struct Answer {
  bool none = false;  // no reply (the logout)
  uint32_t status = 0;
  uint32_t extended = 0;
  std::vector<uint8_t> data;
};

// A reply that carries only its status.
inline Answer status(uint32_t s) {
  Answer a;
  a.status = s;
  return a;
}

Answer answer_table_request(Server& server, Session& session, const std::vector<uint8_t>& request);
void end_table_session(Server& server, Session& session);

// Text tables (gateway_peer_text.cpp): request 43, and every request on a
// handle that 43 opened.
Answer open_text_table(Server& server, Session& session, const std::vector<uint8_t>& request);
Answer answer_text_request(Server& server, Cursor& cursor, const std::vector<uint8_t>& request);

}  // namespace gateway_peer
