/*
 * Sends printer output to a file or to a spooling command's standard input, both through the one
 * descriptor held in PrinterBackend. An open call fills in the descriptor, and for a command its
 * process id too; writes then go to the descriptor until the close call resets both. Closing the
 * pipe is what gives the command its end of input, so close does that first and waits for the exit
 * status afterwards. Neither open call closes what the struct already holds, so close must come
 * before another open.
 */
#include "platform/printer_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so less than a millisecond left counts as expired. The cap of 1000000 ms keeps the
// value within poll's int; a longer time-out still holds, because the write loop polls again until
// its deadline.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

// A command still running when its printer is closed is waited for by a
// thread of its own, so that it never stays behind as a zombie.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

int printer_backend_open_file(PrinterBackend& b, const std::string& path, bool append) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // A print-out written over an older file of the user's is the user's
  // alone as a new one is; a file appended to keeps its mode, and a
  // device or another user's file is left as it is.
  struct stat st {};
  if (!append && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != 0600)
    ::fchmod(fd, 0600);
  b.fd = fd;
  b.child = -1;
  return 0;
}

bool printer_backend_command_exists(const std::string& program) {
  if (program.empty()) return false;
  const auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return runnable(program);
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Empty entries count as the current directory: "/bin::/opt" is tried as "/bin", "." and "/opt".
  // The last entry has no colon after it and ends the search.
  for (size_t from = 0;;) {
    const size_t colon = dirs.find(':', from);
    const std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (runnable((dir.empty() ? "." : dir) + "/" + program)) return true;
    if (colon == std::string::npos) return false;
    from = colon + 1;
  }
}

int printer_backend_open_command(PrinterBackend& b, const std::vector<std::string>& argv_text) {
  if (argv_text.empty() || argv_text[0].empty()) return ENOENT;
  // A command that ends early must give the writer EPIPE, not kill it.
  signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  std::vector<char*> argv;
  for (const std::string& s : argv_text) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, so without this the command would inherit the
  // SIG_IGN set above.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (rc != 0) {
    ::close(pipe_fds[1]);
    return rc;
  }
  // Only the writing end becomes non-blocking, which lets the write loop time out; the command
  // still reads its input with ordinary blocking reads.
  fcntl(pipe_fds[1], F_SETFL, fcntl(pipe_fds[1], F_GETFL) | O_NONBLOCK);
  b.fd = pipe_fds[1];
  b.child = pid;
  return 0;
}

int printer_backend_write(PrinterBackend& b, const uint8_t* bytes, size_t length, int timeout_seconds) {
  if (b.fd < 0) return EBADF;
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  while (length > 0) {
    const ssize_t n = ::write(b.fd, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      // Progress restarts the clock, so the time-out limits one stall and not the whole job: with
      // 30 seconds, a slow command may take minutes as long as it keeps reading.
      deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{b.fd, POLLOUT, 0};
      const int wait = milliseconds_left(deadline);
      if (wait == 0) return kBackendTimedOut;
      if (poll(&p, 1, wait) < 0 && errno != EINTR) return errno;
      continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

int printer_backend_close(PrinterBackend& b, int timeout_seconds) {
  int result = 0;
  if (b.fd >= 0 && ::close(b.fd) != 0 && errno != EINTR) result = errno;
  b.fd = -1;
  if (b.child > 0) {
    const pid_t pid = b.child;
    // Cleared before the wait, so a second close cannot wait for a process id that is already
    // reaped or handed to reap_later.
    b.child = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        // A failed command takes precedence over an error from closing the pipe.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return kBackendCommandFailed;
        return result;
      }
      if (r < 0 && errno != EINTR) return result;  // reaped elsewhere: nothing to report
      if (milliseconds_left(deadline) == 0) {
        reap_later(pid);
        return kBackendTimedOut;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return result;
}
