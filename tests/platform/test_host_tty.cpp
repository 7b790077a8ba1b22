#include "platform/host_tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// A pseudo-terminal pair: the test holds the master, the code under test the slave.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // What the code wrote to the terminal, read until it has been quiet a while.
  std::string drain() {
    std::string out;
    char buf[256];
    for (;;) {
      struct pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool cooked() const {
    struct termios t;
    tcgetattr(slave, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG);
  }
};

std::string last_output;

// Runs `body` in a child with the terminal entered; returns its wait status.
template <typename Body>
int in_child(Pty& pty, Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!host_tty_enter(pty.slave, "ENTER", "LEAVE")) _exit(99);
    // Outside the test framework's own catch: an escaping error ends the process.
    [&]() noexcept { body(); }();
    _exit(0);
  }
  int status = 0;
  std::string seen = pty.drain();
  waitpid(pid, &status, 0);
  seen += pty.drain();
  last_output = seen;
  return status;
}


}  // namespace

TEST(HostTty, RawModeAndBack) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  ASSERT_TRUE(pty.cooked());
  {
    HostTtySession session(pty.slave, "<in>", "<out>");
    ASSERT_TRUE(session.active());
    struct termios t;
    tcgetattr(pty.slave, &t);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_iflag & (IXON | ICRNL));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_TRUE(host_tty_active());
  }
  EXPECT_TRUE(pty.cooked());
  EXPECT_FALSE(host_tty_active());
  EXPECT_EQ(pty.drain(), "<in><out>");
}

TEST(HostTty, NotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(host_tty_enter(fds[0], "", ""));
  close(fds[0]);
  close(fds[1]);
}

TEST(HostTty, ReadsWithATimeout) {
  Pty pty;
  HostTtySession session(pty.slave, "", "");
  uint8_t buf[16];
  EXPECT_EQ(host_tty_read(pty.slave, buf, sizeof buf, 10), 0);
  ASSERT_EQ(write(pty.master, "\x03q", 2), 2);
  int n = host_tty_read(pty.slave, buf, sizeof buf, 1000);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(buf[0], 0x03);  // Ctrl-C is a byte, not a signal
}

TEST(HostTty, SizeOfTheTerminal) {
  Pty pty;
  struct winsize ws{};
  ws.ws_row = 30;
  ws.ws_col = 100;
  ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  int rows = 0, columns = 0;
  ASSERT_TRUE(host_tty_size(pty.slave, &rows, &columns));
  EXPECT_EQ(rows, 30);
  EXPECT_EQ(columns, 100);
}

// Every way out of the process puts the terminal back.
TEST(HostTty, RestoredOnEveryExitPath) {
  struct Path {
    const char* name;
    void (*body)();
    bool signalled;
    int code;
  };
  const Path paths[] = {
      {"normal end", [] { std::exit(0); }, false, 0},
      {"terminate signal", [] { raise(SIGTERM); }, true, SIGTERM},
      {"hang-up signal", [] { raise(SIGHUP); }, true, SIGHUP},
      {"uncaught error", [] { throw std::runtime_error("boom"); }, true, SIGABRT},
      {"abort", [] { std::abort(); }, true, SIGABRT},
  };
  for (const Path& path : paths) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    int status = in_child(pty, path.body);
    if (path.signalled) {
      ASSERT_TRUE(WIFSIGNALED(status)) << path.name;
      EXPECT_EQ(WTERMSIG(status), path.code) << path.name;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << path.name;
    }
    EXPECT_TRUE(pty.cooked()) << path.name;
    EXPECT_NE(last_output.find("ENTER"), std::string::npos) << path.name;
    EXPECT_NE(last_output.find("LEAVE"), std::string::npos) << path.name;
  }
}

TEST(HostTty, StopAndContinueTakeTheTerminalBack) {
  Pty pty;
  pid_t pid = fork();
  if (pid == 0) {
    // A stop signal is discarded in an orphaned process group (as a test
    // runner's group may be); a group of its own under this parent is not.
    setpgid(0, 0);
    if (!host_tty_enter(pty.slave, "E", "L")) _exit(99);
    raise(SIGTSTP);  // stops here until the parent continues it
    struct termios t;
    tcgetattr(pty.slave, &t);
    std::exit(g_host_tty_continued && !(t.c_lflag & ICANON) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(pty.cooked());
  kill(pid, SIGCONT);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(pty.cooked());  // and restored at its exit
  EXPECT_EQ(pty.drain(), "ELEL");
}
