// TSK(3) with two and more kbasic tasks in one directory: each task sees
// every task holding a slot in "TERMINAL", in task-number order, and asking
// takes no lock, so tasks started while another asks in a loop all start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/run_kbasic.h"
#include "support/shell_text.h"

namespace {

using shell_text::read_file;

TEST(TaskList, TwoTasksSeeEachOther) {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/TERMINAL").put('\0');
  const std::string kb = KBASIC_PATH;
  // Each task looks until it sees both (a slow start must not decide the
  // outcome), then stays long enough for the other to see it too.
  const std::string program =
      "10 N=N+1; X$=TSK(3); IF LEN(X$)<8 AND N<400 THEN WAIT .05; GOTO 10\n"
      "20 PRINT \"[\"+X$+\"]\"; WAIT 3";
  const std::string script = "cd '" + dir + "' || exit 1; P='" + program + "'; "
                             "( echo \"$P\"; echo RUN ) | '" + kb + "' T0 > a.out 2>&1 & "
                             "( echo \"$P\"; echo RUN ) | '" + kb + "' T1 > b.out 2>&1 & "
                             "wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  EXPECT_TRUE(contains(read_file(dir + "/a.out"), "[T0  T1  ]")) << read_file(dir + "/a.out");
  EXPECT_TRUE(contains(read_file(dir + "/b.out"), "[T0  T1  ]")) << read_file(dir + "/b.out");
}

TEST(TaskList, AskingNeverRefusesAStartingTask) {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/TERMINAL").put('\0');
  const std::string kb = KBASIC_PATH;
  std::string script = "cd '" + dir + "' || exit 1; "
                       "( echo '10 X$=TSK(3); GOTO 10'; echo 'RUN'; sleep 5 ) | '" + kb + "' T0 > loop.out 2>&1 & "
                       "LOOP=$!; sleep 1; ";
  for (int i = 1; i <= 12; ++i)
    script += "echo 'PRINT \"STARTED\"' | '" + kb + "' T" + std::to_string(i) + " >> tasks.out 2>&1; ";
  script += "kill $LOOP 2>/dev/null; wait; true";
  ASSERT_EQ(std::system(script.c_str()), 0);
  const std::string out = read_file(dir + "/tasks.out");
  size_t started = 0;
  for (size_t at = out.find("STARTED\n"); at != std::string::npos; at = out.find("STARTED\n", at + 1)) ++started;
  EXPECT_EQ(started, 12u) << out;
  EXPECT_FALSE(contains(out, "already in use")) << out;
}

}  // namespace
