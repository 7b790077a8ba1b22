// The database-gateway client: the connection and login of a gateway device
// (server types 1, 4 and 5) and the transport of its requests. The wire
// layouts are in extdata/gateway_protocol.h.
//
// A gateway device's connection lives beside its device record (the record
// itself is the IPL reader's): the socket, the login text kept for a
// reconnect, the session value the gateway gave at the last login and the
// device's SERVER.MAP entry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct DeviceRecord;

struct GatewayLink {
  int socket = -1;
  std::string login;           // user "/" password, as typed or configured
  uint32_t session_value = 0;  // of the last accept; sent back at a reconnect
  int map_index = -1;          // the device's SERVER.MAP entry
};

// The link of a gateway device, made on first use; null for any other device.
GatewayLink* gateway_link(const DeviceRecord* device);

// Failure codes of gateway_connect_login.
enum GatewayConnectResult : int {
  kGwConnected = 0,
  kGwNoMapEntry = 1,
  kGwUnresolved = 2,
  kGwNoDefaultPort = 3,
  kGwNoSocket = 4,
  kGwRefused = 5,
  kGwLoginFailed = 6,
  kGwNoSecurityFile = 8,
};

// Nothing to load on this system: sockets are always there. Returns 0.
int gateway_socket_init(const char* failure_text);
// Connects the device to its gateway and logs in; `reconnect` 1 keeps the
// device's map entry and login text and sends its session value back.
int gateway_connect_login(DeviceRecord* device, int reconnect);
// The logout (39) and the socket closed. Safe on a device without a link.
void gateway_disconnect(DeviceRecord* device);
// Every gateway device logged out (RELEASE and exit).
void gateway_disconnect_all();

// The password part of a login text (the bytes after its first "/")
// rotated left by 3 bits as one bit string, then every byte inverted: the
// form the gateway expects on the wire. Obfuscation, not protection.
void scramble_login_text(uint8_t* text, size_t n);

// Transport. Both return the count moved, or -1 (errno in g_os_error).
int gateway_send(int socket, const uint8_t* bytes, size_t count);
int gateway_recv(int socket, uint8_t* buffer, size_t count);

// Sends the request in g_io_buffer on the current device's link and reads
// its reply over it; g_io_status becomes the reply's status and
// g_server_error its extended value. A transport failure, or a reply the
// stream can no longer be framed after, sets 0x40000001 (and closes the link
// for the second). Returns 1 when the status is 0.
int gateway_transact();

// The CTC( value of the current device (30), and SET CTC (29). 1 on success.
int gateway_get_ctc(uint16_t* value);
int gateway_set_ctc(uint16_t value);
