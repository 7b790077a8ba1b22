// Socket channels and the channel-0 socket server, run through kbasic
// against a peer on the loopback interface: lines ended by CR LF, LF or a
// lone CR, block reads with TIM=, the end of a closed connection, a write
// to a peer that left; the server serving clients one after another with
// its log; random bytes from a peer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/elapsed.h"
#include "support/shell_text.h"
#include "support/tmux_session.h"
#include "tests/support/kbasic_task_dir.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/run_kbasic.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string with_port(std::string program, uint16_t port) {
  const std::string mark = "PORT";
  for (size_t at = program.find(mark); at != std::string::npos; at = program.find(mark, at))
    program.replace(at, mark.size(), std::to_string(port));
  return program;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

using shell_text::read_file;

// kbasic on a real terminal, so that Ctrl-C reaches it as the interrupt key.
class SocketInterruptTmux : public ::testing::Test, protected TmuxServer {
 protected:
  SocketInterruptTmux() : TmuxServer("kbsockint") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  }
  void start_task(const std::string& environment) {
    tmux("new-session -d -x 100 -y 30 -c " + kbtask::task_dir(2) + " -s t " +
         task_pane(environment + " " KBASIC_PATH, "", 120));
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  void type(const std::string& line) {
    tmux("send-keys -t t -l '" + line + "'");
    tmux("send-keys -t t Enter");
  }
  // Ctrl-C after a second of waiting; the seconds until the task is back at
  // its prompt.
  double interrupt() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto pressed = Clock::now();
    tmux("send-keys -t t C-c");
    const auto deadline = pressed + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      const std::string s = screen();
      if (s.rfind("\n>") != std::string::npos && s.rfind("\n>") > s.rfind("RUN")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seconds_since(pressed);
  }
};

}  // namespace

TEST(SocketChannelReads, LinesEndsAndAWriteToAPeerThatLeft) {
  loopback::Listener peer;
  ASSERT_NE(peer.port(), 0);
  std::string pinged;
  std::thread script([&] {
    const int fd = peer.accept_within(20000);
    if (fd < 0) return;
    // Two lines, then a lone CR that ends a line after the look-ahead.
    loopback::send_text(fd, "ABC\r\nDEF\nGHI\r");
    pinged = loopback::receive(fd, 4, 20000);
    // A last line without an end, then the peer leaves.
    loopback::send_text(fd, "XYZ");
    close(fd);
  });
  const KbasicRun r = run_kbasic(with_port(
      "10 OPEN (1,OPT=\"SOCKET\")\"127.0.0.1:PORT\"\n"
      "20 READ (1)A$; READ (1)B$; READ (1)C$\n"
      "30 PRINT \"[\",A$,\"][\",B$,\"][\",C$,\"]\"\n"
      "40 WRITE RECORD (1)\"PING\"\n"
      "50 READ (1)D$; PRINT \"LAST [\",D$,\"]\"\n"
      "60 READ (1,ERR=70)E$; PRINT \"NO END\"\n"
      "70 PRINT \"READ \",ERR\n"
      "80 READ RECORD (1,ERR=90)E$; PRINT \"NO END\"\n"
      "90 PRINT \"RECORD \",ERR\n"
      "100 FOR I=1 TO 20; WRITE RECORD (1,ERR=120)\"LOST\"; NEXT I\n"
      "110 PRINT \"ALL WRITTEN\"\n"
      "120 PRINT \"WRITE \",ERR\n"
      "130 PRINT \"ALIVE\"\n"
      "RUN\n",
      peer.port()));
  script.join();
  const std::vector<std::string> lines = printed_lines(r.out);
  EXPECT_EQ(pinged, "PING");
  EXPECT_TRUE(has(lines, "[ABC][DEF][GHI]")) << r.out;
  EXPECT_TRUE(has(lines, "LAST [XYZ]")) << r.out;
  EXPECT_TRUE(has(lines, "READ  2")) << r.out;
  EXPECT_TRUE(has(lines, "RECORD  13")) << r.out;
  EXPECT_TRUE(has(lines, "WRITE  13")) << r.out;
  EXPECT_TRUE(has(lines, "ALIVE")) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(SocketChannelReads, ABlockReadThatTimesOutKeepsItsBytes) {
  loopback::Listener peer;
  double waited = 0;
  std::string echoed;
  std::thread script([&] {
    const int fd = peer.accept_within(20000);
    if (fd < 0) return;
    loopback::send_text(fd, "WXYZ");
    const auto sent = Clock::now();
    const std::string mark = loopback::receive(fd, 1, 20000);
    waited = seconds_since(sent);
    echoed = loopback::receive(fd, 4, 20000);
    close(fd);
  });
  const KbasicRun r = run_kbasic(with_port(
      "10 OPEN (1,OPT=\"SOCKET\")\"127.0.0.1:PORT\"\n"
      "20 READ RECORD (1,SIZ=10,TIM=2,ERR=30)A$; PRINT \"NO TIMEOUT\"\n"
      "30 PRINT \"TIMEOUT \",ERR; WRITE RECORD (1)\"T\"\n"
      "40 READ RECORD (1,TIM=2)B$\n"
      "50 PRINT \"[\",B$,\"]\"; WRITE RECORD (1)B$\n"
      "RUN\n",
      peer.port()));
  script.join();
  const std::vector<std::string> lines = printed_lines(r.out);
  // SIZ=10 wants all ten bytes: the time-out is error 0 after TIM= seconds.
  EXPECT_TRUE(has(lines, "TIMEOUT  0")) << r.out;
  EXPECT_GE(waited, 1.8);
  EXPECT_LT(waited, 8.0);
  // Without SIZ= what came before the time-out is the record; the bytes
  // the first read had taken are not lost.
  EXPECT_TRUE(has(lines, "[WXYZ]")) << r.out;
  EXPECT_EQ(echoed, "WXYZ");
}

TEST(SocketChannelOpen, NamesAndPeersThatAreRefused) {
  const uint16_t nobody = loopback::free_port();
  struct Case {
    std::string name;
    const char* error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(nobody), "!ERROR=13 "},  // nothing listens
      {"no-such-host.invalid:80", "!ERROR=17 "},
      {"127.0.0.1:65536", "!ERROR=40 "},
      {"127.0.0.1", "!ERROR=20 "},
      {"127.0.0.1:8a", "!ERROR=20 "},
      {std::string(81, 'h') + ":80", "!ERROR=47 "},
  };
  for (const Case& c : cases) {
    const KbasicRun r = run_kbasic("OPEN (1,OPT=\"SOCKET\")\"" + c.name + "\"\nPRINT FID(1)\n");
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.name << "\n" << r.out;
    // The failed OPEN leaves the channel closed.
    EXPECT_NE(r.out.find("!ERROR=14 "), std::string::npos) << c.name << "\n" << r.out;
  }
}

TEST(SocketChannelOpen, RefusedOptionsAreErrorMinusOne) {
  loopback::Listener peer;
  std::thread script([&] {
    const int fd = peer.accept_within(20000);
    if (fd < 0) return;
    loopback::closed_within(fd, 20000);
    close(fd);
  });
  const KbasicRun r = run_kbasic(with_port(
      "10 OPEN (1,OPT=\"SOCKET\")\"127.0.0.1:PORT\"\n"
      "20 READ RECORD (1,IND=0,ERR=30)A$\n"
      "30 PRINT \"IND \",ERR\n"
      "40 WRITE RECORD (1,TIM=1,ERR=50)\"X\"\n"
      "50 PRINT \"TIM \",ERR\n"
      "60 WRITE (1,OPT=\"LOCK\",ERR=70)\"X\"\n"
      "70 PRINT \"LOCK \",ERR\n"
      "80 CLOSE (1)\n"
      "RUN\n",
      peer.port()));
  script.join();
  const std::vector<std::string> lines = printed_lines(r.out);
  EXPECT_TRUE(has(lines, "IND  -1")) << r.out;
  EXPECT_TRUE(has(lines, "TIM  -1")) << r.out;
  EXPECT_TRUE(has(lines, "LOCK  -1")) << r.out;
}

// Random bytes, CR and LF among them, in random pieces: the lines end with
// the end of the connection and the block reads give back every byte.
TEST(SocketChannelReads, RandomBytesFromAPeer) {
  loopback::Listener peer;
  constexpr size_t kBytes = 300000;
  std::mt19937 random(37);
  std::string data(kBytes, '\0');
  for (char& c : data) {
    const uint32_t v = random() % 20;
    c = v == 0 ? '\r' : v == 1 ? '\n' : static_cast<char>(random() & 0xFF);
  }
  std::thread script([&] {
    for (int connection = 0; connection < 2; ++connection) {
      const int fd = peer.accept_within(30000);
      if (fd < 0) return;
      std::mt19937 pieces(connection);
      for (size_t at = 0; at < data.size();) {
        const size_t n = std::min<size_t>(1 + pieces() % 3000, data.size() - at);
        if (!loopback::send_text(fd, data.substr(at, n))) break;
        at += n;
      }
      close(fd);
    }
  });
  const KbasicRun r = run_kbasic(with_port(
      "10 OPEN (1,OPT=\"SOCKET\")\"127.0.0.1:PORT\"\n"
      "20 READ (1,ERR=40)A$; GOTO 20\n"
      "40 PRINT \"LINES \",ERR; CLOSE (1)\n"
      "50 OPEN (1,OPT=\"SOCKET\")\"127.0.0.1:PORT\"; N=0\n"
      "60 READ RECORD (1,SIZ=777,ERR=80)A$; N=N+LEN(A$); GOTO 60\n"
      "80 PRINT \"BLOCKS \",ERR,\" \",N\n"
      "RUN\n",
      peer.port()),
                                 {}, {}, "", 120);
  script.join();
  const std::vector<std::string> lines = printed_lines(r.out);
  EXPECT_TRUE(has(lines, "LINES  2")) << joined(lines);
  EXPECT_TRUE(has(lines, "BLOCKS  13  300000")) << joined(lines);
  EXPECT_EQ(r.status, 0);
}

// One client after another on channel 0: a line with its LF, GOODBYE
// closing the client at the next READ, a client leaving mid-line, one
// sending 200,000 bytes without LF, one that sends nothing within TIM=,
// and no client at all within TIM=.
TEST(SocketServerClients, ServedOneAfterAnotherWithTheLog) {
  const uint16_t port = loopback::free_port();
  const std::string dir = make_temp_dir();
  const std::string log = dir + "/sock.log";
  KbasicRun r;
  std::thread task([&] {
    r = run_kbasic(
        "10 READ (0,OPT=\"SOCKET\")A$; PRINT \"1:\",HTA(A$)\n"
        "20 WRITE (0,OPT=\"SOCKET\")\"GOODBYE\"\n"
        "30 READ (0,OPT=\"SOCKET\")A$; PRINT \"2:\",A$\n"
        "40 FOR I=1 TO 4; READ (0,OPT=\"SOCKET\")A$; PRINT \"3:\",LEN(A$); NEXT I\n"
        "50 READ (0,OPT=\"SOCKET\",TIM=2,ERR=60)A$; PRINT \"NO TIMEOUT\"\n"
        "60 PRINT \"4:\",ERR; WRITE (0,OPT=\"SOCKET|CLOSE\")\"BYE\"+$0A$\n"
        "70 READ (0,OPT=\"SOCKET\",TIM=3,ERR=80)A$; PRINT \"NO TIMEOUT\"\n"
        "80 PRINT \"5:\",ERR\n"
        "RUN\n",
        {}, {"KSTRL_SOCKSERV=" + std::to_string(port), "KSTRL_SOCKLOG=" + log}, dir, 120);
  });
  const int first = loopback::connect_within(port, 20000);
  ASSERT_GE(first, 0);
  loopback::send_text(first, "HELLO\n");
  EXPECT_EQ(loopback::receive(first, 7, 20000), "GOODBYE");
  EXPECT_TRUE(loopback::closed_within(first, 20000));
  close(first);

  const int second = loopback::connect_within(port, 20000);
  loopback::send_text(second, "PART");
  close(second);

  const int third = loopback::connect_within(port, 20000);
  loopback::send_text(third, std::string(200000, 'x'));
  close(third);

  const int fourth = loopback::connect_within(port, 20000);
  EXPECT_EQ(loopback::receive(fourth, 4, 20000), "BYE\n");
  EXPECT_TRUE(loopback::closed_within(fourth, 20000));
  const auto closed = Clock::now();
  close(fourth);
  task.join();
  const double after_close = seconds_since(closed);

  const std::vector<std::string> lines = printed_lines(r.out);
  EXPECT_TRUE(has(lines, "1:48454C4C4F0A")) << joined(lines);
  EXPECT_TRUE(has(lines, "2:PART")) << joined(lines);
  // A line without LF comes in pieces of the longest string.
  const std::string reads[] = {"3: 65000", "3: 65000", "3: 65000", "3: 5000"};
  size_t at = 0;
  for (const std::string& line : reads) {
    while (at < lines.size() && lines[at] != line) ++at;
    EXPECT_LT(at++, lines.size()) << line << "\n" << joined(lines);
  }
  EXPECT_TRUE(has(lines, "4: 0")) << joined(lines);
  EXPECT_TRUE(has(lines, "5: 0")) << joined(lines);
  EXPECT_GE(after_close, 2.5);
  EXPECT_EQ(r.status, 0) << r.out;

  const std::string text = read_file(log);
  const std::string at_port = "127.0.0.1:" + std::to_string(port);
  for (const std::string& expected :
       {"Listening on " + at_port + "\n", "Client on " + at_port + "\n",
        "Client connection on " + at_port + " closed.\n", std::string("Program timeout occurred after 2 seconds.\n"),
        std::string("timeout event #1, interval = 3000\n"), std::string("***timeout*** - event #1\n")})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

TEST(SocketServerClients, RefusedWithoutAListeningSocket) {
  loopback::Listener taken;
  const std::string program = "READ (0,OPT=\"SOCKET\")A$\nWRITE (0,OPT=\"SOCKET|CLOSE\")\"X\"\n";
  // No server asked for, and a port another program holds.
  const std::vector<std::string> settings[] = {
      {}, {"KSTRL_SOCKSERV=127.0.0.1:" + std::to_string(taken.port())}};
  for (const auto& env : settings) {
    const KbasicRun r = run_kbasic(program, {}, env);
    size_t refused = 0;
    for (size_t at = r.out.find("!ERROR=17 "); at != std::string::npos; at = r.out.find("!ERROR=17 ", at + 1))
      ++refused;
    EXPECT_EQ(refused, 2u) << r.out;
    if (!env.empty()) {
      EXPECT_NE(r.out.find("KSTRL_SOCKSERV="), std::string::npos) << r.out;
    }
  }
}

// The interrupt key ends a wait for a client or for a peer's bytes at once;
// nothing the interrupted read had taken is lost.
TEST_F(SocketInterruptTmux, CtrlCEndsSocketWaits) {
  loopback::Listener peer;
  const uint16_t server_port = loopback::free_port();
  start_task("KSTRL_SOCKSERV=" + std::to_string(server_port));
  for (const std::string& line :
       {std::string("10 OPEN (1,OPT=\"SOCKET\")\"127.0.0.1:") + std::to_string(peer.port()) + "\"",
        std::string("20 READ (1)A$; PRINT \"PEER \",A$"), std::string("RUN")})
    type(line);
  const int fd = peer.accept_within(10000);
  ASSERT_GE(fd, 0) << screen();
  loopback::send_text(fd, "NO");
  EXPECT_LT(interrupt(), 3.0) << screen();
  loopback::send_text(fd, "W\n");
  type("READ (1)B$; PRINT \"AFTER \",B$");
  EXPECT_TRUE(wait_for("AFTER NOW")) << screen();
  close(fd);

  type("CLOSE (1)");
  type("10 READ (0,OPT=\"SOCKET\")C$; PRINT \"CLIENT \",C$");
  type("20 END");
  type("RUN");
  EXPECT_LT(interrupt(), 3.0) << screen();
  type("PRINT \"ALIVE\"");
  EXPECT_TRUE(wait_for("ALIVE", 2)) << screen();
  const int client = loopback::connect_within(server_port, 10000);
  ASSERT_GE(client, 0);
  loopback::send_text(client, "LATE\n");
  type("RUN");
  EXPECT_TRUE(wait_for("CLIENT LATE")) << screen();
  close(client);
  EXPECT_FALSE(kbtask::has(screen(), "!ERROR")) << screen();
}

// A client sending random bytes and leaving is served to its end, and the
// next client is served as any other.
TEST(SocketServerClients, RandomBytesFromAClient) {
  const uint16_t port = loopback::free_port();
  std::mt19937 random(38);
  std::string data(200000, '\0');
  for (char& c : data) c = random() % 16 == 0 ? '\n' : static_cast<char>(random() & 0xFF);
  KbasicRun r;
  std::thread task([&] {
    r = run_kbasic(
        "10 READ (0,OPT=\"SOCKET\")A$; N=N+1; IF A$<>\"LAST\"+$0A$ THEN GOTO 10\n"
        "20 PRINT \"LAST AFTER \",N>1; WRITE (0,OPT=\"SOCKET\")\"GOODBYE\"\n"
        "RUN\n",
        {}, {"KSTRL_SOCKSERV=" + std::to_string(port)}, "", 120);
  });
  const int noisy = loopback::connect_within(port, 20000);
  ASSERT_GE(noisy, 0);
  loopback::send_text(noisy, data);
  close(noisy);
  const int last = loopback::connect_within(port, 20000);
  loopback::send_text(last, "LAST\n");
  EXPECT_EQ(loopback::receive(last, 7, 30000), "GOODBYE");
  close(last);
  task.join();
  EXPECT_TRUE(has(printed_lines(r.out), "LAST AFTER  1")) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
}

// Zero bytes and the separator inside a client's line are data: the line
// is every byte up to its LF.
TEST(SocketServerClients, ZeroBytesAndSeparatorsStayInTheLine) {
  const uint16_t port = loopback::free_port();
  KbasicRun r;
  std::thread task([&] {
    r = run_kbasic(
        "10 FOR I=1 TO 3; READ (0,OPT=\"SOCKET\")A$; PRINT I,\":\",HTA(A$); NEXT I\n"
        "20 WRITE (0,OPT=\"SOCKET\")\"GOODBYE\"\n"
        "RUN\n",
        {}, {"KSTRL_SOCKSERV=" + std::to_string(port)}, "", 120);
  });
  const int client = loopback::connect_within(port, 20000);
  ASSERT_GE(client, 0);
  loopback::send_text(client, std::string("AB\0CD\n\0\nX\x8AY\n", 13));
  EXPECT_EQ(loopback::receive(client, 7, 30000), "GOODBYE");
  close(client);
  task.join();
  const std::vector<std::string> lines = printed_lines(r.out);
  EXPECT_TRUE(has(lines, " 1:41420043440A")) << r.out;
  // Not an empty line, which would read as a client that left.
  EXPECT_TRUE(has(lines, " 2:000A")) << r.out;
  EXPECT_TRUE(has(lines, " 3:588A590A")) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
}

// Seconds without a client: the log tells once that accept found none,
// with the host's error text, not once a poll.
TEST(SocketServerClients, AnIdleWaitIsLoggedOnce) {
  const uint16_t port = loopback::free_port();
  const std::string dir = make_temp_dir();
  const std::string log = dir + "/sock.log";
  KbasicRun r;
  std::thread task([&] {
    r = run_kbasic("10 READ (0,OPT=\"SOCKET\")A$; PRINT \"GOT \",A$\nRUN\n", {},
                   {"KSTRL_SOCKSERV=" + std::to_string(port), "KSTRL_SOCKLOG=" + log}, dir, 120);
  });
  // The task is listening once its log says so; then three polls pass.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (read_file(log).find("Listening on") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const int client = loopback::connect_within(port, 20000);
  ASSERT_GE(client, 0);
  loopback::send_text(client, "X\n");
  task.join();
  close(client);
  EXPECT_NE(r.out.find("GOT X"), std::string::npos) << r.out;
  const std::string text = read_file(log);
  const std::string once = "Accept failed with error " + std::to_string(EAGAIN) + " (" + std::strerror(EAGAIN) + ")\n";
  const size_t first = text.find(once);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Accept failed", first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
}
