// Two kbasic tasks on one ISAM pair: a record one task holds makes the
// other's READ wait for WAITLOCK and fail with error 0; EXTRACT/WRITE
// increments from both lose nothing; ERASE of a pair the other task has
// open fails busy and keeps both files; a writer killed at a random point
// leaves a pair that reopens and reads in every sort.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <random>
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

TEST(IsamTwoTasks, AnExtractMakesTheOtherReadWaitAndFailBusy) {
  const std::string dir = task_dir(2);
  Task a(dir);
  ASSERT_TRUE(a.run("KISAM \"SHARED.IDX\",[1:2],100,10"));
  ASSERT_TRUE(a.run("OPEN (1)\"SHARED.IDX\""));
  ASSERT_TRUE(a.run("WRITE RECORD (1)\"B1aaaaaaaa\""));
  std::string out;
  ASSERT_TRUE(a.run("EXTRACT RECORD (1,KEY=\"B1\")A$", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;

  Task b(dir);
  ASSERT_TRUE(b.run("OPEN (1)\"SHARED.IDX\""));
  const auto start = Clock::now();
  ASSERT_TRUE(b.run("READ RECORD (1,KEY=\"B1\")A$", &out, 30));
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  EXPECT_GE(waited, 1.5);  // WAITLOCK=2
  EXPECT_LT(waited, 10.0);

  // A's next request releases the record.
  ASSERT_TRUE(a.run("READ RECORD (1,KEY=\"B1\")A$"));
  ASSERT_TRUE(b.run("READ RECORD (1,KEY=\"B1\")A$", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  ASSERT_TRUE(b.run("PRINT A$", &out));
  EXPECT_TRUE(has(out, "B1aaaaaaaa")) << out;
}

TEST(IsamTwoTasks, ConcurrentIncrementsLoseNothing) {
  const std::string dir = task_dir(15);
  constexpr int kEach = 1000;
  {
    Task setup(dir);
    ASSERT_TRUE(setup.run("MSORT \"COUNT.IDX\",[1:2],\"BYVALUE\":[3:8],100,10"));
    ASSERT_TRUE(setup.run("OPEN (1)\"COUNT.IDX\""));
    ASSERT_TRUE(setup.run("WRITE RECORD (1)\"C1\"+STR(0:\"00000000\")"));
    ASSERT_TRUE(setup.run("CLOSE (1)"));
  }
  const std::vector<std::string> program = {
      "10 OPEN (1)\"COUNT.IDX\"",
      "20 FOR I=1 TO " + std::to_string(kEach),
      "30 EXTRACT RECORD (1,KEY=\"C1\")R$",
      "40 WRITE RECORD (1)\"C1\"+STR(NUM(R$(3,8))+1:\"00000000\")",
      "50 NEXT I",
      "60 PRINT \"DONE\"",
  };
  kbtask::run_side_by_side(dir, program, program, 60);

  Task check(dir);
  ASSERT_TRUE(check.run("OPEN (1)\"COUNT.IDX\""));
  std::string out;
  ASSERT_TRUE(check.run("READ RECORD (1,KEY=\"C1\")R$"));
  ASSERT_TRUE(check.run("PRINT R$", &out));
  EXPECT_TRUE(has(out, "C100002000")) << out;
  // The second sort moved with every rewrite: it holds the one record.
  ASSERT_TRUE(check.run("READ RECORD (1,SRT=\"BYVALUE\")R$", &out));
  ASSERT_TRUE(check.run("READ RECORD (1)R$", &out));
  EXPECT_TRUE(has(out, "!ERROR=2 ")) << out;
}

TEST(IsamTwoTasks, EraseOfAPairTheOtherTaskHasOpenFailsBusy) {
  const std::string dir = task_dir(1);
  Task holder(dir);
  ASSERT_TRUE(holder.run("KISAM \"HELD.IDX\",[1:2],100,10"));
  ASSERT_TRUE(holder.run("OPEN (1)\"HELD.IDX\""));
  Task other(dir);
  std::string out;
  ASSERT_TRUE(other.run("ERASE \"HELD.IDX\"", &out));
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  EXPECT_TRUE(filetest::exists(dir + "/HELD.IDX"));
  EXPECT_TRUE(filetest::exists(dir + "/HELD.dat"));
  ASSERT_TRUE(other.run("INITFILE \"HELD.IDX\"", &out));
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  ASSERT_TRUE(other.run("LOCK (2)", &out));  // nothing open on 2: an error, not a hang
  // The holder's last CLOSE releases the pair although its descriptor
  // stays open for reuse; a second channel keeps it held until it closes.
  ASSERT_TRUE(holder.run("OPEN (2)\"HELD.IDX\""));
  ASSERT_TRUE(holder.run("CLOSE (1)"));
  ASSERT_TRUE(other.run("ERASE \"HELD.IDX\"", &out));
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  ASSERT_TRUE(holder.run("CLOSE (2)"));
  ASSERT_TRUE(other.run("ERASE \"HELD.IDX\"", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  EXPECT_FALSE(filetest::exists(dir + "/HELD.IDX"));
  EXPECT_FALSE(filetest::exists(dir + "/HELD.dat"));
  holder.finish();
}

TEST(IsamTwoTasks, AWriterKilledAtRandomLeavesAPairThatReadsInEverySort) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3; ++round) {
    const std::string dir = task_dir(2);
    {
      Task setup(dir);
      ASSERT_TRUE(setup.run("MSORT \"KILLED.IDX\",[1:6],\"BYNAME\":[7:10],\"BYTOWN\":[17:4]:\"D\",0,40"));
    }
    Task writer(dir);
    for (const std::string& l : {
             std::string("10 OPEN (1)\"KILLED.IDX\""),
             std::string("20 FOR I=0 TO 99999"),
             std::string("30 K$=STR(MOD(I*7919,5000):\"000000\")"),
             std::string("40 WRITE RECORD (1)K$+STR(I:\"0000000000\")+STR(MOD(I,97):\"0000\")"),
             std::string("50 IF MOD(I,3)=0 THEN REMOVE (1,KEY=STR(MOD(I*13,5000):\"000000\"),ERR=60)"),
             std::string("60 NEXT I"),
             std::string("RUN"),
         })
      writer.type(l);
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 900));
    writer.kill_now();
    EXPECT_EQ(writer.finish(), 128 + SIGKILL);

    Task reader(dir);
    std::string out;
    ASSERT_TRUE(reader.run("OPEN (1)\"KILLED.IDX\"", &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
    for (const char* sort : {"0", "BYNAME", "BYTOWN"}) {
      const std::string name(sort);
      const std::vector<std::string> walk = {
          "10 CLOSE (1)",
          "12 OPEN (1)\"KILLED.IDX\"",
          "15 N=0",
          "20 READ RECORD (1,SRT=\"" + name + "\",END=60,ERR=70)R$",
          "30 N=N+1",
          "40 READ RECORD (1,END=60,ERR=70)R$",
          "50 GOTO 30",
          "60 PRINT \"WALKED-" + name + "\",N",
          "65 END",
          "70 PRINT \"FAILED\",ERR",
          "RUN",
      };
      for (const auto& l : walk) reader.type(l);
      EXPECT_TRUE(reader.wait_for("WALKED-" + name, 30)) << reader.output();
    }
    EXPECT_FALSE(has(reader.output(), "FAILED")) << reader.output();
  }
}

TEST(IsamTwoTasks, TheDataFileEndsAtItsRecordsOnceTheLastTaskCloses) {
  const std::string dir = task_dir(1);
  Task a(dir);
  ASSERT_TRUE(a.run("KISAM \"GROWN.IDX\",[1:2],10,10"));
  ASSERT_TRUE(a.run("OPEN (1)\"GROWN.IDX\""));
  ASSERT_TRUE(a.run("WRITE RECORD (1)\"B1aaaaaaaa\""));
  Task b(dir);
  ASSERT_TRUE(b.run("OPEN (1)\"GROWN.IDX\""));
  ASSERT_TRUE(b.run("WRITE RECORD (1)\"B2bbbbbbbb\""));
  // The first task's CLOSE leaves the file as the second one holds it, so
  // the second goes on writing and reading.
  ASSERT_TRUE(a.run("CLOSE (1)"));
  std::string out;
  ASSERT_TRUE(b.run("WRITE RECORD (1)\"B3cccccccc\"", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  ASSERT_TRUE(b.run("READ RECORD (1,KEY=\"B1\")R$; READ RECORD (1)S$; READ RECORD (1)T$; PRINT R$+S$+T$", &out));
  EXPECT_TRUE(has(out, "B1aaaaaaaaB2bbbbbbbbB3cccccccc")) << out;
  ASSERT_TRUE(b.run("CLOSE (1)"));
  const auto d = filetest::read_bytes(dir + "/GROWN.dat");
  EXPECT_EQ(std::string(d.begin(), d.end()), "B1aaaaaaaa\nB2bbbbbbbb\nB3cccccccc\n");
  a.finish();
  b.finish();
}

// A task writing alone keeps the pair's file lock between its requests; a
// task that opens the pair meanwhile still gets its turn at once, reads
// whole records, and its WRITE reaches the writer, which stops at it.
TEST(IsamTwoTasks, ATaskOpeningAPairWrittenWithoutPauseGetsItsTurn) {
  const std::string dir = task_dir(2);
  {
    Task setup(dir);
    ASSERT_TRUE(setup.run("KISAM \"FLOW.IDX\",[1:6],1000000,18"));
  }
  Task writer(dir);
  for (const std::string& l : {
           std::string("10 OPEN (1)\"FLOW.IDX\"; PRINT \"STARTED\""),
           std::string("20 FOR I=1 TO 999999"),
           std::string("30 LET K$=STR(I:\"000000\"); WRITE RECORD (1)K$+K$+K$"),
           std::string("40 IF MOD(I,200)=0 THEN READ RECORD (1,KEY=\"STOP00\",DOM=50)R$; GOTO 60"),
           std::string("50 NEXT I"),
           std::string("60 PRINT \"DONE \",STR(I)"),
           std::string("RUN"),
       })
    writer.type(l);
  ASSERT_TRUE(writer.wait_for("STARTED", 30)) << writer.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Task reader(dir);
  for (const std::string& l : {
           std::string("10 OPEN (1)\"FLOW.IDX\"; LET T=0"),
           std::string("20 FOR J=1 TO 300"),
           std::string("30 READ RECORD (1,END=60)R$"),
           std::string("40 IF R$(1,6)<>R$(7,6) OR R$(1,6)<>R$(13,6) THEN LET T=T+1"),
           std::string("50 NEXT J"),
           std::string("60 WRITE RECORD (1)\"STOP00xxxxxxxxxxxx\"; PRINT \"CHECKED \",STR(J),\" \",STR(T)"),
           std::string("RUN"),
       })
    reader.type(l);
  EXPECT_TRUE(reader.wait_for("CHECKED 301 0", 60)) << reader.output();
  EXPECT_TRUE(writer.wait_for("DONE ", 60)) << writer.output();
  EXPECT_FALSE(has(writer.output(), "DONE 1000000")) << writer.output();
  EXPECT_FALSE(has(writer.output(), "!ERROR")) << writer.output();
  EXPECT_FALSE(has(reader.output(), "!ERROR")) << reader.output();
}

// A task stopped while it keeps the pair's file lock (stopped by a signal in
// the middle of its writes) never lets it go; another task's OPEN then
// fails busy after the lock wait instead of waiting for ever, and gets in
// once the stopped task goes on.
TEST(IsamTwoTasks, ATaskStoppedWhileItKeepsTheFileLockMakesTheOtherBusyNotHung) {
  const std::string dir = task_dir(2);
  {
    Task setup(dir);
    ASSERT_TRUE(setup.run("KISAM \"HALT.IDX\",[1:6],1000000,18"));
  }
  Task writer(dir);
  for (const std::string& l : {
           std::string("10 OPEN (1)\"HALT.IDX\"; PRINT \"STARTED\""),
           std::string("20 FOR I=1 TO 999999"),
           std::string("30 LET K$=STR(I:\"000000\"); WRITE RECORD (1)K$+K$+K$"),
           std::string("40 NEXT I"),
           std::string("RUN"),
       })
    writer.type(l);
  ASSERT_TRUE(writer.wait_for("STARTED", 30)) << writer.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writer.signal_task(SIGSTOP);
  Task reader(dir);
  std::string out;
  const auto start = Clock::now();
  const bool answered = reader.run("OPEN (1)\"HALT.IDX\"; READ RECORD (1,KEY=\"000001\")A$", &out, 40);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  writer.signal_task(SIGCONT);
  ASSERT_TRUE(answered) << reader.output();
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  EXPECT_LT(waited, 15.0);
  ASSERT_TRUE(reader.run("OPEN (1)\"HALT.IDX\"; READ RECORD (1,KEY=\"000001\")A$; PRINT A$", &out, 40));
  EXPECT_TRUE(has(out, "000001000001000001")) << out;
  writer.kill_now();
}

// One task writes new keys inside a transaction while another writes its
// own new keys into the same pair without one, both at once: every record
// of both reads back by its key, with its own bytes, once the transaction
// has committed. Each write of the transaction holds the pair's file lock
// from its before-image read to its change, and no request of either task
// changes the pair without holding it.
TEST(IsamTwoTasks, KeysWrittenInATransactionAndAlongsideAllReadBack) {
  struct Case {
    const char* name;
    const char* create;
    int commit_every;  // 0: the whole run is one transaction
  };
  const Case kCases[] = {
      {"kisam one transaction", "KISAM \"F\",[1:6],20000,30", 0},
      {"kisam commit every 200", "KISAM \"F\",[1:6],20000,30", 200},
      {"msort one transaction", "MSORT \"F\",[1:6],20000,30", 0},
      {"msort commit every 200", "MSORT \"F\",[1:6],20000,30", 200},
  };
  constexpr int kEach = 3000;
  constexpr int kRounds = 25;
  const std::string each = std::to_string(kEach);
  for (const Case& c : kCases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      const std::string dir = task_dir(2);
      {
        Task setup(dir);
        ASSERT_TRUE(setup.run(c.create));
      }
      const std::string commit = c.commit_every == 0 ? "REM"
                                                     : "IF MOD(I," + std::to_string(c.commit_every) +
                                                           ")=0 THEN COMMIT; TRANSACTION BEGIN";
      const std::vector<std::string> in_transaction = {
          "10 TRANSACTION BEGIN; OPEN (2)\"F\"",
          "20 FOR I=1 TO " + each + "; K$=STR(500000+I:\"000000\"); WRITE RECORD (2)K$+\"C\"+K$",
          "30 " + commit,
          "40 NEXT I; COMMIT; PRINT \"DONE\"",
      };
      const std::vector<std::string> alongside = {
          "10 OPEN (2)\"F\"",
          "20 FOR I=1 TO " + each + "; K$=STR(600000+I:\"000000\"); WRITE RECORD (2)K$+\"C\"+K$; NEXT I",
          "40 PRINT \"DONE\"",
      };
      kbtask::run_side_by_side(dir, in_transaction, alongside, 60);
      Task check(dir);
      for (const std::string& l : std::vector<std::string>{
               "10 OPEN (2)\"F\"; N=0",
               "20 FOR B=500000 TO 600000 STEP 100000; FOR I=1 TO " + each + "; K$=STR(B+I:\"000000\")",
               "30 READ RECORD (2,KEY=K$,ERR=50)A$; IF A$(1,13)=K$+\"C\"+K$ THEN GOTO 60",
               "50 N=N+1; IF N<4 THEN PRINT \"LOST \",K$",
               "60 NEXT I; NEXT B; PRINT \"LOST TOTAL=\"+STR(N)"})
        check.type(l);
      std::string out;
      ASSERT_TRUE(check.run("RUN", &out, 120));
      EXPECT_TRUE(has(out, "LOST TOTAL=0\n")) << out;
      if (HasFailure()) return;
    }
  }
}
