// kbasic as a remote console: TERM "JKmcCon", its terminal a loopback TCP
// connection whose descriptor it inherits and KJSOCKHNDL names in hex.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/gateway_installation.h"
#include "support/run_kbasic.h"
#include "support/shell_text.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBannerLine = "Kestrelmount Environment  Level 8.7.0";

using shell_text::write_file;

// Both ends of a loopback TCP connection.
bool tcp_pair(int* ours, int* theirs) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  *theirs = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(*theirs, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  *ours = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  return *ours >= 0;
}

// A kbasic child in remote-console mode. `inherited` is the descriptor it
// gets (at the same number); `handle` the KJSOCKHNDL text.
class RemoteTask {
 public:
  RemoteTask(const std::string& dir, int inherited, const std::string& handle, const std::string& term = "JKmcCon") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // dup2 onto itself clears close-on-exec: the child inherits it.
    if (inherited >= 0) posix_spawn_file_actions_adddup2(&fa, inherited, inherited);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("TERM=", 0) != 0 && v.rfind("KJSOCKHNDL=", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0)
        env_s.push_back(v);
    }
    env_s.push_back("TERM=" + term);
    env_s.push_back("XDG_CONFIG_HOME=" + dir + "/cfg");
    env_s.push_back("KJSOCKHNDL=" + handle);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KBASIC_PATH), nullptr};
    if (posix_spawn(&pid_, KBASIC_PATH, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
  }
  ~RemoteTask() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The exit status, or -1 when it has not ended within the time; what it
  // wrote to its standard streams is in standard_output().
  int wait(int milliseconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      drain(0);
      int st = 0;
      if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        drain(0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (Clock::now() >= deadline) return -1;
      usleep(10000);
    }
  }
  const std::string& standard_output() const { return out_text_; }

 private:
  void drain(int timeout) {
    pollfd p{out_, POLLIN, 0};
    while (out_ >= 0 && poll(&p, 1, timeout) > 0) {
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        break;
      }
      out_text_.append(buf, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string out_text_;
};

// The test's side of the connection.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { hang_up(); }
  void send_text(const std::string& text) {
    if (fd_ < 0) return;
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Reads until text has arrived (true) or the time is up.
  bool wait_for(const std::string& text, int seconds = 30) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (seen_.find(text, scanned_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !read_some(static_cast<int>(left))) return false;
    }
    scanned_ = seen_.find(text, scanned_) + text.size();
    return true;
  }
  // Everything until the task closes its end.
  std::string read_to_end(int seconds = 10) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (fd_ >= 0 && Clock::now() < deadline) {
      if (!read_some(100) && closed_) break;
    }
    return seen_;
  }
  void hang_up() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  bool read_some(int timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, timeout) <= 0) return false;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool closed_ = false;
  std::string seen_;
  size_t scanned_ = 0;
};

std::string hex(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", n);
  return buf;
}

// A task at the remote console of a loopback peer, in a directory of its
// own; the descriptor goes to the task, the test keeps the other end.
struct RemoteSession {
  explicit RemoteSession(const std::string& dir_) : dir(dir_), fds(connected()), task(dir, fds.second, hex(fds.second)), peer(fds.first) {
    close(fds.second);
  }
  static std::pair<int, int> connected() {
    int ours = -1, theirs = -1;
    EXPECT_TRUE(tcp_pair(&ours, &theirs));
    return {ours, theirs};
  }
  std::string dir;
  std::pair<int, int> fds;
  RemoteTask task;
  Peer peer;
};

TEST(RemoteConsoleTask, ArgumentsFromThePeerThenLinesUntilThePeerCloses) {
  RemoteSession session(make_temp_dir());
  const std::string& dir = session.dir;
  RemoteTask& task = session.task;
  Peer& peer = session.peer;
  peer.send_text("T7\r");
  ASSERT_TRUE(peer.wait_for(kBannerLine)) << peer.seen();
  ASSERT_TRUE(peer.wait_for("READY")) << peer.seen();
  // The remote console's terminal has its model in the shipped file.
  EXPECT_EQ(peer.seen().find("No record"), std::string::npos) << peer.seen();
  peer.send_text("PRINT ARG(1)\r");
  ASSERT_TRUE(peer.wait_for("\r\nT7\r\n")) << peer.seen();
  // A running loop stops at the model's interrupt byte.
  peer.send_text("10 LET I=I+1\r20 GOTO 10\rRUN\r");
  ASSERT_TRUE(peer.wait_for("RUN\r\n")) << peer.seen();
  usleep(200000);
  peer.send_text("\x03");
  ASSERT_TRUE(peer.wait_for("READY", 10)) << peer.seen();
  peer.send_text("PRINT I>0\r");
  ASSERT_TRUE(peer.wait_for("\r\n 1\r\n")) << peer.seen();
  peer.hang_up();
  EXPECT_EQ(task.wait(10000), 0);
  EXPECT_EQ(task.standard_output(), "");
  EXPECT_NE(access((dir + "/cfg").c_str(), F_OK), 0);  // no window settings saved
}

// A window terminal at the remote console takes the window model, which the
// shipped TCONFIGW keeps under the remote console's terminal name: the
// colour mnemonics are known and the line graphics are single bytes.
TEST(RemoteConsoleTask, AWindowTerminalTakesTheWindowModel) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/IPLINPUT.TXT",
             "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\n"
             "DEV T0,5,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  install_terminal_config(dir);
  write_file(dir + "/TERMINAL", "");
  const std::string kbasic = KBASIC_PATH;
  ASSERT_EQ(system(("cp " + kbasic.substr(0, kbasic.rfind('/')) + "/TCONFIGW " + dir).c_str()), 0);
  RemoteSession session(dir);
  Peer& peer = session.peer;
  peer.send_text("\r");
  ASSERT_TRUE(peer.wait_for("READY")) << peer.seen();
  EXPECT_EQ(peer.seen().find("No record"), std::string::npos) << peer.seen();
  peer.send_text("A$=MNE(\"K1\"); PRINT \"N=\",LEN(A$)\r");
  ASSERT_TRUE(peer.wait_for("N= 1")) << peer.seen();
  EXPECT_EQ(peer.seen().find("!ERROR"), std::string::npos) << peer.seen();
  peer.hang_up();
  EXPECT_EQ(session.task.wait(10000), 0);
}

TEST(RemoteConsoleTask, OutputIsHeldInBlocksYetSeenAtOnce) {
  RemoteSession session(make_temp_dir());
  Peer& peer = session.peer;
  peer.send_text("\r");
  ASSERT_TRUE(peer.wait_for("READY")) << peer.seen();
  // Printed before a wait: seen long before the wait is over.
  peer.send_text("PRINT \"BEFORE\"; WAIT 5; PRINT \"AFTER\"\r");
  const auto start = Clock::now();
  ASSERT_TRUE(peer.wait_for("BEFORE\r\n", 4)) << peer.seen();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(peer.wait_for("AFTER\r\n>", 10)) << peer.seen();
  // Many lines: every one arrives, in order.
  peer.send_text("10 FOR I=10000 TO 29999\r20 PRINT I\r30 NEXT I\r40 PRINT \"END\"\rRUN\r");
  ASSERT_TRUE(peer.wait_for("END\r\n")) << peer.seen();
  const std::string& seen = peer.seen();
  size_t at = seen.find(" 10000\r\n");
  ASSERT_NE(at, std::string::npos);
  for (int i = 10000; i < 30000; ++i) {
    const std::string line = " " + std::to_string(i) + "\r\n";
    ASSERT_EQ(seen.compare(at, line.size(), line), 0) << i;
    at += line.size();
  }
  // A peer that goes away while the program prints ends the task.
  peer.send_text("10 PRINT \"X\"\r20 GOTO 10\rRUN\r");
  ASSERT_TRUE(peer.wait_for("X\r\nX\r\n")) << peer.seen().substr(peer.seen().size() - 200);
  peer.hang_up();
  EXPECT_EQ(session.task.wait(10000), 0);
}

// A peer that takes its bytes slowly through small socket buffers, from a
// program that prints with short pauses: the held bytes go out partly from
// the timed flush (the socket full, the rest kept in front of what is
// printed meanwhile) and partly as full blocks. Every line arrives once and
// in order.
TEST(RemoteConsoleTask, SlowPeerGetsEveryLineInOrder) {
  int ours = -1, theirs = -1;
  ASSERT_TRUE(tcp_pair(&ours, &theirs));
  const int small = 4096;
  ASSERT_EQ(setsockopt(theirs, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(ours, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string dir = make_temp_dir();
  RemoteTask task(dir, theirs, hex(theirs));
  close(theirs);
  Peer peer(ours);
  peer.send_text("\r");
  ASSERT_TRUE(peer.wait_for("READY")) << peer.seen();
  const std::string text(50, 'Q');
  peer.send_text("10 A$=\"" + text + "\"\r20 FOR I=1 TO 3000\r30 PRINT I\r40 PRINT A$\r50 FOR J=1 TO 100\r"
                 "60 NEXT J\r70 NEXT I\r80 PRINT \"END\"\rRUN\r");
  ASSERT_TRUE(peer.wait_for("RUN\r\n")) << peer.seen();
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (got.find("END\r\n") == std::string::npos && Clock::now() < deadline) {
    pollfd p{ours, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[512];
    const ssize_t n = recv(ours, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got.substr(got.size() > 200 ? got.size() - 200 : 0);
    got.append(buf, static_cast<size_t>(n));
    usleep(1000);
  }
  const std::string all = peer.seen() + got;
  size_t at = all.find("RUN\r\n");
  ASSERT_NE(at, std::string::npos);
  at += 5;
  for (int i = 1; i <= 3000; ++i) {
    const std::string lines = " " + std::to_string(i) + "\r\n" + text + "\r\n";
    ASSERT_EQ(all.compare(at, lines.size(), lines), 0) << i << ": " << all.substr(at, 80);
    at += lines.size();
  }
  EXPECT_EQ(all.compare(at, 5, "END\r\n"), 0) << all.substr(at, 80);
  peer.hang_up();
  EXPECT_EQ(task.wait(10000), 0);
}

// The look between statements reads the socket only when it has something:
// each run of a loop that never reads its terminal still stops at the
// interrupt byte, however many runs came before, and the peer's close ends
// the last one.
TEST(RemoteConsoleTask, InterruptByteStopsEveryRunOfALoop) {
  RemoteSession session(make_temp_dir());
  Peer& peer = session.peer;
  peer.send_text("\r");
  ASSERT_TRUE(peer.wait_for("READY")) << peer.seen();
  peer.send_text("10 LET I=I+1\r20 GOTO 10\r");
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    peer.send_text("RUN\r");
    ASSERT_TRUE(peer.wait_for("RUN\r\n")) << peer.seen();
    usleep(100000);
    peer.send_text("\x03");
    ASSERT_TRUE(peer.wait_for("READY", 10)) << peer.seen();
  }
  peer.send_text("RUN\r");
  ASSERT_TRUE(peer.wait_for("RUN\r\n")) << peer.seen();
  usleep(100000);
  peer.hang_up();
  EXPECT_EQ(session.task.wait(10000), 0);
}

// The statements the loop finishes without the statement end's rare work
// (a true IF, a plain LET at a separator or a line's end, a false IF, a
// GOTO after THEN) still count towards the look: each loop stops at the
// interrupt byte and ends at the peer's close.
TEST(RemoteConsoleTask, LoopsOfTheFastStatementsAndOfBranchesStopAtTheInterruptByte) {
  const struct {
    const char* name;
    const char* program;
  } loops[] = {
      {"true IF, GOTO after THEN", "10 I=0\r20 IF I<1 THEN GOTO 20\r"},
      {"LET at a separator", "10 I=I+1; IF I THEN GOTO 10\r"},
      {"the IF/GOTO loop", "10 I=0\r20 I=I+1\r30 IF I>0 THEN GOTO 20\r"},
      {"false IF", "10 IF 0 THEN STOP\r20 GOTO 10\r"},
      // Loops of branches alone: no statement of theirs ends through the
      // statement end, yet each is a statement the look counts.
      {"GOTO alone", "10 GOTO 10\r"},
      {"two GOTOs", "10 GOTO 20\r20 GOTO 10\r"},
      {"GOSUB and RETURN", "10 GOSUB 20\r15 GOTO 10\r20 RETURN\r"},
  };
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.name);
    RemoteSession session(make_temp_dir());
    Peer& peer = session.peer;
    peer.send_text("\r");
    ASSERT_TRUE(peer.wait_for("READY")) << peer.seen();
    peer.send_text(loop.program);
    peer.send_text("RUN\r");
    ASSERT_TRUE(peer.wait_for("RUN\r\n")) << peer.seen();
    usleep(100000);
    peer.send_text("\x03");
    ASSERT_TRUE(peer.wait_for("READY", 10)) << peer.seen();
    peer.send_text("RUN\r");
    ASSERT_TRUE(peer.wait_for("RUN\r\n")) << peer.seen();
    usleep(100000);
    peer.hang_up();
    EXPECT_EQ(session.task.wait(10000), 0);
  }
}

// Types the program and RUN, hangs up once it runs, and expects the task to
// end with status 0; how long it took after the hang-up.
std::chrono::steady_clock::duration hang_up_while_running(RemoteSession& session, const std::string& program) {
  Peer& peer = session.peer;
  peer.send_text("\r");
  EXPECT_TRUE(peer.wait_for("READY")) << peer.seen();
  peer.send_text(program + "RUN\r");
  EXPECT_TRUE(peer.wait_for("RUN\r\n")) << peer.seen();
  usleep(200000);
  const auto closed = std::chrono::steady_clock::now();
  peer.hang_up();
  EXPECT_EQ(session.task.wait(10000), 0);
  return std::chrono::steady_clock::now() - closed;
}

TEST(RemoteConsoleTask, PeerThatClosesDuringAWaitEndsTheTaskAtOnce) {
  RemoteSession session(make_temp_dir());
  EXPECT_LT(hang_up_while_running(session, "10 WAIT 30\r"), std::chrono::seconds(5));
}

TEST(RemoteConsoleTask, PeerThatClosesWhileAProgramRunsEndsTheTask) {
  RemoteSession session(make_temp_dir());
  // The loop never reads the terminal: only the look between statements
  // can see that the peer has gone.
  hang_up_while_running(session, "10 LET I=I+1\r20 GOTO 10\r");
  EXPECT_EQ(session.task.standard_output(), "");
}

TEST(RemoteConsoleTask, HostilePeerBytesEndInReleaseNotACrash) {
  const struct {
    const char* what;
    bool burst;
    unsigned seed;
  } cases[] = {{"a 1 MB burst", true, 0}, {"random bytes", false, 41}, {"more random bytes", false, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteSession session(make_temp_dir());
    RemoteTask& task = session.task;
    Peer& peer = session.peer;
    const int ours = session.fds.first;
    peer.send_text("\r");
    ASSERT_TRUE(peer.wait_for("READY")) << peer.seen();
    std::string noise;
    if (c.burst) {
      noise.assign(1 << 20, 'A');
    } else {
      uint32_t x = c.seed;
      for (int i = 0; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(x >> 16));
      }
    }
    noise += "\r";
    // The task answers while it reads: both sides keep moving.
    for (size_t done = 0; done < noise.size();) {
      pollfd p[1] = {{ours, POLLOUT | POLLIN, 0}};
      ASSERT_GT(poll(p, 1, 10000), 0);
      if (p[0].revents & POLLIN) {
        char buf[65536];
        if (recv(ours, buf, sizeof buf, 0) <= 0) break;
      }
      if (p[0].revents & POLLOUT) {
        const ssize_t n = send(ours, noise.data() + done, noise.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) done += static_cast<size_t>(n);
      }
    }
    peer.hang_up();
    const int status = task.wait(30000);
    EXPECT_TRUE(status == 0 || status == 1) << status;
    EXPECT_EQ(task.standard_output(), "");
  }
}

// Lines sent in the same write as the first (the arguments) line are the
// first typed input.
TEST(RemoteConsoleTask, BytesBehindTheArgumentsLineAreTheFirstTypedInput) {
  const struct {
    const char* sent;
    const char* printed;
  } cases[] = {
      {"\nPRINT 77\r", "\r\n 77\r\n"},
      {"T7\r\nPRINT ARG(1)\r", "\r\nT7\r\n"},
      {"\rPRINT 5\rPRINT 6\r", "\r\n 6\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    RemoteSession session(make_temp_dir());
    Peer& peer = session.peer;
    peer.send_text(c.sent);
    ASSERT_TRUE(peer.wait_for(c.printed)) << peer.seen();
    EXPECT_EQ(peer.seen().find("!ERROR"), std::string::npos) << peer.seen();
    peer.hang_up();
    EXPECT_EQ(session.task.wait(10000), 0);
  }
}

// A gateway that wants a login from a remote-console task: its screens go
// over the connector, the user typed and echoed, the password masked, and
// the login the peer answered with reaches the gateway; the task then
// opens a gateway table through the dictionary.
TEST(RemoteConsoleTask, GatewayLoginTakesTheConnectorScreens) {
  // The dictionary is built by a task of an installation that needs no
  // login, and copied.
  GatewayInstallation built("FORMAT CUST\nFIELD ID LEN=6 KEY\nFIELD NAME LEN=10\n"
                            "LINK CUST KIND=M DATA=D2:CUST FORMAT=CUST\n");
  GatewaySetup setup;
  setup.devices = "DEV D2,1,0,1,0,0,0,G1\n";
  // Asked for, then refused once: two screens; then taken.
  setup.peer.login_replies = {{151, 0, ""}, {152, 0, ""}};
  GatewayFixture f(setup);
  ASSERT_EQ(std::system(("cp '" + built.f.dir() + "/QDDBD' '" + f.dir() + "/'").c_str()), 0);
  gateway_peer::Table cust;
  cust.columns = {gateway_peer::Column{"ID", 6}, gateway_peer::Column{"NAME", 10}};
  cust.keys = {{gateway_peer::KeyPart{1}}};
  cust.rows = {{"A1    ", "ANN       "}};
  f.peer().put_table("CUST", cust);
  RemoteSession session(f.dir());
  Peer& peer = session.peer;
  peer.send_text("\r");
  const std::string field = std::string(30, ' ') + std::string(30, '\b');
  for (const char* user : {"WRONG", "ADAMS"}) {
    SCOPED_TRACE(user);
    ASSERT_TRUE(peer.wait_for("G1: " + field)) << peer.seen();
    // The user's letters one at a time, each echoed; the password in one
    // write with its RETURN.
    for (const char* k = user; *k; ++k) peer.send_text(std::string(1, *k));
    peer.send_text("\r");
    ASSERT_TRUE(peer.wait_for(std::string(user) + "\n\n\nG1: " + field)) << peer.seen();
    peer.send_text(std::string(user) == "ADAMS" ? "SECRET9\r" : "NOPE\r");
    ASSERT_TRUE(peer.wait_for("\n\n\n")) << peer.seen();
  }
  ASSERT_TRUE(peer.wait_for("READY")) << peer.seen();
  peer.send_text("OPEN (1,OPT=\"LINK\")\"CUST\"; READ RECORD (1,KEY=\"A1    \")A$; PRINT \"[\",A$,\"]\"\r");
  ASSERT_TRUE(peer.wait_for("[A1    ANN       ]")) << peer.seen();
  EXPECT_EQ(peer.seen().find("!ERROR"), std::string::npos) << peer.seen();
  // The masked field echoes nothing of the password.
  EXPECT_EQ(peer.seen().find("SECRET9"), std::string::npos) << peer.seen();
  EXPECT_EQ(peer.seen().find("NOPE"), std::string::npos) << peer.seen();
  const auto logins = f.peer().logins();
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0].login, "/");
  EXPECT_EQ(logins[1].user, "WRONG");
  EXPECT_EQ(logins[1].password, "NOPE");
  EXPECT_EQ(logins[2].user, "ADAMS");
  EXPECT_EQ(logins[2].password, "SECRET9");
  peer.hang_up();
  EXPECT_EQ(session.task.wait(10000), 0);
  EXPECT_EQ(session.task.standard_output(), "");
}

TEST(RemoteConsoleTask, TermNameWithMoreCharactersIsAnOrdinaryTerminal) {
  const KbasicRun r = run_kbasic("PRINT 5\n", {}, {"TERM=JKmcConX", "KJSOCKHNDL=zz"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(printed_lines(r.out), std::vector<std::string>{" 5"}) << r.out;
}

// A task directory with a configuration of its own: the console, disk D0,
// and the PRM and DEV lines given.
std::string configured_dir(const std::string& prm, const std::string& devices) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,200000\n" + prm + "DEV T0,7,0,0,0,0,0,CON\n" +
                                        devices + "DEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n");
  install_terminal_config(dir);
  return dir;
}

TEST(RemoteConsoleTask, StartupErrorIsABoxThatWaitsForAKey) {
  const std::string dir = configured_dir("PRM OPENLIB=LIBX,5\n", "");
  RemoteSession session(dir);
  RemoteTask& task = session.task;
  Peer& peer = session.peer;
  peer.send_text("\r");
  const std::string box = std::string(23, ' ') + "Error 12 occurred during startup\r\n\n";
  ASSERT_TRUE(peer.wait_for(box)) << peer.seen();
  // The task waits for the answer.
  EXPECT_EQ(task.wait(300), -1);
  peer.send_text("x");
  EXPECT_EQ(task.wait(10000), 1);
  EXPECT_EQ(task.standard_output(), "");
}

TEST(RemoteConsoleTask, SlavePrinterLinesGoToThePeer) {
  const std::string dir = configured_dir("", "DEV LP,3,0,80,0,2,15,CON\n");
  RemoteSession session(dir);
  Peer& peer = session.peer;
  peer.send_text("\r");
  ASSERT_TRUE(peer.wait_for("READY")) << peer.seen();
  peer.send_text("OPEN (1)\"LP\"\rPRINT (1)\"SLAVE LINE\"\rCLOSE (1)\rPRINT \"DONE\"\r");
  ASSERT_TRUE(peer.wait_for("\r\nDONE\r\n")) << peer.seen();
  EXPECT_NE(peer.seen().find("SLAVE LINE\r\n"), std::string::npos) << peer.seen();
  EXPECT_EQ(peer.seen().find("!ERROR"), std::string::npos) << peer.seen();
  peer.hang_up();
  EXPECT_EQ(session.task.wait(10000), 0);
  // Without the remote console there is no slave printer.
  const KbasicRun r = run_kbasic("OPEN (1)\"LP\"\n", {}, {}, dir);
  EXPECT_NE(r.out.find("!ERROR=0 "), std::string::npos) << r.out;
}

TEST(RemoteConsoleTask, SocketHandleThatIsNoConnectedStreamFailsTheStart) {
  const std::string dir = make_temp_dir();
  const std::string file = dir + "/plain";
  write_file(file, "");
  const int regular = open(file.c_str(), O_RDWR | O_CLOEXEC);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(connect(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // to itself
  const int unused = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(unused);
  const struct {
    const char* what;
    int inherited;
    std::string handle;
  } cases[] = {
      {"not hexadecimal", -1, "zz"},
      {"ten digits", regular, "000000000" + hex(regular)},
      {"a closed descriptor", -1, hex(unused)},
      {"a regular file", regular, hex(regular)},
      {"a UDP socket", udp, hex(udp)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    RemoteTask task(dir, c.inherited, c.handle);
    EXPECT_EQ(task.wait(1000), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(task.standard_output(), "");
  }
  char buf[16];
  EXPECT_EQ(recv(udp, buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing was sent to it
  EXPECT_EQ(lseek(regular, 0, SEEK_END), 0);                // nor written into the file
  close(udp);
  close(regular);
}

}  // namespace
