#include "startup/os_services.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "startup/host_time.h"
#include "startup/session_stage.h"

extern char** environ;

int32_t g_os_platform = 0;
uint32_t g_os_version_flags = 0;
uint16_t g_command_status = 0;

// The pump runs between slices of the wait for a command.
constexpr int kCommandWaitSliceMs = 500;

void detect_os_version() {
  g_os_platform = 2;
  g_os_version_flags = 0x80000000u;
}

std::string get_user_name() {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name)
    return std::string();
  std::string name = found->pw_name;
  if (name.size() > 32) name.resize(32);
  return name;
}

long host_open_file_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return 0x7fffffffL;
  return static_cast<long>(rl.rlim_cur);
}

void no_op() {}

// Waits for the child, running the pump between slices. A pid descriptor
// wakes the wait the moment the child ends. Returns the child's exit status
// (128 + the signal that ended it).
static uint16_t wait_for_child(pid_t pid) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  uint16_t result = 0;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) result = static_cast<uint16_t>(WEXITSTATUS(status));
      else if (WIFSIGNALED(status)) result = static_cast<uint16_t>(128 + WTERMSIG(status));
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (g_wait_pump_hook) g_wait_pump_hook();
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      ::poll(&p, 1, kCommandWaitSliceMs);
    } else {
      ::poll(nullptr, 0, 20);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

void run_os_command(const std::string& command) {
  run_session_stage(2);

  std::string cmd = command;
  bool wait = true;
  if (!cmd.empty() && cmd.back() == '&') {
    cmd.pop_back();
    wait = false;
  }
  if (cmd.size() >= 2 && cmd[cmd.size() - 2] == '@' && cmd.back() >= '0' && cmd.back() <= '9')
    cmd.resize(cmd.size() - 2);  // the show mode has no meaning without windows

  std::vector<std::string> args;
  if (command.empty()) {
    args = {kSystemShell};
  } else if (wait) {
    args = {kSystemShell, "-c", cmd};
  } else {
    // The shell puts the command in the background and ends at once, so
    // nothing is left for this process to reap.
    args = {kSystemShell, "-c", "eval \"$1\" &", "sh", cmd};
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  struct termios saved;
  bool have_tty = ::isatty(0) && ::tcgetattr(0, &saved) == 0;

  pid_t pid;
  int rc = posix_spawn(&pid, kSystemShell, nullptr, nullptr, argv.data(), environ);
  if (rc == 0) {
    const uint16_t status = wait_for_child(pid);
    g_command_status = wait ? status : 0;
  } else {
    g_command_status = static_cast<uint16_t>(rc);
  }

  if (have_tty) ::tcsetattr(0, TCSADRAIN, &saved);
  run_session_stage(3);
}
