// Gateway devices as a user meets them: the DEV line connects and logs in
// to the gateway test peer, the login replies steer it, ENABLE "RECONNECT"
// resumes the session, CTC( and SET CTC ask the gateway, and the exit logs
// out. kbasic runs as a child; the peer logs every byte.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "support/gateway_fixture.h"
#include "support/run_kbasic.h"

namespace {

using Bytes = std::vector<uint8_t>;
using gateway_peer::LoginReply;

// The session's output and the start-up's messages.

GatewaySetup with_replies(std::vector<LoginReply> replies) {
  GatewaySetup s;
  s.peer.login_replies = std::move(replies);
  return s;
}

}  // namespace

TEST(GatewayLoginWire, DevLineSendsTheLoginAndReconnectSendsTheSessionBack) {
  GatewayFixture f;
  const KbasicRun r = f.run("PRINT \"A\"\nENABLE \"D2\",\"RECONNECT\"\nPRINT \"UP\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_TRUE(shows(r, "UP")) << r.out << r.err << r.status;

  const auto logins = f.peer().requests(38);
  ASSERT_EQ(logins.size(), 2u);
  const Bytes& m = logins[0];
  ASSERT_GE(m.size(), 16u);
  EXPECT_EQ(load_be16(m.data()), m.size());
  EXPECT_EQ(Bytes(m.begin() + 2, m.begin() + 7), (Bytes{0x00, 0x26, 0x00, 0x00, 0x08}));
  // The user and "/" as they stand; only the password scrambled.
  EXPECT_EQ(Bytes(m.begin() + 7, m.begin() + 15), (Bytes{'S', 'C', 'O', 'T', 'T', '/', 0xF5, 0xED}));
  const size_t h = m[15];
  const std::string client(m.begin() + 16, m.begin() + 16 + static_cast<std::ptrdiff_t>(h));
  EXPECT_NE(client.find(' '), std::string::npos) << client;
  EXPECT_EQ(Bytes(m.begin() + 16 + static_cast<std::ptrdiff_t>(h), m.end()), (Bytes{0x00, 0x09, 0, 0, 0, 0, 0x00}));

  const auto peer_logins = f.peer().logins();
  ASSERT_EQ(peer_logins.size(), 2u);
  EXPECT_EQ(peer_logins[0].user, "SCOTT");
  EXPECT_EQ(peer_logins[0].password, "AB");
  // The reconnect logs out first and resumes the accepted session.
  EXPECT_EQ(peer_logins[1].session_value, 0x1234u);
  EXPECT_EQ(peer_logins[1].login, peer_logins[0].login);
  const auto codes = f.peer().request_codes();
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes[1], 39);
  // The exit logs out of the second session too.
  EXPECT_EQ(f.peer().requests(39).size(), 2u);
}

TEST(GatewayLoginWire, TheSecretStaysOffTheScreen) {
  GatewayFixture f;
  const KbasicRun r = f.run("PRINT \"UP\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_FALSE(shows(r, "SCOTT/AB")) << r.out;
  EXPECT_EQ(r.err.find("SCOTT/AB"), std::string::npos) << r.err;
}

TEST(GatewayLoginReplies, EachReplySteersTheLogin) {
  struct Case {
    const char* what;
    std::vector<LoginReply> replies;
    const char* message;  // null: the session runs
    size_t logins;
  };
  const std::vector<Case> cases = {
      {"security file", {{157, 0, ""}}, "Could not open Kestrelmount Security File for SQL", 1},
      {"unknown type", {{99, 0, ""}}, "Kestrelmount foreign file server could not connect to foreign database", 1},
      {"messages then accept", {{154, 0, "hello"}, {154, 0, ""}, {0, 7, ""}}, nullptr, 1},
      {"repeat then accept", {{156, 0, ""}, {0, 7, ""}}, nullptr, 2},
      {"endless messages",
       std::vector<LoginReply>(11, LoginReply{154, 0, "m"}),
       "Kestrelmount foreign file server could not connect to foreign database", 1},
      {"endless repeats",
       std::vector<LoginReply>(11, LoginReply{156, 0, ""}),
       "Kestrelmount foreign file server could not connect to foreign database", 11},
      // Refused at every prompt: the third prompt's login is the last.
      {"refused thrice",
       std::vector<LoginReply>(4, LoginReply{152, 0, ""}),
       "Kestrelmount foreign file server could not connect to foreign database", 4},
  };
  for (const Case& c : cases) {
    GatewayFixture f(with_replies(c.replies));
    const KbasicRun r = f.run("PRINT \"RAN\"\n");
    if (c.message == nullptr) {
      EXPECT_EQ(script_status(r.out), 0) << c.what << r.out << r.err;
      EXPECT_TRUE(shows(r, "RAN")) << c.what << r.out;
    } else {
      EXPECT_TRUE(shows(r, c.message)) << c.what << "\n" << r.out << r.err;
      EXPECT_FALSE(shows(r, "RAN")) << c.what << r.out;
      // The failed line is shown with its password hidden.
      EXPECT_TRUE(shows(r, "G1:SCOTT/**\"")) << c.what << r.out << r.err;
    }
    EXPECT_EQ(f.peer().logins().size(), c.logins) << c.what;
  }
}

TEST(GatewayLoginReplies, LoginRequiredAsksOnTheConsole) {
  GatewayFixture f(with_replies({{151, 0, ""}}));
  const KbasicRun r = f.run("ADAMS\nSECRET9\nPRINT \"RAN\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_TRUE(shows(r, "RAN")) << r.out;
  EXPECT_FALSE(shows(r, "SECRET9")) << r.out;
  const auto logins = f.peer().logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1].user, "ADAMS");
  EXPECT_EQ(logins[1].password, "SECRET9");
}

TEST(GatewayLoginDevLine, GreetingAndMapDecideWhetherALoginGoes) {
  {
    GatewaySetup s;
    s.peer.greeting = "SKIPLOGIN ";
    GatewayFixture f(s);
    const KbasicRun r = f.run("PRINT \"RAN\"\n");
    EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
    EXPECT_TRUE(f.peer().requests(38).empty());
  }
  {
    GatewaySetup s;
    s.devices = "DEV D2,1,0,1,0,0,0,G9:SCOTT/AB\n";
    GatewayFixture f(s);
    const KbasicRun r = f.run("PRINT \"RAN\"\n");
    EXPECT_TRUE(shows(r, "No match for server id in SERVER.MAP")) << r.out << r.err;
    EXPECT_FALSE(shows(r, "RAN"));
  }
  {
    // A map entry naming a port nobody listens on.
    GatewaySetup s;
    s.devices = "DEV D2,1,0,1,0,0,0,G8:SCOTT/AB\n";
    GatewayFixture f(s);
    {
      std::ofstream map(f.dir() + "/SERVER.MAP", std::ios::app);
      map << "G8:127.0.0.1:1\n";
    }
    const KbasicRun r = f.run("PRINT \"RAN\"\n");
    EXPECT_TRUE(shows(r, "Could not connect to Kestrelmount foreign file server")) << r.out << r.err;
  }
  {
    // MS SQL and MySQL send the map entry's database name; no login given
    // in the path or ORACLE-LOGIN= is the login "/", sent unscrambled.
    GatewaySetup s;
    s.map_data = "SALES";
    s.devices = "DEV D2,1,0,5,0,0,0,G1\n";
    GatewayFixture f(s);
    const KbasicRun r = f.run("PRINT \"RAN\"\n");
    EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
    const auto logins = f.peer().logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].database, "SALES");
    EXPECT_EQ(logins[0].login, "/");
  }
}

TEST(GatewayLoginCtc, CtcAndSetCtcAskTheGateway) {
  GatewayFixture f;
  const KbasicRun r = f.run("SET CTC 2,7\nA=CTC(\"D2\")\nPRINT \"CTC=\",A\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_TRUE(shows(r, "CTC= 7")) << r.out;
  EXPECT_EQ(f.peer().ctc_value(), 7) << r.out;
  const auto gets = f.peer().requests(30);
  ASSERT_EQ(gets.size(), 1u);
  ASSERT_EQ(gets[0].size(), 10u);
  EXPECT_EQ(Bytes(gets[0].begin(), gets[0].begin() + 4), (Bytes{0x00, 0x04, 0x00, 0x1E}));
  const auto sets = f.peer().requests(29);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(Bytes(sets[0].begin(), sets[0].begin() + 8), (Bytes{0x00, 0x08, 0x00, 0x1D, 0, 0, 0, 7}));
}

TEST(GatewayLoginDevLine, OracleLoginAndTheLoginOptionGoOnce) {
  GatewaySetup s;
  s.prm = "PRM WAITLOCK=9,STACK=2048,ORACLE-LOGIN=TIGER/XY\n";
  s.devices = "DEV D2,1,0,1,0,7,0,G1\n";
  GatewayFixture f(s);
  const KbasicRun r = f.run("ENABLE \"D2\",\"RECONNECT\"\nPRINT \"RAN\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  const auto logins = f.peer().logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].user, "TIGER");
  EXPECT_EQ(logins[0].password, "XY");
  EXPECT_EQ(logins[0].option, 7);
  // The option is spent by the first login.
  EXPECT_EQ(logins[1].option, 0);
  EXPECT_EQ(logins[1].user, "TIGER");
}
