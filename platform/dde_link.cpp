// The local DDE exchange (the frame layout is in the header).
#include "platform/dde_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/big_endian.h"
#include "platform/dde_console_input.h"
#include "platform/user_runtime_dir.h"

namespace {

constexpr size_t kFrameHead = 3;  // verb, u16 item length

bool same_text_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'a' && x <= 'z' ? x - 32 : x) != (y >= 'a' && y <= 'z' ? y - 32 : y)) return false;
  }
  return true;
}

uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool fill_address(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // An empty path, which dde_service_socket_path gives for a bad service name, fails here, so its
  // result can be passed on unchecked. A path must also leave room for the closing zero.
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

int connect_path(const std::string& path) {
  sockaddr_un a;
  if (!fill_address(path, a)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes everything within the time limit; false when the peer is gone.
bool send_all(int fd, const uint8_t* p, size_t n, int limit_ms) {
  // One deadline covers the whole message, however many parts it goes out in. The poll result is
  // not looked at: the next send and the clock decide.
  const uint64_t until = now_ms() + static_cast<uint64_t>(limit_ms);
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    const uint64_t t = now_ms();
    if (t >= until) return false;
    pollfd pf{fd, POLLOUT, 0};
    poll(&pf, 1, static_cast<int>(until - t));
  }
  return true;
}

// Reads exactly n bytes within the time limit: 1, 0 on time out, -1 when
// the peer closed or failed.
int recv_all(int fd, uint8_t* p, size_t n, int limit_ms) {
  const uint64_t until = now_ms() + static_cast<uint64_t>(limit_ms);
  while (n > 0) {
    const uint64_t t = now_ms();
    if (t >= until) return 0;
    pollfd pf{fd, POLLIN, 0};
    const int r = poll(&pf, 1, static_cast<int>(until - t));
    if (r < 0 && errno != EINTR) return -1;
    if (r <= 0) continue;
    const ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
    if (got == 0) return -1;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 1;
}

// An item "ab" with data "xyz" takes 3 + 2 + 4 + 3 = 12 bytes. The caller keeps the item within
// 0xFFFF bytes, for its length is stored in 16 bits.
std::vector<uint8_t> encode_frame(uint8_t verb, const std::string& item, const std::string& data) {
  std::vector<uint8_t> f(kFrameHead + item.size() + 4 + data.size());
  f[0] = verb;
  put_be16(f.data() + 1, static_cast<uint16_t>(item.size()));
  std::memcpy(f.data() + kFrameHead, item.data(), item.size());
  put_be32(f.data() + kFrameHead + item.size(), static_cast<uint32_t>(data.size()));
  std::memcpy(f.data() + kFrameHead + item.size() + 4, data.data(), data.size());
  return f;
}

// ---- the server ------------------------------------------------------------

struct Peer {
  int fd = -1;
  bool connected = false;  // a topic was accepted
  std::vector<uint8_t> in;
  uint64_t frame_started = 0;  // when the first byte of an incomplete frame came
};

// Made by dde_link_serve and deleted by dde_link_stop after the thread, which works on a plain
// pointer to it, has been joined.
struct Server {
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::string path;
  std::string topic;
  dev_t device = 0;
  ino_t inode = 0;
  std::thread thread;
};

// Guards s_server. The server thread does not take it, which lets dde_link_stop wait for that
// thread while holding it.
std::mutex s_server_mutex;
Server* s_server = nullptr;

void reply(Peer& p, uint8_t status) {
  // A status and a data length of 0: the server sends no data with its answers. On failure the fd
  // of -1 tells serve_frames to stop.
  uint8_t r[5] = {status, 0, 0, 0, 0};
  if (!send_all(p.fd, r, sizeof r, kDdeTransactionMs)) {
    close(p.fd);
    p.fd = -1;
  }
}

// Takes the complete frames of the peer's input; false closes it.
bool serve_frames(Server& s, Peer& p) {
  // One read may bring part of a frame or several, so frames are taken until the rest is
  // incomplete; that rest stays in p.in for the next read.
  for (;;) {
    if (p.in.empty()) {
      p.frame_started = 0;
      return true;
    }
    // The time runs from the first byte of a frame and is not renewed by later bytes, so serve
    // also closes a peer that sends too slowly.
    if (p.frame_started == 0) p.frame_started = now_ms();
    const uint8_t verb = p.in[0];
    if (verb != kDdeVerbConnect && verb != kDdeVerbExecute && verb != kDdeVerbPoke && verb != kDdeVerbRequest &&
        verb != kDdeVerbDisconnect)
      return false;
    if (p.in.size() < kFrameHead) return true;
    const size_t item_length = load_be16(p.in.data() + 1);
    if (p.in.size() < kFrameHead + item_length + 4) return true;
    const size_t data_length = load_be32(p.in.data() + kFrameHead + item_length);
    if (kFrameHead + item_length + 4 + data_length > kDdeFrameMax) return false;
    const size_t total = kFrameHead + item_length + 4 + data_length;
    if (p.in.size() < total) return true;
    const std::string item(reinterpret_cast<const char*>(p.in.data() + kFrameHead), item_length);
    const std::string data(reinterpret_cast<const char*>(p.in.data() + kFrameHead + item_length + 4), data_length);
    p.in.erase(p.in.begin(), p.in.begin() + static_cast<std::ptrdiff_t>(total));
    p.frame_started = 0;
    if (verb == kDdeVerbDisconnect) return false;
    if (verb == kDdeVerbConnect) {
      p.connected = same_text_ignoring_case(item, s.topic);
      reply(p, p.connected ? kDdeAck : 0);
      if (!p.connected) return false;
    } else if (!p.connected) {
      // Before a topic is accepted, execute, poke and request close the connection without an
      // answer.
      return false;
    } else if (verb == kDdeVerbExecute || verb == kDdeVerbPoke) {
      // Only the data is used, not the item. The answer says that the text was handed to the
      // console queue, not that the console has read it.
      dde_type_into_console(data);
      reply(p, kDdeAck);
    } else {
      reply(p, 0);  // requests and advises are not served
    }
    if (p.fd < 0) return false;
  }
}

// The thread's loop: entry 0 of the poll list is the stop pipe, 1 the listener, 2 + i peer i. The
// list is built anew each turn, so after an interrupted poll nothing in it looks ready.
void serve(Server* s) {
  std::vector<Peer> peers;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({s->stop_pipe[0], POLLIN, 0});
    fds.push_back({s->listen_fd, POLLIN, 0});
    int wait = -1;
    const uint64_t t = now_ms();
    for (const Peer& p : peers) {
      fds.push_back({p.fd, POLLIN, 0});
      if (p.frame_started != 0) {
        const uint64_t due = p.frame_started + kDdeTransactionMs;
        // The wait ends at the nearest deadline of a frame under way: with a limit of 5000 ms and
        // a frame begun 4200 ms ago, 800 are left.
        const int left = due > t ? static_cast<int>(due - t) : 0;
        if (wait < 0 || left < wait) wait = left;
      }
    }
    if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      bool keep = true;
      if (fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[4096];
        const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          p.in.insert(p.in.end(), buf, buf + n);
          keep = serve_frames(*s, p);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          keep = false;
        }
      }
      if (keep && p.frame_started != 0 && now_ms() - p.frame_started >= static_cast<uint64_t>(kDdeTransactionMs))
        keep = false;
      if (!keep && p.fd >= 0) {
        close(p.fd);
        p.fd = -1;
      }
    }
    // Peers leave and join only after the loop above, since it pairs peers[i] with fds[2 + i].
    std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (peer_is_our_user(fd))
          peers.push_back(Peer{fd, false, {}, 0});
        else
          close(fd);
      }
    }
  }
  for (Peer& p : peers) close(p.fd);
}

// Only one task at a time may look for a server and take the name.
struct DirectoryLock {
  int fd = -1;
  explicit DirectoryLock(const std::string& path) {
    fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) flock(fd, LOCK_EX);
  }
  ~DirectoryLock() {
    // Closing drops the lock. The lock file stays, so that each task locks the same one.
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Turns a service name into its socket path, in lower case so that names match whatever their
// case: "My_App" gives the name "my_app.dde". Only letters, digits, _ and - pass, so a name cannot
// hold a slash. An empty result means a bad name.
std::string dde_service_socket_path(const std::string& service) {
  if (service.empty() || service.size() > 64) return {};
  std::string name;
  for (const char c : service) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-'))
      return {};
    name.push_back(static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u));
  }
  return user_runtime_socket_path(name + ".dde");
}

// Gives 1 when this task serves, also when it already did under whatever names, 0 when another
// task answers for the service, -1 on failure.
int dde_link_serve(const std::string& service, const std::string& topic) {
  std::lock_guard<std::mutex> guard(s_server_mutex);
  if (s_server != nullptr) return 1;
  const std::string path = dde_service_socket_path(service);
  if (path.empty()) return -1;
  // Held until the new socket listens. Without it two tasks could both find nobody, and the later
  // one would remove the other's fresh socket file.
  DirectoryLock lock(path);
  if (const int fd = connect_path(path); fd >= 0) {
    close(fd);
    return 0;
  }
  // Nobody answers: a socket file left by a task that ended goes.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // Only a socket is removed; any other kind of file at the path stays and makes the call fail.
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    unlink(path.c_str());
  }
  auto* s = new Server;
  s->path = path;
  s->topic = topic;
  sockaddr_un a;
  fill_address(path, a);
  s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listen_fd < 0 || bind(s->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s->listen_fd, 16) != 0 || pipe2(s->stop_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    if (s->listen_fd >= 0) close(s->listen_fd);
    delete s;
    errno = e;
    return -1;
  }
  chmod(path.c_str(), 0600);
  if (lstat(path.c_str(), &st) == 0) {
    s->device = st.st_dev;
    s->inode = st.st_ino;
  }
  // Started last: the thread reads the fields above without a lock.
  s->thread = std::thread(serve, s);
  s_server = s;
  return 1;
}

void dde_link_stop() {
  std::lock_guard<std::mutex> guard(s_server_mutex);
  Server* s = s_server;
  if (s == nullptr) return;
  s_server = nullptr;
  const uint8_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(s->stop_pipe[1], &one, 1);
  // The thread must have ended before its descriptors are closed and the Server is deleted.
  s->thread.join();
  // The file goes only while it is still the one this task made.
  struct stat st {};
  if (lstat(s->path.c_str(), &st) == 0 && st.st_dev == s->device && st.st_ino == s->inode) unlink(s->path.c_str());
  close(s->listen_fd);
  close(s->stop_pipe[0]);
  close(s->stop_pipe[1]);
  delete s;
}

// Connects and hangs up without a frame, which the server sees as a peer that closed.
bool dde_link_answers(const std::string& service) {
  const int fd = connect_path(dde_service_socket_path(service));
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Every failure comes out as kDdeErrNoConversation, the transaction's own code being dropped. On
// success the caller owns the descriptor and ends it with dde_link_disconnect.
int dde_link_connect(const std::string& service, const std::string& topic, int32_t& error) {
  error = kDdeErrNoConversation;
  const int fd = connect_path(dde_service_socket_path(service));
  if (fd < 0) return -1;
  if (topic.size() > 0xFFFF || dde_link_transaction(fd, kDdeVerbConnect, topic, {}, nullptr) != 0) {
    close(fd);
    return -1;
  }
  error = 0;
  return fd;
}

int32_t dde_link_transaction(int fd, uint8_t verb, const std::string& item, const std::string& data,
                             std::string* reply_data) {
  const int32_t timeout = verb == kDdeVerbExecute ? kDdeErrExecAckTimeout
                          : verb == kDdeVerbPoke  ? kDdeErrPokeAckTimeout
                          : verb == kDdeVerbRequest ? kDdeErrDataAckTimeout
                                                    : kDdeErrAckTimeout;
  if (item.size() > 0xFFFF || kFrameHead + item.size() + 4 + data.size() > kDdeFrameMax) return kDdeErrNotProcessed;
  const std::vector<uint8_t> frame = encode_frame(verb, item, data);
  if (!send_all(fd, frame.data(), frame.size(), kDdeTransactionMs)) return kDdeErrServerDied;
  uint8_t head[5];
  const int r = recv_all(fd, head, sizeof head, kDdeTransactionMs);
  if (r <= 0) return r == 0 ? timeout : kDdeErrServerDied;
  const uint32_t length = load_be32(head + 1);
  if (length > kDdeFrameMax) return kDdeErrServerDied;
  std::string answer(length, '\0');
  // Data cut short counts as a dead server even when the time ran out; the timeout codes are for a
  // reply head that did not come whole.
  if (length > 0 && recv_all(fd, reinterpret_cast<uint8_t*>(answer.data()), length, kDdeTransactionMs) <= 0)
    return kDdeErrServerDied;
  // The data is read even for a refusal, so that the next reply starts at the right byte.
  if (head[0] != kDdeAck) return kDdeErrNotProcessed;
  if (reply_data != nullptr) *reply_data = std::move(answer);
  return 0;
}

void dde_link_disconnect(int fd) {
  if (fd < 0) return;
  const std::vector<uint8_t> frame = encode_frame(kDdeVerbDisconnect, {}, {});
  // The server answers a disconnect only by closing, so no reply is awaited, and the descriptor is
  // closed whether or not the frame went out.
  send_all(fd, frame.data(), frame.size(), 1000);
  close(fd);
}
