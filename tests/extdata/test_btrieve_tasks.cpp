// Tasks sharing Btrieve files: EXTRACT and WRITE increments of one record
// in each of two files, by two and by five tasks started together, lose no
// update. Each run starts its tasks anew, so that every run has one task
// first on a file and the others joining it while that task works on its
// other file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/extdata/btrieve_test_support.h"
#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

// Runs of `tasks` tasks, each adding `steps` to the counter of both files;
// both counters must end at runs x tasks x steps.
void expect_exact_counters(int tasks, int runs, int steps) {
  const std::string dir = btrvtest::btrieve_dir();
  std::string raw;
  const std::vector<filetest::Typed> made =
      filetest::type_lines(dir, {"DIRECT \"CNT\",4,10,10", "DIRECT \"CN2\",4,10,10", "OPEN (1)\"CNT\"",
                                 "OPEN (2)\"CN2\"", "WRITE (1,KEY=\"C001\")\"0\"", "WRITE (2,KEY=\"C001\")\"0\""},
                           &raw);
  ASSERT_EQ(made.size(), 6u) << raw;
  for (const filetest::Typed& t : made) ASSERT_EQ(t.error, filetest::kOk) << raw;
  const std::string program = "10 OPEN (1)\"CNT\"; OPEN (2)\"CN2\"\n20 FOR I=1 TO " + std::to_string(steps) +
                              "\n30 EXTRACT (1,KEY=\"C001\")A$\n40 WRITE (1,KEY=\"C001\")STR(NUM(A$)+1)\n"
                              "50 EXTRACT (2,KEY=\"C001\")B$\n60 WRITE (2,KEY=\"C001\")STR(NUM(B$)+1)\n"
                              "70 NEXT I\n80 PRINT \"FINISHED\"\n";
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<std::unique_ptr<kbtask::Task>> running;
    for (int t = 0; t < tasks; ++t) {
      running.push_back(std::make_unique<kbtask::Task>(dir));
      btrvtest::type_program(*running.back(), program);
    }
    for (auto& t : running) t->type("RUN");
    for (auto& t : running) {
      ASSERT_TRUE(t->wait_for("FINISHED", 120)) << t->output();
      EXPECT_FALSE(kbtask::has(t->output(), "!ERROR")) << t->output();
    }
  }
  const std::vector<filetest::Typed> read = filetest::type_lines(
      dir, {"OPEN (1)\"CNT\"; OPEN (2)\"CN2\"", "READ (1,KEY=\"C001\")A$; READ (2,KEY=\"C001\")B$", "PRINT A$", "PRINT B$"},
      &raw);
  ASSERT_EQ(read.size(), 4u) << raw;
  const std::string total = std::to_string(runs * tasks * steps);
  EXPECT_EQ(read[2].printed, std::vector<std::string>{total}) << raw;
  EXPECT_EQ(read[3].printed, std::vector<std::string>{total}) << raw;
}

TEST(BtrieveTasks, TwoTasksOnTwoFilesLoseNoIncrement) { expect_exact_counters(2, 20, 100); }

TEST(BtrieveTasks, FiveTasksOnTwoFilesLoseNoIncrement) { expect_exact_counters(5, 20, 40); }

}  // namespace
