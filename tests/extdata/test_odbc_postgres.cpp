// ODBC disks on PostgreSQL: rows held for update really are held (FOR
// UPDATE inside a transaction that the write commits), a held row makes
// another task wait at most WAITLOCK seconds, and two tasks incrementing
// one row lose nothing. The cluster is the process's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/odbc_fixture.h"
#include "support/pg_cluster.h"
#include "support/run_kbasic.h"
#include "support/shell_text.h"

namespace {

using Lines = std::vector<std::string>;

OdbcSetup postgres_setup(PgCluster* pg, const std::string& table) {
  OdbcSetup s;
  s.postgres_port = pg->port();
  // Made as another program makes its tables: unquoted, so that the
  // server keeps the name in lower case.
  s.sql = {"DROP TABLE IF EXISTS " + table, "CREATE TABLE " + table + " (ID CHAR(6), NAME CHAR(10), AMT NUMERIC)",
           "INSERT INTO " + table + " VALUES ('A1    ','Alpha     ',1.5)"};
  s.dictionary =
      "FORMAT CUST\n"
      "FIELD ID LEN=6 KEY\n"
      "FIELD NAME LEN=10\n"
      "FIELD AMT LEN=8 PREC=1\n"
      "LINK CUSTL KIND=M DATA=D5:" + table + " FORMAT=CUST\n";
  return s;
}

}  // namespace

TEST(OdbcPostgresLocks, AWriteIsOneUpdateByKeyThenAnInsertWhereItChangedNoRowEachOneRoundTrip) {
  PgCluster* pg = PgCluster::shared();
  if (pg == nullptr) GTEST_SKIP() << kPgMissing;
  OdbcSetup s = postgres_setup(pg, "CUST");
  s.debug_sql = true;
  OdbcFixture f(s);
  pg->statements();
  const KbasicRun r = f.run(
      "OPEN (1,OPT=\"LINK\")\"CUSTL\"\n"
      "WRITE RECORD (1)\"A3    Third          7\"\n"
      "WRITE RECORD (1)\"A1    Changed        2\"\n"
      "READ RECORD (1,KEY=\"A1    \")A$; PRINT \"[\"+A$+\"]\"\n"
      "READ RECORD (1,KEY=\"A3    \")A$; PRINT \"[\"+A$+\"]\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_TRUE(shows(r, "[A1    Changed          2]")) << r.out;
  EXPECT_TRUE(shows(r, "[A3    Third            7]")) << r.out;
  // The statements as shown carry their values; the number keeps the
  // blanks of its field; the key stays out of the SET list.
  EXPECT_EQ(OdbcFixture::shown(r), (Lines{"UPDATE CUST SET NAME='Third     ',AMT=     7   WHERE ID='A3    '",
                                          "INSERT INTO CUST VALUES ('A3    ','Third     ',     7  )",
                                          "UPDATE CUST SET NAME='Changed   ',AMT=     2   WHERE ID='A1    '",
                                          "SELECT ID,NAME,AMT FROM CUST WHERE ID = 'A1    '",
                                          "SELECT ID,NAME,AMT FROM CUST WHERE ID = 'A3    '"}));
  // The server got each statement once, its values as parameters, with no
  // transaction, savepoint, row identity or lock around it; the second run
  // of a statement is its prepared one. (The open's questions come before;
  // the close lets the prepared statements go.)
  const Lines all = pg->statements();
  const auto first = std::find_if(all.begin(), all.end(), [](const std::string& x) { return x.rfind("UPDATE", 0) == 0; });
  const auto last = std::find_if(first, all.end(), [](const std::string& x) { return x.rfind("DEALLOCATE", 0) == 0; });
  EXPECT_TRUE(std::all_of(last, all.end(), [](const std::string& x) { return x.rfind("DEALLOCATE", 0) == 0; }))
      << ::testing::PrintToString(all);
  EXPECT_EQ(Lines(first, last), (Lines{"UPDATE CUST SET NAME=$1,AMT=$2 WHERE ID=$3", "INSERT INTO CUST VALUES ($1,$2,$3)",
                      "UPDATE CUST SET NAME=$1,AMT=$2 WHERE ID=$3", "SELECT ID,NAME,AMT FROM CUST WHERE ID = $1",
                      "SELECT ID,NAME,AMT FROM CUST WHERE ID = $1"}));
  EXPECT_EQ(f.psql("SELECT ID, NAME, AMT FROM CUST ORDER BY ID"), "A1    |Changed   |2\nA3    |Third     |7\n");
}

// EXTRACT holds the row by the one SELECT FOR UPDATE it runs; the WRITE
// after it is one UPDATE, and the transaction ends with it.
TEST(OdbcPostgresLocks, ExtractThenWriteIsOneLockingSelectAndOneUpdate) {
  PgCluster* pg = PgCluster::shared();
  if (pg == nullptr) GTEST_SKIP() << kPgMissing;
  OdbcFixture f(postgres_setup(pg, "CUST"));
  pg->statements();
  const KbasicRun r = f.run(
      "OPEN (1,OPT=\"LINK\")\"CUSTL\"\n"
      "EXTRACT RECORD (1,KEY=\"A1    \")A$\n"
      "WRITE RECORD (1)\"A1    Held           4\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  const Lines all = pg->statements();
  const auto begin = std::find(all.begin(), all.end(), "BEGIN");
  const auto commit = std::find(begin, all.end(), "COMMIT");
  ASSERT_NE(commit, all.end()) << ::testing::PrintToString(all);
  Lines inside;
  for (auto it = begin; it != commit; ++it)
    if (it->rfind("SELECT", 0) == 0 || it->rfind("UPDATE", 0) == 0) inside.push_back(*it);
  EXPECT_EQ(inside, (Lines{"SELECT ID,NAME,AMT FROM CUST WHERE ID = $1 FOR UPDATE",
                           "UPDATE CUST SET NAME=$1,AMT=$2 WHERE ID=$3"}))
      << ::testing::PrintToString(all);
  EXPECT_EQ(f.psql("SELECT ID, NAME, AMT FROM CUST"), "A1    |Held      |4\n");
}

// Both drivers list SQL_LCK_NO_CHANGE alone in SQL_LOCK_TYPES: EXTRACT asks
// once and never positions the row for an exclusive lock, the locking
// SELECT alone holding it (SQLite always; PostgreSQL when its server runs).
TEST(OdbcPostgresLocks, NeitherDriverTakesAnExclusivePositionedLock) {
  std::vector<OdbcSetup> setups(1);
  if (PgCluster* pg = PgCluster::shared()) setups.push_back(postgres_setup(pg, "CUST"));
  for (OdbcSetup& s : setups) {
    s.manager_trace = true;
    OdbcFixture f(s);
    const KbasicRun r = f.run(
        "OPEN (1,OPT=\"LINK\")\"CUSTL\"\n"
        "EXTRACT RECORD (1,KEY=\"A1    \")A$\n"
        "EXTRACT RECORD (1,KEY=\"A1    \")A$; PRINT \"[\"+A$(1,6)+\"]\"\n");
    const std::string which = s.postgres_port != 0 ? "PostgreSQL" : "SQLite";
    EXPECT_EQ(script_status(r.out), 0) << which << r.out << r.err;
    EXPECT_TRUE(shows(r, "[A1    ]")) << which << r.out;
    EXPECT_EQ(f.manager_trace_count("Info Type = SQL_LOCK_TYPES"), 1u) << which;
    EXPECT_EQ(f.manager_trace_count("[SQLSetPos.c]"), 0u) << which;
  }
}

// SQLite's driver waits for a database another program holds as long as
// its connection's Timeout says: each connection to it, the DEV line's and
// the OPEN's, is made once and told half of WAITLOCK; PostgreSQL's, which
// knows no such attribute, is never given it.
TEST(OdbcPostgresLocks, OnlySqlitesConnectionsAreToldTheirBusyTimeoutAndEachOnce) {
  std::vector<OdbcSetup> setups(1);
  if (PgCluster* pg = PgCluster::shared()) setups.push_back(postgres_setup(pg, "CUST"));
  for (OdbcSetup& s : setups) {
    s.manager_trace = true;
    s.prm = "PRM WAITLOCK=3\n";
    OdbcFixture f(s);
    const KbasicRun r = f.run("OPEN (1,OPT=\"LINK\")\"CUSTL\"\nREAD RECORD (1,KEY=\"A1    \")A$; PRINT \"[\"+A$(1,6)+\"]\"\n");
    const bool sqlite = s.postgres_port == 0;
    const std::string which = sqlite ? "SQLite" : "PostgreSQL";
    EXPECT_TRUE(shows(r, "[A1    ]")) << which << r.out << r.err;
    // The DEV lines of the fixture's run and of this one, and the OPEN:
    // SQLite's is not connected a second time to be told.
    EXPECT_EQ(f.manager_trace_count("Str In = [DSN=kmtest"), 3u) << which;
    // (The trace cuts the OPEN's longer connection string short.)
    EXPECT_EQ(f.manager_trace_count("Str In = [DSN=kmtest;Timeout=1500]"), sqlite ? 2u : 0u) << which;
    if (!sqlite) {
      EXPECT_EQ(f.manager_trace_count("Timeout"), 0u) << which;
    }
  }
}

TEST(OdbcPostgresLocks, AHeldRowMakesAnotherTaskWaitAtMostWaitlockThenGiveError0) {
  PgCluster* pg = PgCluster::shared();
  if (pg == nullptr) GTEST_SKIP() << kPgMissing;
  OdbcSetup s = postgres_setup(pg, "HOLD");
  s.prm = "PRM WAITLOCK=2\n";
  OdbcFixture f(s);
  KbasicRun holder;
  std::thread t([&] {
    holder = f.run("OPEN (1,OPT=\"LINK\")\"CUSTL\"\nEXTRACT RECORD (1,KEY=\"A1    \")A$\nWAIT 6\nPRINT \"HELD\"\n");
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto t0 = std::chrono::steady_clock::now();
  const KbasicRun r = f.run(
      "10 OPEN (1,OPT=\"LINK\")\"CUSTL\"\n"
      "20 EXTRACT RECORD (1,KEY=\"A1    \",ERR=40)A$\n"
      "30 PRINT \"GOT\"; END\n"
      "40 PRINT \"BUSY\"+STR(ERR)\n"
      "RUN\n");
  const auto waited = std::chrono::steady_clock::now() - t0;
  t.join();
  EXPECT_TRUE(shows(r, "BUSY0")) << r.out << r.err;
  EXPECT_FALSE(shows(r, "GOT")) << r.out;
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(shows(holder, "HELD")) << holder.out << holder.err;
}

TEST(OdbcPostgresLocks, TwoTasksIncrementingOneRowLoseNothing) {
  PgCluster* pg = PgCluster::shared();
  if (pg == nullptr) GTEST_SKIP() << kPgMissing;
  OdbcSetup s = postgres_setup(pg, "COUNTS");
  s.sql.back() = "INSERT INTO COUNTS VALUES ('K1    ','Counter   ',0)";
  OdbcFixture f(s);
  const std::string program =
      "10 OPEN (1,OPT=\"LINK\")\"CUSTL\"\n"
      "20 FOR I=1 TO 500\n"
      "30 EXTRACT RECORD (1,KEY=\"K1    \")A$\n"
      "40 N=NUM(A$(17,8))+1\n"
      "50 WRITE RECORD (1)A$(1,16)+STR(N:\"#######0\")\n"
      "60 NEXT I\n"
      "70 PRINT \"DONE\"\n"
      "RUN\n";
  KbasicRun a, b;
  std::thread ta([&] { a = f.run(program, {}, 240); });
  std::thread tb([&] { b = f.run(program, {}, 240); });
  ta.join();
  tb.join();
  EXPECT_TRUE(shows(a, "DONE")) << a.out << a.err;
  EXPECT_TRUE(shows(b, "DONE")) << b.out << b.err;
  EXPECT_EQ(f.psql("SELECT AMT FROM COUNTS"), "1000\n");
}
