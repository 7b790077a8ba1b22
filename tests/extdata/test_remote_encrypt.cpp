// ENCRYPT and DROP of program files on a remote disk, through kbasic
// test peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "extdata/remote_protocol.h"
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

// DROP of a program that a channel holds open on D1 tells the server
// (request 44 with the file's path); one no channel holds sends nothing.
// Neither is resident, so both end with 13.
TEST(RemoteDropProgram, HeldFileOnTheServerHearsTheDrop) {
  RemoteFixture f;
  const KbasicRun saved = f.run("100 PRINT \"P\"\nSAVE \"PROG\",2000,1,0\n");
  ASSERT_EQ(script_status(saved.out), 0) << saved.out;
  const KbasicRun free_drop = f.run("DROP \"PROG\"\n");
  EXPECT_NE(free_drop.out.find("!ERROR=13"), std::string::npos) << free_drop.out;
  EXPECT_TRUE(f.peer().requests(44).empty());
  const KbasicRun held_drop = f.run("OPEN (1)\"PROG\"\nDROP \"PROG\"\n");
  EXPECT_NE(held_drop.out.find("!ERROR=13"), std::string::npos) << held_drop.out;
  const auto drops = f.peer().requests(44);
  ASSERT_EQ(drops.size(), 1u) << held_drop.out;
  EXPECT_EQ(std::string(drops[0].begin() + 43, drops[0].begin() + 43 + drops[0][35]), "/srv/PROG");
}

// The server hears the password of an ENCRYPT onto its disk (request 46:
// the 8 PWD= bytes at 43, nothing behind them), then the copy as a save,
// then the header check (45). The password is nowhere in what the task
// shows, even when the server refuses it.
TEST(RemoteEncryptProgram, PasswordGoesToTheServerAndNowhereElse) {
  RemoteFixture f;
  const KbasicRun saved = f.run("100 PRINT \"X\"\nSAVE \"PLAIN\",2000,1,0\n");
  ASSERT_EQ(script_status(saved.out), 0) << saved.out;
  const KbasicRun enc = f.run("ENCRYPT \"PLAIN\",\"HIDDEN\",PWD=\"KEY1\"\nDUMP\n");
  EXPECT_EQ(enc.out.find("!ERROR"), std::string::npos) << enc.out << enc.err;
  const auto pwd = f.peer().requests(remote::kReqEncryptPassword);
  ASSERT_EQ(pwd.size(), 1u);
  ASSERT_EQ(pwd[0].size(), remote::kPasswordAt + remote::kPasswordSize);
  EXPECT_EQ(std::string(pwd[0].begin() + remote::kPasswordAt, pwd[0].begin() + remote::kPasswordAt + 4), "KEY1");
  const std::vector<uint16_t> codes = f.peer().request_codes();
  const auto password = std::find(codes.begin(), codes.end(), remote::kReqEncryptPassword);
  const auto save = std::find(password, codes.end(), remote::kReqBeginProgram);
  EXPECT_NE(save, codes.end());
  EXPECT_NE(std::find(save, codes.end(), remote::kReqPasswordCheck), codes.end());
  EXPECT_EQ((enc.out + enc.err).find("KEY1"), std::string::npos);

  f.peer().script(remote_peer::error_reply(remote::kReqEncryptPassword, 17));
  const KbasicRun refused = f.run("ENCRYPT \"PLAIN\",\"HIDDEN2\",PWD=\"KEY2\"\n");
  EXPECT_NE(refused.out.find("!ERROR=17"), std::string::npos) << refused.out;
  EXPECT_EQ((refused.out + refused.err).find("KEY2"), std::string::npos);
}
