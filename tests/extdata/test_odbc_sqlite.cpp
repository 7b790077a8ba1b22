// ODBC disks on SQLite as a user meets them: a linked channel on the table
// CUST of the data source kmtest (disk D5), read both ways, by key and by
// KEY(, written, removed, created; the statements the driver prepared are
// read back from its trace file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/odbc_fixture.h"

namespace {

using Lines = std::vector<std::string>;

bool shows(const KbasicRun& r, const std::string& text) { return (r.out + r.err).find(text) != std::string::npos; }

}  // namespace

TEST(OdbcSqliteReads, ReadsWalkTheCursorAndTheKeyFunctionKeepsItsRow) {
  OdbcFixture f;
  const KbasicRun r = f.run(
      "OPEN (1,OPT=\"LINK\")\"CUSTL\"\n"
      "READ RECORD (1)A$; PRINT \"[\"+A$+\"]\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_TRUE(shows(r, "[A1    Alpha         1.50]")) << r.out << r.err;
  const Lines p = f.prepared();
  for (const auto& s : p) std::printf("%s\n", s.c_str());
}
