// Tasks sharing ODBC tables as a user meets them: each task of several
// started together increments a counter row in each of two tables, with
// EXTRACT and the WRITE of the held record, and no increment is lost, on
// SQLite (rows held in the data source's lock file) and on PostgreSQL
// (FOR UPDATE). A row another task holds past WAITLOCK gives error 0.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/odbc_fixture.h"
#include "support/pg_cluster.h"
#include "support/run_kbasic.h"

namespace {

constexpr int kIncrements = 25;
constexpr int kRuns = 20;

// Two counter tables, CNT and CN2, each with the row K1 at 0.
OdbcSetup counters_setup(int postgres_port) {
  OdbcSetup s;
  s.postgres_port = postgres_port;
  // Commits need not reach the disk for the counters to be exact.
  if (postgres_port == 0) s.dsn_options = "SyncPragma=OFF\n";
  s.sql.clear();
  for (const char* t : {"CNT", "CN2"}) {
    if (postgres_port != 0) s.sql.push_back(std::string("DROP TABLE IF EXISTS ") + t);
    s.sql.push_back(std::string("CREATE TABLE ") + t + " (ID CHAR(4), N NUMERIC)");
    s.sql.push_back(std::string("INSERT INTO ") + t + " VALUES ('K1  ',0)");
  }
  s.dictionary =
      "FORMAT CNTF\n"
      "FIELD ID LEN=4 KEY\n"
      "FIELD N LEN=8 PREC=1\n"
      "LINK CNTL KIND=M DATA=D5:CNT FORMAT=CNTF\n"
      "LINK CN2L KIND=M DATA=D5:CN2 FORMAT=CNTF\n";
  return s;
}

std::string increments_program(int n) {
  return "10 OPEN (1,OPT=\"LINK\")\"CNTL\"; OPEN (2,OPT=\"LINK\")\"CN2L\"\n"
         "20 FOR I=1 TO " + std::to_string(n) + "\n"
         "30 EXTRACT (1,KEY=\"K1  \")K$,A\n"
         "40 WRITE (1)K$,A+1\n"
         "50 EXTRACT (2,KEY=\"K1  \")K$,B\n"
         "60 WRITE (2)K$,B+1\n"
         "70 NEXT I\n"
         "80 PRINT \"DONE\"\n"
         "RUN\n";
}

// Runs of `tasks` tasks started together; every counter must end exact.
void run_increments(OdbcFixture& f, int tasks, int runs, bool postgres) {
  const std::string program = increments_program(kIncrements);
  for (int run = 0; run < runs; ++run) {
    for (const char* t : {"CNT", "CN2"}) {
      const std::string reset = std::string("UPDATE ") + t + " SET N=0";
      if (postgres) f.psql(reset);
      else f.sqlite(reset);
    }
    std::vector<KbasicRun> results(static_cast<size_t>(tasks));
    std::vector<std::thread> threads;
    for (int i = 0; i < tasks; ++i) threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = f.run(program, {}, 120); });
    for (std::thread& t : threads) t.join();
    for (const KbasicRun& r : results) ASSERT_TRUE(shows(r, "DONE")) << "run " << run << "\n" << r.out << r.err;
    const std::string want = std::to_string(tasks * kIncrements);
    for (const char* t : {"CNT", "CN2"}) {
      const std::string q = std::string("SELECT N FROM ") + t;
      std::string got = postgres ? f.psql(q) : f.sqlite(q);
      while (!got.empty() && got.back() == '\n') got.pop_back();
      // SQLite keeps the number as a real.
      if (got.size() > 2 && got.compare(got.size() - 2, 2, ".0") == 0) got.resize(got.size() - 2);
      ASSERT_EQ(got, want) << t << " run " << run << " of " << tasks << " tasks";
    }
  }
}

}  // namespace

TEST(OdbcTaskIncrements, TwoAndFiveTasksOnTwoSqliteTablesLoseNothing) {
  OdbcFixture f(counters_setup(0));
  run_increments(f, 2, kRuns, false);
  run_increments(f, 5, kRuns, false);
}

TEST(OdbcTaskIncrements, TwoAndFiveTasksOnTwoPostgresTablesLoseNothing) {
  PgCluster* pg = PgCluster::shared();
  if (pg == nullptr) GTEST_SKIP() << kPgMissing;
  OdbcFixture f(counters_setup(pg->port()));
  run_increments(f, 2, kRuns, true);
  run_increments(f, 5, kRuns, true);
}

namespace {

// A task that wants the row K1 of CNT while something else keeps it (the
// holder starts half a second after the task, which waits 2 s after its
// OPEN): its EXTRACT
// and its WRITE each give error 0 after WAITLOCK (2 s), never later.
void expect_busy_within_waitlock(OdbcFixture& f, const std::function<void()>& holder, const char* what) {
  KbasicRun r;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread task([&] {
    r = f.run(
        "10 OPEN (1,OPT=\"LINK\")\"CNTL\"; WAIT 2\n"
        "20 EXTRACT (1,KEY=\"K1  \",ERR=40)K$,A\n"
        "30 PRINT \"GOT\"; GOTO 50\n"
        "40 PRINT \"BUSY\"+STR(ERR)\n"
        "50 WRITE (1,ERR=70)\"K1  \",99\n"
        "60 PRINT \"WROTE\"; END\n"
        "70 PRINT \"WBUSY\"+STR(ERR)\n"
        "RUN\n");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::thread t(holder);
  task.join();
  const auto waited = std::chrono::steady_clock::now() - t0;
  t.join();
  EXPECT_TRUE(shows(r, "BUSY0")) << what << "\n" << r.out << r.err;
  EXPECT_TRUE(shows(r, "WBUSY0")) << what << "\n" << r.out << r.err;
  EXPECT_FALSE(shows(r, "GOT") || shows(r, "WROTE")) << what << "\n" << r.out;
  // The pause and two waits of 2 s, with time to start: well before the
  // holder lets go.
  EXPECT_LT(waited, std::chrono::seconds(8)) << what;
}

}  // namespace

TEST(OdbcTaskIncrements, OnSqliteARowAnotherTaskHoldsOrALockedDatabaseWaitsAtMostWaitlockThenGivesError0) {
  OdbcSetup s = counters_setup(0);
  s.prm = "PRM WAITLOCK=2\n";
  OdbcFixture f(s);
  // Another task of this system holds the row.
  expect_busy_within_waitlock(
      f,
      [&] {
        const KbasicRun h = f.run("OPEN (1,OPT=\"LINK\")\"CNTL\"\nEXTRACT (1,KEY=\"K1  \")K$,A\nWAIT 8\nPRINT \"HELD\"\n");
        EXPECT_TRUE(shows(h, "HELD")) << h.out << h.err;
      },
      "row held by a task");
  // Another program keeps the whole database locked.
  expect_busy_within_waitlock(
      f,
      [&] { f.sqlite_script("BEGIN EXCLUSIVE;\nUPDATE CNT SET N=N;\n.shell sleep 8\nCOMMIT;\n"); },
      "database locked by another program");
  EXPECT_EQ(f.sqlite("SELECT N FROM CNT"), "0\n");
}
