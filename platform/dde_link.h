// The local exchange between tasks of one user that stands in for DDE: a
// task serves its service name on a Unix-domain socket "<service>.dde" in
// the per-user run-time directory (platform/user_runtime_dir.h); clients of
// the same user connect, name a topic and send EXECUTE, POKE and REQUEST
// transactions. A peer whose uid is not ours is closed unanswered.
//
// Frame, client to server (integers big-endian):
//   0     verb: 'C' connect (item = topic), 'E' execute, 'P' poke,
//         'R' request, 'D' disconnect
//   1-2   u16 item length n, then n bytes of item
//   +0-3  u32 data length m, then m bytes of data
// Reply, server to client (none to 'D'):
//   0     status: 0x80 (DDE_FACK) accepted, 0 refused
//   1-4   u32 data length m, then m bytes of data (a REQUEST's answer)
// A frame over 64 KB, a frame cut short (no byte for 50 s in its middle) or
// an unknown verb closes the connection; so does anything before 'C'.
#pragma once
#include <cstdint>
#include <string>

constexpr uint8_t kDdeVerbConnect = 'C';
constexpr uint8_t kDdeVerbExecute = 'E';
constexpr uint8_t kDdeVerbPoke = 'P';
constexpr uint8_t kDdeVerbRequest = 'R';
constexpr uint8_t kDdeVerbDisconnect = 'D';
constexpr uint8_t kDdeAck = 0x80;
constexpr uint32_t kDdeFrameMax = 65536;
constexpr int kDdeTransactionMs = 50000;

// The errors a conversation reports, in the numbering of the library the
// channels were designed around (operating-system errors stay below 0x4000).
constexpr int32_t kDdeErrAckTimeout = 0x4000;
constexpr int32_t kDdeErrExecAckTimeout = 0x4005;
constexpr int32_t kDdeErrNotProcessed = 0x4009;
constexpr int32_t kDdeErrNoConversation = 0x400A;
constexpr int32_t kDdeErrPokeAckTimeout = 0x400B;
constexpr int32_t kDdeErrServerDied = 0x400E;
constexpr int32_t kDdeErrDataAckTimeout = 0x4002;

// The socket path of a service ("kbasic" serves kbasic.dde); empty when the
// name holds anything but letters, digits, '_' and '-' or the run-time
// directory is refused. Case is ignored: the file name is lower case.
std::string dde_service_socket_path(const std::string& service);

// Serving. dde_link_serve takes the service when no other task serves it
// (a socket file nobody answers is replaced): 1 serving, 0 another task
// serves it, -1 failure (errno). The server runs on its own thread and
// types EXECUTE and POKE text (up to its first zero byte) into the console
// input; a topic other than `topic` (case ignored) is refused.
int dde_link_serve(const std::string& service, const std::string& topic);
// Stops serving and removes the socket file; nothing when not serving.
void dde_link_stop();

// Client side. Returns the connected descriptor, or -1 with `error` set to
// kDdeErrNoConversation when nobody serves the service or refuses the topic.
int dde_link_connect(const std::string& service, const std::string& topic, int32_t& error);
// True when the service's socket accepts a connection now.
bool dde_link_answers(const std::string& service);
// One transaction; 0 or an error above. A REQUEST's answer lands in `reply`.
int32_t dde_link_transaction(int fd, uint8_t verb, const std::string& item, const std::string& data,
                             std::string* reply);
// Says goodbye and closes the descriptor.
void dde_link_disconnect(int fd);
