// ENCRYPT of program files on a remote disk, through kbasic against the
// test peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/remote_fixture.h"

// ENCRYPT of a program on D1 into a new name: the copy is made on the
// source's disk, the server, not on the local disk, and loads and runs
// from there.
TEST(RemoteEncryptProgram, NewTargetIsMadeOnTheSourcesServer) {
  RemoteFixture f;
  const KbasicRun saved = f.run("100 PRINT \"SECRET RUNS\"\nSAVE \"PLAIN\",2000,1,0\n");
  ASSERT_EQ(script_status(saved.out), 0) << saved.out;
  const KbasicRun enc = f.run("ENCRYPT \"PLAIN\",\"HIDDEN\",PWD=\"KEY1\"\n");
  EXPECT_EQ(script_status(enc.out), 0) << enc.out << enc.err;
  EXPECT_FALSE(std::filesystem::exists(f.dir() + "/HIDDEN"));
  EXPECT_TRUE(std::filesystem::exists(f.peer().root() + "/srv/HIDDEN"));
  EXPECT_EQ(f.peer().requests(37).size(), 2u) << "the SAVE's and the copy's PROGRAM create";
  const KbasicRun run = f.run("LOAD \"HIDDEN\"\nRUN\nLIST\n");
  EXPECT_NE(run.out.find("SECRET RUNS"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("!ERROR=18"), std::string::npos) << "the copy is protected\n" << run.out;
}
