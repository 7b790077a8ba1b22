// DDE between kbasic tasks of one user: a serving task, client programs in
// other tasks, and peers that send what they like.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "channels/dde_channel.h"
#include "platform/dde_link.h"
#include "startup/install_paths.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/run_kbasic.h"
#include "tests/support/tmux_session.h"

namespace {

// Each test has its own run-time directory, so that tasks of other tests
// (and of the user) never serve it.
class DdeTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir();
    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    work_ = make_temp_dir();
  }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
  std::string socket_path() const { return base_ + "/kbasic/kbasic.dde"; }
  KbasicRun client(const std::string& script) {
    return run_kbasic(script, {}, {"XDG_RUNTIME_DIR=" + base_}, make_temp_dir(), 60);
  }
  std::string base_;
  std::string work_;
};

int connect_to(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string frame(char verb, const std::string& item, const std::string& data) {
  std::string f(1, verb);
  f.push_back(static_cast<char>(item.size() >> 8));
  f.push_back(static_cast<char>(item.size()));
  f += item;
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(data.size() >> shift));
  return f + data;
}

// Everything the peer answers until it closes (at most a few seconds).
std::string answer_until_closed(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST_F(DdeTasks, ExecuteAndPokeAreTypedIntoTheServingTask) {
  kbtask::Task a(work_);
  ASSERT_TRUE(a.run("PRINT 1"));
  const KbasicRun b = client(
      "OPEN (1,OPT=\"DDE\")\"kbasic|BASIC\"\n"
      "WRITE RECORD (1,SRT=\"EXECUTE\")\"PRINT 6*7\"+$0D$\n"
      // The text ends at its zero byte.
      "WRITE RECORD (1,SRT=\"POKE\")\"PRINT 5*5\"+$0D00$+\"PRINT 999\"+$0D$\n"
      "X$=FID(1)\nPRINT X$(1,9)\nPRINT POS(\"|BASIC\"=X$)\n"
      "F$=XFD(1,0)\nPRINT LEN(F$)\nPRINT F$(3,3),F$(86)\n"
      "READ (1)A$\n"
      "WRITE RECORD (1)\"PRINT 1\"+$0D$\n"
      "OPEN (2,OPT=\"DDE\")\"kbasic\"\n"
      "OPEN (3,OPT=\"DDE\")\"kbasic|\"\n"
      // The same channel opened again keeps its conversation.
      "CLOSE (1)\nOPEN (1,OPT=\"DDE\")\"kbasic|basic\"\n"
      "WRITE RECORD (1,SRT=\"EXECUTE\")\"PRINT 7*11\"+$0D$\nPRINT \"DONE\"\n");
  const std::vector<std::string> lines = printed_lines(b.out);
  EXPECT_TRUE(has_line(lines, "DDEkbasic")) << b.out;
  EXPECT_TRUE(has_line(lines, " 21")) << b.out;
  // The FIN record: the tag, and the name behind the 85 fixed bytes.
  EXPECT_TRUE(has_line(lines, " 97")) << b.out;
  EXPECT_TRUE(has_line(lines, "DDEkbasic|BASIC")) << b.out;
  EXPECT_TRUE(has_line(lines, "!ERROR=11")) << b.out;   // READ without KEY=, WRITE without SRT=
  EXPECT_TRUE(has_line(lines, "!ERROR=10")) << b.out;   // no topic
  EXPECT_TRUE(has_line(lines, "DONE")) << b.out;
  std::string printed;
  ASSERT_TRUE(a.run("PRINT 2", &printed));
  EXPECT_NE(a.output().find(" 77"), std::string::npos) << a.output();
  EXPECT_NE(a.output().find(" 42"), std::string::npos) << a.output();
  EXPECT_NE(a.output().find(" 25"), std::string::npos) << a.output();
  EXPECT_EQ(a.output().find("999"), std::string::npos) << a.output();
}

// Text typed in by another task and the task's own standard input are two
// keyboards: a line begun from one is finished from it, whichever comes in
// meanwhile, on the plain console and on a window terminal alike.
TEST_F(DdeTasks, TypedTextAndStandardInputNeverShareALine) {
  const std::string window_dir = make_temp_dir();
  std::ofstream(window_dir + "/TERMINAL").flush();
  std::ofstream(window_dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\n"
                                                 "DEV T0,5,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
  const std::string kbasic = KBASIC_PATH;
  std::ifstream model(kbasic.substr(0, kbasic.rfind('/')) + "/TCONFIGW", std::ios::binary);
  std::ofstream(window_dir + "/TCONFIGW", std::ios::binary) << model.rdbuf();
  const auto execute = [](const std::string& text) {
    return "OPEN (1,OPT=\"DDE\")\"kbasic|BASIC\"\nWRITE RECORD (1,SRT=\"EXECUTE\")" + text + "\nPRINT \"SENT\"\n";
  };
  for (const std::string& dir : {work_, window_dir}) {
    SCOPED_TRACE(dir == work_ ? "plain console" : "window terminal");
    kbtask::Task a(dir);
    ASSERT_TRUE(a.run("PRINT 1"));
    // A line half read from standard input when the text comes.
    a.type_text("PRINT 1");
    ASSERT_TRUE(a.input_taken());
    ASSERT_TRUE(has_line(printed_lines(client(execute("\"PRINT 6*7\"+$0D$")).out), "SENT"));
    std::string printed;
    ASSERT_TRUE(a.run("1*3", &printed));
    EXPECT_EQ(printed.find("!ERROR"), std::string::npos) << printed;
    EXPECT_LT(printed.find(" 33"), printed.find(" 42")) << printed;
    EXPECT_NE(printed.find(" 42"), std::string::npos) << printed;
    // Typed text without its Enter, then a line on standard input: the
    // typed line waits for the rest of itself, and the line of standard
    // input runs meanwhile (the window terminal's line editor gives the
    // typed part back).
    ASSERT_TRUE(has_line(printed_lines(client(execute("\"PRINT 5\"")).out), "SENT"));
    a.type("PRINT 2");
    ASSERT_TRUE(a.input_taken());
    ASSERT_TRUE(has_line(printed_lines(client(execute("\"*5\"+$0D$")).out), "SENT"));
    ASSERT_TRUE(a.run("PRINT 3", &printed));
    EXPECT_EQ(printed.find("!ERROR"), std::string::npos) << printed;
    EXPECT_NE(printed.find(" 25"), std::string::npos) << printed;
    EXPECT_LT(printed.find(" 2\n"), printed.find(" 25")) << printed;
    EXPECT_NE(printed.find(" 3\n"), std::string::npos) << printed;
  }
}

TEST_F(DdeTasks, OnlyTheFirstTaskServesAndUnservedNamesFail) {
  kbtask::Task first(work_);
  ASSERT_TRUE(first.run("PRINT 1"));
  kbtask::Task second(work_);
  ASSERT_TRUE(second.run("PRINT 1"));
  const std::string execute =
      "OPEN (1,OPT=\"DDE\")\"kbasic|BASIC\"\n"
      "WRITE RECORD (1,SRT=\"EXECUTE\")\"PRINT 5*101\"+$0D$\nPRINT \"SENT\"\n";
  EXPECT_TRUE(has_line(printed_lines(client(execute).out), "SENT"));
  ASSERT_TRUE(first.wait_for(" 505", 10));
  std::string printed;
  ASSERT_TRUE(second.run("PRINT 2", &printed));
  EXPECT_EQ(second.output().find("505"), std::string::npos);
  // The first task's end takes the service with it; the second never had it.
  EXPECT_EQ(first.finish(), 0);
  struct stat st {};
  EXPECT_NE(lstat(socket_path().c_str(), &st), 0);
  // The next task to start serves the name itself.
  EXPECT_TRUE(has_line(printed_lines(client(execute).out), "505"));
  ASSERT_TRUE(second.run("PRINT 3", &printed));
  EXPECT_EQ(second.output().find("505"), std::string::npos);
  // A serving task killed outright leaves its socket file; the next task
  // to start replaces it.
  {
    kbtask::Task killed(work_);
    ASSERT_TRUE(killed.run("PRINT 1"));
    killed.kill_now();
    killed.finish();
  }
  EXPECT_EQ(lstat(socket_path().c_str(), &st), 0);
  kbtask::Task third(work_);
  ASSERT_TRUE(third.run("PRINT 1"));
  EXPECT_TRUE(has_line(printed_lines(client(execute).out), "SENT"));
  EXPECT_TRUE(third.wait_for(" 505", 10)) << third.output();
  // Nobody lists an application of this name: it is not started.
  const std::vector<std::string> unlisted = printed_lines(client("OPEN (1,OPT=\"DDE\")\"nosuchapp|BASIC\"\n").out);
  ASSERT_FALSE(unlisted.empty());
  EXPECT_NE(unlisted[0].find("!ERROR="), std::string::npos);
}

// Bytes a peer may send: each is answered at most with refusals, the
// connection is closed, and the task serves the next client as before.
TEST_F(DdeTasks, HostilePeersAreClosedAndTheTaskServesOn) {
  kbtask::Task a(work_);
  ASSERT_TRUE(a.run("PRINT 1"));
  const std::string connect = frame('C', "BASIC", "");
  const std::vector<std::string> sends = {
      "X",                                                // unknown verb
      frame('E', "", "PRINT 111\r"),                      // before a topic
      frame('C', "OTHER", ""),                            // another topic
      connect + std::string("E\0\0\x7f\xff\xff\xff", 7),  // over 64 KB
      connect + frame('E', "", "PRINT 222\r").substr(0, 6),  // cut short
      connect + frame('Z', "", ""),
  };
  for (const std::string& s : sends) {
    const int fd = connect_to(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    shutdown(fd, SHUT_WR);
    const std::string got = answer_until_closed(fd);
    close(fd);
    // Only a refusal, or the acknowledged connect, ever comes back.
    EXPECT_TRUE(got.empty() || got[0] == '\0' || got[0] == '\x80');
  }
  std::mt19937 random(37);
  for (int round = 0; round < 200; ++round) {
    std::string noise(1 + random() % 300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    if (round % 2 == 0) noise = connect + noise;
    const int fd = connect_to(socket_path());
    ASSERT_GE(fd, 0);
    send(fd, noise.data(), noise.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    answer_until_closed(fd);
    close(fd);
  }
  const int fd = connect_to(socket_path());
  ASSERT_GE(fd, 0);
  const std::string good = connect + frame('E', "", std::string("PRINT 6*7\r\0", 11)) + frame('R', "X", "") + frame('D', "", "");
  send(fd, good.data(), good.size(), MSG_NOSIGNAL);
  const std::string got = answer_until_closed(fd);
  close(fd);
  // Connect and execute acknowledged; the request refused.
  EXPECT_EQ(got, std::string("\x80\0\0\0\0\x80\0\0\0\0\0\0\0\0\0", 15));
  ASSERT_TRUE(a.wait_for(" 42", 10)) << a.output();
  EXPECT_EQ(a.output().find("111"), std::string::npos);
  EXPECT_EQ(a.output().find("222"), std::string::npos);
}

TEST_F(DdeTasks, PeerOfAnotherUserIsClosedUnanswered) {
  if (getuid() != 0) GTEST_SKIP() << "needs another uid to connect from";
  kbtask::Task a(work_);
  ASSERT_TRUE(a.run("PRINT 1"));
  // Let the other user reach the socket at all; the peer check must refuse it.
  chmod(base_.c_str(), 0755);
  chmod((base_ + "/kbasic").c_str(), 0755);
  chmod(socket_path().c_str(), 0666);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = connect_to(socket_path());
    if (fd < 0) _exit(3);
    const std::string s = frame('C', "BASIC", "") + frame('E', "", "PRINT 333\r");
    send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    _exit(answer_until_closed(fd).empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string printed;
  ASSERT_TRUE(a.run("PRINT 2", &printed));
  EXPECT_EQ(a.output().find("333"), std::string::npos);
}

// At a terminal the console is the window drawn there: typed text reaches
// it as keys, a carriage return as Enter.
TEST_F(DdeTasks, ExecuteReachesTheConsoleAtATerminal) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxServer server("kbdde");
  server.tmux("new-session -d -x 100 -y 30 -s t \"cd " + work_ + " && XDG_RUNTIME_DIR=" + base_ + " " KBASIC_PATH
              "; sleep 60\"");
  ASSERT_TRUE(server.wait_for("READY")) << server.screen();
  int32_t error = 0;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i, usleep(50000)) fd = dde_link_connect("kbasic", "BASIC", error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_EQ(dde_link_transaction(fd, kDdeVerbExecute, "", std::string("PRINT 6*7\r\0", 11), nullptr), 0);
  dde_link_disconnect(fd);
  EXPECT_TRUE(server.wait_for("PRINT 6*7")) << server.screen();
  EXPECT_TRUE(server.wait_for(" 42")) << server.screen();
  server.kill_server();
}

// An application nobody serves is started only when KMX.INI lists it with
// an absolute path; the program started serves under the name it was
// started by.
TEST_F(DdeTasks, ListedApplicationIsStartedAndServes) {
  const std::string dir = make_temp_dir();
  ASSERT_EQ(symlink(KBASIC_PATH, (dir + "/kbsrv").c_str()), 0);
  const std::string wrapper = dir + "/start-kbsrv";
  std::ofstream(wrapper) << "#!/bin/sh\ncd " << dir << "\nsleep 30 | exec " << dir << "/kbsrv\n";
  chmod(wrapper.c_str(), 0755);
  const std::string saved = g_product_ini_path;
  g_product_ini_path = dir + "/KMX.INI";
  std::ofstream(g_product_ini_path) << "[DDE]\nkbsrv=" << wrapper << "\nrel=start-kbsrv\n";
  EXPECT_EQ(start_program_wait_idle("nosuch"), ENOENT);
  EXPECT_EQ(start_program_wait_idle("rel"), ENOENT);
  ASSERT_EQ(start_program_wait_idle("kbsrv"), 0);
  g_product_ini_path = saved;
  int32_t error = 0;
  const int fd = dde_link_connect("KBSRV", "basic", error);
  ASSERT_GE(fd, 0) << error;
  std::string answer;
  EXPECT_EQ(dde_link_transaction(fd, kDdeVerbRequest, "X", "", &answer), kDdeErrNotProcessed);
  EXPECT_EQ(dde_link_transaction(fd, kDdeVerbExecute, "", std::string("RELEASE\r\0", 9), nullptr), 0);
  dde_link_disconnect(fd);
  for (int i = 0; i < 100 && dde_link_answers("kbsrv"); ++i) usleep(50000);
  EXPECT_FALSE(dde_link_answers("kbsrv"));
}

}  // namespace
