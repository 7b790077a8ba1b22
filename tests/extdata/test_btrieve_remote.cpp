// PRM BTRIEVE with a disk on a remote file server: the files of that disk
// are the server's, served by its routines as without PRM BTRIEVE, while
// the local disk's DIRECT files are the record manager's.
#include <gtest/gtest.h>

#include <string>

#include "support/remote_fixture.h"
#include "tests/statements/test_file_create_support.h"

namespace {

TEST(BtrieveRemote, FilesOnAFileServerDiskGoToTheServer) {
  RemoteSetup setup;
  setup.prm = "PRM WAITLOCK=2,STACK=2048\nPRM BTRIEVE\n";
  RemoteFixture f(setup);
  const KbasicRun r = f.run(
      "10 DIRECT \"RD\",4,10,20,1,0\n"
      "20 OPEN (1)\"RD\"\n"
      "30 WRITE (1,KEY=\"K2\")\"TWO\"\n"
      "40 WRITE (1,KEY=\"K1\")\"ONE\"\n"
      "50 EXTRACT (1,KEY=\"K2\")A$\n"
      "60 WRITE (1,KEY=\"K2\")A$+\"!\"\n"
      "70 READ (1,KEY=\"K1\")A$; READ (1)B$\n"
      "80 PRINT A$; PRINT B$\n"
      "90 CLOSE (1)\n"
      "100 INDEXED \"RI\",10,20,1,0\n"
      "110 OPEN (2)\"RI\"; WRITE (2,IND=2)\"SERIAL\"; READ (2,IND=2)C$; CLOSE (2)\n"
      "120 PRINT C$\n"
      "130 DIRECT \"LD\",4,10,20,0,0\n"
      "140 OPEN (3)\"LD\"; WRITE (3,KEY=\"L\")\"LOCAL\"; READ (3,KEY=\"L\")D$; CLOSE (3)\n"
      "150 PRINT D$\n"
      "155 RENAME \"RI\",\"RJ\"; OPEN (2)\"RJ\"; READ (2,IND=2)C$; CLOSE (2); PRINT C$\n"
      "160 ERASE \"RD\"; ERASE \"RJ\"\n"
      "170 OPEN (1,ERR=190)\"RD\"\n"
      "180 PRINT \"STILL THERE\"\n"
      "190 PRINT \"ERASED\"\n"
      "RUN\n");
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{"ONE", "TWO!", "SERIAL", "LOCAL", "SERIAL", "ERASED"}))
      << r.out;
  // Nothing of the server's files stands on the local disk; the local
  // DIRECT file is the record manager's.
  EXPECT_FALSE(filetest::exists(f.dir() + "/RD"));
  EXPECT_FALSE(filetest::exists(f.dir() + "/RD.kbd"));
  EXPECT_TRUE(filetest::exists(f.dir() + "/LD.kbd"));
}

}  // namespace
