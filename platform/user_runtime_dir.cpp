// The per-user run-time directory (see the header for the rules).
#include "platform/user_runtime_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

std::string runtime_dir_path() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kbasic";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // With TMPDIR "/var/tmp/" and user 1000 this gives "/var/tmp/kbasic-1000"; the number keeps
  // users of a shared directory apart.
  return base + "/kbasic-" + std::to_string(static_cast<unsigned long>(getuid()));
}

// True when the entry is a real directory of ours, made 0700 if it was wider.
bool directory_is_ours(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a symbolic link and the link test below
  // could never match.
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (st.st_uid != getuid()) {
    errno = EPERM;
    return false;
  }
  if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string user_runtime_dir() {
  const std::string path = runtime_dir_path();
  // An existing entry is no failure here, since directory_is_ours decides whether it can be used.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (!directory_is_ours(path)) return {};
  return path;
}

std::string user_runtime_socket_path(const std::string& name) {
  std::string dir = user_runtime_dir();
  if (dir.empty()) return {};
  std::string path = dir + "/" + name;
  // The path needs room for its terminating null, so one exactly as long as sun_path is already
  // refused.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    errno = ENAMETOOLONG;
    return {};
  }
  return path;
}

bool peer_is_our_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer; a failed query counts as another user.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}
