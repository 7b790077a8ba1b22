// The companion GUI message socket of a running kbasic task: kind-1 text
// typed into its console, the answers of the other kinds, the companion's
// end notice, and what becomes of bad frames and of peers of another user.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <random>
#include <string>

#include "frontend/gui_message.h"
#include "support/kbasic_task.h"
#include "support/run_kbasic.h"
#include "support/tmux_session.h"

namespace {

// XDG_RUNTIME_DIR of the tasks started while it lives: a directory of the
// test's, so that the socket is found and no other task's is.
class RuntimeDir {
 public:
  RuntimeDir() : dir_(make_temp_dir()) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  ~RuntimeDir() {
    if (had_) {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  // The path of the task's socket, once it is there.
  std::string socket_path(int seconds = 30) const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (DIR* d = opendir((dir_ + "/kbasic").c_str())) {
        std::string found;
        while (dirent* e = readdir(d))
          if (std::string(e->d_name).rfind("gui.", 0) == 0) found = dir_ + "/kbasic/" + e->d_name;
        closedir(d);
        if (!found.empty()) return found;
      }
      usleep(50000);
    }
    return "";
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, old_;
  bool had_ = false;
};

int connect_to(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // The socket file appears when it is bound, a moment before the task
  // listens on it: a refusal then is retried.
  int refused = 0;
  while (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != ECONNREFUSED || ++refused > 100) {
      close(fd);
      return -1;
    }
    usleep(20000);
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string frame(uint16_t kind, const std::string& text = "") {
  std::string f;
  f.push_back(static_cast<char>(kind >> 8));
  f.push_back(static_cast<char>(kind & 0xFF));
  f.push_back(static_cast<char>(text.size() >> 8));
  f.push_back(static_cast<char>(text.size() & 0xFF));
  return f + text;
}

// The answer to one message: 0 or 1, -1 when the connection was closed.
int ask(int fd, uint16_t kind, const std::string& text = "") {
  const std::string f = frame(kind, text);
  if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return -1;
  uint8_t answer;
  return recv(fd, &answer, 1, 0) == 1 ? answer : -1;
}

TEST(GuiMessageSocket, TextIsTypedAndEachKindIsAnswered) {
  RuntimeDir runtime;
  kbtask::Task task(make_temp_dir());
  const std::string path = runtime.socket_path();
  ASSERT_FALSE(path.empty());
  struct stat st{};
  ASSERT_EQ(stat((runtime.dir() + "/kbasic").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, 1, "PRINT 5**cFCR**"), 1);
  ASSERT_TRUE(task.wait_for(" 5\n", 30)) << task.output();
  // Inside the raw-block markers the macro stays as it is.
  EXPECT_EQ(ask(fd, 1, "\x02HSTPRINT \"A**cFCR**B\"\x02TSH"), 1);
  EXPECT_EQ(ask(fd, 1, "**cFCR**"), 1);
  ASSERT_TRUE(task.wait_for("A**cFCR**B\n", 30)) << task.output();
  const struct {
    uint16_t kind;
    int answer;
  } kinds[] = {{0, 1}, {4, 1}, {5, 1}, {6, 1}, {14, 1}, {15, 1}, {16, 1}, {99, 1}, {3, 1}, {19, 0}, {100, 0}, {0xFFFF, 0}};
  for (const auto& k : kinds) EXPECT_EQ(ask(fd, k.kind), k.answer) << k.kind;
  // The task still takes typed lines.
  ASSERT_TRUE(task.run("PRINT 7")) << task.output();
  close(fd);
}

TEST(GuiMessageSocket, ReleaseEndsTheTaskAndTellsTheCompanion) {
  RuntimeDir runtime;
  kbtask::Task task(make_temp_dir());
  const std::string path = runtime.socket_path();
  ASSERT_FALSE(path.empty());
  const int companion = connect_to(path);
  const int other = connect_to(path);
  ASSERT_GE(companion, 0);
  ASSERT_GE(other, 0);
  EXPECT_EQ(ask(companion, 2), 1);
  EXPECT_EQ(ask(other, 17), 1);
  // Heard before the task's input is closed: the end of the input would
  // end it too.
  char buf[8] = {};
  EXPECT_EQ(recv(companion, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), std::string("\0\3\0\0", 4));
  EXPECT_EQ(task.finish(), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // the socket went with the task
  close(companion);
  close(other);
}

TEST(GuiMessageSocket, BadFramesCloseTheirConnectionOnly) {
  RuntimeDir runtime;
  kbtask::Task task(make_temp_dir());
  const std::string path = runtime.socket_path();
  ASSERT_FALSE(path.empty());
  int fd = connect_to(path);
  EXPECT_EQ(ask(fd, 1, std::string(2049, 'x')), -1);  // too long: closed unanswered
  close(fd);
  fd = connect_to(path);
  const std::string cut = frame(1, "PRINT 1").substr(0, 6);
  ASSERT_EQ(send(fd, cut.data(), cut.size(), MSG_NOSIGNAL), 6);
  close(fd);  // cut short
  // Random frames: no crash, and the task answers after them.
  std::mt19937 rng(41);
  for (int round = 0; round < 20; ++round) {
    fd = connect_to(path);
    ASSERT_GE(fd, 0);
    std::string noise(rng() % 300, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    // Kind 17 would end the task, kind 1 type into it: the first two bytes
    // are kept away from those.
    if (noise.size() >= 2) noise[0] = static_cast<char>(0x80 | (noise[0] & 0x7F));
    if (send(fd, noise.data(), noise.size(), MSG_NOSIGNAL) < 0) {
      // The task may have closed it already.
    }
    close(fd);
  }
  fd = connect_to(path);
  EXPECT_EQ(ask(fd, 4), 1);
  close(fd);
  ASSERT_TRUE(task.run("PRINT 8")) << task.output();
}

// A task directory whose terminal is a window terminal.
std::string window_terminal_dir() {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/TERMINAL").flush();
  std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\n"
                                          "DEV T0,5,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
  const std::string kbasic = KBASIC_PATH;
  std::ifstream model(kbasic.substr(0, kbasic.rfind('/')) + "/TCONFIGW", std::ios::binary);
  std::ofstream(dir + "/TCONFIGW", std::ios::binary) << model.rdbuf();
  return dir;
}

// Companion text without its RETURN while a piped task reads its console
// lines: the lines on standard input run meanwhile, the text runs once its
// rest comes, and lines piped behind text that never gets its rest are
// not lost at the end of the input. There the window terminal's line
// editor ends the text as its last line; the plain console, which holds
// no line of it, leaves it unrun.
TEST(GuiMessageSocket, TextWithoutItsReturnLetsPipedLinesRun) {
  for (const bool window_terminal : {false, true}) {
    SCOPED_TRACE(window_terminal ? "window terminal" : "plain console");
    RuntimeDir runtime;
    kbtask::Task task(window_terminal ? window_terminal_dir() : make_temp_dir());
    const std::string path = runtime.socket_path();
    ASSERT_FALSE(path.empty());
    const int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ask(fd, 1, "PRINT 7"), 1);
    std::string printed;
    ASSERT_TRUE(task.run("PRINT 1", &printed, 20)) << task.output();
    // The line alone: nothing of the text went on it or ran.
    const size_t ready = printed.rfind("READY\n");
    ASSERT_NE(ready, std::string::npos) << printed;
    EXPECT_EQ(printed.substr(ready + 6), " 1\n") << printed;
    EXPECT_EQ(ask(fd, 1, "*6**cFCR**"), 1);
    ASSERT_TRUE(task.wait_for(" 42\n", 20)) << task.output();
    // Text that never gets its rest, with lines piped behind it up to the
    // end of the input.
    EXPECT_EQ(ask(fd, 1, "PRINT 8"), 1);
    task.type("PRINT 2");
    task.type("PRINT 3");
    close(fd);
    const int status = task.finish(30);
    EXPECT_EQ(status, 0) << task.output();
    const std::string out = task.output();
    const size_t two = out.find(" 2\n"), three = out.find(" 3\n"), eight = out.find(" 8\n");
    ASSERT_NE(two, std::string::npos) << out;
    EXPECT_LT(two, three) << out;
    if (window_terminal) {
      EXPECT_LT(three, eight) << out;
      EXPECT_NE(eight, std::string::npos) << out;
    } else {
      EXPECT_EQ(eight, std::string::npos) << out;
    }
  }
}

// Random frames of every kind but 17 (which ends the task), kind 1 among
// them with text that has no RETURN or a RETURN in its middle, while a
// piped task runs its console lines: the lines on standard input still
// run, and the end of the input ends the task.
TEST(GuiMessageSocket, RandomTextNeverKeepsAPipedTaskFromEnding) {
  for (unsigned seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    const bool window_terminal = seed > 12;
    RuntimeDir runtime;
    kbtask::Task task(window_terminal ? window_terminal_dir() : make_temp_dir());
    const std::string path = runtime.socket_path();
    ASSERT_FALSE(path.empty());
    std::mt19937 rng(seed);
    const int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 8; ++i) {
      uint16_t kind = rng() % 3 == 0 ? static_cast<uint16_t>(rng() % 20) : 1;
      if (kind == 17) kind = 1;
      std::string text(rng() % 12, '\0');
      // Letters, digits, blanks and now and then a RETURN, a LF or a macro
      // that types one: lines that fail, none that loop or end the task.
      for (char& c : text) {
        const unsigned r = rng() % 40;
        c = r < 26 ? static_cast<char>('A' + r) : r < 36 ? static_cast<char>('0' + r - 26) : r < 38 ? ' ' : r < 39 ? '\r' : '\n';
      }
      if (rng() % 4 == 0) text += "**cFCR**";
      EXPECT_NE(ask(fd, kind, text), -1) << kind;
    }
    // Text with no RETURN last: it waits, as typed keys wait.
    EXPECT_EQ(ask(fd, 1, "ABC"), 1);
    ASSERT_TRUE(task.run("PRINT 6*7")) << task.output();
    EXPECT_NE(task.output().find(" 42\n"), std::string::npos) << task.output();
    close(fd);
    task.close_input();
    const auto start = kbtask::Clock::now();
    task.wait_for("\x01never\x01", 30);  // until the task closes its output
    ASSERT_LT(kbtask::Clock::now() - start, std::chrono::seconds(30)) << "the task did not end: " << task.output();
    // 1: a line of the random text failed.
    const int status = task.finish();
    EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << task.output();
  }
}

TEST(GuiMessageSocket, PeerOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs a second user to connect as";
  RuntimeDir runtime;
  kbtask::Task task(make_temp_dir());
  const std::string path = runtime.socket_path();
  ASSERT_FALSE(path.empty());
  // Let the other user reach the socket, to see the task refuse the peer.
  chmod(runtime.dir().c_str(), 0755);
  chmod((runtime.dir() + "/kbasic").c_str(), 0755);
  chmod(path.c_str(), 0777);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = connect_to(path);
    if (fd < 0) _exit(4);
    _exit(ask(fd, 4) == -1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GuiMessageText, MacrosExpandOutsideRawBlocks) {
  const struct {
    const char* text;
    std::string typed;
  } cases[] = {
      {"A**cFPU**B**cFCR**", "A\x96" "B\r"},
      {"**cFZZ**", "**cFZZ**"},        // a name without bytes stays
      {"**cF00**", "**cF00**"},        // so does key 0
      {"**cF07**", "**cF07**"},        // no terminal key table here
      {"x**cFCR", "x**cFCR"},          // cut short
      {"**cFCR*x", "**cFCR*x"},
      {"**cFTL****cFTR**", "\x98\x09"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_gui_text(c.text), c.typed) << c.text;
  g_raw_text_block = 0;
  // A raw block may span messages.
  EXPECT_EQ(filter_gui_text("\x02HST**cFCR**"), "**cFCR**");
  EXPECT_EQ(filter_gui_text("**cFCR**"), "**cFCR**");
  EXPECT_EQ(filter_gui_text("x\x02TSH"), "x");
  EXPECT_EQ(filter_gui_text("**cFCR**"), "\r");
}

// The socket file `path`, once it is there; false after the time.
bool socket_appears(const std::string& path, int seconds = 30) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(50000);
  }
  return false;
}

TEST(GuiMessageSocket, SecondLiveTaskOfTheSameIdHasASocketOfItsOwn) {
  RuntimeDir runtime;
  kbtask::Task first(make_temp_dir());
  const std::string path = runtime.dir() + "/kbasic/gui.T0";
  ASSERT_TRUE(socket_appears(path));
  ASSERT_TRUE(first.run("PRINT 1")) << first.output();
  // The same task ID in another directory: no box, and a socket named
  // after the ID and the process.
  kbtask::Task second(make_temp_dir());
  ASSERT_TRUE(second.run("PRINT 2")) << second.output();
  EXPECT_EQ(second.output().find("Could not register"), std::string::npos) << second.output();
  const std::string own = path + "." + std::to_string(second.pid());
  ASSERT_TRUE(socket_appears(own));
  const int to_first = connect_to(path);
  const int to_second = connect_to(own);
  ASSERT_GE(to_first, 0);
  ASSERT_GE(to_second, 0);
  EXPECT_EQ(ask(to_first, 1, "PRINT 40+2**cFCR**"), 1);
  EXPECT_EQ(ask(to_second, 1, "PRINT 40+3**cFCR**"), 1);
  EXPECT_TRUE(first.wait_for(" 42\n", 30)) << first.output();
  EXPECT_TRUE(second.wait_for(" 43\n", 30)) << second.output();
  close(to_first);
  close(to_second);
  // Each socket goes with its own task only.
  EXPECT_EQ(second.finish(), 0);
  EXPECT_NE(access(own.c_str(), F_OK), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  const int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, 4), 1);
  close(fd);
  EXPECT_EQ(first.output().find("Could not register"), std::string::npos) << first.output();
}

// Two clerks: two sessions of one user with the default configuration, in
// two directories, on real terminals at the same time. Both come to READY
// with nothing to press, and the first key typed in each is its own.
TEST(GuiMessageTmux, TwoSessionsOfOneUserBothStartWithNothingToPress) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxServer server("kbtwo");
  const std::string runtime = make_temp_dir();
  const std::string dirs[2] = {make_temp_dir(), make_temp_dir()};
  const char* windows[2] = {"t", "u"};
  auto screen_of = [&](int i) { return server.tmux(std::string("capture-pane -p -t ") + windows[i]); };
  // Waits up to half a minute for the text on session i's screen.
  auto shows = [&](int i, const std::string& text) {
    for (int n = 0; n < 300; ++n) {
      if (screen_of(i).find(text) != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  };
  for (int i = 0; i < 2; ++i) {
    server.tmux(std::string("new-session -d -x 100 -y 30 -s ") + windows[i] + " " +
                task_pane("cd " + dirs[i] + " && XDG_RUNTIME_DIR=" + runtime + " " KBASIC_PATH));
    // The second starts while the first holds gui.T0.
    ASSERT_TRUE(shows(i, "READY")) << screen_of(i);
  }
  for (int i = 0; i < 2; ++i) {
    server.tmux(std::string("send-keys -t ") + windows[i] + " 'PRINT 6*" + std::to_string(7 + i) + "' Enter");
  }
  const std::string want[2] = {" 42", " 48"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(shows(i, want[i])) << screen_of(i);
    const std::string s = screen_of(i);
    EXPECT_EQ(s.find("Could not register"), std::string::npos) << s;
    EXPECT_EQ(s.find("!ERROR"), std::string::npos) << s;
  }
  EXPECT_EQ(access((runtime + "/kbasic/gui.T0").c_str(), F_OK), 0);
}

TEST(GuiMessageSocket, StaleSocketFileIsReplaced) {
  RuntimeDir runtime;
  std::string path;
  {
    // A killed task leaves its socket file, and nobody listens on it.
    kbtask::Task killed(make_temp_dir());
    path = runtime.socket_path();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(killed.run("PRINT 1")) << killed.output();
    killed.kill_now();
    EXPECT_EQ(killed.finish(), 128 + SIGKILL);
  }
  ASSERT_EQ(access(path.c_str(), F_OK), 0);
  kbtask::Task task(make_temp_dir());
  ASSERT_TRUE(task.run("PRINT 1")) << task.output();
  EXPECT_EQ(task.output().find("Could not register"), std::string::npos) << task.output();
  const int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, 1, "PRINT 6*7**cFCR**"), 1);
  EXPECT_TRUE(task.wait_for(" 42\n", 30)) << task.output();
  close(fd);
}

TEST(GuiMessageSocket, SocketThatCannotBeMadeIsReportedAndTheTaskGoesOn) {
  const std::string dir = make_temp_dir();
  // A file where the run-time directory should be: it is refused.
  FILE* f = std::fopen((dir + "/kbasic").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const KbasicRun r = run_kbasic("PRINT 3\n", {}, {"XDG_RUNTIME_DIR=" + dir});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Kestrelmount Error: Could not register GUI message string!"), std::string::npos) << r.err;
  EXPECT_EQ(printed_lines(r.out), std::vector<std::string>{" 3"});
}

}  // namespace
