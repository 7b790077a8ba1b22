// Connection and login of a gateway device. The login (38) as it goes out,
// big-endian:
//    0 u16 length    2 u16 38    4 u8 0    5 u8 the device's login option
//    6 u8 L, L bytes: user "/" password (password part scrambled)
//    u8 H, "<host> <pid>"   u8 D, the database name (MS SQL, MySQL)
//    u8 WAITLOCK   u32 session value   u8 SQL-NUMERIC-NULLS
// The gateway greets with 10 bytes (first "S": no login) and answers each
// login with a 10-byte header whose byte 2 is its type; type 154 carries
// length - 10 bytes of text.
//
// The login text is a secret: it goes only into the login on the wire and
// the link kept for reconnects, never into a message or a log.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/os_file_host.h"
#include "engine/big_endian.h"
#include "extdata/gateway_client.h"
#include "extdata/gateway_protocol.h"
#include "extdata/server_map.h"
#include "frontend/front_end_flags.h"
#include "frontend/remote_console.h"
#include "platform/ini_file.h"
#include "startup/install_paths.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"

using namespace gateway;

namespace {

constexpr size_t kHostNameMax = 64;
constexpr size_t kPromptFieldMax = 30;
constexpr int kLoginPromptsMax = 3;
// Messages (154) and repeats (156) a gateway may answer in a row before
// the login counts as failed: a gateway sending nothing else never ends it.
constexpr int kLoginChatterMax = 10;

std::map<const DeviceRecord*, GatewayLink> s_links;

bool is_gateway(const DeviceRecord* d) {
  return d != nullptr && d->device_class == kClassSocketServer &&
         (d->server_type == 1 || d->server_type == 4 || d->server_type == 5);
}

std::string device_path(const DeviceRecord* d) { return std::string(d->argument, d->argument_length); }

std::string configured_login(const DeviceRecord* d) {
  const std::string path = device_path(d);
  const size_t colon = path.find(':');
  if (colon != std::string::npos && colon + 1 < path.size()) return path.substr(colon + 1);
  if (g_prm_oracle_login[0] != 0)
    return std::string(reinterpret_cast<const char*>(g_prm_oracle_login + 1), g_prm_oracle_login[0]);
  return "/";
}

const char* prompt_caption(uint32_t server_type) {
  if (server_type == 4) return "KX DataServer for MS SQL Server Login";
  if (server_type == 5) return "KX DataServer for MySQL Server Login";
  return "Oracle Login";
}

// One line from the console, unbuffered so that the session's own reads
// later find the rest of the input; false at its end.
bool console_line(std::string* out, bool hidden) {
  termios saved{};
  const bool tty = ::isatty(0) == 1 && ::tcgetattr(0, &saved) == 0;
  if (tty && hidden) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  out->clear();
  bool got = false;
  char c = 0;
  for (;;) {
    const ssize_t r = ::read(0, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got = true;
    if (c == '\n') break;
    if (c != '\r' && out->size() < kPromptFieldMax) out->push_back(c);
  }
  if (tty && hidden) {
    ::tcsetattr(0, TCSANOW, &saved);
    std::fputs("\n", stdout);
  }
  return got;
}

// The login prompt on the console: user and password, each at most 30
// characters. The end of the input leaves the login as it was. At the
// remote console the connector's login screen asks instead.
void prompt_login(const DeviceRecord* d, GatewayLink* link) {
  if (g_remote_console) {
    const auto screen = d->server_type == 4   ? connector_mssql_login
                        : d->server_type == 5 ? connector_mysql_login
                                              : connector_oracle_login;
    // The screen names the server part of the device's path.
    const std::string path = device_path(d);
    std::string login;
    screen(path.substr(0, path.find(':')), &login, kGwLoginTextMax + 1);
    link->login = login;
    return;
  }
  const std::string user = link->login.substr(0, link->login.find('/'));
  std::printf("%s %.2s:\nUser [%s]: ", prompt_caption(d->server_type), d->name, user.c_str());
  std::fflush(stdout);
  std::string typed_user;
  if (!console_line(&typed_user, false)) return;
  std::fputs("Password: ", stdout);
  std::fflush(stdout);
  std::string password;
  if (!console_line(&password, true)) return;
  link->login = (typed_user.empty() ? user : typed_user) + "/" + password;
}

// The Windows-authentication marker of MS SQL gateways ([MSSQL]
// WindowsLogin, user "/" password, 23 characters): the user's settings
// file first, then the installation's. Empty when neither sets it.
std::string windows_login_marker() {
  std::string marker = ini_read_string(g_user_data_dir + "KMX.INI", "MSSQL", "WindowsLogin", "", kGwLoginTextMax);
  if (marker.empty()) marker = ini_read_string(g_product_ini_path, "MSSQL", "WindowsLogin", "", kGwLoginTextMax);
  return marker;
}

bool resolve(const ServerMapEntry& e, sockaddr_in* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(e.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  std::memcpy(out, found->ai_addr, sizeof *out);
  ::freeaddrinfo(found);
  return true;
}

uint16_t default_port(uint32_t server_type) {
  if (server_type == 1) return kGwPortOracle;
  if (server_type == 4) return kGwPortMssql;
  if (server_type == 5) return kGwPortMysql;
  return 0;
}

std::string client_text() {
  char host[kHostNameMax + 1] = {};
  if (::gethostname(host, kHostNameMax) != 0) host[0] = 0;
  return std::string(host) + " " + std::to_string(::getpid());
}

void put_text(std::vector<uint8_t>& m, const std::string& text) {
  const size_t n = text.size() < 255 ? text.size() : 255;
  m.push_back(static_cast<uint8_t>(n));
  m.insert(m.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<uint8_t> login_request(DeviceRecord* d, const GatewayLink& link) {
  std::vector<uint8_t> m(4);
  put_be16(m.data() + 2, kGwLogin);
  m.push_back(0);
  m.push_back(d->prefix);
  d->prefix = 0;
  std::string login = link.login.substr(0, kGwLoginTextMax);
  const size_t slash = login.find('/');
  if (slash != std::string::npos)
    scramble_login_text(reinterpret_cast<uint8_t*>(login.data()) + slash + 1, login.size() - slash - 1);
  put_text(m, login);
  put_text(m, client_text());
  std::string database;
  if ((d->server_type == 4 || d->server_type == 5) && link.map_index >= 0 &&
      static_cast<size_t>(link.map_index) < g_server_map.size() && g_server_map[link.map_index].data)
    database = *g_server_map[link.map_index].data;
  put_text(m, database);
  m.push_back(g_prm_waitlock);
  uint8_t session[4];
  put_be32(session, link.session_value);
  m.insert(m.end(), session, session + 4);
  m.push_back(g_prm_switches[kPrmSqlNumericNulls] ? 1 : 0);
  put_be16(m.data(), static_cast<uint16_t>(m.size()));
  return m;
}

int send_login(DeviceRecord* d, const GatewayLink& link) {
  const std::vector<uint8_t> m = login_request(d, link);
  return gateway_send(link.socket, m.data(), m.size()) < 0 ? kGwLoginFailed : kGwConnected;
}

// The login replies until the gateway accepts or the login fails.
int login_exchange(DeviceRecord* d, GatewayLink* link, bool send_first) {
  if (send_first && send_login(d, *link) != kGwConnected) return kGwLoginFailed;
  int prompts = 0;
  int chatter = 0;
  for (;;) {
    uint8_t h[kGwHeaderSize];
    if (gateway_recv(link->socket, h, sizeof h) < 0) return kGwLoginFailed;
    const uint8_t type = h[2];
    if (type == kGwLoginAccepted) {
      link->session_value = load_be32(h + 6);
      return kGwConnected;
    }
    if (prompts >= kLoginPromptsMax) return kGwLoginFailed;
    switch (type) {
      case kGwLoginRequired:
        // An MS SQL device without SQL authentication asks for Windows
        // authentication with the marker the installation shares with its
        // gateway; without one set, the user is asked as for any login.
        if (d->server_type == 4 && d->subdir_length == 0) {
          const std::string marker = windows_login_marker();
          if (!marker.empty()) {
            if (++chatter > kLoginChatterMax) return kGwLoginFailed;
            link->login = marker;
            break;
          }
        }
        [[fallthrough]];
      case kGwLoginRefused:
        chatter = 0;
        prompt_login(d, link);
        ++prompts;
        break;
      case kGwLoginMessage: {
        if (++chatter > kLoginChatterMax) return kGwLoginFailed;
        const size_t length = load_be16(h);
        if (length > kGwHeaderSize) {
          std::vector<uint8_t> text(length - kGwHeaderSize);
          if (gateway_recv(link->socket, text.data(), text.size()) < 0) return kGwLoginFailed;
        }
        continue;  // the next reply, no new login
      }
      case kGwLoginRepeat:
        if (++chatter > kLoginChatterMax) return kGwLoginFailed;
        break;
      case kGwLoginNoSecurityFile:
        return kGwNoSecurityFile;
      default:
        return kGwLoginFailed;
    }
    if (send_login(d, *link) != kGwConnected) return kGwLoginFailed;
  }
}

}  // namespace

GatewayLink* gateway_link(const DeviceRecord* device) { return is_gateway(device) ? &s_links[device] : nullptr; }

int gateway_socket_init(const char*) { return 0; }

void scramble_login_text(uint8_t* text, size_t n) {
  if (n == 0) return;
  const uint8_t first = text[0];
  for (size_t i = 0; i < n; ++i) {
    const uint8_t next = i + 1 < n ? text[i + 1] : first;
    text[i] = static_cast<uint8_t>(~static_cast<uint8_t>((text[i] << 3) | (next >> 5)));
  }
}

namespace {

int connect_login(DeviceRecord* device, GatewayLink* link, int reconnect) {
  if (!reconnect) {
    // A device record made again for a new configuration starts afresh.
    if (link->socket >= 0) ::close(link->socket);
    *link = GatewayLink{};
    link->login = configured_login(device);
    const std::string path = device_path(device);
    const std::string server = path.substr(0, path.find(':'));
    if (load_server_map() != 1) return kGwNoMapEntry;
    const ServerMapEntry* e = find_server_map_entry(server);
    if (e == nullptr) return kGwNoMapEntry;
    link->map_index = static_cast<int>(e - g_server_map.data());
  }
  if (link->map_index < 0 || static_cast<size_t>(link->map_index) >= g_server_map.size()) return kGwNoMapEntry;
  const ServerMapEntry& e = g_server_map[link->map_index];
  sockaddr_in address{};
  if (!resolve(e, &address)) return kGwUnresolved;
  const uint16_t port = server_map_port(e, default_port(device->server_type));
  if (port == 0) return kGwNoDefaultPort;
  address.sin_port = htons(port);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kGwNoSocket;
  link->socket = s;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return kGwRefused;
  uint8_t greeting[kGwHeaderSize];
  if (gateway_recv(s, greeting, sizeof greeting) < 0) return kGwLoginFailed;
  return login_exchange(device, link, greeting[0] != kGwNoLoginGreeting);
}

}  // namespace

int gateway_connect_login(DeviceRecord* device, int reconnect) {
  GatewayLink* link = gateway_link(device);
  if (link == nullptr) return kGwNoDefaultPort;
  const int result = connect_login(device, link, reconnect);
  // A link that failed half-way is no link: nothing may be sent on it.
  if (result != kGwConnected && link->socket >= 0) {
    ::close(link->socket);
    link->socket = -1;
  }
  return result;
}

void gateway_disconnect(DeviceRecord* device) {
  GatewayLink* link = gateway_link(device);
  if (link == nullptr || link->socket < 0) return;
  uint8_t logout[kGwMinimumSend] = {};
  put_be16(logout, kGwMinimumSend);
  put_be16(logout + 2, kGwLogout);
  gateway_send(link->socket, logout, sizeof logout);
  ::shutdown(link->socket, SHUT_RDWR);
  ::close(link->socket);
  link->socket = -1;
}

void gateway_disconnect_all() {
  for (auto& [device, link] : s_links)
    if (link.socket >= 0) gateway_disconnect(const_cast<DeviceRecord*>(device));
  s_links.clear();
}
