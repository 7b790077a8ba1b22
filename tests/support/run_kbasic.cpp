/*
 * Starts kbasic as a separate process with a built argument list and environment, feeds its
 * standard input and collects both output streams in one poll loop until they close or the time
 * runs out, then reaps it and turns its wait status into one number. Temporary directories go on
 * one guarded list and are removed when the test process ends; a run's own working directory goes
 * sooner. The remaining functions sift the captured text or put a configuration file in place.
 */
#include "support/run_kbasic.h"

#include "support/kbasic_task.h"
#include "support/private_environment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

// Every directory handed out, removed when the test process ends. Only the
// process that made them removes them: a forked child that exits must not
// pull the directory from under its parent.
// Tests start tasks from several threads at once: the list is guarded.
struct TempDirs {
  pid_t owner = getpid();
  std::mutex guard;
  std::vector<std::string> paths;
  ~TempDirs() {
    if (getpid() != owner) return;
    std::error_code ec;
    for (const auto& p : paths) std::filesystem::remove_all(p, ec);
  }
};

TempDirs& temp_dirs() {
  static TempDirs dirs;
  return dirs;
}

}  // namespace

// mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer. An unset or
// empty TMPDIR falls back to /tmp.
std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kbtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  {
    TempDirs& dirs = temp_dirs();
    const std::lock_guard<std::mutex> hold(dirs.guard);
    dirs.paths.emplace_back(buf.data());
  }
  return std::string(buf.data());
}

const std::string& default_runtime_dir() {
  static const std::string dir = make_temp_dir();
  return dir;
}

const std::string& private_config_home() {
  static const std::string dir = make_temp_dir();
  return dir;
}

// A runtime directory set from outside is passed on as it is. When none is set, or the one set is
// this process's default, each call makes a new directory, so tasks started side by side don't
// share one.
std::string task_runtime_dir_entry() {
  const char* set = std::getenv("XDG_RUNTIME_DIR");
  const bool own = set == nullptr || default_runtime_dir() == set;
  return "XDG_RUNTIME_DIR=" + (own ? make_temp_dir() : std::string(set));
}

KbasicRun run_kbasic(const std::string& input, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& cwd,
                     int timeout_seconds) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0, 1 and 2
  // stay open. If the child kept the write end of its own input, it would never see end of file.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::string dir = cwd.empty() ? make_temp_dir() : cwd;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  std::vector<std::string> argv_s = {KBASIC_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    // A test decides the terminal and the time zone itself.
    if (std::strncmp(*e, "TERM=", 5) == 0 || std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) == 0) continue;
    // A value the test gives replaces the inherited one.
    const char* eq = std::strchr(*e, '=');
    // The length takes in the '=', so that only whole names match: for an inherited "TZ=UTC" it is
    // 3, and a given "TZ=CET" replaces it while "TZDIR=/x" doesn't.
    const size_t name_length = eq != nullptr ? static_cast<size_t>(eq - *e) + 1 : 0;
    bool given = false;
    for (const std::string& v : env) given = given || (name_length > 0 && v.compare(0, name_length, *e, name_length) == 0);
    if (given) continue;
    env_s.emplace_back(*e);
  }
  bool runtime_given = false;
  for (const std::string& v : env) runtime_given = runtime_given || v.rfind("XDG_RUNTIME_DIR=", 0) == 0;
  if (!runtime_given) env_s.push_back(task_runtime_dir_entry());
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, KBASIC_PATH, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  // A large input must not block this loop while kbasic waits for its
  // output to be read.
  fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  // If the parent kept the write ends open, the reads below would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");

  KbasicRun r;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  // When the child exits with input unread, write then fails with EPIPE, which the loop handles,
  // instead of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A run killed here keeps the output read so far and reports status 128 + 9 = 137.
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    if (in_fd >= 0) { io = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    if (out_fd >= 0) { oo = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { eo = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (poll(fds, n, static_cast<int>(left)) < 0) continue;
    // Any event counts, hang-up and error included: the write or read that follows finds the
    // closed pipe and retires the descriptor.
    if (io >= 0 && fds[io].revents) {
      ssize_t w = write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A full pipe or an interrupted call isn't the end: a later round goes on from written.
      // Other errors close the input, as does the last byte, which gives kbasic its end of file.
      const bool full = w < 0 && (errno == EAGAIN || errno == EINTR);
      if ((w < 0 && !full) || written == input.size()) { close(in_fd); in_fd = -1; }
    }
    char buf[65536];
    if (oo >= 0 && fds[oo].revents) {
      ssize_t got = read(out_fd, buf, sizeof buf);
      if (got > 0) r.out.append(buf, static_cast<size_t>(got));
      else { close(out_fd); out_fd = -1; }
    }
    if (eo >= 0 && fds[eo].revents) {
      ssize_t got = read(err_fd, buf, sizeof buf);
      if (got > 0) r.err.append(buf, static_cast<size_t>(got));
      else { close(err_fd); err_fd = -1; }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (cwd.empty()) {
    // Nobody else knows this directory: it goes with the run.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return r;
}

std::vector<std::string> printed_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line != "READY" && line.rfind("Kestrelmount", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// The marker counts only at the start of a line, so text that quotes it mid-line leaves the status
// 0.
int script_status(const std::string& out) {
  return out.rfind("!ERROR=", 0) == 0 || out.find("\n!ERROR=") != std::string::npos ? 1 : 0;
}

void install_terminal_config(const std::string& dir) {
  const std::string kbasic = KBASIC_PATH;
  const std::filesystem::path shipped = kbasic.substr(0, kbasic.rfind('/')) + "/TCONFIG8";
  std::filesystem::copy_file(shipped, std::filesystem::path(dir) / "TCONFIG8",
                             std::filesystem::copy_options::overwrite_existing);
}
