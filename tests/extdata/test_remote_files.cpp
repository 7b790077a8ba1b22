// Files on a remote disk, driven by BASIC programs through kbasic against
// the test peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/remote_fixture.h"

namespace {

// The paths an OPEN asked for: the entries of a device search as
// {device number, path}, else the one path with device 0.
std::vector<std::pair<int, std::string>> opened_paths(const std::vector<uint8_t>& m) {
  std::vector<std::pair<int, std::string>> paths;
  if (m.size() < 43) return paths;
  if ((m[24] & 0x20) == 0) {
    paths.emplace_back(0, std::string(m.begin() + 43, m.begin() + 43 + std::min<size_t>(m[35], m.size() - 43)));
    return paths;
  }
  size_t at = 43;
  for (int i = 0; i < m[35] && at + 2 <= m.size() && at + 2 + m[at + 1] <= m.size(); ++i) {
    paths.emplace_back(m[at], std::string(m.begin() + static_cast<long>(at) + 2,
                                          m.begin() + static_cast<long>(at + 2 + m[at + 1])));
    at += 2 + m[at + 1];
  }
  return paths;
}

}  // namespace

// The same program on the local disk D0 and on the remote D1 prints the
// same, and the remote run leaves no file on the local disk.
TEST(RemoteFilesProgram, BehavesAsOnTheLocalDisk) {
  const std::string program =
      "INDEXED \"CUST\",10,20,@,0\n"
      "OPEN (1)\"CUST\"\n"
      "WRITE (1,IND=0)\"HELLO\"\n"
      "WRITE (1,IND=1)\"WORLD\"\n"
      "READ (1,IND=1)A$\n"
      "PRINT A$\n"
      "READ (1,IND=0)A$\n"
      "READ (1)B$\n"
      "PRINT A$,B$,IND(1)\n"
      "READ (1,IND=3)A$\n"
      "PRINT IND(1)\n"
      "CLOSE (1)\n"
      "DIRECT \"DIR1\",4,10,20,@,0\n"
      "OPEN (2)\"DIR1\"\n"
      "WRITE (2,KEY=\"K2\")\"REC2\"\n"
      "WRITE (2,KEY=\"K1\")\"REC1\"\n"
      "WRITE (2,KEY=\"K3\")\"REC3\"\n"
      "READ (2,KEY=\"K1\")B$\n"
      "PRINT B$,KEY(2)\n"
      "READ (2)B$\n"
      "PRINT B$\n"
      "REMOVE (2,KEY=\"K2\")\n"
      "READ (2,KEY=\"K1\")B$\n"
      "READ (2)B$\n"
      "PRINT B$\n"
      "READ (2,KEY=\"K2\",ERR=@100)B$\n"
      "PRINT \"GONE\"\n"
      "CLOSE (2)\n"
      "TEXT \"NOTES\",@,0\n"
      "OPEN (3)\"NOTES\"\n"
      "PRINT (3)\"LINE ONE\"\n"
      "PRINT (3)\"LINE TWO\"\n"
      "CLOSE (3)\n"
      "RENAME \"CUST\",\"CUST2\"\n"
      "OPEN (1)\"CUST2\"\n"
      "READ (1,IND=1)A$\n"
      "PRINT A$\n"
      "CLOSE (1)\n"
      "ERASE \"CUST2\"\n"
      "ERASE \"DIR1\"\n"
      "ERASE \"NOTES\"\n"
      "OPEN (1,ERR=@200)\"CUST2\"\n"
      "PRINT \"ERASED\"\n";
  // Numbered into a program; "@" is the disk, "@nnn" the line of the
  // statement numbered nnn / 10 + 1 (the one an ERR= branch goes to).
  auto with_disk = [&](char disk) {
    std::string numbered;
    int line = 10;
    size_t start = 0;
    while (start < program.size()) {
      const size_t end = program.find('\n', start);
      std::string text = program.substr(start, end - start);
      for (size_t at = text.find("ERR=@"); at != std::string::npos; at = text.find("ERR=@")) {
        // The branch goes to the next line.
        text.replace(at, 5 + 3, "ERR=" + std::to_string(line + 10));
      }
      for (char& c : text)
        if (c == '@') c = disk;
      numbered += std::to_string(line) + " " + text + "\n";
      line += 10;
      start = end + 1;
    }
    return numbered + "RUN\n";
  };
  RemoteFixture f;
  const KbasicRun local = f.run(with_disk('0'));
  const KbasicRun remote = f.run(with_disk('1'));
  EXPECT_EQ(script_status(local.out), 0) << local.out;
  EXPECT_EQ(printed_lines(remote.out), printed_lines(local.out)) << remote.out << remote.err;
  for (uint16_t code : {1, 0, 6, 20, 13, 31, 23, 26, 27}) EXPECT_FALSE(f.peer().requests(code).empty()) << code;
}

TEST(RemoteFilesErrors, ServerErrorNumbersReachTheProgram) {
  struct Case {
    uint32_t number;
    const char* shown;
  } const cases[] = {{12, "!ERROR=12"}, {99, "!ERROR=103"}, {161, "!ERROR=161"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    RemoteFixture f;
    remote_peer::Script s;
    s.code = 7;
    s.fault = remote_peer::Fault::kError;
    s.error_number = c.number;
    f.peer().script(s);
    const KbasicRun r = f.run("OPEN (1)\"NOFILE\"\n");
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
}

TEST(RemoteFilesPaths, NotFoundRetriesWithTheUsrSubdirectory) {
  RemoteSetup setup;
  setup.devices = "DEV D1,1,0,2,3,0,0,R1:/srv\n";
  RemoteFixture f(setup);
  const KbasicRun r = f.run("OPEN (1)\"NOFILE\"\nRENAME 1,\"ABCDEF\",\"XYZ123\"\n");
  EXPECT_NE(r.out.find("!ERROR=12"), std::string::npos) << r.out;
  // One device-search OPEN asks for both, the "USR" entry behind the other.
  const auto opens = f.peer().requests(7);
  ASSERT_FALSE(opens.empty());
  const auto paths = opened_paths(opens[0]);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].second, "/srv/NOF/NOFILE");
  EXPECT_EQ(paths[1].second, "/srv/USR/NOFILE");
  EXPECT_EQ(paths[0].first, paths[1].first);
  std::vector<std::string> pairs;
  for (const auto& m : f.peer().requests(27)) {
    const std::string old_path(m.begin() + 43, m.begin() + 43 + m[35]);
    const std::string new_path(m.begin() + 43 + m[35], m.begin() + 43 + m[35] + m[36]);
    pairs.push_back(old_path + " " + new_path);
  }
  const std::vector<std::string> expected = {
      "/srv/ABC/ABCDEF /srv/XYZ/XYZ123", "/srv/ABC/ABCDEF /srv/USR/XYZ123",
      "/srv/USR/ABCDEF /srv/XYZ/XYZ123", "/srv/USR/ABCDEF /srv/USR/XYZ123"};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '!'), 2) << r.out;
}

TEST(RemoteFilesFid, ServerRecordCarriesTheClientsNameAndDisk) {
  struct Case {
    size_t body;
    size_t length;
  } const cases[] = {{4, 22}, {40, 54}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RemoteFixture f;
    remote_peer::Script fid;
    fid.code = 34;
    fid.bytes.assign(c.body, 'S');
    f.peer().script(fid);
    const KbasicRun r = f.run(
        "INDEXED \"CUSTOMER\",10,20,1,0\nOPEN (1)\"CUSTOMER\"\nA$=FID(1)\n"
        "PRINT \"<\"+STR(LEN(A$))+\">\"+A$(4,6)+\"<\"+STR(ASC(A$(20,1)))+\">\"+A$(21,2)+\"<\"\n");
    const std::string expected = "<" + std::to_string(c.length) + ">CUSTOM<1>ER<";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out << r.err;
  }
}

TEST(RemoteFilesFst, ServerPathIsAskedOfItsServer) {
  RemoteFixture f;
  remote_peer::Script fst;
  fst.code = 35;
  const std::string body = "STATUS-OF-THE-PATH";
  fst.bytes.assign(body.begin(), body.end());
  f.peer().script(fst);
  const KbasicRun r = f.run("A$=FST(\"R1:/srv/CUST\",1)\nPRINT \"<\"+A$+\">\"\nB$=FST(\"Q9:/x\",0)\n");
  EXPECT_NE(r.out.find("<STATUS-OF-THE-PATH>"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("!ERROR=12"), std::string::npos) << r.out;
  const auto asked = f.peer().requests(35);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0][23], 1);
  EXPECT_EQ(std::string(asked[0].begin() + 43, asked[0].begin() + 43 + asked[0][35]), "/srv/CUST");
}

TEST(RemoteFilesTransactions, CommitAndRollbackReleaseTheServersLocks) {
  RemoteFixture f;
  const KbasicRun r = f.run(
      "INDEXED \"TXF\",10,20,1,0\nOPEN (4)\"TXF\"\n"
      "TRANSACTION BEGIN\nWRITE (4,IND=0)\"ONE\"\nCOMMIT\n"
      "TRANSACTION BEGIN\nWRITE (4,IND=1)\"TWO\"\nROLLBACK\nPRINT \"END\"\n");
  EXPECT_NE(r.out.find("END"), std::string::npos) << r.out << r.err;
  const auto released = f.peer().requests(57);
  ASSERT_EQ(released.size(), 2u) << r.out;
  for (const auto& m : released) EXPECT_EQ(m[8] * 256 + m[9], 4);
}

TEST(RemoteFilesXfd, ServerDescribesItsFileAndSelectorFiveCarriesTheName) {
  RemoteFixture f;
  remote_peer::Script plain;
  plain.code = 36;
  const std::string info = "SERVER-INFO";
  plain.bytes.assign(info.begin(), info.end());
  f.peer().script(plain);
  remote_peer::Script named;
  named.code = 36;
  named.bytes.assign(20, 'x');
  const std::string tail = "TAIL";
  named.bytes.insert(named.bytes.end(), tail.begin(), tail.end());
  f.peer().script(named);
  const KbasicRun r = f.run(
      "INDEXED \"CUSTOMERS\",10,20,1,0\nOPEN (1)\"CUSTOMERS\"\nA$=XFD(1,0)\nPRINT \"<\"+A$+\">\"\n"
      "B$=XFD(1,5)\nPRINT \"<\"+B$(4,6)+\"|\"+B$(21,7)+\"|\"+STR(LEN(B$))+\">\"\n");
  EXPECT_NE(r.out.find("<SERVER-INFO>"), std::string::npos) << r.out << r.err;
  // 20 bytes, the name's last 3 characters, the server's text, a NUL.
  EXPECT_NE(r.out.find("<CUSTOM|ERSTAIL|28>"), std::string::npos) << r.out;
  const auto asked = f.peer().requests(36);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1][23], 5);
}

// READ of a TEXT file on D1 gives its lines as on the local disk: each CR
// and LF of a line's end reaches the program as a field separator.
TEST(RemoteFilesText, ReadGivesTheLinesAsOnTheLocalDisk) {
  const std::string lines = "LINE1\r\nLINE2\r\n";
  const std::string program =
      "10 OPEN (3,OPT=\"TEXT\")\"@NOTES\"\n20 READ (3)A$\n30 READ (3)B$\n"
      "40 PRINT \"<\"+A$+\"><\"+B$+\">\"\n50 READ (3,END=70)A$\n60 PRINT \"MORE\"\n70 PRINT \"END\"\nRUN\n";
  RemoteFixture f;
  std::filesystem::create_directories(f.peer().root() + "/srv");
  std::ofstream(f.peer().root() + "/srv/NOTES", std::ios::binary) << lines;
  std::ofstream(f.dir() + "/NOTES", std::ios::binary) << lines;
  auto on = [&](const std::string& device) {
    std::string p = program;
    p.replace(p.find('@'), 1, device);
    return p;
  };
  const KbasicRun local = f.run(on(""));
  ASSERT_EQ(printed_lines(local.out), (std::vector<std::string>{"<LINE1><LINE2>", "END"})) << local.out;
  const KbasicRun remote = f.run(on("D1:"));
  EXPECT_EQ(printed_lines(remote.out), printed_lines(local.out)) << remote.out << remote.err;
}

// OPEN searches the disks in table order (T0, the local D0, then D1-D3 on
// the peer, then the local D4): at level 1 one OPEN asks about the three
// remote disks at once, and the disk that has the file becomes the
// channel's; at level 0 each disk is asked on its own.
TEST(RemoteFilesDeviceSearch, OneOpenAsksAboutTheRunAndTheFileMovesToItsDisk) {
  const std::string devices =
      "DEV D1,1,0,2,0,0,0,R1:/a\nDEV D2,1,0,2,0,0,0,R1:/b\nDEV D3,1,0,2,0,0,0,R1:/srv\nDEV D4,1,0,,0,0,0,.\n";
  for (const uint8_t level : {1, 0}) {
    SCOPED_TRACE(static_cast<int>(level));
    RemoteSetup setup;
    setup.devices = devices;
    setup.peer.level = level;
    RemoteFixture f(setup);
    const KbasicRun r = f.run(
        "INDEXED \"CUST\",10,20,3,0\n"
        "10 OPEN (1,ERR=20)\"NOFILE\"\n"
        "20 PRINT \"<\"+STR(ERR)+\">\"\n"
        "30 OPEN (1)\"CUST\"\n"
        "40 WRITE (1,IND=0)\"HERE\"\n"
        "50 READ (1,IND=0)B$\n"
        "60 A$=FID(1)\n"
        "70 PRINT B$,\"/D\"+STR(ASC(A$(20,1)))\n"
        "RUN\n");
    EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("<12>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("HERE/D3"), std::string::npos) << r.out;
    std::vector<std::vector<std::pair<int, std::string>>> asked;
    for (const auto& m : f.peer().requests(7)) asked.push_back(opened_paths(m));
    // The look for CUST on D3 before its creation, NOFILE, then CUST.
    using Entries = std::vector<std::pair<int, std::string>>;
    if (level == 1) {
      const std::vector<Entries> want = {
          {{0, "/srv/CUST"}},
          {{3, "/a/NOFILE"}, {4, "/b/NOFILE"}, {5, "/srv/NOFILE"}},
          {{3, "/a/CUST"}, {4, "/b/CUST"}, {5, "/srv/CUST"}}};
      EXPECT_EQ(asked, want);
    } else {
      std::vector<Entries> want = {{{0, "/srv/CUST"}}};
      for (const char* name : {"NOFILE", "CUST"})
        for (const char* dir : {"/a/", "/b/", "/srv/"}) want.push_back({{0, std::string(dir) + name}});
      EXPECT_EQ(asked, want);
    }
  }
}

// A device-search reply naming a device the OPEN did not ask about, or one
// outside the device table, fails that OPEN with 103; the connection stays.
TEST(RemoteFilesDeviceSearch, ReplyNamingAnotherDeviceGives103AndKeepsTheConnection) {
  std::vector<uint8_t> geometry(14, 0);
  geometry[7] = 20;
  for (const uint8_t device : {99, 2}) {  // outside the table; the local D0
    SCOPED_TRACE(static_cast<int>(device));
    RemoteFixture f;
    std::vector<uint8_t> body = {device, 9};
    for (char c : std::string("/srv/CUST")) body.push_back(static_cast<uint8_t>(c));
    body.insert(body.end(), geometry.begin(), geometry.end());
    remote_peer::Script s = remote_peer::data_reply(7, body);
    s.skip = 1;  // the look for the file before its creation
    f.peer().script(s);
    const KbasicRun r = f.run(
        "INDEXED \"CUST\",10,20,1,0\n"
        "10 OPEN (1,ERR=20)\"CUST\"\n"
        "20 PRINT \"<\"+STR(ERR)+\">\"\n"
        "30 OPEN (1)\"CUST\"\n"
        "40 WRITE (1,IND=0)\"STILL\"\n"
        "50 READ (1,IND=0)B$\n"
        "60 PRINT B$\n"
        "RUN\n");
    EXPECT_NE(r.out.find("<103>"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("STILL"), std::string::npos) << r.out;
    EXPECT_EQ(script_status(r.out), 0) << r.out;
    EXPECT_EQ(f.peer().connections_accepted(), 1);
  }
}

// A record REMOVEd inside a transaction is gone for the task's reads by key
// (READ, EXTRACT, FIND), and a second REMOVE finds nothing; ROLLBACK gives
// it back, COMMIT removes it.
TEST(RemoteFilesTransactions, ARemovedRecordIsGoneForTheTasksReadsByKey) {
  RemoteFixture f;
  const KbasicRun r = f.run(
      "DIRECT \"TXD\",4,10,20,1,0\n"
      "10 OPEN (1)\"TXD\"\n"
      "20 FOR I=1 TO 3; WRITE (1,KEY=CHR(73+I))CHR(73+I)+\"0\"; NEXT I; CLOSE (1)\n"
      "40 TRANSACTION BEGIN; OPEN (1)\"TXD\"\n"
      "50 REMOVE (1,KEY=\"K\")\n"
      "60 READ (1,KEY=\"K\",ERR=70)A$\n"
      "70 PRINT \"A\",ERR\n"
      "80 EXTRACT (1,KEY=\"K\",ERR=90)A$\n"
      "90 PRINT \"B\",ERR\n"
      "100 FIND (1,KEY=\"K\",ERR=110)A$\n"
      "110 PRINT \"C\",ERR\n"
      "120 REMOVE (1,KEY=\"K\",ERR=130)\n"
      "130 PRINT \"D\",ERR\n"
      "140 READ (1,KEY=\"J\")A$\n"
      "150 PRINT \"E\"+A$\n"
      "160 ROLLBACK\n"
      "170 READ (1,KEY=\"K\")A$\n"
      "180 PRINT \"F\"+A$; CLOSE (1)\n"
      "190 TRANSACTION BEGIN; OPEN (1)\"TXD\"\n"
      "200 REMOVE (1,KEY=\"K\")\n"
      "210 COMMIT\n"
      "220 READ (1,KEY=\"K\",ERR=230)A$\n"
      "230 PRINT \"G\",ERR\n"
      "RUN\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  for (const char* want : {"A 11", "B 11", "C 11", "D 11", "EJ0", "FK0", "G 11"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

// Two channels of one task on the same remote file: each is the server's
// channel too, and reads on either find the records.
TEST(RemoteFilesProgram, TwoChannelsOnOneFileEachReachTheServer) {
  RemoteFixture f;
  const KbasicRun r = f.run(
      "DIRECT \"TWO\",4,10,20,1,0\n"
      "OPEN (1)\"TWO\"\n"
      "OPEN (2)\"TWO\"\n"
      "WRITE (1,KEY=\"J\")\"J0\"\n"
      "READ (2,KEY=\"J\")A$\n"
      "PRINT \"A\"+A$\n"
      "WRITE (2,KEY=\"K\")\"K0\"\n"
      "READ (1,KEY=\"K\")B$\n"
      "PRINT \"B\"+B$\n"
      "CLOSE (1)\n"
      "READ (2,KEY=\"J\")C$\n"
      "PRINT \"C\"+C$\n"
      "CLOSE (2)\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  for (const char* want : {"AJ0", "BK0", "CJ0"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}
