// A KISAM sort written in key order through kbasic fills its nodes: a
// split of the last node for a key above every key leaves all entries but
// one in the lower half. Written in the opposite order the nodes stay half
// full, as a split in halves leaves them. Both pairs keep every rule and
// list every record in key order.
#include <gtest/gtest.h>

#include <cstdio>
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
