// The per-operation lock between tasks: readers share it, a writer waits
// for it in the kernel up to WAITLOCK and gets it the moment it is let go,
// and readers that never pause neither slow each other down nor keep a
// writer out.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels/byte_locks.h"
#include "channels/os_file.h"
#include "support/elapsed.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::Clock;
using kbtask::has;
using kbtask::Task;
using kbtask::task_dir;

struct RemovedDir {
  std::string path;
  ~RemovedDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A lock of one byte held by the test itself, as another task would hold it.
bool lock_byte(int fd, uint64_t at, short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(at);
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLKW, &fl) == 0;
}

const uint64_t kOpByte = kDefaultLockBase + kOpLockOffset;
// A file-lock cell no task of the tests takes: the file counts as open there.
const uint64_t kForeignCell = kDefaultLockBase + kFileLockOffset + 3000;

std::vector<std::string> reader_program(int rounds) {
  return {
      "10 OPEN (1)\"SHARED\"",
      "20 FOR J=1 TO " + std::to_string(rounds),
      "30 FOR I=0 TO 999",
      "40 READ (1,KEY=STR(I:\"000000\"))A$",
      "50 NEXT I",
      "60 NEXT J",
      "70 PRINT \"READ-DONE\"",
  };
}

void fill_shared_file(const std::string& dir) {
  Task setup(dir);
  ASSERT_TRUE(setup.run("DIRECT \"SHARED\",6,2000,20"));
  for (const std::string& l : {std::string("10 OPEN (1)\"SHARED\""), std::string("20 FOR I=0 TO 999"),
                               std::string("30 WRITE (1,KEY=STR(I:\"000000\"))\"R\",I"), std::string("40 NEXT I"),
                               std::string("50 PRINT \"FILLED\""), std::string("RUN")})
    setup.type(l);
  ASSERT_TRUE(setup.wait_for("FILLED", 60)) << setup.output();
  EXPECT_FALSE(has(setup.output(), "!ERROR")) << setup.output();
}

// Processor seconds (user and system) the process has used so far; -1 when
// they cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses and may
  // hold blanks: state is field 3, utime and stime fields 14 and 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long ticks = 0;
  for (int field = 3; field <= 15 && fields >> f; ++field)
    if (field >= 14) ticks += std::atol(f.c_str());
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct ReadersRun {
  double seconds = -1;  // until every task printed READ-DONE; -1: one failed
  // The least share of that time a task spent on a processor: a reader that
  // waited for another's lock would have slept through its share of it.
  double least_busy = 0;
};

// The program typed into count tasks and run in each at once.
ReadersRun run_readers(const std::string& dir, int count, int rounds) {
  std::vector<std::unique_ptr<Task>> tasks;
  std::vector<double> cpu_before;
  for (int i = 0; i < count; ++i) {
    tasks.push_back(std::make_unique<Task>(dir));
    for (const auto& l : reader_program(rounds)) tasks.back()->type(l);
  }
  for (auto& t : tasks) cpu_before.push_back(cpu_seconds(t->pid()));
  const auto start = Clock::now();
  for (auto& t : tasks) t->type("RUN");
  ReadersRun run;
  std::vector<double> used;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i]->wait_for("READ-DONE", 120) || has(tasks[i]->output(), "!ERROR")) return run;
    used.push_back(cpu_seconds(tasks[i]->pid()) - cpu_before[i]);
  }
  run.seconds = seconds_since(start);
  run.least_busy = *std::min_element(used.begin(), used.end()) / run.seconds;
  return run;
}

}  // namespace

TEST(OperationLock, ReadersShareItAndAWriterWaitsForItUpToWaitlock) {
  RemovedDir dir{task_dir(3)};
  Task a(dir.path);
  ASSERT_TRUE(a.run("DIRECT \"SHARED\",6,100,20"));
  ASSERT_TRUE(a.run("OPEN (1)\"SHARED\""));
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"K1\")\"ONE\""));

  const int fd = open((dir.path + "/SHARED").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(lock_byte(fd, kForeignCell, F_RDLCK));
  ASSERT_TRUE(lock_byte(fd, kOpByte, F_RDLCK));  // waits out the lock the task kept

  std::string out;
  auto t0 = Clock::now();
  ASSERT_TRUE(a.run("READ (1,KEY=\"K1\")A$; PRINT A$", &out));
  EXPECT_TRUE(has(out, "ONE")) << out;
  EXPECT_LT(seconds_since(t0), 2.0);  // a reader's lock is shared: well short of WAITLOCK=3

  t0 = Clock::now();
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"K2\")\"TWO\"", &out));
  const double refused_after = seconds_since(t0);
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  EXPECT_GE(refused_after, 2.5);  // WAITLOCK=3
  EXPECT_LT(refused_after, 6.0);

  // Let go during the wait, the lock is the writer's at once.
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lock_byte(fd, kOpByte, F_UNLCK);
  });
  t0 = Clock::now();
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"K2\")\"TWO\"", &out));
  const double granted_after = seconds_since(t0);
  release.join();
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  EXPECT_LT(granted_after, 1.5);
  close(fd);

  ASSERT_TRUE(a.run("READ (1,KEY=\"K2\")A$; PRINT A$", &out));
  EXPECT_TRUE(has(out, "TWO")) << out;
}

TEST(OperationLock, TwoReadersDoNotWaitForEachOtherAndLetAWriterIn) {
  RemovedDir dir{task_dir(1)};
  fill_shared_file(dir.path);
  constexpr int kRounds = 40;
  // The timed runs are long enough (about half a second alone) that the
  // start of RUN and the look for READ-DONE are small beside them.
  constexpr int kTimedRounds = 150;
  // A task that has the file open makes every reader share it, alone or not.
  Task idle(dir.path);
  ASSERT_TRUE(idle.run("OPEN (1)\"SHARED\""));
  // The better of two runs each: the host may be busy with other work.
  ReadersRun alone = run_readers(dir.path, 1, kTimedRounds);
  ASSERT_GT(alone.seconds, 0);
  ReadersRun both = run_readers(dir.path, 2, kTimedRounds);
  ASSERT_GT(both.seconds, 0);
  if (const ReadersRun again = run_readers(dir.path, 2, kTimedRounds); again.least_busy > both.least_busy) both = again;
  ASSERT_GT(both.seconds, 0);
  // Waiting for each other's lock they would each sleep half the time or
  // more. The wall time says less: two readers of one file also slow each
  // other in the kernel's lock list without waiting. On a host with fewer
  // idle cores than readers they share a core anyway, so the look says
  // something only when cores are free.
  double load[1] = {0};
  // The cores this process may run on, not the machine's: under taskset
  // the others' idleness is no use to the readers.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const long cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  if (getloadavg(load, 1) == 1 && load[0] + 2 <= static_cast<double>(cores)) {
    EXPECT_GT(both.least_busy, 0.7) << "alone " << alone.seconds << " s, two at once " << both.seconds
                                    << " s, the less busy of the two on a processor "
                                    << both.least_busy * 100 << " % of that";
  }

  // A writer among readers that never pause gets its turn every time.
  std::vector<std::unique_ptr<Task>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<Task>(dir.path));
    for (const auto& l : reader_program(kRounds * 4)) readers.back()->type(l);
    readers.back()->type("RUN");
  }
  Task writer(dir.path);
  for (const std::string& l :
       {std::string("10 OPEN (1)\"SHARED\""), std::string("20 FOR I=0 TO 299"),
        std::string("30 WRITE (1,KEY=STR(I:\"000000\"))\"W\",I"), std::string("40 NEXT I"),
        std::string("50 PRINT \"WRITE-DONE\""), std::string("RUN")})
    writer.type(l);
  EXPECT_TRUE(writer.wait_for("WRITE-DONE", 120)) << writer.output();
  EXPECT_FALSE(has(writer.output(), "!ERROR")) << writer.output();
  for (auto& r : readers) {
    EXPECT_TRUE(r->wait_for("READ-DONE", 120)) << r->output();
    EXPECT_FALSE(has(r->output(), "!ERROR")) << r->output();
  }
  Task check(dir.path);
  std::string out;
  ASSERT_TRUE(check.run("OPEN (1)\"SHARED\"; READ (1,KEY=\"000299\")A$,N; PRINT A$+STR(N)", &out));
  EXPECT_TRUE(has(out, "W299")) << out;
}
