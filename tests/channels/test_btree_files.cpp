// Keyed files created without a capacity, end to end through kbasic: the
// bytes of new files, requests answered as on a classic DIRECT file, slot
// reuse, the record-number directory, PRM ALLOC, damaged files, and a long
// random run checked against std::map and a structure checker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/channels/btree_checker.h"
#include "tests/statements/test_file_create_support.h"

using filetest::kOk;

namespace {

std::string hex_at(const std::vector<uint8_t>& f, size_t at, size_t n) { return filetest::hex(f, at, n); }

void put_at(const std::string& path, size_t at, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> f = filetest::read_bytes(path);
  if (f.size() < at + bytes.size()) f.resize(at + bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) f[at + i] = bytes[i];
  std::string s(f.begin(), f.end());
  filetest::write_text(path, s);
}

std::vector<uint8_t> be48(uint64_t v) {
  std::vector<uint8_t> b(6);
  for (int i = 5; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return b;
}

std::vector<uint8_t> be32(uint64_t v) {
  std::vector<uint8_t> b(4);
  for (int i = 3; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return b;
}

std::vector<std::string> outputs(const std::string& dir, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const filetest::Typed& t : filetest::type_lines(dir, lines)) {
    std::string s = t.error == kOk ? "" : "!" + std::to_string(t.error);
    for (const std::string& p : t.printed) s += "|" + p;
    out.push_back(s);
  }
  return out;
}

// Runs the body after each creation line and an OPEN in a session of its
// own and expects the B-tree file to answer line for line as the classic
// one; returns the B-tree file's directory.
std::string expect_answers_as_classic(const std::string& classic_create, const std::string& btree_create,
                                      const std::vector<std::string>& body) {
  const std::string btree_dir = filetest::session_dir();
  std::vector<std::string> classic = {classic_create, "OPEN (1)\"F\""};
  std::vector<std::string> btree = {btree_create, "OPEN (1)\"F\""};
  classic.insert(classic.end(), body.begin(), body.end());
  btree.insert(btree.end(), body.begin(), body.end());
  const auto want = outputs(filetest::session_dir(), classic);
  const auto got = outputs(btree_dir, btree);
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << btree[i];
  return btree_dir;
}

}  // namespace

TEST(BtreeFiles, NewFilesHaveTheirLayout) {
  const std::string dir = filetest::session_dir();
  EXPECT_EQ(filetest::last_error(dir, {"DIRECT \"BT\",10,0,20", "SORT \"BK\",10,0"}), kOk);
  const std::vector<uint8_t> bt = filetest::read_bytes(dir + "/BT");
  ASSERT_EQ(bt.size(), 19724u);
  EXPECT_EQ(hex_at(bt, 0, 16), "4254202020202020020A001400000000");
  EXPECT_EQ(hex_at(bt, 26, 42), "050A0014040000000000000000004D0C" "000000000000000000000000" "00000000490C"
                                "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(hex_at(bt, 700, 6), "000000001A2C");
  EXPECT_EQ(hex_at(bt, 6700, 6), "00000000319C");
  EXPECT_EQ(hex_at(bt, 12700, 6), "000000000000");
  const std::vector<uint8_t> bk = filetest::read_bytes(dir + "/BK");
  ASSERT_EQ(bk.size(), 1724u);
  EXPECT_EQ(bk[26], 6);
  EXPECT_EQ(hex_at(bk, 54, 6), "0000000002BC");
}

// The same requests on a B-tree file and on a classic DIRECT file answer
// alike.
TEST(BtreeFiles, RequestsAnswerAsOnAClassicFile) {
  const std::vector<std::string> body = {
      "WRITE (1,KEY=\"M\")\"EM\",1",
      "WRITE (1,KEY=\"C\")\"CE\",2",
      "WRITE (1,KEY=\"X\")\"EX\",3",
      "WRITE (1,KEY=\"A\")\"AY\",4",
      "READ (1,KEY=\"C\")A$,N",
      "PRINT A$,N,KEY(1),FKY(1),LKY(1)",
      "READ (1)A$",
      "PRINT A$",
      "READ (1)A$",
      "READ (1)A$",
      "READ (1,KEY=\"D\")A$",
      "READ (1)A$",
      "PRINT A$",
      "READ (1,KEY=\"B\",DOM=100)A$",
      "WRITE (1,KEY=\"C\")\"CE2\"",
      "READ (1,KEY=\"C\")A$",
      "PRINT A$",
      "FIND (1,KEY=\"Q\")A$",
      "PRINT KEY(1)",
      "EXTRACT (1,KEY=\"M\")A$",
      "WRITE (1)\"EM2\"",
      "READ (1,KEY=\"M\")A$",
      "PRINT A$",
      "REMOVE (1,KEY=\"M\")",
      "REMOVE (1,KEY=\"M\")",
      "READ (1,KEY=\"M\")A$",
      "READ (1,KEY=\"A\")A$",
      "PREAD (1)A$",
      "READ (1,KEY=\"X\")A$",
      "PREAD (1)A$",
      "PRINT A$",
      "PRINT PKY(1)",
      "READ (1,IND=2)A$",
      "PRINT A$",
      "READ (1,IND=77)A$",
      "READ RECORD (1,KEY=\"X\")A$",
      "PRINT LEN(A$)",
      "WRITE (1,KEY=\"TOO LONG KEY\")\"\"",
      "WRITE (1,KEY=\"Z\")\"123456789012345678901\"",
      "CLOSE (1)",
      "OPEN (1)\"F\"",
      "READ (1)A$",
      "PRINT A$,IND(1)",
  };
  const std::string btree_dir = expect_answers_as_classic("DIRECT \"F\",10,50,20", "DIRECT \"F\",10,0,20", body);
  EXPECT_EQ(filetest::read_bytes(btree_dir + "/F")[26], 5);
}

// Key-only files: a B-tree SORT file answers as a classic one, a held key
// read again included (the key is the record; the channel keeps its place).
TEST(BtreeFiles, KeyOnlyRequestsAnswerAsOnAClassicFile) {
  const std::vector<std::string> body = {
      "WRITE (1,KEY=\"K1\")", "WRITE (1,KEY=\"K2\")", "WRITE (1,KEY=\"K3\")",
      "EXTRACT RECORD (1,KEY=\"K2\")A$", "PRINT A$",
      "READ RECORD (1)A$", "PRINT A$",
      "READ RECORD (1)A$", "PRINT A$",
      "EXTRACT RECORD (1,KEY=\"K1\")A$", "PRINT KEY(1)",
      "READ RECORD (1)A$", "PRINT A$,KEY(1)",
      "EXTRACT RECORD (1,KEY=\"K3\")A$", "WRITE (1)", "READ RECORD (1)A$",
      "PEXTRACT RECORD (1)A$", "PRINT A$", "READ RECORD (1)A$", "PRINT A$", "PREAD RECORD (1)A$", "PRINT A$",
      "EXTRACT RECORD (1,KEY=\"K2\")A$", "REMOVE (1,KEY=\"K2\")", "READ RECORD (1)A$", "PRINT A$",
  };
  const std::string btree_dir = expect_answers_as_classic("SORT \"F\",10,50", "SORT \"F\",10,0", body);
  // The held key read again, as the classic file gives it.
  EXPECT_EQ(outputs(filetest::session_dir(), {"SORT \"F\",10,0", "OPEN (1)\"F\"", body[1], body[3], body[5],
                                              body[6]})
                .back(),
            "|K2");
  EXPECT_EQ(filetest::read_bytes(btree_dir + "/F")[26], 6);
}

// A REMOVE lets go of the record an EXTRACT held, on classic and B-tree
// files, with records or keys only: the next READ and KEY( go on past the
// removed key, never back to it or to its freed record, and another channel
// may hold the record at once.
TEST(BtreeFiles, ARemoveLetsGoOfTheRecordAnExtractHeld) {
  for (const char* create : {"DIRECT \"F\",10,50,20", "DIRECT \"F\",10,0,20", "SORT \"F\",10,50", "SORT \"F\",10,0"}) {
    const bool keys_only = create[0] == 'S';
    const std::string w = keys_only ? "" : "\"REC\"";
    const std::string dir = filetest::session_dir();
    const auto got = outputs(dir, {create, "OPEN (1)\"F\"", "WRITE (1,KEY=\"K1\")" + w, "WRITE (1,KEY=\"K2\")" + w,
                                   "WRITE (1,KEY=\"K3\")" + w, "EXTRACT RECORD (1,KEY=\"K2\")A$",
                                   "REMOVE (1,KEY=\"K2\")", "PRINT KEY(1)", "READ RECORD (1)A$", "PRINT A$(1,2)",
                                   "OPEN (2)\"F\"", "EXTRACT RECORD (1,KEY=\"K1\")A$", "REMOVE (1,KEY=\"K9\")",
                                   "EXTRACT RECORD (2,KEY=\"K1\")A$", "PRINT A$(1,2)"});
    ASSERT_EQ(got.size(), 15u) << create;
    EXPECT_EQ(got[7], "|K3") << create;
    EXPECT_EQ(got[9], keys_only ? "|K3" : "|RE") << create;
    EXPECT_EQ(got[12], "!11") << create;
    EXPECT_EQ(got[13], "") << create;
    EXPECT_EQ(got[14], keys_only ? "|K1" : "|RE") << create;
  }
}

TEST(BtreeFiles, ARemovedKeysSlotAndNumberGoToTheNextNewKey) {
  const std::string dir = filetest::session_dir();
  const auto out = outputs(dir, {"DIRECT \"BT\",10,0,20", "OPEN (1)\"BT\"", "WRITE (1,KEY=\"A\")\"1\"",
                                 "WRITE (1,KEY=\"B\")\"2\"", "WRITE (1,KEY=\"C\")\"3\"", "REMOVE (1,KEY=\"B\")",
                                 "PRINT HTA(XFD(1,10))"});
  EXPECT_EQ(out.back(), "|0000000002");
  const size_t size = filetest::read_bytes(dir + "/BT").size();
  const auto more = outputs(dir, {"OPEN (1)\"BT\"", "WRITE (1,KEY=\"D\")\"4\"", "READ (1,IND=1)A$", "PRINT A$",
                                  "READ (1,KEY=\"D\")A$", "PRINT IND(1)", "PRINT HTA(XFD(1,10))"});
  EXPECT_EQ(more[3], "|4");
  EXPECT_EQ(more.back(), "|0000000003");
  EXPECT_EQ(filetest::read_bytes(dir + "/BT").size(), size);
  const btreecheck::Result r = btreecheck::check(filetest::read_bytes(dir + "/BT"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.records.size(), 3u);
}

TEST(BtreeFiles, AReadWritesNothing) {
  const std::string dir = filetest::session_dir();
  ASSERT_EQ(filetest::last_error(dir, {"DIRECT \"BT\",10,0,20", "OPEN (1)\"BT\"", "WRITE (1,KEY=\"A\")\"1\"",
                                       "WRITE (1,KEY=\"B\")\"2\""}),
            kOk);
  struct stat before{}, after{};
  ASSERT_EQ(stat((dir + "/BT").c_str(), &before), 0);
  const auto out = outputs(dir, {"OPEN (1)\"BT\"", "READ (1,KEY=\"A\")A$", "READ (1)A$", "PRINT A$",
                                 "PRINT KEY(1),LKY(1),IND(1)", "READ (1,IND=0)A$", "CLOSE (1)"});
  EXPECT_EQ(out[3], "|2");
  ASSERT_EQ(stat((dir + "/BT").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(BtreeFiles, RecordNumbersGoThroughThreeDirectoryLevels) {
  const std::string dir = filetest::session_dir();
  ASSERT_EQ(filetest::last_error(dir, {"DIRECT \"BT\",10,0,20"}), kOk);
  // The next record number is the records in use: 1,234,567.
  put_at(dir + "/BT", 32, be32(1234567));
  const auto out = outputs(dir, {"OPEN (1)\"BT\"", "WRITE (1,KEY=\"K\")\"DEEP\"", "READ (1,IND=1234567)A$",
                                 "PRINT A$", "READ (1,IND=1234566)A$"});
  EXPECT_EQ(out[3], "|DEEP");
  EXPECT_EQ(out[4], "!2");
  const std::vector<uint8_t> f = filetest::read_bytes(dir + "/BT");
  const uint64_t second = btreecheck::be(f, 6700 + 6 * 1, 6);
  ASSERT_NE(second, 0u);
  const uint64_t third = btreecheck::be(f, second + 6 * 234, 6);
  ASSERT_NE(third, 0u);
  const uint64_t slot = btreecheck::be(f, third + 6 * 567, 6);
  ASSERT_NE(slot, 0u);
  EXPECT_EQ(btreecheck::be(f, slot - 4, 4), 1234567u);
  EXPECT_EQ(std::string(f.begin() + slot, f.begin() + slot + 4), "DEEP");

  // No first-level slot is left for a billion: end of file, nothing written.
  put_at(dir + "/BT", 32, be32(1000000000));
  const size_t size = filetest::read_bytes(dir + "/BT").size();
  const auto full = outputs(dir, {"OPEN (1)\"BT\"", "WRITE (1,KEY=\"L\")\"NO\""});
  EXPECT_EQ(full[1], "!2");
  EXPECT_EQ(filetest::read_bytes(dir + "/BT").size(), size);
}

TEST(BtreeFiles, PrmAllocGivesAThirdLevelBlockItsSlotsAtOnce) {
  const std::string dir = make_temp_dir();
  std::string ipl = filetest::ipl_text();
  ipl.replace(ipl.find("PRM WAITLOCK=2"), 14, "PRM WAITLOCK=2,ALLOC");
  filetest::write_text(dir + "/IPLINPUT.TXT", ipl);
  filetest::write_text(dir + "/TERMINAL", "");
  const auto out = outputs(dir, {"DIRECT \"BT\",10,0,20", "OPEN (1)\"BT\"", "WRITE (1,KEY=\"A\")\"FIRST\"",
                                 "WRITE (1,KEY=\"B\")\"SECOND\"", "READ (1,IND=1)A$", "PRINT A$"});
  ASSERT_EQ(out[5], "|SECOND") << out[4];
  const std::vector<uint8_t> f = filetest::read_bytes(dir + "/BT");
  // 1000 slots of 24 bytes, then the block listing them.
  ASSERT_EQ(f.size(), 19724u + 1000 * 24 + 6000);
  const uint64_t third = btreecheck::be(f, 12700, 6);
  EXPECT_EQ(third, 19724u + 1000 * 24);
  for (uint64_t r = 0; r < 1000; ++r) {
    const uint64_t slot = btreecheck::be(f, third + 6 * r, 6);
    ASSERT_EQ(slot, 19724 + 24 * r + 4) << r;
    ASSERT_EQ(btreecheck::be(f, slot - 4, 4), r);
  }
  // Records 2-999 wait on the free list in order.
  const btreecheck::Header h = btreecheck::header_of(f);
  uint64_t at = h.free_slots;
  for (uint64_t r = 2; r < 1000; ++r) {
    ASSERT_EQ(at, 19724 + 24 * r + 4) << r;
    at = btreecheck::be(f, at, 6);
  }
  EXPECT_EQ(at, 0u);
  EXPECT_EQ(btreecheck::check(f).error, "");
}

TEST(BtreeFiles, DamagedFilesGiveFileCorruption) {
  struct Damage {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  };
  // The root lies at 18700; its first entry at 18713 (key 10, slot, child).
  const std::vector<Damage> damages = {
      {"header format", 26, {0x07}},
      {"node size", 30, {0x00, 0x05}},
      {"end of file before the root", 36, be48(100)},
      {"root beyond the file", 54, be48(900000)},
      {"count above n", 18700, {200}},
      {"slot beyond the file", 18713 + 10, be48(9000000)},
      {"child where no node lies", 18713 + 16, be48(18800)},
      {"root with a parent", 18701, be48(18700)},
      {"free node list beyond the file", 48, be48(7777777)},
      {"free slot list beyond the file", 42, be48(7777777)},
      {"directory slot outside the file", 12700, be48(5555555)},
  };
  for (const Damage& d : damages) {
    const std::string dir = filetest::session_dir();
    std::vector<std::string> make = {"DIRECT \"BT\",10,0,20", "OPEN (1)\"BT\""};
    for (char c = 'A'; c <= 'J'; ++c) make.push_back(std::string("WRITE (1,KEY=\"") + c + "\")\"" + c + "\"");
    ASSERT_EQ(filetest::last_error(dir, make), kOk);
    put_at(dir + "/BT", d.at, d.bytes);
    const auto out = outputs(dir, {"OPEN (1)\"BT\"", "READ (1,KEY=\"E\")A$", "READ (1,IND=0)A$",
                                   "WRITE (1,KEY=\"Q\")\"Q\"", "REMOVE (1,KEY=\"A\")"});
    bool corrupt = false;
    for (const std::string& o : out) {
      corrupt = corrupt || o == "!7";
      EXPECT_TRUE(o.empty() || o[0] == '!' || o[0] == '|') << d.what;
    }
    EXPECT_TRUE(corrupt) << d.what << ": " << out[0] << out[1] << out[2] << out[3] << out[4];
  }
}

// A write of a new key into a damaged free slot fails with 7 and claims
// nothing: the count of records in use, in the descriptor and in the
// file, stays what it was however often it is tried.
TEST(BtreeFiles, AFailedWriteChangesNoCount) {
  const std::string dir = filetest::session_dir();
  std::vector<std::string> make = {"DIRECT \"BT\",10,0,20", "OPEN (1)\"BT\""};
  for (char c = 'A'; c <= 'E'; ++c) make.push_back(std::string("WRITE (1,KEY=\"") + c + "\")\"" + c + "\"");
  make.push_back("REMOVE (1,KEY=\"C\")");
  ASSERT_EQ(filetest::last_error(dir, make), kOk);
  const std::vector<uint8_t> f = filetest::read_bytes(dir + "/BT");
  ASSERT_GT(f.size(), 48u);
  uint64_t head = 0;
  for (size_t i = 42; i < 48; ++i) head = head << 8 | f[i];  // the free slot list
  ASSERT_NE(head, 0u);
  put_at(dir + "/BT", head, {0x55});
  const std::string count_before = hex_at(f, 32, 4);
  const auto out = outputs(dir, {"OPEN (1)\"BT\"", "WRITE (1,KEY=\"X\")\"X\"", "PRINT HTA(XFD(1,10))",
                                 "WRITE (1,KEY=\"Y\")\"Y\"", "WRITE (1,KEY=\"Z\")\"Z\"", "PRINT HTA(XFD(1,10))",
                                 "CLOSE (1)"});
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[1], "!7");
  EXPECT_EQ(out[3], "!7");
  EXPECT_EQ(out[4], "!7");
  EXPECT_EQ(out[2], out[5]);
  EXPECT_EQ(hex_at(filetest::read_bytes(dir + "/BT"), 32, 4), count_before);
}

TEST(BtreeFiles, ATruncatedFileGivesFileCorruptionNotMissingKeys) {
  // Cut before the root (at 18700) or inside it: the records are gone, and
  // the file must say so rather than answer as an empty file.
  for (const size_t cut : {68u, 700u, 18700u, 19000u}) {
    const std::string dir = filetest::session_dir();
    std::vector<std::string> make = {"DIRECT \"BT\",10,0,20", "OPEN (1)\"BT\""};
    for (char c = 'A'; c <= 'J'; ++c) make.push_back(std::string("WRITE (1,KEY=\"") + c + "\")\"" + c + "\"");
    ASSERT_EQ(filetest::last_error(dir, make), kOk);
    ASSERT_EQ(truncate((dir + "/BT").c_str(), static_cast<off_t>(cut)), 0);
    const auto out = outputs(dir, {"OPEN (1)\"BT\"", "READ (1,KEY=\"E\")A$", "READ (1,KEY=\"\")A$", "READ (1)A$"});
    const std::vector<std::string> want = {"", "!7", "!7", "!7"};
    EXPECT_EQ(out, want) << "cut at " << cut;
  }
}

TEST(BtreeFiles, MergedNodesAreTakenByTheNextSplit) {
  const std::string dir = filetest::session_dir();
  const std::vector<std::string> program = {
      "DIRECT \"BT\",10,0,20",
      "OPEN (1)\"BT\"",
      "10 FOR I=1 TO 400",
      "20 WRITE (1,KEY=STR(I:\"0000\"))STR(I)",
      "30 NEXT I",
      "40 FOR I=1 TO 400",
      "50 IF MOD(I,4)=0 THEN GOTO 60",
      "55 REMOVE (1,KEY=STR(I:\"0000\"))",
      "60 NEXT I",
      "RUN",
  };
  ASSERT_EQ(filetest::last_error(dir, program), kOk);
  const std::vector<uint8_t> merged = filetest::read_bytes(dir + "/BT");
  const btreecheck::Result m = btreecheck::check(merged);
  ASSERT_EQ(m.error, "");
  ASSERT_GT(m.free_node_count, 0u);
  ASSERT_EQ(m.records.size(), 100u);
  // Fewer new keys than slots were freed, and enough to split: neither
  // slots nor nodes come from the end of the file while the free lists last.
  const std::vector<std::string> refill = {
      "OPEN (1)\"BT\"",
      "10 FOR I=1 TO 60",
      "20 WRITE (1,KEY=\"N\"+STR(I:\"0000\"))STR(I)",
      "30 NEXT I",
      "RUN",
  };
  ASSERT_EQ(filetest::last_error(dir, refill), kOk);
  const std::vector<uint8_t> after = filetest::read_bytes(dir + "/BT");
  const btreecheck::Result a = btreecheck::check(after);
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.records.size(), 160u);
  EXPECT_LT(a.free_node_count, m.free_node_count);
  EXPECT_EQ(after.size(), merged.size());
}

// 100,000 random writes and removes against std::map, the structure
// checked from the file's bytes, then every record read by a new task.
TEST(BtreeFiles, RandomWritesAndRemovesKeepTheTreeSound) {
  constexpr int kOps = 100000;
  constexpr int kKeys = 5000;
  const std::string dir = filetest::session_dir();
  const std::vector<std::string> program = {
      "DIRECT \"BT\",10,0,20",
      "OPEN (1)\"BT\"",
      "10 X=12345",
      "20 FOR I=1 TO " + std::to_string(kOps),
      "30 X=MOD(X*16807,2147483647)",
      "40 K$=STR(MOD(X,5000))",
      "50 IF MOD(X,3)=0 THEN GOTO 65",
      "60 WRITE (1,KEY=K$)K$+\"=\"+STR(I)",
      "62 GOTO 70",
      "65 REMOVE (1,KEY=K$,ERR=70)",
      "70 NEXT I",
      "80 PRINT \"DONE\"",
      "RUN",
  };
  std::string raw;
  const auto typed = filetest::type_lines(dir, program, &raw);
  ASSERT_FALSE(typed.empty());
  ASSERT_EQ(typed.back().printed, std::vector<std::string>{"DONE"}) << raw;
  std::map<std::string, std::string> want;
  uint64_t x = 12345;
  for (int i = 1; i <= kOps; ++i) {
    x = x * 16807 % 2147483647;
    const std::string k = std::to_string(x % kKeys);
    if (x % 3 == 0)
      want.erase(k);
    else
      want[k] = k + "=" + std::to_string(i);
  }
  const btreecheck::Result r = btreecheck::check(filetest::read_bytes(dir + "/BT"));
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.records.size(), want.size());
  for (const auto& [k, v] : want) {
    auto it = r.records.find(k);
    ASSERT_NE(it, r.records.end()) << k;
    std::string rec = it->second;
    rec.resize(v.size() + 1 < rec.size() ? v.size() + 1 : rec.size());
    EXPECT_EQ(rec.substr(0, v.size()), v) << k;
  }
  // A new task reads them all in key order.
  const std::vector<std::string> reader = {
      "OPEN (1)\"BT\"",
      "10 READ (1,END=90)A$",
      "20 PRINT A$",
      "30 GOTO 10",
      "90 PRINT \"END\"",
      "RUN",
  };
  const auto read = filetest::type_lines(dir, reader, &raw);
  ASSERT_FALSE(read.empty());
  std::vector<std::string> expected;
  for (const auto& [k, v] : want) expected.push_back(v);
  expected.push_back("END");
  EXPECT_EQ(read.back().printed, expected);
}
