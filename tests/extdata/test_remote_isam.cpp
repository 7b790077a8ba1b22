// MSORT and KISAM files on a remote disk, driven through kbasic against the
// test peer: the pair lives on the server, never in the working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "extdata/remote_protocol.h"
#include "support/remote_fixture.h"

namespace {

std::string numbered(const std::string& program) {
  std::string out;
  int line = 10;
  size_t start = 0;
  while (start < program.size()) {
    const size_t end = program.find('\n', start);
    out += std::to_string(line) + " " + program.substr(start, end - start) + "\n";
    line += 10;
    start = end + 1;
  }
  return out + "RUN\n";
}

bool local_file_named(const std::string& dir, const std::string& prefix) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

// The same MSORT program on D0 and on D1 prints the same; the remote run
// creates the file through request 4 and leaves nothing named "D1:MS" here.
TEST(RemoteIsamMsort, KeyedAndSequentialIoGoThroughTheServer) {
  const std::string program =
      "MSORT \"D1:MS\",[1:4],\"BYNAME\":[5:6],100,20,@,0\n"
      "OPEN (1)\"D1:MS\"\n"
      "WRITE RECORD (1)\"K002BBBBBBREST2\"\n"
      "WRITE RECORD (1)\"K001CCCCCCREST1\"\n"
      "WRITE RECORD (1)\"K003AAAAAAREST3\"\n"
      "READ RECORD (1,KEY=\"K001\")A$\n"
      "PRINT A$\n"
      "READ RECORD (1)A$\n"
      "PRINT A$\n"
      "READ RECORD (1,KEY=\"AAAAAA\",SRT=\"BYNAME\")A$\n"
      "PRINT A$\n"
      "REMOVE (1,KEY=\"K002\")\n"
      "READ RECORD (1,KEY=\"K002\",DOM=150)A$\n"
      "PRINT \"KEPT\"\n"
      "CLOSE (1)\n"
      "PRINT \"DONE\"\n";
  auto on = [&](char disk) {
    std::string p = program;
    for (char& c : p)
      if (c == '@') c = disk;
    return numbered(p);
  };
  RemoteFixture f;
  const KbasicRun remote = f.run(on('1'));
  EXPECT_FALSE(local_file_named(f.dir(), "D1:")) << remote.out;
  EXPECT_EQ(f.peer().requests(4).size(), 1u);
  const KbasicRun local = f.run(on('0'));
  ASSERT_EQ(script_status(local.out), 0) << local.out;
  EXPECT_EQ(printed_lines(remote.out), printed_lines(local.out)) << remote.out << remote.err;
  for (uint16_t code : {7, 19, 14, 31}) EXPECT_FALSE(f.peer().requests(code).empty()) << code;
}

// A KISAM file on D1 is created through request 5, with its node size in
// the channel field and no sort names, and is read back by key.
TEST(RemoteIsamKisam, CreatedAndReadOnTheServer) {
  RemoteFixture f;
  const KbasicRun r = f.run(numbered(
      "KISAM \"D1:KI\",[1:4],100,10,1,0\n"
      "OPEN (1)\"D1:KI\"\n"
      "WRITE RECORD (1)\"K002TWO\"\n"
      "WRITE RECORD (1)\"K001ONE\"\n"
      "READ RECORD (1,KEY=\"K002\")A$\n"
      "PRINT A$(1,7)\n"
      "READ RECORD (1,KEY=\"K009\",DOM=90)A$\n"
      "PRINT \"FOUND\"\n"
      "PRINT \"END\"\n"));
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{"K002TWO", "END"})) << r.out << r.err;
  EXPECT_FALSE(local_file_named(f.dir(), "D1:"));
  const auto created = f.peer().requests(5);
  ASSERT_EQ(created.size(), 1u);
  const std::vector<uint8_t>& m = created[0];
  EXPECT_EQ(m[10] * 16777216u + m[11] * 65536u + m[12] * 256u + m[13], 1u);  // one sort
  const size_t sorts = 43 + m[35];
  ASSERT_GE(m.size(), sorts + 160);
  EXPECT_EQ(m[sorts + 10] * 256 + m[sorts + 11], 0);  // no name
}

// ADDSORT and REMSORT on a remote MSORT file: the server is sent the new
// sort's description (request 32, offsets from 1) and the name of the one
// to drop (request 33), and reads go by the added sort.
TEST(RemoteIsamMsort, AddsortAndRemsortGoToTheServer) {
  RemoteFixture f;
  const KbasicRun r = f.run(numbered(
      "MSORT \"D1:MS\",[1:4],100,20,1,0\n"
      "OPEN (1)\"D1:MS\"\n"
      "WRITE RECORD (1)\"K002BBBBBB\"\n"
      "WRITE RECORD (1)\"K001CCCCCC\"\n"
      "CLOSE (1)\n"
      "ADDSORT \"D1:MS\",\"BYNAME\":[5:6],1\n"
      "OPEN (1)\"D1:MS\"\n"
      "READ RECORD (1,KEY=\"BBBBBB\",SRT=\"BYNAME\")A$\n"
      "PRINT \"<\"+A$(1,4)+\">\"\n"
      "CLOSE (1)\n"
      "REMSORT \"D1:MS\",SRT=\"BYNAME\"\n"
      "REMSORT \"D1:MS\",SRT=\"BYNAME\",ERR=140\n"
      "PRINT \"KEPT\"\n"
      "PRINT \"ERR \",ERR\n"));
  EXPECT_NE(r.out.find("<K002>"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("KEPT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERR  12"), std::string::npos) << r.out;
  const auto added = f.peer().requests(remote::kReqAddsort);
  ASSERT_EQ(added.size(), 1u);
  const std::vector<uint8_t>& a = added[0];
  EXPECT_EQ(a[remote::kOffCount + 3], 1);
  const size_t path = a[remote::kOffItem1Length];
  EXPECT_EQ(std::string(a.begin() + remote::kOffItems, a.begin() + remote::kOffItems + path), "/srv/MS");
  const size_t d = remote::kOffItems + path;
  ASSERT_GE(a.size(), d + 40);
  EXPECT_EQ(std::string(a.begin() + d + 12, a.begin() + d + 18), "BYNAME");
  EXPECT_EQ(a[d + 32] << 8 | a[d + 33], 5);  // record offset 4, counted from 1
  EXPECT_EQ(a[d + 34] << 8 | a[d + 35], 6);
  ASSERT_EQ(f.peer().requests(remote::kReqRemsort).size(), 2u);
}

// A renamed MSORT file is read from the server's disk again: its sorts,
// the second one's descending part too, come back with it.
TEST(RemoteIsamMsort, RenamedFileKeepsItsSorts) {
  RemoteFixture f;
  const KbasicRun r = f.run(numbered(
      "MSORT \"MS\",[1:4],\"BYNAME\":[5:6:\"D\"],100,20,1,0\n"
      "OPEN (1)\"MS\"\n"
      "WRITE RECORD (1)\"K001AAAAAA\"\n"
      "WRITE RECORD (1)\"K002BBBBBB\"\n"
      "CLOSE (1)\n"
      "RENAME \"MS\",\"MS2\"\n"
      "OPEN (1)\"MS2\"\n"
      "READ RECORD (1,KEY=\"K001\")A$\n"
      "READ RECORD (1,KEY=\"BBBBBB\",SRT=\"BYNAME\")B$\n"
      "READ RECORD (1,END=120)C$\n"
      "PRINT \"<\"+A$(1,4)+B$(1,4)+C$(1,4)+\">\"\n"
      "PRINT \"END\"\n"));
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("<K001K002K001>"), std::string::npos) << r.out;
}
