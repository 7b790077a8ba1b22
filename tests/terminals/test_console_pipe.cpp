// Standard output that is a pipe: what a task printed is in the pipe soon
// after, so that a task killed afterwards has lost none of it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/kbasic_task.h"
#include "tests/support/run_kbasic.h"

TEST(ConsolePipe, AKilledTaskHasLostNothingItPrinted) {
  const std::string dir = make_temp_dir();
  kbtask::Task t(dir);
  // The lines, then a file that says they were printed, then work that
  // never waits for anything.
  for (const char* line : {"10 FOR I=1 TO 3000", "20 PRINT \"LINE \",I", "30 NEXT I", "40 DIRECT \"PRINTED\",4,10,10",
                           "50 FOR J=1 TO 1E9", "60 NEXT J", "RUN"})
    t.type(line);
  struct stat st {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stat((dir + "/PRINTED").c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) usleep(5000);
  ASSERT_EQ(stat((dir + "/PRINTED").c_str(), &st), 0) << t.output();
  // Output held back would be out after 10 ms at the most.
  usleep(300000);
  t.kill_now();
  t.finish();
  const std::string& out = t.output();
  for (int i : {1, 2999, 3000}) EXPECT_NE(out.find("LINE  " + std::to_string(i) + "\n"), std::string::npos) << i;
}
