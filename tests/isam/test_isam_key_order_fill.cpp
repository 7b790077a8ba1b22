// A KISAM sort written in key order through kbasic fills its nodes: a
// split of the last node for a key above every key leaves all entries but
// one in the lower half. Written in the opposite order the nodes stay half
// full, as a split in halves leaves them; the ascending pair's index takes
// well under three quarters of the other's nodes, and both pairs keep every
// rule and list every record in key order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"
#include "tests/support/isam_structure_check.h"

using filetest::kOk;

TEST(IsamKeyOrderFill, KeysWrittenInOrderFillTheirNodes) {
  constexpr int kKeys = 5000;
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
  size_t index_bytes[2] = {};
  const char* names[2] = {"ASC", "DSC"};
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(names[f]);
    const std::string idx = dir + "/" + names[f] + ".IDX", dat = dir + "/" + names[f] + ".dat";
    const isamcheck::PairReport report = isamcheck::inspect_isam_pair(idx, dat);
    ASSERT_EQ(report.problems, std::vector<std::string>{});
    const auto records = isamcheck::sort_records(report, 0);
    ASSERT_EQ(records.size(), static_cast<size_t>(kKeys));
    for (int k = 0; k < kKeys; ++k) {
      char want[8];
      std::snprintf(want, sizeof want, "%06d", k + 1);
      ASSERT_EQ(records[static_cast<size_t>(k)].first, want);
    }
    index_bytes[f] = filetest::read_bytes(idx).size();
  }
  EXPECT_LT(index_bytes[0] * 4, index_bytes[1] * 3) << index_bytes[0] << " against " << index_bytes[1];
}
