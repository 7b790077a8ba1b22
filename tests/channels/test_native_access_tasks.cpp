// Two tasks on one file: a record one task holds makes the other's read
// wait and then fail with busy, or succeed once it is let go; and a task
// killed in the middle of its writes leaves files another task can read.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "channels/io_status.h"
#include "channels/os_file_host.h"
#include "support/elapsed.h"
#include "tests/channels/native_access_fixture.h"

namespace {

// Folds both ways a child can end into one number: an exit code comes back as it is, death by a
// signal as 100 plus the signal, so SIGKILL (9) gives 109. The children here exit with codes of 6
// or less, so the two ranges do not meet.
int wait_child(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Zero-padded to six digits, so numbered('K', 42) is "K000042": seven characters, the record and
// key length the killed-writer test uses.
std::string numbered(char tag, int n) {
  char b[16];
  std::snprintf(b, sizeof b, "%c%06d", tag, n);
  return b;
}

struct WaitlockSetting {
  // Initialized before the constructor's body runs, so it holds the old value; the destructor puts
  // that back even when a failed ASSERT leaves the test early.
  uint8_t saved = g_prm_waitlock;
  explicit WaitlockSetting(uint8_t s) { g_prm_waitlock = s; }
  ~WaitlockSetting() { g_prm_waitlock = saved; }
};

}  // namespace

TEST(NativeAccessTasks, RecordHeldByAnotherTaskMakesAReadWaitThenFailBusy) {
  const std::string dir = make_temp_dir();
  WaitlockSetting waitlock(1);
  g_task_slot = 3;
  TestChannel holder(dir + "/CUST");
  ASSERT_EQ(holder.create(kTypeIndexed, 0, 4, 10), 0u);
  ASSERT_EQ(holder.open_file(), 0u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(holder.write_record("r" + std::to_string(i)), 0u);
  std::string rec;
  ASSERT_EQ(holder.read_index(3, &rec, kStmtExtract), 0u);

  // The child is the second task. It reports only through its exit code, a different one for each
  // failed step, and leaves by _exit so that it never runs on into the parent's part of the test.
  // Its changes to globals stay in its own copy.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_task_slot = 7;
    TestChannel other(holder.path);
    if (other.open_file() != 0) _exit(1);
    std::string r;
    const auto t0 = std::chrono::steady_clock::now();
    if (other.read_index(3, &r) != kStatusFailBusy) _exit(2);
    const double waited = seconds_since(t0);
    // WAITLOCK is 1 here: under 0.8 seconds the read did not really wait, and the upper limit
    // leaves room for a loaded machine.
    if (waited < 0.8 || waited > 5) _exit(3);
    // Only record 3 is held, so its neighbour reads normally, "r4" filled with zeros to the record
    // length of 4. The explicit length keeps those zeros in the expected string.
    if (other.read_index(4, &r) != 0 || r != std::string("r4\0\0", 4)) _exit(4);
    // Without WAITLOCK the busy record fails at once.
    g_prm_waitlock = 0;
    const auto t1 = std::chrono::steady_clock::now();
    if (other.read_index(3, &r) != kStatusFailBusy || seconds_since(t1) > 0.5) _exit(6);
    g_prm_waitlock = 1;
    // A write of the held record is refused alike.
    other.block.position = 3;
    g_opt_ind = 1;
    if (other.write_record("xx") != kStatusFailBusy) _exit(5);
    _exit(0);
  }
  EXPECT_EQ(wait_child(pid), 0);

  // Once the holder lets go, the other task reads it at once.
  ASSERT_EQ(holder.send(kOpReleaseLock), 0u);
  const pid_t again = fork();
  ASSERT_GE(again, 0);
  if (again == 0) {
    g_task_slot = 7;
    TestChannel other(holder.path);
    std::string r;
    if (other.open_file() != 0) _exit(1);
    const auto t0 = std::chrono::steady_clock::now();
    // The limit is below the one second of WAITLOCK, so a read that sat out the whole wait would
    // fail here.
    if (other.read_index(3, &r) != 0 || seconds_since(t0) > 0.5) _exit(2);
    _exit(0);
  }
  EXPECT_EQ(wait_child(again), 0);
}

TEST(NativeAccessTasks, AWaitingReadSucceedsWhenTheHolderEnds) {
  const std::string dir = make_temp_dir();
  // Longer than the 600 ms the holder keeps the record, so the wait can end in success instead of
  // busy.
  WaitlockSetting waitlock(4);
  g_task_slot = 3;
  TestChannel reader(dir + "/KEYS");
  ASSERT_EQ(reader.create(kTypeSortDirect, 4, 8, 20), 0u);
  ASSERT_EQ(reader.open_file(), 0u);
  ASSERT_EQ(reader.write_record("alpha", "A"), 0u);
  ASSERT_EQ(reader.write_record("beta", "B"), 0u);

  // The pipe orders the two tasks: the child sends a byte once it holds the record, and the parent
  // does not start its read before that.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    g_task_slot = 9;
    TestChannel holder(reader.path);
    std::string r;
    if (holder.open_file() != 0 || holder.read_record(&r, "B", kStmtExtract) != 0) _exit(1);
    const ssize_t w = write(ready[1], "x", 1);
    (void)w;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    _exit(0);  // the task's end lets its records go
  }
  // With its own write end closed, the parent's read returns 0 if the child dies before sending,
  // instead of blocking forever.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  std::string rec;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.read_record(&rec, "B"), 0u);
  const double waited = seconds_since(t0);
  EXPECT_EQ(rec, std::string("beta\0\0\0\0", 8));
  // The clock starts after the byte arrives, so somewhat less than 600 ms may be left to wait; the
  // upper limit stays under the 4 seconds of WAITLOCK.
  EXPECT_GT(waited, 0.2);
  EXPECT_LT(waited, 3.5);
  EXPECT_EQ(wait_child(pid), 0);
}

// The writer dies at some point of a run of writes; every record the
// survivor reads is one the writer wrote whole, and the reading ends with
// end of file or a corruption report.
TEST(NativeAccessTasks, AWriterKilledMidRunLeavesReadableFiles) {
  const std::string dir = make_temp_dir();
  WaitlockSetting waitlock(1);
  struct Kind {
    const char* name;
    uint8_t type, key;
  };
  const Kind kinds[] = {{"SER", kTypeSerial, 0}, {"SRT", kTypeSortDirect, 7}, {"IDX", kTypeIndexed, 0}};
  const int delays_ms[] = {15, 60};
  for (const Kind& kind : kinds) {
    for (int delay : delays_ms) {
      SCOPED_TRACE(std::string(kind.name) + " killed after " + std::to_string(delay) + " ms");
      g_task_slot = 3;
      const std::string path = dir + "/" + kind.name + std::to_string(delay);
      TestChannel survivor(path);
      ASSERT_EQ(survivor.create(kind.type, kind.key, 7, 3000), 0u);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        g_task_slot = 11;
        TestChannel writer(path);
        if (writer.open_file() != 0) _exit(1);
        for (int i = 0; i < 3000; ++i) {
          // 1237 and 3000 share no factor, so each n from 0 to 2999 comes up exactly once: 0,
          // 1237, 2474, 711 and so on.
          const int n = (i * 1237) % 3000;  // keys in scattered order
          const std::string key = numbered('K', n);
          const uint32_t st = kind.type == kTypeSortDirect ? writer.write_record(numbered('R', n), key.c_str())
                              : kind.type == kTypeIndexed  ? writer.write_index(n, numbered('R', n))
                                                           : writer.write_record(numbered('R', i));
          if (st != 0) _exit(2);
        }
        _exit(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      // The child is not yet reaped, so its pid is still its own even if it has already finished;
      // that case gives code 0 below.
      kill(pid, SIGKILL);
      const int code = wait_child(pid);
      EXPECT_TRUE(code == 100 + SIGKILL || code == 0) << code;

      const uint32_t open_status = survivor.open_file();
      if (open_status != 0) {
        EXPECT_NE(open_status & kStatusCorrupt, 0u) << std::hex << open_status;
        continue;
      }
      std::string rec;
      uint32_t status;
      int count = 0;
      while ((status = survivor.read_record(&rec)) == 0) {
        if (kind.type == kTypeSerial) {
          // Serial records are written in the order of i, so the record at position count carries
          // that number.
          EXPECT_EQ(rec, numbered('R', count));
        } else if (kind.type == kTypeSortDirect) {
          const std::string key(reinterpret_cast<const char*>(survivor.block.key_area1), 7);
          // Key and record were made from the same n: key "K001237" must bring "R001237". Keys not
          // yet written are simply absent, so count says nothing here.
          EXPECT_EQ(rec, "R" + key.substr(1));
        } else if (rec != std::string(7, '\0')) {
          // The scattered writes leave gaps when the writer dies. A gap that reads as seven zero
          // bytes is accepted; anything else at this index must be the whole record written for
          // it.
          EXPECT_EQ(rec, numbered('R', count));
        }
        ++count;
        // Stops a damaged file that never reports its end; status is then still 0, and the check
        // after the loop fails.
        if (count > 3000) break;
      }
      EXPECT_TRUE(status == kStatusFailEndOfFile || (status & kStatusCorrupt) != 0) << std::hex << status;
      survivor.close_file();
    }
  }
}
