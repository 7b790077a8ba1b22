// Two kbasic tasks on one B-tree file: a held record makes the other
// task's READ wait for WAITLOCK and fail with error 0, concurrent
// EXTRACT/WRITE increments lose nothing, and a writer killed at random
// points leaves a file that opens and reads (records, or error 7).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/channels/btree_checker.h"
#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

using kbtask::Clock;
using kbtask::has;
using kbtask::Task;
using kbtask::task_dir;

// Task a keeps ONE through EXTRACT while b tries a READ of it twice: once while it is held, which
// must use up the wait, and once after a has moved on, which must succeed.
TEST(BtreeTwoTasks, AHeldRecordMakesTheOtherReadWaitAndFailBusy) {
  const std::string dir = task_dir(2);
  Task a(dir);
  ASSERT_TRUE(a.run("DIRECT \"SHARED\",10,0,20"));
  ASSERT_TRUE(a.run("OPEN (1)\"SHARED\""));
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"ONE\")\"FIRST\""));
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"TWO\")\"SECOND\""));
  std::string out;
  ASSERT_TRUE(a.run("EXTRACT (1,KEY=\"ONE\")A$", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;

  Task b(dir);
  ASSERT_TRUE(b.run("OPEN (1)\"SHARED\""));
  const auto start = Clock::now();
  // The statement is expected to fail, so the assertion only demands that the command came back;
  // the error itself is looked for in the printed text.
  ASSERT_TRUE(b.run("READ (1,KEY=\"ONE\")A$", &out, 30));
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  EXPECT_GE(waited, 1.5);  // WAITLOCK=2
  EXPECT_LT(waited, 10.0);
  // Other records stay free.
  ASSERT_TRUE(b.run("READ (1,KEY=\"TWO\")A$", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;

  ASSERT_TRUE(a.run("READ (1,KEY=\"TWO\")A$"));  // releases ONE
  ASSERT_TRUE(b.run("READ (1,KEY=\"ONE\")A$", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  // A$ in b last held SECOND from key TWO, so FIRST can only come from the READ that followed the
  // release.
  ASSERT_TRUE(b.run("PRINT A$", &out));
  EXPECT_TRUE(has(out, "FIRST")) << out;
}

TEST(BtreeTwoTasks, ConcurrentIncrementsLoseNoUpdate) {
  const std::string dir = task_dir(15);
  constexpr int kEach = 1000;
  {
    Task setup(dir);
    ASSERT_TRUE(setup.run("DIRECT \"COUNT\",4,0,20"));
    ASSERT_TRUE(setup.run("OPEN (1)\"COUNT\""));
    ASSERT_TRUE(setup.run("WRITE (1,KEY=\"N\")0"));
    ASSERT_TRUE(setup.run("CLOSE (1)"));
  }
  // Each task also adds and removes keys of its own, so that the tree
  // changes under the other's feet.
  auto program = [&](const std::string& tag) {
    // N stays held from EXTRACT to WRITE; without that, both tasks could read the same N and one
    // increment would vanish. Own keys run from tag+0 to tag+49. At I=3 the REMOVE names key 21,
    // not yet written, and ERR=70 carries on with the loop.
    return std::vector<std::string>{
        "10 OPEN (1)\"COUNT\"",
        "20 FOR I=1 TO " + std::to_string(kEach),
        "30 EXTRACT (1,KEY=\"N\")N",
        "40 WRITE (1,KEY=\"N\")N+1",
        "50 WRITE (1,KEY=\"" + tag + "\"+STR(MOD(I,50)))I",
        "60 IF MOD(I,3)=0 THEN REMOVE (1,KEY=\"" + tag + "\"+STR(MOD(I*7,50)),ERR=70)",
        "70 NEXT I",
        "80 PRINT \"DONE\"",
    };
  };
  Task a(dir), b(dir);
  // Both programs are loaded before either RUN, so that the two loops overlap.
  for (const auto& l : program("A")) a.type(l);
  for (const auto& l : program("B")) b.type(l);
  a.type("RUN");
  b.type("RUN");
  EXPECT_TRUE(a.wait_for("DONE", 180)) << a.output();
  EXPECT_TRUE(b.wait_for("DONE", 180)) << b.output();
  EXPECT_FALSE(has(a.output(), "!ERROR")) << a.output();
  EXPECT_FALSE(has(b.output(), "!ERROR")) << b.output();

  Task check(dir);
  ASSERT_TRUE(check.run("OPEN (1)\"COUNT\""));
  ASSERT_TRUE(check.run("READ (1,KEY=\"N\")N"));
  std::string out;
  ASSERT_TRUE(check.run("PRINT N", &out));
  // The leading space and the newline pin the whole number: 2 * 1000 must print as 2000, and each
  // lost update would lower it.
  EXPECT_TRUE(has(out, " " + std::to_string(2 * kEach) + "\n")) << out;
  check.finish();
  // A right total doesn't prove a sound tree, so the raw bytes are checked too, once the checking
  // task has finished.
  EXPECT_EQ(btreecheck::check(filetest::read_bytes(dir + "/COUNT")).error, "");
}

TEST(BtreeTwoTasks, AWriterKilledAtRandomPointsLeavesAReadableFile) {
  // The fixed seed repeats the same delays on each run, though where the kill lands in the
  // writer's work still varies.
  std::mt19937 rng(20);
  for (int round = 0; round < 6; ++round) {
    const std::string dir = task_dir(2);
    {
      Task setup(dir);
      ASSERT_TRUE(setup.run("DIRECT \"BYKEY\",8,0,40"));
    }
    Task writer(dir);
    // X=7 gives 117649 first, hence key 00000649 and no REMOVE. When X divides by 4, a missing key
    // jumps to the next number, while a removed one is written again at once.
    for (const std::string& l : {
             std::string("10 OPEN (1)\"BYKEY\""),
             std::string("20 X=7"),
             std::string("30 X=MOD(X*16807,2147483647)"),
             std::string("40 K$=STR(MOD(X,3000):\"00000000\")"),
             std::string("50 IF MOD(X,4)=0 THEN REMOVE (1,KEY=K$,ERR=30)"),
             std::string("60 WRITE (1,KEY=K$)\"KEYED\",K$"),
             std::string("70 GOTO 30"),
             std::string("RUN"),
         })
      writer.type(l);
    // Sleeps 200 to 1099 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 900));
    writer.kill_now();
    // 128 plus signal 9 shows that the kill ended the writer, not an exit of its own.
    EXPECT_EQ(writer.finish(), 128 + 9);

    Task reader(dir);
    for (const std::string& l : {
             std::string("10 OPEN (1,ERR=80)\"BYKEY\""),
             std::string("20 READ (1,END=90,ERR=80)A$,K$"),
             std::string("30 IF A$<>\"KEYED\" THEN PRINT \"WRONG \",A$"),
             std::string("40 GOTO 20"),
             std::string("80 PRINT \"ERROR \",ERR"),
             std::string("85 END"),
             std::string("90 PRINT \"END\""),
         })
      reader.type(l);
    std::string out;
    ASSERT_TRUE(reader.run("RUN", &out, 60)) << reader.output();
    EXPECT_TRUE(has(out, "END\n") || has(out, "ERROR  7")) << out;
    EXPECT_FALSE(has(out, "WRONG")) << out;
    EXPECT_EQ(reader.finish(), 0) << reader.output();
  }
}
