// Journaling onto a full disk (a small tmpfs for the journal, beside a
// larger one for the data): the first COMMIT whose records the journal
// could not take fails with 15, every COMMIT that succeeded is whole in
// the journal, the error log has its entry although the disk is full, and
// the failed transaction is rolled back when the task ends.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/journal_reader.h"
#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::has;
using kbtask::Task;

class JournalFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    if (mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=4m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
    root_mounted_ = true;
    mkdir((root_ + "/J").c_str(), 0755);
    if (mount("tmpfs", (root_ + "/J").c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    }
    journal_mounted_ = true;
    filetest::write_text(root_ + "/IPLINPUT.TXT",
                         "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=0,STACK=2048\n"
                         "PRM JOURNALING,0,J,0,0,0\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n");
    filetest::write_text(root_ + "/TERMINAL", "");
  }
  void TearDown() override {
    if (journal_mounted_) umount2((root_ + "/J").c_str(), MNT_DETACH);
    if (root_mounted_) umount2(root_.c_str(), MNT_DETACH);
  }
  std::string root_;
  bool root_mounted_ = false;
  bool journal_mounted_ = false;
};

}  // namespace

TEST_F(JournalFullDisk, TheFirstCommitTheJournalCannotTakeFailsWith15) {
  int failed_at = 0;
  {
    Task t(root_);
    ASSERT_TRUE(t.run("DIRECT \"F\",5,20000,12"));
    for (const char* line : {"5 TRANSACTION BEGIN", "10 OPEN (1)\"F\"", "15 COMMIT", "20 FOR I=1 TO 20001",
                             "30 TRANSACTION BEGIN", "40 WRITE (1,KEY=STR(I:\"00000\"))I", "50 COMMIT ERR=90",
                             "60 NEXT I", "70 PRINT \"NEVER FULL\"", "80 STOP",
                             "90 PRINT \"FAILED AT\",I,\" WITH\",ERR"})
      t.type(line);
    std::string out;
    ASSERT_TRUE(t.run("RUN", &out, 120)) << t.output();
    const size_t at = out.find("FAILED AT");
    ASSERT_NE(at, std::string::npos) << out;
    failed_at = std::atoi(out.c_str() + at + 9);
    EXPECT_TRUE(has(out, " WITH 15")) << out;
    ASSERT_GT(failed_at, 10) << out;
    EXPECT_EQ(t.finish(60), 0);
  }

  // Every committed transaction's record is in the journal, whole.
  const journalread::LogFile j = journalread::read_log_file(root_ + "/J/Journal");
  EXPECT_TRUE(j.problems.empty()) << j.problems.front();
  std::set<int> journaled;
  for (const journalread::LogRecord& r : j.records)
    if (r.type == "IN" && r.channel == 1 && r.first_image.size() >= 5)
      journaled.insert(std::atoi(r.first_image.substr(0, 5).c_str()));
  for (int i = 1; i < failed_at; ++i) ASSERT_TRUE(journaled.count(i)) << "committed transaction " << i;

  // The error log's entry, written although the disk is full.
  const std::vector<uint8_t> bytes = filetest::read_bytes(root_ + "/J/Journal.errlog");
  const std::string log(bytes.begin(), bytes.end());
  EXPECT_TRUE(has(log, "\nLog entry type is IN\nChannel is 1\nKestrelmount error is 15\n"
                       "Operating system error is 28\nDebug position is 20\nBasic made on "))
      << log;
  EXPECT_TRUE(has(log, "\n==============================\n")) << log;

  // The task ended inside the failed transaction: it was rolled back.
  Task check(root_);
  ASSERT_TRUE(check.run("OPEN (1)\"F\""));
  std::string out;
  ASSERT_TRUE(check.run("READ (1,KEY=STR(" + std::to_string(failed_at) + ":\"00000\"))N", &out));
  EXPECT_TRUE(has(out, "!ERROR=11")) << out;
  ASSERT_TRUE(check.run("READ (1,KEY=STR(" + std::to_string(failed_at - 1) + ":\"00000\"))N", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
}
