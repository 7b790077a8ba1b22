// What the operator is told about a remote file server that cannot be
// reached: at the start, piped (the error output) and at a terminal (the
// box), and when the server goes away while a program runs. The texts come
// from the KMXCONST.INI the build puts beside kbasic.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

#include "support/peer_installation.h"
#include "support/remote_fixture.h"
#include "support/tmux_session.h"

namespace {

// A loopback port nothing listens on.
uint16_t closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof sa;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &n) == 0)
    port = ntohs(sa.sin_port);
  ::close(s);
  return port;
}

std::string installation_for(const std::string& map_line) {
  return make_peer_installation(map_line, "PRM WAITLOCK=2,STACK=2048\n", "DEV D1,1,0,2,0,0,0,R1:/d\n");
}

}  // namespace

// Piped, the message goes to the error output with what happened, the
// server's name, its host and its port; the disk is left out of the
// search, so the OPEN that follows finds no file (12).
TEST(RemoteServerMessages, UnreachableServerAtStartIsNamedOnTheErrorOutput) {
  const std::string port = std::to_string(closed_port());
  struct Case {
    const char* what;
    std::string map_line;
    std::string shown;
  } const cases[] = {
      {"refused", "R1:127.0.0.1:" + port,
       "No connection to the remote file server on host 127.0.0.1 (port " + port +
           ", server R1 in SERVER.MAP): Connection refused"},
      {"no such host", "R1:nosuchhost.invalid:" + port,
       "No address is known for the host name nosuchhost.invalid (port " + port + ", server R1 in SERVER.MAP)"},
      {"address without a name", "R1:127.0.0.2:" + port,
       "No host name is known for the address 127.0.0.2 (port " + port + ", server R1 in SERVER.MAP)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KbasicRun r = run_kbasic("OPEN (1)\"CUST\"\n", {}, {}, installation_for(c.map_line), 60);
    EXPECT_TRUE(contains(r.err, "Remote File Server: ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.shown)) << r.err;
    EXPECT_TRUE(contains(r.out, "!ERROR=12")) << r.out;
    EXPECT_TRUE(contains(r.out, "READY")) << r.out;
  }
}

// At a terminal the box is on the screen the user sees, whole, and waits
// for a key; the task then starts as usual.
TEST(RemoteServerMessages, UnreachableServerAtStartIsShownAtTheTerminal) {
  TmuxServer server("kbremotebox");
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string port = std::to_string(closed_port());
  const std::string dir = installation_for("R1:127.0.0.1:" + port);
  server.tmux("new-session -d -x 80 -y 25 -c " + dir + " -s t " + task_pane(KBASIC_PATH));
  ASSERT_TRUE(server.wait_for("Connection refused")) << server.screen();
  // Wrapped over the bottom rows: the parts are all there.
  std::string flat;
  for (char c : server.screen()) flat += c == '\n' ? ' ' : c;
  for (const std::string& part :
       {std::string("No connection to the remote file server on host 127.0.0.1"), "port " + port, std::string("server R1"),
        std::string("(press a key)")})
    EXPECT_TRUE(contains(flat, part)) << part << "\n" << server.screen();
  server.tmux("send-keys -t t x");
  ASSERT_TRUE(server.wait_for("READY")) << server.screen();
  server.tmux("send-keys -t t -l 'OPEN (1)\"CUST\"'");
  server.tmux("send-keys -t t Enter");
  ASSERT_TRUE(server.wait_for("!ERROR=12")) << server.screen();
}

// Keys typed while the task was starting are the task's, not the box's
// answer: the box waits for a key of its own, which goes nowhere else, and
// the line typed ahead runs whole once the box has gone.
TEST(RemoteServerMessages, KeysTypedBeforeTheBoxStayForTheTask) {
  TmuxServer server("kbremoteahead");
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string port = std::to_string(closed_port());
  const std::string dir = installation_for("R1:127.0.0.1:" + port);
  // kbasic starts once the line is in the terminal: its echo, before
  // anything reads it, shows that it is.
  server.tmux("new-session -d -x 80 -y 25 -c " + dir + " -s t " +
              task_pane("while [ ! -e go ]; do sleep 0.05; done && " KBASIC_PATH));
  server.tmux("send-keys -t t -l 'PRINT 6*7'");
  server.tmux("send-keys -t t Enter");
  ASSERT_TRUE(server.wait_for("PRINT 6*7\n")) << server.screen();
  shell_output("touch " + dir + "/go");
  ASSERT_TRUE(server.wait_for("(press a key)")) << server.screen();
  server.tmux("send-keys -t t x");
  ASSERT_TRUE(server.wait_for(" 42\n")) << server.screen();
  EXPECT_EQ(server.screen().find("!ERROR"), std::string::npos) << server.screen();
  // The key that answered the box is not in the next line.
  server.tmux("send-keys -t t -l 'PRINT 5*5'");
  server.tmux("send-keys -t t Enter");
  ASSERT_TRUE(server.wait_for(" 25\n")) << server.screen();
  EXPECT_NE(server.screen().find("\n>PRINT 5*5\n"), std::string::npos) << server.screen();
}

// A server that goes away while the program runs: the request gives 103
// as before, and the message says which server was lost, once.
TEST(RemoteServerMessages, ServerLostMidRunIsNamedOnce) {
  RemoteFixture f;
  const std::string port = std::to_string(f.peer().port());
  ASSERT_EQ(f.run("DIRECT \"LOSS\",4,10,20,1,0\n").out.find("!ERROR"), std::string::npos);
  const size_t opens = f.peer().requests(7).size();
  auto run = std::async(std::launch::async, [&f] {
    return f.run(
        "10 OPEN (1)\"LOSS\"\n"
        "20 FOR I=1 TO 600\n"
        "30 READ (1,KEY=\"K\",DOM=40,ERR=70)A$\n"
        "40 WAIT .05\n"
        "50 NEXT I\n"
        "60 STOP\n"
        "70 PRINT \"LOST\",ERR\n"
        "80 READ (1,KEY=\"K\",DOM=90,ERR=90)A$\n"
        "90 PRINT \"AGAIN\",ERR\n"
        "RUN\n");
  });
  ASSERT_TRUE(f.peer().wait_for_requests(7, opens + 1, 30000));
  f.peer().stop();
  const KbasicRun r = run.get();
  EXPECT_TRUE(contains(r.out, "LOST")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "103")) << r.out;
  EXPECT_TRUE(contains(r.out, "AGAIN")) << r.out;
  const std::string named = "No connection to the remote file server on host 127.0.0.1 (port " + port +
                            ", server R1 in SERVER.MAP)";
  const size_t at = r.err.find(named);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(named, at + 1), std::string::npos) << r.err;
}
