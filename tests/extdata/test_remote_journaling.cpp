// PRM JOURNALING naming a remote server's disk: the journal is the server's
// file "/srv/Journal", made there when missing, and every record goes to
// it under the server's journal lock: 50 lock, 53 end, 55 write, 51 unlock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extdata/remote_protocol.h"
#include "support/remote_fixture.h"

namespace {

RemoteSetup journaling_setup() {
  RemoteSetup s;
  s.devices = "DEV D0,1,0,,0,1,0,.\nDEV D1,1,0,2,0,0,0,R1:/srv\n";
  s.prm = "PRM WAITLOCK=2,STACK=2048\nPRM JOURNALING,0,D1,0,0,0\n";
  return s;
}

// Writes a record of a new local DIRECT file; the program runs to its end.
void write_local_record(RemoteFixture& f, const std::string& value) {
  const KbasicRun r = f.run(
      "DIRECT \"JLOCAL\",4,100,10,0,0\n"
      "OPEN (4)\"JLOCAL\"\n"
      "WRITE (4,KEY=\"K1\")\"" + value + "\"\n"
      "PRINT \"DONE\"\n");
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("DONE"), std::string::npos) << r.out << r.err;
}

}  // namespace

TEST(RemoteJournaling, WriteOnALocalFileIsJournalledOnTheServer) {
  RemoteFixture f(journaling_setup());
  write_local_record(f, "JOURNALME");
  EXPECT_TRUE(std::filesystem::exists(f.dir() + "/JLOCAL"));

  // The journal's record of the WRITE: a 55 whose data holds the image,
  // with a lock (50) and the end's look-up (53) before it and the unlock
  // (51) after it.
  const std::vector<remote_peer::LogEntry> log = f.peer().log();
  std::vector<uint16_t> codes;
  size_t record_at = 0;
  for (const auto& e : log) {
    if (!e.from_client || e.sync) continue;
    codes.push_back(e.code);
    if (e.code != remote::kReqLogWriteBlock) continue;
    const std::string data(e.plain.begin(), e.plain.end());
    // The insert's record (IN), naming the local file.
    if (data.find("JOURNALME") != std::string::npos && data.find("IN") != std::string::npos) {
      record_at = codes.size() - 1;
      EXPECT_EQ(data.find("/srv/JLOCAL"), std::string::npos) << data;
    }
  }
  std::string shown;
  for (uint16_t c : codes) shown += std::to_string(c) + " ";

  ASSERT_GE(record_at, 2u) << shown;
  EXPECT_EQ(codes[record_at - 2], remote::kReqJournalWrite1) << shown;
  EXPECT_EQ(codes[record_at - 1], remote::kReqJournalAppend) << shown;
  ASSERT_LT(record_at + 1, codes.size()) << shown;
  EXPECT_EQ(codes[record_at + 1], remote::kReqJournalWrite2) << shown;

  // The header went to 0 first, on the journal's channel 65533, and the
  // server heard that journaling is on.
  const auto writes = f.peer().requests(remote::kReqLogWriteBlock);
  ASSERT_FALSE(writes.empty());
  const std::vector<uint8_t>& first = writes[0];
  EXPECT_EQ(first[8] << 8 | first[9], 65533);
  EXPECT_FALSE(f.peer().requests(remote::kReqJournalState).empty());
}

// A second task finds the journal the first one made and takes the next
// run number from its header.
TEST(RemoteJournaling, SecondRunAppendsToTheServersJournal) {
  RemoteFixture f(journaling_setup());
  const KbasicRun one = f.run("PRINT \"ONE\"\n");
  EXPECT_EQ(one.out.find("!ERROR"), std::string::npos) << one.out << one.err;
  const size_t after_first = f.peer().requests(remote::kReqLogWriteBlock).size();
  const KbasicRun two = f.run("PRINT \"TWO\"\n");
  EXPECT_EQ(two.out.find("!ERROR"), std::string::npos) << two.out << two.err;
  const auto writes = f.peer().requests(remote::kReqLogWriteBlock);
  ASSERT_GT(writes.size(), after_first);
  // The second run's header write at 0 carries run number 1.
  const std::vector<uint8_t>& header = writes[after_first];
  ASSERT_GE(header.size(), remote::kOffItems + 4);
  const size_t at = header.size() - 80;
  EXPECT_EQ(header[at + 3], 1) << "run number";
  EXPECT_FALSE(f.peer().requests(remote::kReqLogReadBlock).empty());
}

// A stop marker beside the server's journal keeps journaling off, without
// an error, as a local marker does: no journal record goes to the server,
// and the program runs.
TEST(RemoteJournaling, StopMarkerOnTheServerKeepsJournalingOff) {
  RemoteFixture f(journaling_setup());
  std::filesystem::create_directories(f.peer().root() + "/srv");
  std::ofstream(f.peer().root() + "/srv/Journal.stop") << "stop";
  write_local_record(f, "NOTJRNL");
  EXPECT_TRUE(f.peer().requests(remote::kReqLogWriteBlock).empty());
  EXPECT_TRUE(f.peer().requests(remote::kReqJournalWrite1).empty());
  EXPECT_FALSE(std::filesystem::exists(f.peer().root() + "/srv/Journal"));
}
