// The remote console's connector socket and its text forms of the message
// box and the masked field input. The stream carries the terminal's bytes
// unchanged both ways; a box is a line of text followed by LF, answered by
// whatever the peer sends next; a field echoes its mask with blanks at the
// input positions, then BS back to the start, and takes one key at a time.
#include "frontend/remote_console.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frontend/front_end_flags.h"
#include "platform/host_window.h"
#include "startup/environment.h"
#include "startup/event_log.h"
#include "startup/task_slot.h"
#include "terminals/terminal_transport.h"

ConnectorBuffer g_connector_buffer;

namespace {

constexpr uint8_t kBell = 7;
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kReturn = 13;
constexpr size_t kScreenColumns = 80;
// Texts this short are centred.
constexpr size_t kCentredBelow = 40;
constexpr char kInputPositions[] = "#0123456789Aa.?*";

void send_text(const std::string& text) { connector_message_text(text); }

// The descriptor number KJSOCKHNDL gives, or -1 when it is no number of at
// most 9 hexadecimal digits that a descriptor can have.
int socket_handle_from(const char* text) {
  if (text == nullptr) return -1;
  const size_t n = std::strlen(text);
  if (n == 0 || n > 9) return -1;
  long long value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    value = value * 16 + digit;
  }
  return value <= INT_MAX ? static_cast<int>(value) : -1;
}

// 0 when fd is a connected stream socket, else the error that says why not.
int stream_socket_error(int fd) {
  if (fd < 0) return EBADF;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return errno;
  if (type != SOCK_STREAM) return EPROTOTYPE;
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return errno;
  return 0;
}

bool is_input_position(char c) { return c != 0 && std::strchr(kInputPositions, c) != nullptr; }
bool is_digit(uint8_t k) { return k >= '0' && k <= '9'; }
bool is_letter(uint8_t k) { return (k >= 'A' && k <= 'Z') || (k >= 'a' && k <= 'z'); }
uint8_t upper(uint8_t k) { return k >= 'a' && k <= 'z' ? static_cast<uint8_t>(k - 32) : k; }

// The key as the mask position stores it, or -1 when the position refuses it.
int accepted_key(char m, uint8_t k) {
  switch (m) {
    case '#': return is_digit(k) ? k : -1;
    case '*': return k;
    case '.': return is_digit(k) || is_letter(k) ? upper(k) : -1;
    case '?': return k >= 32 && k <= 126 ? k : -1;
    case 'A': return is_letter(k) ? upper(k) : -1;
    case 'a': return is_letter(k) ? k : -1;
    default:  // a digit: keys not below it (as signed bytes)
      return static_cast<int8_t>(k) >= static_cast<int8_t>(m) ? k : -1;
  }
}

// The next key: from what earlier reads left, else from the connector
// without a time-out. False when the connector delivered nothing.
bool take_key(uint8_t* key) {
  ConnectorBuffer& b = g_connector_buffer;
  if (b.count == 0) {
    const int n = connector_read(nullptr, b.bytes, ConnectorBuffer::kSize, 0);
    if (n <= 0) return false;
    b.count = static_cast<size_t>(n);
  }
  *key = b.bytes[0];
  --b.count;
  std::memmove(b.bytes, b.bytes + 1, b.count);
  return true;
}

void box_to_connector(const HostMessageBox& box) { connector_message_box(box.caption, box.text); }

void system_message_to_connector(const std::string& title, const std::string& text, bool) {
  connector_message_box(title, text);
}

// The first line, with its end (CR, LF, or CR LF taken as one); bytes that
// came behind it in the same read are the first typed input.
int read_connector_arguments(uint8_t* buf, int size, int timeout_seconds) {
  const int n = connector_read(nullptr, buf, static_cast<size_t>(size), timeout_seconds);
  for (int i = 0; i < n; ++i) {
    if (buf[i] != kReturn && buf[i] != kLineFeed) continue;
    int rest = i + 1;
    if (buf[i] == kReturn && rest < n && buf[rest] == kLineFeed) ++rest;
    if (rest < n) connector_unread(buf + rest, static_cast<size_t>(n - rest));
    return i + 1;
  }
  return n;
}

}  // namespace

bool term_selects_remote_console(const char* term) {
  return term != nullptr && std::strcmp(term, kRemoteConsoleTerm) == 0;
}

int adopt_connector_socket() {
  const int fd = socket_handle_from(std::getenv("KJSOCKHNDL"));
  int error = stream_socket_error(fd);
  if (error == 0) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) error = errno;
    // Output goes out in held blocks already: the last short segment of a
    // block must not wait for the peer's acknowledgement of the one before.
    // Not a TCP socket (a socket pair): nothing to set.
    if (error == 0) static_cast<void>(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
  }
  if (error == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) error = errno;
  if (error != 0) {
    if (g_eventlog_open)
      eventlog_report(kEventConnectorSocketFailed, 1, static_cast<uint32_t>(error), static_cast<uint32_t>(error),
                      nullptr);
    return 0;
  }
  g_connector_socket = fd;
  return 1;
}

int connector_message_box(const std::string&, const std::string& text) {
  g_connector_buffer.count = 0;
  std::string out;
  if (text.size() < kCentredBelow && (text.empty() || (text[0] != '\n' && text[0] != ' ')))
    out.assign((kScreenColumns - text.size()) / 2, ' ');
  out += text;
  out += static_cast<char>(kLineFeed);
  send_text(out);
  g_connector_buffer.count = 0;
  return connector_read(nullptr, g_connector_buffer.bytes, ConnectorBuffer::kSize, 0);
}

void connector_message_text(const std::string& text) {
  if (!text.empty()) connector_send(nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void connector_send_byte(uint8_t byte) { connector_send(nullptr, &byte, 1); }

namespace {

int read_masked_field(std::string* output, const std::string& mask, bool end_anywhere) {
  output->clear();
  size_t first_input = mask.size();
  for (size_t i = 0; i < mask.size(); ++i)
    if (is_input_position(mask[i])) {
      first_input = i;
      break;
    }
  if (first_input == mask.size()) {
    *output = mask;
    return 0;
  }
  std::string echo;
  for (const char m : mask) echo.push_back(is_input_position(m) ? ' ' : m);
  echo.append(mask.size(), static_cast<char>(kBackspace));
  send_text(echo);

  size_t at = 0;  // the position the next key fills; the output is that long
  for (;;) {
    echo.clear();
    while (at < mask.size() && !is_input_position(mask[at])) {
      echo.push_back(mask[at]);
      output->push_back(mask[at]);
      ++at;
    }
    send_text(echo);
    uint8_t key;
    if (!take_key(&key)) {
      output->clear();
      return 0;
    }
    echo.clear();
    if (key == kBackspace) {
      if (at == 0 || at - 1 < first_input) {
        // The field's start, or only literals before this position.
        echo.push_back(static_cast<char>(kBell));
      } else {
        size_t back = at - 1;
        echo.push_back(static_cast<char>(kBackspace));
        while (!is_input_position(mask[back])) {
          --back;
          echo.push_back(static_cast<char>(kBackspace));
        }
        echo += " \b";
        at = back;
        output->resize(at);
      }
      send_text(echo);
      continue;
    }
    if (key == kReturn || key == kLineFeed) {
      if (end_anywhere || at == mask.size()) {
        connector_send_byte(kLineFeed);
        return 1;
      }
      connector_send_byte(kBell);
      continue;
    }
    const int stored = at < mask.size() ? accepted_key(mask[at], key) : -1;
    if (stored < 0) {
      connector_send_byte(kBell);
      continue;
    }
    output->push_back(static_cast<char>(stored));
    if (mask[at] != '*') connector_send_byte(static_cast<uint8_t>(stored));
    ++at;
  }
}

}  // namespace

int connector_masked_input(std::string* output, const std::string& mask, bool end_anywhere) {
  const int ended = read_masked_field(output, mask, end_anywhere);
  // The field's last echo is seen now, not with the next output.
  connector_flush();
  return ended;
}

void route_boxes_to_connector() {
  g_host_box_shower = box_to_connector;
  g_system_message_hook = system_message_to_connector;
  g_connector_read_hook = read_connector_arguments;
}
