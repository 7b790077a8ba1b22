// Two kbasic tasks on one INDEXED file in a directory of their own: a held
// record makes the other task's READ wait for WAITLOCK and fail with error
// 0; LOCK keeps the other task out; concurrent EXTRACT/WRITE increments of
// one record lose no update; a writer killed mid-run leaves files that a
// new task opens and reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::Clock;
using kbtask::has;
using kbtask::Task;
using kbtask::task_dir;

}  // namespace

TEST(TwoTasks, AHeldRecordMakesTheOtherReadWaitAndFailBusy) {
  const std::string dir = task_dir(2);
  Task a(dir);
  ASSERT_TRUE(a.run("INDEXED \"SHARED\",10,20"));
  ASSERT_TRUE(a.run("OPEN (1)\"SHARED\""));
  ASSERT_TRUE(a.run("WRITE (1,IND=0)\"FIRST\""));
  std::string out;
  ASSERT_TRUE(a.run("EXTRACT (1,IND=0)A$", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;

  Task b(dir);
  ASSERT_TRUE(b.run("OPEN (1)\"SHARED\""));
  const auto start = Clock::now();
  ASSERT_TRUE(b.run("READ (1,IND=0)A$", &out, 30));
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  EXPECT_GE(waited, 1.5);  // WAITLOCK=2
  EXPECT_LT(waited, 10.0);

  // Released by A's next request on the record, the record reads.
  ASSERT_TRUE(a.run("READ (1,IND=0)A$"));
  Task c(dir);
  ASSERT_TRUE(c.run("OPEN (1)\"SHARED\""));
  ASSERT_TRUE(c.run("READ (1,IND=0)A$"));
  ASSERT_TRUE(c.run("PRINT A$", &out));
  EXPECT_TRUE(has(out, "FIRST")) << out;
}

TEST(TwoTasks, LockKeepsTheOtherTaskOut) {
  const std::string dir = task_dir(1);
  Task a(dir);
  ASSERT_TRUE(a.run("INDEXED \"LOCKED\",10,20"));
  ASSERT_TRUE(a.run("OPEN (1)\"LOCKED\""));
  ASSERT_TRUE(a.run("WRITE (1,IND=0)\"MINE\""));
  std::string out;
  ASSERT_TRUE(a.run("LOCK (1)", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;

  Task b(dir);
  ASSERT_TRUE(b.run("OPEN (1)\"LOCKED\"", &out));
  std::string read_out;
  ASSERT_TRUE(b.run("READ (1,IND=0)A$", &read_out));
  // Either the open or the read is refused as busy.
  EXPECT_TRUE(has(out + read_out, "!ERROR=0 ")) << out << read_out;

  ASSERT_TRUE(a.run("UNLOCK (1)"));
  Task c(dir);
  ASSERT_TRUE(c.run("OPEN (1)\"LOCKED\""));
  ASSERT_TRUE(c.run("READ (1,IND=0)A$"));
  ASSERT_TRUE(c.run("PRINT A$", &out));
  EXPECT_TRUE(has(out, "MINE")) << out;
}

TEST(TwoTasks, ConcurrentIncrementsLoseNoUpdate) {
  const std::string dir = task_dir(15);
  constexpr int kEach = 1000;
  {
    Task setup(dir);
    ASSERT_TRUE(setup.run("INDEXED \"COUNT\",1,20"));
    ASSERT_TRUE(setup.run("OPEN (1)\"COUNT\""));
    ASSERT_TRUE(setup.run("WRITE (1,IND=0)0"));
    ASSERT_TRUE(setup.run("CLOSE (1)"));
  }
  const std::vector<std::string> program = {
      "10 OPEN (1)\"COUNT\"",
      "20 FOR I=1 TO " + std::to_string(kEach),
      "30 EXTRACT (1,IND=0)N",
      "40 WRITE (1,IND=0)N+1",
      "50 NEXT I",
      "60 PRINT \"DONE\"",
  };
  Task a(dir), b(dir);
  for (const auto& l : program) {
    a.type(l);
    b.type(l);
  }
  const auto start = Clock::now();
  a.type("RUN");
  b.type("RUN");
  EXPECT_TRUE(a.wait_for("DONE", 120)) << a.output();
  EXPECT_TRUE(b.wait_for("DONE", 120)) << b.output();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_FALSE(has(a.output(), "!ERROR")) << a.output();
  EXPECT_FALSE(has(b.output(), "!ERROR")) << b.output();

  Task check(dir);
  ASSERT_TRUE(check.run("OPEN (1)\"COUNT\""));
  ASSERT_TRUE(check.run("READ (1,IND=0)N"));
  std::string out;
  ASSERT_TRUE(check.run("PRINT N", &out));
  EXPECT_TRUE(has(out, " " + std::to_string(2 * kEach) + "\n")) << out << " after " << took << " s";
}

TEST(TwoTasks, AWriterKilledMidRunLeavesReadableFiles) {
  const std::string dir = task_dir(2);
  {
    Task setup(dir);
    ASSERT_TRUE(setup.run("INDEXED \"JOURNAL\",2000,40"));
    ASSERT_TRUE(setup.run("DIRECT \"BYKEY\",8,2000,40"));
  }
  Task writer(dir);
  for (const std::string& l : {
           std::string("10 OPEN (1)\"JOURNAL\""),
           std::string("20 OPEN (2)\"BYKEY\""),
           std::string("30 FOR I=0 TO 1999"),
           std::string("40 WRITE (1,IND=I)\"RECORD\",I"),
           std::string("50 WRITE (2,KEY=STR(I:\"00000000\"))\"KEYED\",I"),
           std::string("55 IF I=0 THEN PRINT \"WROTE\""),
           std::string("60 NEXT I"),
           std::string("70 GOTO 30"),
           std::string("RUN"),
       })
    writer.type(l);
  // Killed while it writes, however slowly the host starts it.
  ASSERT_TRUE(writer.wait_for("WROTE", 60)) << writer.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writer.kill_now();
  EXPECT_EQ(writer.finish(), 128 + SIGKILL);

  Task reader(dir);
  std::string out;
  ASSERT_TRUE(reader.run("OPEN (1)\"JOURNAL\"", &out));
  ASSERT_TRUE(reader.run("READ (1,IND=0)A$,N", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  ASSERT_TRUE(reader.run("PRINT A$", &out));
  EXPECT_TRUE(has(out, "RECORD")) << out;
  ASSERT_TRUE(reader.run("OPEN (2)\"BYKEY\"", &out));
  ASSERT_TRUE(reader.run("READ (2,KEY=\"00000000\")A$,N", &out));
  // The keyed file either reads or says what is wrong with it.
  if (!has(out, "!ERROR")) {
    ASSERT_TRUE(reader.run("PRINT A$", &out));
    EXPECT_TRUE(has(out, "KEYED")) << out;
  } else {
    EXPECT_TRUE(has(out, "!ERROR=")) << out;
  }
  EXPECT_EQ(reader.finish(), 0) << reader.output();
}

TEST(TwoTasks, EraseAndRenameOfAFileAnotherTaskHasOpenFailBusy) {
  // The same name on two disks: ERASE takes the first disk's file only, and
  // when that one is in use by another task it fails there, leaving both.
  const std::string dir = make_temp_dir();
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/d1'").c_str()), 0);
  filetest::write_text(dir + "/IPLINPUT.TXT",
                       "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=1,STACK=2048\nDEV T0,7,0,0,0,0,0,CON\n"
                       "DEV D0,1,0,,0,0,0,.\nDEV D1,1,0,,0,0,0,d1\nIPL 0,255,\nEND\n");
  filetest::write_text(dir + "/TERMINAL", "");
  Task holder(dir);
  ASSERT_TRUE(holder.run("INDEXED \"TWIN\",10,20,0,0"));
  ASSERT_TRUE(holder.run("INDEXED \"TWIN\",10,20,1,0"));
  ASSERT_TRUE(holder.run("INDEXED \"SPARE\",10,20,1,0"));
  ASSERT_TRUE(holder.run("OPEN (1)\"TWIN\""));  // the one on D0

  Task other(dir);
  std::string out;
  ASSERT_TRUE(other.run("ERASE \"TWIN\"", &out));
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  EXPECT_TRUE(filetest::exists(dir + "/TWIN"));
  EXPECT_TRUE(filetest::exists(dir + "/d1/TWIN"));
  ASSERT_TRUE(other.run("RENAME \"TWIN\",\"MOVED\"", &out));
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  EXPECT_TRUE(filetest::exists(dir + "/TWIN"));

  ASSERT_TRUE(holder.run("CLOSE (1)"));
  holder.finish();
  ASSERT_TRUE(other.run("ERASE \"TWIN\"", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  EXPECT_FALSE(filetest::exists(dir + "/TWIN"));
  EXPECT_TRUE(filetest::exists(dir + "/d1/TWIN"));  // the second disk's file stays
  ASSERT_TRUE(other.run("ERASE \"TWIN\"", &out));   // now the one on D1
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  EXPECT_FALSE(filetest::exists(dir + "/d1/TWIN"));
}

// A channel that moves its hold from one record to another with a second
// locking read keeps the second record held against the other task, on
// every kind of file; once it reads on without a lock, the record is free.
TEST(TwoTasks, ALockingReadOfAnotherRecordHoldsThatRecord) {
  struct Kind {
    const char* create;
    const char* fill;      // writes record %d (key "K%d")
    const char* hold0;     // holds record 0
    const char* hold1;     // then record 1 (the lock under test)
    const char* read1;     // the other task's read of record 1
  };
  const Kind kinds[] = {
      {"INDEXED \"F\",10,20", "WRITE (1,IND=%d)\"K%d\"", "EXTRACT (1,IND=0)A$",
       "EXTRACT (1,IND=1)A$", "READ (1,IND=1)A$"},
      {"DIRECT \"F\",2,20,20", "WRITE (1,KEY=\"K%d\")\"K%d\"",
       "EXTRACT (1,KEY=\"K0\")A$", "EXTRACT (1,KEY=\"K1\")A$", "READ (1,KEY=\"K1\")A$"},
      {"DIRECT \"F\",2,0,20", "WRITE (1,KEY=\"K%d\")\"K%d\"",
       "EXTRACT (1,KEY=\"K0\")A$", "EXTRACT RECORD (1,KEY=\"K1\")A$", "READ (1,KEY=\"K1\")A$"},
      {"KISAM \"F\",[1:2],20,10", "WRITE RECORD (1)\"K%d\"",
       "EXTRACT RECORD (1,KEY=\"K0\")A$", "EXTRACT RECORD (1,KEY=\"K1\")A$", "READ RECORD (1,KEY=\"K1\")A$"},
      {"MSORT \"F\",[1:2],20,10", "WRITE RECORD (1)\"K%d\"",
       "EXTRACT RECORD (1,KEY=\"K0\")A$", "EXTRACT RECORD (1,KEY=\"K1\")A$", "READ RECORD (1,KEY=\"K1\")A$"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.create);
    const std::string dir = task_dir(0);
    Task a(dir), b(dir);
    std::string out;
    std::vector<std::string> lines = {k.create, "OPEN (1)\"F\""};
    for (int i = 0; i < 3; ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, k.fill, i, i);
      lines.push_back(buf);
    }
    for (const char* l : {"CLOSE (1)", "OPEN (1)\"F\"", k.hold0, k.hold1}) lines.push_back(l);
    for (const std::string& line : lines) {
      ASSERT_TRUE(a.run(line, &out));
      EXPECT_FALSE(has(out, "!ERROR")) << line << "\n" << out;
    }
    ASSERT_TRUE(b.run("OPEN (1)\"F\"", &out));
    ASSERT_TRUE(b.run(k.read1, &out));
    EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
    // Record 0 was given back by the move.
    ASSERT_TRUE(b.run(k.hold0, &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
    ASSERT_TRUE(b.run("CLOSE (1)", &out));
    ASSERT_TRUE(a.run("CLOSE (1)", &out));
    ASSERT_TRUE(b.run("OPEN (1)\"F\"", &out));
    ASSERT_TRUE(b.run(k.read1, &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
  }
}
