// What the test peer does with one plain (unscrambled, unpacked) request:
// the request parsed by the layout in remote_peer.h, acted on against the
// file store, and the answer the transport frames.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extdata/remote_protocol.h"
#include "support/remote_peer.h"
#include "support/remote_peer_store.h"

namespace remote_peer {

constexpr uint16_t kRequestCodes = remote::kReqReconnect + 1;
constexpr size_t kFixedPart = remote::kRequestFixedSize;
constexpr size_t kReplyHeader = remote::kHeaderSize;
// Error numbers the peer answers with.
constexpr uint32_t kPeerBusy = 0;
constexpr uint32_t kPeerEndOfFile = 2;
constexpr uint32_t kPeerMissingKey = 11;
constexpr uint32_t kPeerNotFound = 12;
constexpr uint32_t kPeerUsage = 14;
constexpr uint32_t kPeerDiskSpace = 15;
constexpr uint32_t kPeerParameter = 17;
constexpr uint32_t kPeerOsFailure = 103;
constexpr uint32_t kPeerNoFormat = 161;
constexpr uint32_t kPeerNoDictionary = 168;
constexpr uint32_t kPeerNoLink = 171;

struct Answer {
  enum Kind { kData, kError, kNone } kind = kData;
  uint8_t error_type = 1;
  uint32_t number = 0;
  std::vector<uint8_t> body;
};

struct ChannelState {
  std::string path;
  StoredFile* file = nullptr;
  uint64_t next_index = 0;                // INDEXED and SERIAL
  std::optional<std::string> cursor;      // keyed files: the key last passed
  size_t sort = 0;                        // MSORT: the sort in use
  uint64_t text_position = 0;             // TEXT: where the next write goes
  std::optional<std::string> held;        // the record this channel holds (EXTRACT)
  uint64_t held_index = 0;                // INDEXED, SERIAL, DIRECT: its record number
  std::optional<uint64_t> by_index;       // DIRECT: the record number the last IND= request named

  std::string second_path;                // DLINK: the sort or text file opened with it
};

struct Session {
  int id = 0;
  std::map<uint16_t, ChannelState> channels;
  uint32_t session_value = 0;
  std::optional<uint32_t> task_number;  // the number this session agreed
};

struct ServerState {
  explicit ServerState(const Options& o) : options(o), store(o.root), task_number(o.task_number) {}
  Options options;
  FileStore store;
  int64_t task_number;  // scripted answer to 61; -1: agree as a server does
  // Task numbers held by live sessions: number -> session id.
  std::map<uint32_t, int> task_numbers;
  std::map<std::pair<uint16_t, std::string>, std::vector<uint8_t>> dictionary;
  // Record holds across sessions: file path + record id -> holder.
  std::map<std::string, std::pair<int, uint16_t>> holds;
  std::vector<uint8_t> transaction_log;
  uint32_t journal_counter = 0;
};

// The answer to one plain request of the session; kNone for request 41.
Answer answer_request(ServerState& server, Session& session, const std::vector<uint8_t>& plain);
// The session ended: its channels close and their holds go.
void end_session(ServerState& server, Session& session);

}  // namespace remote_peer
