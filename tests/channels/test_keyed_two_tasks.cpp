// Two kbasic tasks on one keyed file, a classic DIRECT file and a B-tree file
// (DIRECT without a capacity): what one task writes, removes or rewrites,
// the other task's very next request sees, although each keeps the file's
// index blocks in memory between requests; concurrent keyed increments and
// new keys from both tasks lose no update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::has;
using kbtask::Task;
using kbtask::task_dir;

struct Kind {
  const char* name;
  const char* create;
};
const Kind kKinds[] = {
    {"classic", "DIRECT \"KEYS\",8,1000,30"},
    {"btree", "DIRECT \"KEYS\",8,0,30"},
};

using kbtask::printed;

using kbtask::run_side_by_side;

}  // namespace

// Runs a program in a task of its own, which then ends.
void run_program(const std::string& dir, const std::vector<std::string>& lines) {
  Task t(dir);
  for (const std::string& l : lines) t.type(l);
  std::string out;
  EXPECT_TRUE(t.run("RUN", &out));
  EXPECT_FALSE(has(t.output(), "!ERROR")) << t.output();
}

TEST(KeyedTwoTasks, EachRequestSeesTheOtherTasksChanges) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string dir = task_dir(2);
    Task a(dir), b(dir);
    ASSERT_TRUE(a.run(k.create));
    run_program(dir, {"10 OPEN (1)\"KEYS\"", "20 FOR I=1 TO 60", "30 WRITE (1,KEY=STR(I*10:\"00000000\"))\"OLD\",I",
                      "40 NEXT I"});
    ASSERT_TRUE(a.run("OPEN (1)\"KEYS\""));
    ASSERT_TRUE(a.run("READ (1,KEY=\"00000100\")A$,N"));
    EXPECT_TRUE(has(printed(a, "PRINT A$,N"), "OLD 10")) << a.output();

    ASSERT_TRUE(b.run("OPEN (1)\"KEYS\""));
    ASSERT_TRUE(b.run("WRITE (1,KEY=\"00000100\")\"NEW\",99"));
    ASSERT_TRUE(b.run("REMOVE (1,KEY=\"00000200\")"));
    run_program(dir, {"10 OPEN (1)\"KEYS\"", "20 FOR I=1 TO 40",
                      "30 WRITE (1,KEY=STR(I*10+5:\"00000000\"))\"ADDED\",I", "40 NEXT I"});

    // A's cached blocks are stale now: its next requests read what the
    // others left.
    ASSERT_TRUE(a.run("READ (1,KEY=\"00000100\")A$,N"));
    EXPECT_TRUE(has(printed(a, "PRINT A$,N"), "NEW 99")) << a.output();
    EXPECT_TRUE(has(printed(a, "READ (1,KEY=\"00000200\")A$"), "!ERROR=11")) << a.output();
    ASSERT_TRUE(a.run("READ (1,KEY=\"00000105\")A$,N"));
    EXPECT_TRUE(has(printed(a, "PRINT A$,N"), "ADDED 10")) << a.output();
    ASSERT_TRUE(a.run("READ (1,KEY=\"00000100\")A$"));
    EXPECT_TRUE(has(printed(a, "PRINT KEY(1)"), "00000105")) << a.output();
    EXPECT_TRUE(has(printed(a, "PRINT LKY(1)"), "00000600")) << a.output();

    // And the other way round, after A changes the file again.
    ASSERT_TRUE(a.run("REMOVE (1,KEY=\"00000105\")"));
    ASSERT_TRUE(a.run("WRITE (1,KEY=\"00000001\")\"FIRST\",1"));
    {
      Task c(dir);
      ASSERT_TRUE(c.run("OPEN (1)\"KEYS\""));
      EXPECT_TRUE(has(printed(c, "READ (1,KEY=\"00000105\")A$"), "!ERROR=11")) << c.output();
    }
    EXPECT_TRUE(has(printed(b, "PRINT FKY(1)"), "00000001")) << b.output();
    EXPECT_TRUE(has(printed(b, "READ (1,KEY=\"00000105\")A$"), "!ERROR=11")) << b.output();
    EXPECT_TRUE(has(printed(b, "READ (1,KEY=\"00000100\")A$; PRINT KEY(1)"), "00000110")) << b.output();

    // Records read in key order come in runs held between requests: B's
    // rewrite of the next one, and its removal of the one after, reach A's
    // next READs all the same.
    ASSERT_TRUE(a.run("READ (1,KEY=\"00000300\")A$; READ (1)A$"));
    ASSERT_TRUE(b.run("WRITE (1,KEY=\"00000310\")\"RUN\",77"));
    EXPECT_TRUE(has(printed(a, "READ (1)A$,N; PRINT A$,N"), "RUN 77")) << a.output();
    ASSERT_TRUE(b.run("REMOVE (1,KEY=\"00000315\")"));
    EXPECT_TRUE(has(printed(a, "READ (1)A$,N; PRINT A$,N"), "OLD 32")) << a.output();
  }
}

TEST(KeyedTwoTasks, ConcurrentKeyedIncrementsAndNewKeysLoseNothing) {
  constexpr int kEach = 300;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string dir = task_dir(2);
    {
      Task setup(dir);
      ASSERT_TRUE(setup.run(k.create));
      ASSERT_TRUE(setup.run("OPEN (1)\"KEYS\""));
      ASSERT_TRUE(setup.run("WRITE (1,KEY=\"COUNTER\")0"));
      ASSERT_TRUE(setup.run("CLOSE (1)"));
    }
    auto program = [&](const std::string& tag) {
      return std::vector<std::string>{
          "10 OPEN (1)\"KEYS\"",
          "20 FOR I=1 TO " + std::to_string(kEach),
          "30 EXTRACT (1,KEY=\"COUNTER\")N",
          "40 WRITE (1,KEY=\"COUNTER\")N+1",
          "50 WRITE (1,KEY=\"" + tag + "\"+STR(I:\"0000\"))I",
          "60 NEXT I",
          "70 PRINT \"DONE\"",
      };
    };
    run_side_by_side(dir, program("A"), program("B"));

    Task check(dir);
    ASSERT_TRUE(check.run("OPEN (1)\"KEYS\""));
    EXPECT_TRUE(has(printed(check, "READ (1,KEY=\"COUNTER\")N; PRINT N"), " " + std::to_string(2 * kEach) + "\n"))
        << check.output();
    // Every key either task wrote, in order, and nothing else.
    for (const char* l : {"10 READ (1,KEY=\"A\",DOM=20)X", "20 K$=KEY(1,END=50)", "30 IF K$>=\"C\" THEN GOTO 50",
                          "40 C=C+1; READ (1)X; GOTO 20", "50 PRINT \"KEYS\",C"})
      check.type(l);
    EXPECT_TRUE(has(printed(check, "RUN"), "KEYS " + std::to_string(2 * kEach))) << check.output();
  }
}

// A task writing in transactions gives the holes of the file written zeros
// when it first stores there, while another task writes its own new keys
// alongside without one: no key or record of either is lost.
TEST(KeyedTwoTasks, KeysWrittenInTransactionsAndAlongsideLoseNothing) {
  constexpr int kEach = 300;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string dir = task_dir(2);
    {
      Task setup(dir);
      ASSERT_TRUE(setup.run(k.create));
    }
    auto program = [&](const std::string& tag, bool transactions) {
      const std::string begin = transactions ? "TRANSACTION BEGIN" : "REM";
      const std::string commit = transactions ? "COMMIT" : "REM";
      return std::vector<std::string>{
          "10 " + begin,
          "20 OPEN (1)\"KEYS\"",
          "30 FOR I=1 TO " + std::to_string(kEach),
          "40 WRITE (1,KEY=\"" + tag + "\"+STR(I:\"0000\"))I",
          "50 IF MOD(I,10)=0 THEN " + commit + "; " + begin,
          "60 NEXT I",
          "70 " + commit,
          "80 PRINT \"DONE\"",
      };
    };
    run_side_by_side(dir, program("A", true), program("B", false));

    Task check(dir);
    ASSERT_TRUE(check.run("OPEN (1)\"KEYS\""));
    for (const char* l : {"10 READ (1,KEY=\"A\",DOM=20)X", "20 K$=KEY(1,END=50)", "40 C=C+1; READ (1)X; S=S+X; GOTO 20",
                          "50 PRINT \"KEYS\",C,\" SUM\",S"})
      check.type(l);
    EXPECT_TRUE(has(printed(check, "RUN"), "KEYS " + std::to_string(2 * kEach) + " SUM " +
                                               std::to_string(kEach * (kEach + 1))))
        << check.output();
  }
}

// A task that writes many keys grows the file ahead of its writes; another
// task with the file open meanwhile writes its own new keys into that
// growth, and every key of both reads back in a third task.
TEST(KeyedTwoTasks, AFileGrownAheadByOneTaskServesTheOther) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string dir = task_dir(2);
    Task b(dir);
    ASSERT_TRUE(b.run(k.create));
    ASSERT_TRUE(b.run("OPEN (1)\"KEYS\""));
    run_program(dir, {"10 OPEN (1)\"KEYS\"", "20 FOR I=1 TO 600", "30 WRITE (1,KEY=STR(I*10:\"00000000\"))\"A\",I",
                      "40 NEXT I", "50 CLOSE (1)"});
    for (const char* l : {"10 FOR I=1 TO 300", "20 WRITE (1,KEY=STR(I*10+5:\"00000000\"))\"B\",I",
                                 "30 NEXT I", "40 READ (1,KEY=\"00006000\")A$,N; PRINT A$,N"})
      b.type(l);
    EXPECT_TRUE(has(printed(b, "RUN"), "A 600")) << b.output();
    Task check(dir);
    ASSERT_TRUE(check.run("OPEN (1)\"KEYS\""));
    for (const char* l : {"10 C=0; READ (1,KEY=\"\",ERR=20)X$", "20 READ (1,END=40)X$,N", "30 C=C+1; GOTO 20",
                                 "40 PRINT \"KEYS\",C"})
      check.type(l);
    EXPECT_TRUE(has(printed(check, "RUN"), "KEYS 900")) << check.output();
  }
}
