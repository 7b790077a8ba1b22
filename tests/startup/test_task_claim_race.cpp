// Tasks started in the same instant in one directory each claim a task
// number of their own, so no two share a task ID or a transaction log:
// eight at once, ten rounds, with the installation's "TERMINAL" and with
// the one the built-in configuration makes on first use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/run_kbasic.h"
#include "tests/statements/test_file_create_support.h"

TEST(TaskClaim, EightTasksStartedAtOnceGetEightIds) {
  const std::string kb = KBASIC_PATH;
  constexpr int kTasks = 8;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string dir = make_temp_dir();
    if (round % 2 == 0) std::ofstream(dir + "/TERMINAL").flush();
    // Every task waits at the start line, so that all start together; each
    // stays until every task has its log (or a minute has passed), because a
    // task that has ended frees its number for the next one to take.
    const std::string all_logs =
        "n=0; while [ $(ls TPLOG.* 2>/dev/null | wc -l) -lt " + std::to_string(kTasks) +
        " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done; ";
    std::string script = "cd '" + dir + "' || exit 1; ";
    for (int i = 0; i < kTasks; ++i)
      script += "( while [ ! -e go ]; do :; done; ( echo 'PRINT \"<\"+FID(0)+\">\"'; echo 'TRANSACTION BEGIN'; " +
                all_logs + "echo 'ROLLBACK'; echo 'RELEASE' ) | '" + kb + "' > out" + std::to_string(i) +
                " 2>&1 ) & ";
    script += "sleep 0.3; : > go; wait";
    ASSERT_EQ(std::system(script.c_str()), 0);
    std::set<std::string> ids;
    for (int i = 0; i < kTasks; ++i) {
      const std::vector<uint8_t> bytes = filetest::read_bytes(dir + "/out" + std::to_string(i));
      const std::string out(bytes.begin(), bytes.end());
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m, std::regex("<([^>]*)>"))) << out;
      EXPECT_EQ(out.find("!ERROR"), std::string::npos) << out;
      ids.insert(m[1]);
      EXPECT_TRUE(std::filesystem::exists(dir + "/TPLOG." + m[1].str())) << m[1];
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kTasks));
  }
}
