// A kbasic task whose console lines are typed one at a time, with its
// output read as it comes: for tests of several tasks on one file.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

// The "XDG_RUNTIME_DIR=..." entry of a task a test starts (run_kbasic.cpp):
// the directory the test set, else a new one for the task alone. Two tasks
// of one task ID sharing a directory meet there: the later one's companion
// socket carries its process number.
std::string task_runtime_dir_entry();

namespace kbtask {

using Clock = std::chrono::steady_clock;

// A task whose console lines are typed one at a time, with its output read
// as it comes.
// A child whose standard input and output (its error output too, with
// `with_stderr`) are pipes of the test's: `in` is written to it, `out`
// read from it. pid is -1 when it could not be started.
struct PipedChild {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// `search` looks the program up on PATH; `dir`, when given, is where the
// child starts.
inline PipedChild spawn_piped(const char* program, char* const argv[], char* const envp[], bool with_stderr,
                              bool search = false, const char* dir = nullptr) {
  PipedChild c;
  int in[2], out[2];
  // Close-on-exec: another child started later must not hold these pipe
  // ends open.
  if (pipe2(in, O_CLOEXEC) != 0) return c;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (with_stderr) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  if (dir != nullptr) posix_spawn_file_actions_addchdir_np(&fa, dir);
  const int rc = search ? posix_spawnp(&c.pid, program, &fa, nullptr, argv, envp)
                        : posix_spawn(&c.pid, program, &fa, nullptr, argv, envp);
  if (rc != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

class Task {
 public:
  explicit Task(const std::string& dir) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("TERM=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) env_s.push_back(entry);
    }
    env_s.push_back(task_runtime_dir_entry());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KBASIC_PATH), nullptr};
    const PipedChild c = spawn_piped(KBASIC_PATH, argv, envp.data(), true, false, dir.c_str());
    pid_ = c.pid;
    in_ = c.in;
    out_ = c.out;
    signal(SIGPIPE, SIG_IGN);
  }
  ~Task() {
    close_input();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  void type(const std::string& line) {
    const std::string text = line + "\n";
    if (in_ >= 0 && write(in_, text.data(), text.size()) < 0) close_input();
  }
  // Types text as it stands, without a line end.
  void type_text(const std::string& text) {
    if (in_ >= 0 && write(in_, text.data(), text.size()) < 0) close_input();
  }
  // Waits until the task has read everything typed so far: false on a
  // time-out.
  bool input_taken(int seconds = 30) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (int waiting = 0; in_ >= 0 && ioctl(in_, FIONREAD, &waiting) == 0 && waiting > 0;) {
      if (Clock::now() >= deadline) return false;
      usleep(2000);
    }
    return true;
  }
  // Types the line and a marker, and waits until the marker is printed;
  // returns what was printed in between. False on a time-out.
  bool run(const std::string& line, std::string* printed = nullptr, int seconds = 30) {
    const std::string mark = "<<" + std::to_string(++marks_) + ">>";
    type(line);
    type("PRINT \"" + mark + "\"");
    const size_t from = seen_.size();
    if (!wait_for(mark + "\n", seconds)) return false;
    if (printed) *printed = seen_.substr(from, seen_.rfind(mark) - from);
    return true;
  }
  bool wait_for(const std::string& text, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (seen_.find(text, scanned_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        return seen_.find(text, scanned_) != std::string::npos;
      }
      seen_.append(buf, static_cast<size_t>(n));
    }
    scanned_ = seen_.find(text, scanned_) + text.size();
    return true;
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The exit status after the input ended (128 + signal when killed).
  int finish(int seconds = 60) {
    close_input();
    wait_for("\x01never\x01", seconds);  // drain until the output closes
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return -1;
  }
  void kill_now() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  // Sends a signal (SIGSTOP, SIGCONT ...) to the task.
  void signal_task(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  const std::string& output() const { return seen_; }
  // The child's process id (-1 once waited for).
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string seen_;
  size_t scanned_ = 0;
  int marks_ = 0;
};

// Types the lines one at a time into a task of dir, then kills it, its
// work left as it stood. Empty, or what went wrong: a line that did not
// finish or printed an error, or a task that was not ended by the kill.
inline std::string run_and_kill(const std::string& dir, const std::vector<std::string>& lines) {
  Task t(dir);
  for (const std::string& line : lines) {
    std::string out;
    if (!t.run(line, &out)) return line + ": no end";
    if (out.find("!ERROR") != std::string::npos) return line + "\n" + out;
  }
  t.kill_now();
  return t.finish() != 0 ? std::string() : "the task ended by itself";
}

// What the line printed in the task; a line that does not finish fails the
// test.
inline std::string printed(Task& t, const std::string& line) {
  std::string out;
  EXPECT_TRUE(t.run(line, &out)) << line;
  return out;
}

// Runs the lines one by one in a task of the directory; the output of
// each line, in order.
inline std::vector<std::string> run_lines(const std::string& dir, const std::vector<std::string>& lines) {
  Task t(dir);
  std::vector<std::string> outs;
  for (const std::string& line : lines) {
    std::string out;
    EXPECT_TRUE(t.run(line, &out)) << line << "\n" << t.output();
    outs.push_back(out);
  }
  return outs;
}

// Two tasks of dir type their programs and run them together; both must
// print "DONE" within the time and no error.
inline void run_side_by_side(const std::string& dir, const std::vector<std::string>& first,
                             const std::vector<std::string>& second, int seconds = 120) {
  Task a(dir), b(dir);
  for (const auto& l : first) a.type(l);
  for (const auto& l : second) b.type(l);
  a.type("RUN");
  b.type("RUN");
  EXPECT_TRUE(a.wait_for("DONE", seconds)) << a.output();
  EXPECT_TRUE(b.wait_for("DONE", seconds)) << b.output();
  EXPECT_EQ(a.output().find("!ERROR"), std::string::npos) << a.output();
  EXPECT_EQ(b.output().find("!ERROR"), std::string::npos) << b.output();
}

}  // namespace kbtask
