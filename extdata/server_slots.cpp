// Server slots and their connections: resolving a device's server through
// the server map, connecting, sharing and closing.
#include "extdata/server_slots.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channels/journal.h"
#include "channels/os_file.h"
#include "extdata/remote_boxes.h"
#include "extdata/remote_log_requests.h"
#include "extdata/remote_session.h"
#include "extdata/server_map.h"
#include "frontend/front_end_flags.h"
#include "startup/device_table.h"
#include "startup/event_log.h"

ServerSlot g_server_slots[remote::kServerSlotCount];
std::vector<std::string> g_failed_hosts;
uint8_t g_net_uninitialised = 1;
uint8_t g_net_failed = 0;
// Seconds, used both as the receive time-out of the socket and, times 1000, for polling.
int32_t g_recv_wait = 2;
int32_t g_send_wait = 3;
// Seconds since the last byte received. With a 2-second receive wait, resynchronisation requests
// go out after about 4, 12 and 28 seconds of silence, and at 60 the connection is given up.
int32_t g_reply_silence_limit = 60;
uint32_t g_recv_chunk = 65535;
// Cleared when remote_read_reply starts and set when a reply makes it close the connection.
uint8_t g_remote_framing_fault = 0;

namespace {

constexpr uint32_t kEventNoServerMap = 0x40000016;

// Must run before any further library call can change errno.
void save_socket_error() { g_os_error = errno; }

bool failed_before(const char* host) {
  for (const std::string& h : g_failed_hosts)
    if (h == host) return true;
  return false;
}

// `detail` names the server and port in a box about the host.
bool resolve_host(const std::string& host, const std::string& detail, uint32_t* address) {
  // The first character picks the method. A letter means a name lookup, of which the first IPv4
  // address is taken. A digit means a dotted address, so a host name such as "3abc" is refused
  // with box 2. The address stays in network byte order.
  const unsigned char first = static_cast<unsigned char>(host[0]);
  if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      remote_error_box(1, host.c_str(), detail.c_str());
      return false;
    }
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
  }
  if (first >= '0' && first <= '9') {
    in_addr a{};
    sockaddr_in sa{};
    char name[NI_MAXHOST];
    bool ok = inet_pton(AF_INET, host.c_str(), &a) == 1;
    if (ok) {
      sa.sin_family = AF_INET;
      sa.sin_addr = a;
      // NI_NAMEREQD makes the reverse lookup fail when the address has no name, so a well-formed
      // address without one is refused too. The name itself is not used.
      ok = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                       NI_NAMEREQD) == 0;
    }
    if (!ok) {
      remote_error_box(2, host.c_str(), detail.c_str());
      return false;
    }
    *address = a.s_addr;
    return true;
  }
  remote_error_box(1, host.c_str(), detail.c_str());
  return false;
}

void close_socket(int s) {
  if (s != kNoSocket && ::close(s) != 0) save_socket_error();
}

}  // namespace

// "FS1:/data" gives "FS1"; without a colon the whole argument is the name. The cut at 80 matches
// the longest piece of a map line.
std::string remote_server_name(const DeviceRecord* device) {
  const char* arg = device->argument;
  const char* colon = std::strchr(arg, ':');
  size_t n = colon != nullptr ? static_cast<size_t>(colon - arg) : std::strlen(arg);
  return std::string(arg, n < 80 ? n : 80);
}

// The second character of the device name is the slot number: "D7" gives 7, "DA" 10 and "DZ" 35.
// Lower-case letters and other characters give -1, which callers must test before indexing.
int32_t remote_slot_index(const DeviceRecord* device) {
  if (device == nullptr) return -1;
  const char c = device->name[1];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

ServerSlot* remote_slot_of(const DeviceRecord* device) {
  const int32_t i = remote_slot_index(device);
  return i < 0 ? nullptr : &g_server_slots[i];
}

void reset_server_slots() {
  // The sockets are closed first, since assigning a fresh slot forgets its descriptor.
  for (ServerSlot& s : g_server_slots) close_socket(s.socket);
  for (ServerSlot& s : g_server_slots) s = ServerSlot{};
  g_failed_hosts.clear();
  g_net_uninitialised = 1;
  g_net_failed = 0;
}

// The work is done once; later calls return the remembered outcome until reset_server_slots. The
// first call also clears every slot, so it must come before a connection is stored.
int remote_network_init() {
  if (!g_net_uninitialised) return g_net_failed ? 0 : 1;
  g_net_uninitialised = 0;
  for (int i = 0; i < remote::kServerSlotCount; ++i) g_server_slots[i] = ServerSlot{};
  g_failed_hosts.clear();
  g_recv_wait = 2;
  g_send_wait = 3;
  g_recv_chunk = 65535;
  const int map = load_server_map();
  if (map == 1) return 1;
  g_net_failed = 1;
  if (map == 0) return 0;
  if (g_remote_console) {
    if (g_eventlog_open) eventlog_report(kEventNoServerMap, 0, 0, 0, nullptr);
    return 1;
  }
  remote_error_box(13);
  return 0;
}

// Fills the caller's slot without touching the global array. Returns 1 for a server that still
// needs a connection, 2 when an open one was copied into the slot, and 0 on failure.
int remote_find_server(const DeviceRecord* device, ServerSlot& slot) {
  const std::string name = remote_server_name(device);
  const ServerMapEntry* entry = nullptr;
  for (const ServerMapEntry& e : g_server_map) {
    if (e.name.empty()) {
      remote_error_box(4, e.name.c_str(), e.host.c_str(), e.port ? e.port->c_str() : "");
      continue;
    }
    if (e.name == name) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    remote_error_box(8, name.c_str());
    return 0;
  }
  // The host must leave room for its terminating null, which the copy below includes.
  if (entry->host.empty() || entry->host.size() >= sizeof slot.host) {
    remote_error_box(4, entry->name.c_str(), entry->host.c_str(), entry->port ? entry->port->c_str() : "");
    return 0;
  }
  // Fails without a box, as remote_connect showed one when it recorded the host. The record holds
  // host text only, so it applies to every port of that host.
  if (failed_before(entry->host.c_str())) return 0;
  uint32_t address = 0;
  const uint16_t port = server_map_port(*entry, remote::kDefaultPort);
  if (!resolve_host(entry->host, remote_server_detail(name, port), &address)) return 0;
  const int32_t index = remote_slot_index(device);
  // A connection is shared only with a slot that reaches the same host text
  // and the same port: two servers on one host are two connections.
  for (int i = 0; i < remote::kServerSlotCount; ++i) {
    const ServerSlot& other = g_server_slots[i];
    if (i == index || other.socket == kNoSocket) continue;
    if (entry->host == other.host && other.port == port) {
      slot = other;
      slot.slot_index = index;
      // Stored as index plus one, so that 0 can mean no link: a connection shared with slot 0
      // gives 1.
      slot.shared_link = 1 + i;
      // Each slot counts the time-outs of its own waits (DUMP sums them).
      slot.resync_count = 0;
      std::memset(slot.resync_histogram, 0, sizeof slot.resync_histogram);
      return 2;
    }
  }
  std::memcpy(slot.host, entry->host.c_str(), entry->host.size() + 1);
  slot.address = address;
  slot.port = port;
  slot.secure_flag = entry->secure_flag;
  slot.parent_flag = 0;
  return 1;
}

int remote_connect(DeviceRecord* device) {
  const int32_t index = remote_slot_index(device);
  if (index < 0) return 0;
  if (remote_network_init() == 0) return 0;
  // The slot is built locally and stored only on success, so a failed connect leaves the array
  // without a half-filled entry.
  ServerSlot slot;
  slot.slot_index = index;
  const int found = remote_find_server(device, slot);
  if (found == 0) return 0;
  if (found == 2) {
    g_server_slots[index] = slot;
    return 1;
  }
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    save_socket_error();
    return 0;
  }
  // Closing may wait up to one second for unsent data. TCP_NODELAY sends small requests at once
  // instead of holding them back to be merged.
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 1;
  const int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    save_socket_error();
    ::close(s);
    return 0;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = slot.address;
  sa.sin_port = htons(slot.port);
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    save_socket_error();
    // The text is made before the close, which could overwrite errno.
    const std::string detail = remote_server_detail(remote_server_name(device), slot.port, std::strerror(errno));
    ::close(s);
    // Later devices on this host then fail at once instead of waiting for another connection
    // attempt.
    g_failed_hosts.emplace_back(slot.host);
    remote_error_box(3, slot.host, detail.c_str());
    return 0;
  }
  slot.socket = s;
  g_server_slots[index] = slot;
  install_remote_log_requests();
  return 1;
}

// With null, every connection is closed; otherwise only this device's use of one ends.
void remote_close_all(DeviceRecord* device) {
  if (device == nullptr) {
    for (ServerSlot& s : g_server_slots) {
      if (s.socket == kNoSocket) continue;
      // All slots holding the descriptor are cleared together, so a shared connection is closed
      // once and the loop skips its other users.
      const int sock = s.socket;
      close_socket(sock);
      for (ServerSlot& t : g_server_slots)
        if (t.socket == sock) t.socket = kNoSocket;
    }
    return;
  }
  ServerSlot* slot = remote_slot_of(device);
  if (slot == nullptr || slot->socket == kNoSocket) return;
  const int sock = slot->socket;
  // Cleared before the search below, which would otherwise find this slot and keep the connection
  // open for good.
  slot->socket = kNoSocket;
  // The connection closes with its last user.
  for (const ServerSlot& t : g_server_slots)
    if (t.socket == sock) return;
  close_socket(sock);
}

// Brings slots on one connection into line after the settings were learned through one of them.
// The lowest slot of a connection is the source, so its values overwrite those of the higher ones.
void remote_share_slot_settings() {
  for (int i = 0; i < remote::kServerSlotCount; ++i) {
    ServerSlot& s = g_server_slots[i];
    if (s.shared_link > 0 && s.shared_link <= remote::kServerSlotCount)
      std::memcpy(s.server_system, g_server_slots[s.shared_link - 1].server_system, sizeof s.server_system);
    if (s.socket == kNoSocket) continue;
    for (int j = i + 1; j < remote::kServerSlotCount; ++j) {
      ServerSlot& t = g_server_slots[j];
      if (t.socket != s.socket) continue;
      t.server_level = s.server_level;
      t.scramble_seed = s.scramble_seed;
      t.secure_flag = s.secure_flag;
      t.key_table = s.key_table;
      // One step is enough, because the receiving slot passes the values on when its turn comes:
      // with slots 1, 4 and 7 on one socket, 1 copies to 4 and then 4 to 7. This relies on the
      // ascending order of both loops.
      break;
    }
  }
}
