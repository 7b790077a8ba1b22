// Server slots: one per disk device number (0-9, A-Z), each naming the TCP
// connection to the remote file server that serves the device. Devices whose
// servers have the same host text and port share one connection; the later
// slot links to the first. Also the byte transport of the remote file-server
// protocol (remote_protocol.h): sending a message in pieces and reading one
// reply with resynchronisation after silence.
//
// Waits: a send waits at most 3 s for the socket to drain, 21 times per
// message; a reply wait polls in steps of 2 s, sends "SYNCREQ" after 2, 4,
// 8 ... silent steps, and ends (a transport failure) after 60 s without a
// byte. An error reply's body is awaited for at most 2 s.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "extdata/remote_protocol.h"

struct DeviceRecord;

constexpr int kNoSocket = -1;
constexpr int kResyncHistogramSize = 32;

struct ServerSlot {
  int32_t slot_index = 0;
  char host[80] = {};
  uint32_t address = 0;  // IPv4, network byte order
  int socket = kNoSocket;
  uint16_t port = remote::kDefaultPort;
  uint8_t server_level = 0;
  uint8_t scramble_seed = 0;
  const uint32_t* key_table = nullptr;  // 25 words, or null
  uint32_t resync_count = 0;
  uint32_t resync_histogram[kResyncHistogramSize] = {};
  uint32_t send_timeouts = 0;
  int32_t shared_link = 0;  // 0, or 1 + the index of the slot whose connection this shares
  uint32_t session_value = 0;
  uint8_t server_identification[10] = {};
  uint8_t server_system[2] = {};
  uint8_t parent_flag = 0;
  uint8_t secure_flag = 0;
  int timed_socket = kNoSocket;  // the socket whose receive time-out is set
};

extern ServerSlot g_server_slots[remote::kServerSlotCount];
extern std::vector<std::string> g_failed_hosts;
extern uint8_t g_net_uninitialised;
extern uint8_t g_net_failed;
extern int32_t g_recv_wait;  // seconds per reply-wait step
extern int32_t g_send_wait;  // seconds per send wait
// Seconds without a byte that end a reply wait and close the connection.
extern int32_t g_reply_silence_limit;
extern uint32_t g_recv_chunk;
// Set by remote_read_reply when a reply could not be framed (the connection
// was closed); the request then fails with 103.
extern uint8_t g_remote_framing_fault;

// The server name of a remote disk: its path's text before the first ':'.
std::string remote_server_name(const DeviceRecord* device);
// The slot index of a device's number character ('0'-'9', 'A'-'Z'), or -1.
int32_t remote_slot_index(const DeviceRecord* device);
// The device's slot, or null when its number character has none.
ServerSlot* remote_slot_of(const DeviceRecord* device);

int remote_network_init();
// 0 failed, 1 resolved into `slot` (a new connection is needed), 2 the
// device's slot now shares an existing connection.
int remote_find_server(const DeviceRecord* device, ServerSlot& slot);
// 1 the device's slot is connected (or shares a connection), 0 failed.
int remote_connect(DeviceRecord* device);
// Closes the connection of one device (only when no other slot still uses
// it), or with null every connection; the socket fields become -1.
void remote_close_all(DeviceRecord* device);
// ENABLE "RECONNECT": closes the device's connection, connects again with
// the session settings kept, and sends request 71 with the session value.
// 1 done, 0 failed.
int remote_reconnect(DeviceRecord* device);
// After the IPL: settings flow along every chain of slots sharing one socket.
void remote_share_slot_settings();
// Forgets every slot and the failed hosts (tests, and before a new start).
void reset_server_slots();

int remote_send(int32_t slot, const uint8_t* bytes, size_t length);
// Reads one reply into `buffer`: 1 complete (unscrambled, unpacked), -1 the
// server answered a resynchronisation request (send the request again), 0
// failure (g_remote_framing_fault set when the connection was closed for a
// reply that could not be framed). `sequence` selects the unscrambling row.
int remote_read_reply(int32_t slot, uint8_t* buffer, size_t capacity, uint16_t sequence);
