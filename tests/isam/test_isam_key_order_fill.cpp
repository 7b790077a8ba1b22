// A KISAM sort written in key order through kbasic fills its nodes: a
// split of the last node for a key above every key leaves all entries but
// one in the lower half. Written in the opposite order the nodes stay half
// full, as a split in halves leaves them. Both pairs keep every rule and
// list every record in key order.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"
#include "tests/support/isam_structure_check.h"

using filetest::kOk;

namespace {

uint32_t be32_at(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

}  // namespace

TEST(IsamKeyOrderFill, KeysWrittenInOrderFillTheirNodes) {
  constexpr uint32_t kKeys = 5000;
  const std::string dir = filetest::session_dir();
  const std::string n = std::to_string(kKeys);
  const std::vector<std::string> lines = {
      "KISAM \"ASC.IDX\",[1:6],0,20",
      "KISAM \"DSC.IDX\",[1:6],0,20",
      "10 OPEN (1)\"ASC.IDX\"; OPEN (2)\"DSC.IDX\"",
      "20 FOR I=1 TO " + n,
      "30 WRITE RECORD (1)STR(I:\"000000\")+\"a\"",
      "40 WRITE RECORD (2)STR(" + n + "+1-I:\"000000\")+\"d\"",
      "50 NEXT I",
      "60 CLOSE (1); CLOSE (2)",
      "RUN",
  };
  ASSERT_EQ(filetest::last_error(dir, lines), kOk);
  uint32_t nodes[2] = {};
  uint32_t per_node = 0;
  const char* names[2] = {"ASC", "DSC"};
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(names[f]);
    const std::string idx = dir + "/" + names[f] + ".IDX", dat = dir + "/" + names[f] + ".dat";
    const isamcheck::PairReport report = isamcheck::inspect_isam_pair(idx, dat);
    ASSERT_EQ(report.problems, std::vector<std::string>{});
    const auto records = isamcheck::sort_records(report, 0);
    ASSERT_EQ(records.size(), kKeys);
    for (uint32_t k = 0; k < kKeys; ++k) {
      char want[16];
      std::snprintf(want, sizeof want, "%06u", k + 1);
      ASSERT_EQ(records[k].first, want);
    }
    // The header's highest node: the nodes the index has taken.
    const std::vector<uint8_t> index = filetest::read_bytes(idx);
    ASSERT_GT(index.size(), 41u);
    nodes[f] = be32_at(index, 37);
    // A leaf holds (node size - 6) / 10 entries of a 6-byte key.
    per_node = (report.node_size - 6) / 10;
  }
  ASSERT_GT(per_node, 2u);
  // In key order: leaves of all entries but one, their branch nodes, the
  // header and the key description.
  const uint32_t leaves = (kKeys + per_node - 2) / (per_node - 1);
  EXPECT_LE(nodes[0], leaves + leaves / per_node + 4) << nodes[0] << " nodes for " << leaves << " full leaves";
  EXPECT_GT(nodes[1], leaves * 3 / 2) << nodes[1] << " nodes for " << leaves << " full leaves";
}

// A channel writing in key order goes on from the leaf its last insert
// left. What happens to that leaf between two of its writes must count:
// removes through a second channel on the same pair (another writer, seen
// only through the change counter) and through the writing channel itself,
// a key removed and written again at once, and keys written below the
// others, which lead elsewhere. A leaf taken over stale would bring back a
// removed key, lose a key written since, or take a removed key for held.
TEST(IsamKeyOrderFill, WritesInKeyOrderSeeTheChangesMadeBetweenThem) {
  const std::string dir = filetest::session_dir();
  const std::vector<std::string> lines = {
      "KISAM \"TWO.IDX\",[1:6],0,20",
      "10 OPEN (1)\"TWO.IDX\"; OPEN (2)\"TWO.IDX\"",
      "20 FOR I=30 TO 1500",
      "30 WRITE RECORD (1)STR(I*2:\"000000\")+\"a\"",
      "40 IF MOD(I,7)=0 THEN REMOVE (2,KEY=STR(I*2-2:\"000000\"),DOM=50)",
      "50 IF MOD(I,11)=0 THEN REMOVE (1,KEY=STR(I*2-4:\"000000\"),DOM=60)",
      "60 IF MOD(I,13)=0 THEN WRITE RECORD (1)STR(I*2-51:\"000000\")+\"b\"",
      "70 IF MOD(I,17)=0 THEN WRITE RECORD (2)STR(I*2+1:\"000000\")+\"c\"",
      "75 IF MOD(I,19)=0 THEN REMOVE (1,KEY=STR(I*2:\"000000\"),DOM=80); WRITE RECORD (1)STR(I*2:\"000000\")+\"d\"",
      "80 NEXT I",
      "90 CLOSE (1); CLOSE (2)",
      "RUN",
  };
  ASSERT_EQ(filetest::last_error(dir, lines), kOk);
  std::set<uint32_t> want;
  for (uint32_t i = 30; i <= 1500; ++i) {
    want.insert(i * 2);
    if (i % 7 == 0) want.erase(i * 2 - 2);
    if (i % 11 == 0) want.erase(i * 2 - 4);
    if (i % 13 == 0) want.insert(i * 2 - 51);
    if (i % 17 == 0) want.insert(i * 2 + 1);
  }
  const isamcheck::PairReport report = isamcheck::inspect_isam_pair(dir + "/TWO.IDX", dir + "/TWO.dat");
  ASSERT_EQ(report.problems, std::vector<std::string>{});
  EXPECT_EQ(report.records_in_use, want.size());
  const auto records = isamcheck::sort_records(report, 0);
  std::vector<std::string> got, expected;
  for (const auto& r : records) got.push_back(r.first);
  for (const uint32_t k : want) {
    char key[16];
    std::snprintf(key, sizeof key, "%06u", k);
    expected.push_back(key);
  }
  EXPECT_EQ(got, expected);
}
