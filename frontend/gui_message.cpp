#include "frontend/gui_message.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/big_endian.h"
#include "frontend/release_signals.h"
#include "frontend/termwin.h"
#include "platform/dde_console_input.h"
#include "platform/host_window.h"
#include "platform/user_runtime_dir.h"
#include "startup/session_stage.h"
#include "startup/task_id.h"
#include "terminals/terminal_transport.h"

std::atomic<int> g_companion_window{-1};
uint8_t g_raw_text_block = 0;

namespace {

constexpr char kRawOpen[] = "\x02HST";
constexpr char kRawClose[] = "\x02TSH";
constexpr size_t kMarkerLength = 4;
constexpr size_t kMacroLength = 8;  // "**cF" + name + "**"
constexpr size_t kHeaderLength = 4;
// Connections served at once; more wait in the listen queue.
constexpr size_t kMaxConnections = 16;

struct KeyMacro {
  char name[3];
  uint8_t byte;
};
constexpr KeyMacro kKeyMacros[] = {
    {"PU", 0x96}, {"PD", 0x97}, {"CI", 0x9D}, {"CD", 0x9E}, {"LI", 0x0A}, {"LD", 0x04}, {"LA", 0x9B},
    {"RA", 0x9C}, {"UA", 0x99}, {"DA", 0x9A}, {"HM", 0x9F}, {"TR", 0x09}, {"TL", 0x98}, {"CR", 0x0D},
};

struct Connection {
  int fd;
  std::vector<uint8_t> pending;
};

struct Server {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::string path;
  std::thread thread;
};
Server* s_server = nullptr;

void close_connection(Connection& c) {
  if (g_companion_window == c.fd) g_companion_window = -1;
  close(c.fd);
  c.fd = -1;
}

// Handles the complete frames `c` holds; false when the connection is to
// be closed.
bool serve_frames(Connection& c) {
  for (;;) {
    if (c.pending.size() < kHeaderLength) return true;
    const uint16_t kind = load_be16(c.pending.data());
    const uint16_t length = load_be16(c.pending.data() + 2);
    if (length > kGuiTextMax) return false;
    if (c.pending.size() < kHeaderLength + length) return true;
    const std::string text(reinterpret_cast<const char*>(c.pending.data() + kHeaderLength), length);
    c.pending.erase(c.pending.begin(), c.pending.begin() + kHeaderLength + length);
    const uint8_t answer = static_cast<uint8_t>(on_gui_message(c.fd, kind, text));
    if (send(c.fd, &answer, 1, MSG_NOSIGNAL) != 1) return false;
    if (kind == kGuiKindRelease) request_release();
  }
}

// Reads what the connection has; false when it is to be closed (the peer
// went away, mid-frame or not, or sent a frame too long).
bool read_connection(Connection& c) {
  uint8_t buffer[4096];
  const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  c.pending.insert(c.pending.end(), buffer, buffer + n);
  return serve_frames(c);
}

void serve(Server* s) {
  std::vector<Connection> connections;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({s->wake[0], POLLIN, 0});
    if (connections.size() < kMaxConnections) fds.push_back({s->listen_fd, POLLIN, 0});
    const size_t first_connection = fds.size();
    for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (first_connection == 2 && (fds[1].revents & POLLIN)) {
      const int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (peer_is_our_user(fd)) {
          connections.push_back({fd, {}});
        } else {
          close(fd);
        }
      }
    }
    for (size_t i = 0; i + first_connection < fds.size(); ++i) {
      if (fds[i + first_connection].revents == 0) continue;
      if (!read_connection(connections[i])) close_connection(connections[i]);
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
  for (Connection& c : connections) close_connection(c);
}

// Said to the companion at the normal end.
void tell_companion_of_the_end() {
  const int fd = g_companion_window;
  if (fd < 0) return;
  // A frame as the companion sends them: kind, then a text length of 0.
  uint8_t frame[kHeaderLength] = {};
  put_be16(frame, kGuiKindCompanionGone);
  if (send(fd, frame, sizeof frame, MSG_NOSIGNAL) < 0) {
    // A companion that has gone needs no word.
  }
}

std::string socket_name() {
  const size_t n = strnlen(reinterpret_cast<const char*>(g_task_id), 4);
  return "gui." + std::string(reinterpret_cast<const char*>(g_task_id), n);
}

// True when a task listens on the socket file at `a`: a connection is
// taken. A refused one is a file left by a task that ended without
// removing it.
bool socket_is_live(const sockaddr_un& a) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool live = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return live;
}

int make_listening_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // A task of the same ID in another directory keeps its socket; a stale
  // file of the name is replaced.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      (errno != EADDRINUSE || socket_is_live(a) || unlink(path.c_str()) != 0 ||
       bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
    close(fd);
    return -1;
  }
  if (listen(fd, 8) != 0) {
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

std::string lookup_key_macro(char first, char second) {
  const bool number = (first == ' ' || (first >= '0' && first <= '9')) && second >= '0' && second <= '9';
  const int n = number ? (first == ' ' ? 0 : first - '0') * 10 + (second - '0') : 0;
  if (n != 0) {
    const uint8_t* sequence = nullptr;
    size_t length = 0;
    if (find_key_sequence(task_key_table(), static_cast<int16_t>(n), &sequence, &length))
      return std::string(reinterpret_cast<const char*>(sequence), length);
    return "";
  }
  for (const KeyMacro& m : kKeyMacros)
    if (m.name[0] == first && m.name[1] == second) return std::string(1, static_cast<char>(m.byte));
  return "";
}

std::string expand_title_macros(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 4, "**cF") == 0 && at + kMacroLength <= text.size() && text.compare(at + 6, 2, "**") == 0) {
      const std::string bytes = lookup_key_macro(text[at + 4], text[at + 5]);
      if (!bytes.empty()) {
        out += bytes;
        at += kMacroLength;
        continue;
      }
    }
    out.push_back(text[at++]);
  }
  return out;
}

std::string filter_gui_text(const std::string& text) {
  if (!g_raw_text_block && text.compare(0, kMarkerLength, kRawOpen) == 0) {
    g_raw_text_block = 1;
    std::string rest = text.substr(kMarkerLength);
    if (rest.size() >= kMarkerLength && rest.compare(rest.size() - kMarkerLength, kMarkerLength, kRawClose) == 0) {
      g_raw_text_block = 0;
      rest.resize(rest.size() - kMarkerLength);
    }
    return rest;
  }
  if (g_raw_text_block) {
    if (text.size() >= kMarkerLength && text.compare(text.size() - kMarkerLength, kMarkerLength, kRawClose) == 0) {
      g_raw_text_block = 0;
      return text.substr(0, text.size() - kMarkerLength);
    }
    return text;
  }
  return expand_title_macros(text);
}

int on_gui_message(int connection, uint16_t kind, const std::string& text) {
  switch (kind) {
    case kGuiKindText:
      dde_type_into_console(filter_gui_text(text));
      return 1;
    case kGuiKindCompanion:
    case kGuiKindCompanionHidden:
      g_companion_window = connection;
      return 1;
    case kGuiKindCompanionGone:
      g_companion_window = -1;
      return 1;
    case kGuiKindRelease:  // the caller ends the task once it has answered
    case 5:                // bringing the frame forward, the print set-up,
    case 15:               // hiding: the host terminal has no such window
    case 16:
      return 1;
    case 0:
    case 4:
    case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14:
    case 99:
      return 1;  // ignored
    default:
      return 0;
  }
}

bool register_gui_message() {
  std::string path = user_runtime_socket_path(socket_name());
  int fd = path.empty() ? -1 : make_listening_socket(path);
  if (fd < 0) {
    // A live task of the same ID (another directory, another clerk) keeps
    // the name; this one's carries its process number as well.
    path = user_runtime_socket_path(socket_name() + "." + std::to_string(getpid()));
    fd = path.empty() ? -1 : make_listening_socket(path);
  }
  Server* s = fd >= 0 ? new Server : nullptr;
  if (s != nullptr && pipe2(s->wake, O_CLOEXEC) != 0) {
    close(fd);
    unlink(path.c_str());
    delete s;
    s = nullptr;
  }
  if (s == nullptr) {
    host_message_box("Could not register GUI message string!", "Kestrelmount Error", kBoxError);
    return false;
  }
  s->listen_fd = fd;
  s->path = path;
  s->thread = std::thread(serve, s);
  s_server = s;
  g_companion_close_hook = tell_companion_of_the_end;
  return true;
}

void stop_gui_message() {
  Server* s = s_server;
  if (s == nullptr) return;
  s_server = nullptr;
  if (write(s->wake[1], "x", 1) < 0) {
    // The thread is gone already; join returns at once.
  }
  s->thread.join();
  close(s->listen_fd);
  close(s->wake[0]);
  close(s->wake[1]);
  unlink(s->path.c_str());
  delete s;
  if (g_companion_close_hook == tell_companion_of_the_end) g_companion_close_hook = nullptr;
}
