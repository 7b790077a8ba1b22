// A task killed inside its transactions: a program looping over
// transactions on two files (each rewrites a counter record and adds a
// data record per file) is killed at many points with journaling on; after
// each kill the files open and read, the journal parses to its end (only a
// last record cut by the kill may be damaged), and the next task's
// TRANSACTION BEGIN leaves both files exactly as after the last COMMIT.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/big_endian.h"
#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::has;
using kbtask::Task;

std::string killed_dir() {
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT",
                       "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=0,STACK=2048\nPRM JOURNALING,0,J,0,0,0\n"
                       "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n");
  filetest::write_text(dir + "/TERMINAL", "");
  mkdir((dir + "/J").c_str(), 0755);
  return dir;
}

// The journal's records end at its end, but for one last record the kill
// may have cut.
bool journal_parses(const std::vector<uint8_t>& j, std::string* why) {
  if (j.size() < 80 || j[8] != 'M' || j[9] != 'a') {
    *why = "header";
    return false;
  }
  size_t at = 80;
  while (at + 18 <= j.size()) {
    const uint32_t n = load_be32(j.data() + at);
    if (n < 21) {
      *why = "short record at " + std::to_string(at);
      return false;
    }
    if (at + n > j.size()) return true;  // the cut last record
    const uint8_t k = j[at + n - 1];
    if (k > 64 || 21u + k > n || j[at + 6] < 'A' || j[at + 6] > 'Z') {
      *why = "bad record at " + std::to_string(at);
      return false;
    }
    at += n;
  }
  return true;
}

}  // namespace

TEST(TransactionKill, TheNextTransactionBeginRestoresTheLastCommit) {
  const std::string dir = killed_dir();
  {
    Task t(dir);
    for (const char* line : {"DIRECT \"A\",8,5000,20", "DIRECT \"B\",8,5000,20", "TRANSACTION BEGIN", "OPEN (1)\"A\"",
                             "OPEN (2)\"B\"", "WRITE (1,KEY=\"CTR\")\"0\"", "WRITE (2,KEY=\"CTR\")\"0\"", "COMMIT",
                             "RELEASE"}) {
      t.type(line);
    }
    EXPECT_EQ(t.finish(), 0);
  }
  const char* program[] = {
      "10 TRANSACTION BEGIN",
      "20 OPEN (1)\"A\"",
      "30 OPEN (2)\"B\"",
      "35 COMMIT",
      "38 TRANSACTION BEGIN",
      "40 READ (1,KEY=\"CTR\")C$",
      "50 LET I=NUM(C$)+1",
      "60 WRITE (1,KEY=\"CTR\")STR(I)",
      "70 WRITE (1,KEY=\"R\"+STR(I))\"DATA\"+STR(I)",
      "80 READ (2,KEY=\"CTR\")C$",
      "90 WRITE (2,KEY=\"CTR\")STR(I)",
      "100 WRITE (2,KEY=\"R\"+STR(I))\"DATA\"+STR(I)",
      "110 COMMIT",
      "120 IF I<4000 THEN GOTO 38",
  };
  int recovered = 0;
  for (int round = 0; round < 12; ++round) {
    {
      Task t(dir);
      for (const char* line : program) t.type(line);
      std::string out;
      ASSERT_TRUE(t.run("PRINT \"LOADED\"", &out));
      t.type("RUN");
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + 37 * round));
      t.kill_now();
      EXPECT_NE(t.finish(), 0);
    }
    std::string why;
    EXPECT_TRUE(journal_parses(filetest::read_bytes(dir + "/J/Journal"), &why)) << why;
    Task c(dir);
    std::string before, after, out;
    // The files open and read as the kill left them.
    ASSERT_TRUE(c.run("OPEN (1)\"A\""));
    ASSERT_TRUE(c.run("OPEN (2)\"B\""));
    ASSERT_TRUE(c.run("READ (1,KEY=\"CTR\")A$"));
    ASSERT_TRUE(c.run("READ (2,KEY=\"CTR\")B$"));
    ASSERT_TRUE(c.run("PRINT \"[\"+A$+\"/\"+B$+\"]\"", &before));
    ASSERT_TRUE(c.run("CLOSE (1)"));
    ASSERT_TRUE(c.run("CLOSE (2)"));
    ASSERT_TRUE(c.run("TRANSACTION BEGIN", &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
    ASSERT_TRUE(c.run("OPEN (1)\"A\""));
    ASSERT_TRUE(c.run("OPEN (2)\"B\""));
    ASSERT_TRUE(c.run("READ (1,KEY=\"CTR\")A$"));
    ASSERT_TRUE(c.run("READ (2,KEY=\"CTR\")B$"));
    ASSERT_TRUE(c.run("PRINT \"[\"+A$+\"/\"+B$+\"]\"", &after));
    const size_t l = after.find('['), s = after.find('/'), r = after.find(']');
    ASSERT_TRUE(l != std::string::npos && s != std::string::npos && r != std::string::npos) << after;
    const std::string a = after.substr(l + 1, s - l - 1), b = after.substr(s + 1, r - s - 1);
    EXPECT_EQ(a, b) << "round " << round << " before " << before << " after " << after;
    if (before.find("[" + a + "/" + b + "]") == std::string::npos) ++recovered;
    // The data records of the last COMMIT are there, the next one's not.
    const int n = std::stoi(a);
    for (int ch = 1; ch <= 2; ++ch) {
      if (n > 0) {
        ASSERT_TRUE(c.run("READ (" + std::to_string(ch) + ",KEY=\"R" + std::to_string(n) + "\")X$", &out));
        EXPECT_FALSE(has(out, "!ERROR")) << out;
      }
      ASSERT_TRUE(c.run("READ (" + std::to_string(ch) + ",KEY=\"R" + std::to_string(n + 1) + "\")X$", &out));
      EXPECT_TRUE(has(out, "!ERROR=11")) << "round " << round << out;
    }
    ASSERT_TRUE(c.run("ROLLBACK"));
    c.type("RELEASE");
    c.finish();
  }
  // Most kills land inside a transaction; at least one needed undoing.
  EXPECT_GT(recovered, 0);
  Task last(dir);
  std::string out;
  ASSERT_TRUE(last.run("OPEN (1)\"A\""));
  ASSERT_TRUE(last.run("READ (1,KEY=\"CTR\")A$"));
  ASSERT_TRUE(last.run("PRINT \"[\"+A$+\"]\"", &out));
  EXPECT_FALSE(has(out, "[0]")) << out;
}
