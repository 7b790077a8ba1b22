// Starting the application a DDE channel names when nobody serves it. Only
// programs the installation lists in KMX.INI, section [DDE], as
// name=/absolute/path are started: the OPEN name chooses among them and
// never becomes a command or a path itself. The program is started without
// a shell or a search path, in a session of its own, with the standard
// descriptors on /dev/null; it is "idle" once its service answers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channels/dde_channel.h"
#include "platform/dde_link.h"
#include "platform/ini_file.h"
#include "startup/install_paths.h"

extern char** environ;

namespace {

constexpr int kStartWaitMs = 30000;
constexpr int kStartPollMs = 50;

int32_t spawn_listed(const std::string& path, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int r = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return r;
}

}  // namespace

int32_t start_program_wait_idle(const std::string& name) {
  const std::string path = ini_read_string(g_product_ini_path, "DDE", name, "");
  if (path.empty() || path[0] != '/') return ENOENT;
  pid_t pid = 0;
  if (const int32_t e = spawn_listed(path, pid)) return e;
  for (int waited = 0; waited < kStartWaitMs; waited += kStartPollMs) {
    if (dde_link_answers(name)) return 0;
    int status = 0;
    // A program that ended without serving has failed to start.
    if (waitpid(pid, &status, WNOHANG) == pid) return dde_link_answers(name) ? 0 : ECHILD;
    usleep(kStartPollMs * 1000);
  }
  return ETIMEDOUT;
}
