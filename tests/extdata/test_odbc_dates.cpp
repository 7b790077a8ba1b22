// Dates of every kind in SQL tables as a user meets them: a record holding
// 1 March 2024 (10:20:30 where the field keeps a time) in each date kind is
// written, read back and written back unchanged, on SQLite and on
// PostgreSQL; the fields come back exactly as written, and the table holds
// the right calendar day, read with the data source's own tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/odbc_fixture.h"
#include "support/pg_cluster.h"
#include "support/run_kbasic.h"

namespace {

// The fields: name, dictionary attributes, the value stored (a text, or a
// day number for kind 5) and the column's type.
struct DateField {
  const char* name;
  const char* attributes;
  const char* value;
  bool timestamp;
  bool numeric;
};

const DateField kFields[] = {
    {"D1", "LEN=6 DATE=1", "\"030124\"", false, false},  // MMDDYY
    {"D2", "LEN=6 DATE=2", "\"240301\"", false, false},  // YYMMDD
    {"D3", "LEN=6 DATE=3", "\"010324\"", false, false},  // DDMMYY
    {"D4", "LEN=5 DATE=4", "\"24061\"", false, false},   // YYDDD
    {"D5", "LEN=4 DATE=5", "DTN(\"03012024\",\"MMDDYYYY\")", false, true},
    {"D5T", "LEN=6 DATE=5", "DTN(\"03012024102030\",\"MMDDYYYYHHMISS\")", true, true},
    {"D6", "LEN=6 DATE=6", "\"03012024\"", false, false},  // century byte
    {"D7", "LEN=3 DATE=7", "\"03012024\"", false, false},  // packed
    // The century kinds drop the century in the 1900s; it must still read
    // as 1949, not 2049.
    {"D6O", "LEN=6 DATE=6", "\"030149\"", false, false},
    {"D7O", "LEN=3 DATE=7", "\"030149\"", false, false},
    {"D8", "LEN=8 TYPE=1 PREC=1 DATE=8", "DTN(\"03012024\",\"MMDDYYYY\")", false, true},  // day number
};

OdbcSetup date_setup(int postgres_port) {
  OdbcSetup s;
  s.postgres_port = postgres_port;
  std::string columns = "ID CHAR(4)";
  std::string fields = "FORMAT DTF\nFIELD ID LEN=4 KEY\n";
  for (const DateField& d : kFields) {
    columns += std::string(", ") + d.name + (d.timestamp ? " TIMESTAMP" : " DATE");
    fields += std::string("FIELD ") + d.name + " " + d.attributes + "\n";
  }
  s.sql.clear();
  if (postgres_port != 0) s.sql.push_back("DROP TABLE IF EXISTS DT");
  s.sql.push_back("CREATE TABLE DT (" + columns + ")");
  s.dictionary = fields + "LINK DTFL KIND=M DATA=D5:DT FORMAT=DTF\n";
  return s;
}

// Writes the record, reads it back and compares every field with what
// was written, then rewrites it unchanged (EXTRACT, WRITE) and compares
// again.
std::string date_program() {
  std::string p = "FORMATINCLUDE #DTF\nOPEN (1,OPT=\"LINK\")\"DTFL\"\nLET #DTF.ID=\"K1  \"\n";
  for (const DateField& d : kFields) p += std::string("LET #DTF.") + d.name + "=" + d.value + "\n";
  p += "WRITE (1)#DTF\nFORMATINIT #DTF\n";
  std::string check;
  for (const DateField& d : kFields) {
    const std::string field = std::string("#DTF.") + d.name;
    check += "IF " + field + "<>" + d.value + " THEN PRINT \"DIFF " + d.name + " [\"+" +
             (d.numeric ? "STR(" + field + ")" : field) + "+\"]\"\n";
  }
  check += "PRINT \"CHECKED\"\n";
  p += "READ (1,KEY=\"K1  \")#DTF\n" + check;
  p += "EXTRACT (1,KEY=\"K1  \")#DTF\nWRITE (1)#DTF\nFORMATINIT #DTF\nREAD (1,KEY=\"K1  \")#DTF\n" + check;
  return p;
}

void check_dates(OdbcFixture& f, bool postgres) {
  const KbasicRun r = f.run(date_program());
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_FALSE(shows(r, "DIFF")) << r.out;
  const size_t first = r.out.find("CHECKED");
  ASSERT_NE(first, std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("CHECKED", first + 1), std::string::npos) << r.out << r.err;
  std::string cols;
  for (const DateField& d : kFields) cols += std::string(cols.empty() ? "" : ",") + d.name;
  const std::string q = "SELECT " + cols + " FROM DT";
  const std::string rows = postgres ? f.psql(q) : f.sqlite(q);
  EXPECT_EQ(rows,
            "2024-03-01|2024-03-01|2024-03-01|2024-03-01|2024-03-01|2024-03-01 10:20:30|2024-03-01|2024-03-01|"
            "1949-03-01|1949-03-01|2024-03-01\n")
      << r.out << r.err;
}

}  // namespace

TEST(OdbcDates, EveryDateKindWrittenReadAndRewrittenExactlyOnSqlite) {
  OdbcFixture f(date_setup(0));
  check_dates(f, false);
}

TEST(OdbcDates, EveryDateKindWrittenReadAndRewrittenExactlyOnPostgres) {
  PgCluster* pg = PgCluster::shared();
  if (pg == nullptr) GTEST_SKIP() << kPgMissing;
  OdbcFixture f(date_setup(pg->port()));
  check_dates(f, true);
}
