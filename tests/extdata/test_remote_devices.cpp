// Remote devices as the statements that manage them see them: ENABLE
// "RECONNECT", SET PRM, and two servers side by side.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/remote_fixture.h"

TEST(RemoteDevicesReconnect, ReopensOnlyThatDevicesConnection) {
  remote_peer::Peer other;
  RemoteSetup setup;
  setup.devices = "DEV D3,1,0,2,0,0,0,R1:/srv\nDEV D4,1,0,2,0,0,0,R2:/srv\n";
  RemoteFixture f(setup);
  {
    std::ofstream map(f.dir() + "/SERVER.MAP", std::ios::app);
    map << "R2:127.0.0.1:" << other.port() << "\n";
  }
  const KbasicRun r = f.run(
      "INDEXED \"ON4\",10,20,4,0\n"
      "ENABLE \"D3\",\"RECONNECT\"\n"
      "OPEN (1)\"ON4\"\n"
      "WRITE (1,IND=0)\"STILL\"\n"
      "READ (1,IND=0)A$\n"
      "PRINT A$\n"
      "SET PRM $00000000$\n");
  EXPECT_NE(r.out.find("STILL"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(script_status(r.out), 0) << r.out;
  EXPECT_EQ(f.peer().connections_accepted(), 2);
  EXPECT_EQ(f.peer().requests(71).size(), 1u);
  EXPECT_EQ(other.connections_accepted(), 1);
  EXPECT_TRUE(other.requests(71).empty());
  // SET PRM reaches both servers, after the one of the session start.
  EXPECT_EQ(f.peer().requests(64).size(), 2u);
  EXPECT_EQ(other.requests(64).size(), 2u);
  other.stop();
}

TEST(RemoteDevicesSharing, SameHostAndPortShareOneConnectionAndAgreeOnce) {
  remote_peer::Peer other;
  RemoteSetup setup;
  setup.devices = "DEV D1,1,0,2,0,0,0,R1:/srv\nDEV D2,1,0,2,0,0,0,R2:/two\nDEV D5,1,0,2,0,0,0,R3:/srv\n";
  RemoteFixture f(setup);
  {
    // R2 names R1's host and port; R3 the same host on another port.
    std::ofstream map(f.dir() + "/SERVER.MAP", std::ios::app);
    map << "R2:127.0.0.1:" << f.peer().port() << "\nR3:127.0.0.1:" << other.port() << "\n";
  }
  const KbasicRun r = f.run("INDEXED \"ON2\",10,20,2,0\nINDEXED \"ON5\",10,20,5,0\nPRINT \"OK\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_EQ(f.peer().connections_accepted(), 1);
  EXPECT_EQ(other.connections_accepted(), 1);
  EXPECT_EQ(f.peer().requests(61).size(), 1u);
  EXPECT_EQ(f.peer().requests(62).size(), 1u);
  EXPECT_EQ(other.requests(62).size(), 1u);
  std::vector<std::string> created;
  for (const auto& m : f.peer().requests(1)) created.emplace_back(m.begin() + 43, m.begin() + 43 + m[35]);
  EXPECT_EQ(created, std::vector<std::string>{"/two/ON2"});
  EXPECT_EQ(other.requests(1).size(), 1u);
  other.stop();
}
