// Tasks sharing ODBC tables as a user meets them: each task of several
// started together increments a counter row in each of two tables, with
// EXTRACT and the WRITE of the held record, and no increment is lost, on
// SQLite (rows held in the data source's lock file) and on PostgreSQL
// (FOR UPDATE). A row another task holds, or a database another program
// holds, past WAITLOCK gives error 0, at the OPEN as after it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/odbc_fixture.h"
#include "support/kbasic_task.h"
#include "support/pg_cluster.h"
#include "support/run_kbasic.h"

extern char** environ;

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

namespace {

// Another program holding the whole of t.db: the sqlite3 tool in an
// exclusive transaction, kept open through its standard input. It lets go
// when its input closes, and is ended by its process number if it has not
// gone a few seconds later.
class DatabaseHolder {
 public:
  explicit DatabaseHolder(const std::string& database) {
    std::string tool = "sqlite3", path = database;
    char* argv[] = {tool.data(), path.data(), nullptr};
    const kbtask::PipedChild c = kbtask::spawn_piped("sqlite3", argv, environ, true, true);
    pid_ = c.pid;
    in_ = c.in;
    out_ = c.out;
    signal(SIGPIPE, SIG_IGN);
    const std::string script = "BEGIN EXCLUSIVE;\nSELECT 'he' || 'ld';\n";
    if (pid_ > 0 && write(in_, script.data(), script.size()) == static_cast<ssize_t>(script.size())) held_ = wait_for("held");
  }
  ~DatabaseHolder() { let_go(); }
  DatabaseHolder(const DatabaseHolder&) = delete;
  DatabaseHolder& operator=(const DatabaseHolder&) = delete;

  // The transaction was begun and answers: nobody else can read t.db.
  bool held() const { return held_; }
  const std::string& output() const { return seen_; }

  void let_go() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        usleep(10000);
      }
    }
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      const ssize_t got = read(out_, buf, sizeof buf);
      if (got <= 0) return false;
      seen_.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool held_ = false;
  std::string seen_;
};

}  // namespace

TEST(OdbcTaskIncrements, OnSqliteAnOpenOfADatabaseAnotherProgramHoldsWaitsAboutWaitlockThenGivesError0) {
  constexpr int kWaitlock = 2;
  OdbcSetup s = counters_setup(0);
  s.prm = "PRM WAITLOCK=" + std::to_string(kWaitlock) + "\n";
  OdbcFixture f(s);
  const std::string program =
      "10 OPEN (1,OPT=\"LINK\",ERR=50)\"CNTL\"\n"
      "20 READ (1,KEY=\"K1  \",ERR=60)K$,A\n"
      "30 PRINT \"GOT\"+STR(A); END\n"
      "50 PRINT \"OBUSY\"+STR(ERR); END\n"
      "60 PRINT \"RBUSY\"+STR(ERR)\n"
      "RUN\n";
  {
    DatabaseHolder holder(f.dir() + "/t.db");
    ASSERT_TRUE(holder.held()) << holder.output();
    const auto t0 = std::chrono::steady_clock::now();
    const KbasicRun r = f.run(program, {}, 120);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(shows(r, "OBUSY0")) << r.out << r.err;
    EXPECT_FALSE(shows(r, "GOT")) << r.out;
    // The whole run, the DEV line's connection to the data source among
    // it, waits about WAITLOCK, not the driver's own 100 s.
    EXPECT_LT(waited, std::chrono::seconds(kWaitlock * 3 + 10));
  }
  // Let go, the same program opens and reads at once.
  const KbasicRun r = f.run(program);
  EXPECT_TRUE(shows(r, "GOT0")) << r.out << r.err;
}
