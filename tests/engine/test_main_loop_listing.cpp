// What the console shows of a failing statement: the whole line by default,
// only the statement behind "-->" with PRM SHORT-ERROR; nothing for a line
// typed at the console.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/run_kbasic.h"

namespace {

std::string run_in(const std::string& dir, const std::string& input) {
  const KbasicRun r = run_kbasic(input, {}, {}, dir, 20);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  return r.out;
}

// A task directory whose configuration adds the given PRM line.
std::string task_dir_with(const std::string& prm) {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/TERMINAL");
  std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\n"
                                          "PTN 1,4194304\n"
                                          "PRM STACK=2048\n"
                                       << prm
                                       << "\n"
                                          "DEV T0,7,0,0,0,0,0,CON\n"
                                          "DEV D0,1,0,,0,0,0,.\n"
                                          "IPL 0,255,\n"
                                          "END\n";
  return dir;
}

const char kProgram[] = "10 A=1; A%=1.5; PRINT \"NOT HERE\"\n20 END\nRUN\nA%=2.5\n";

TEST(ErrorListing, WholeLineAfterTheErrorLine) {
  const std::string out = run_in("", kProgram);
  EXPECT_TRUE(contains(out, "!ERROR=41  (Integer Range)\n00010 LET A=1; LET A%=1.5; PRINT \"NOT HERE\"\n")) << out;
  EXPECT_FALSE(contains(out, "-->")) << out;
  // The console's own line is not listed back.
  const size_t second = out.rfind("!ERROR=41");
  ASSERT_NE(second, out.find("!ERROR=41")) << out;
  EXPECT_FALSE(contains(out.substr(second), "00010")) << out;
}

TEST(ErrorListing, ShortErrorShowsOnlyTheFailingStatement) {
  const std::string out = run_in(task_dir_with("PRM SHORT-ERROR"), kProgram);
  EXPECT_TRUE(contains(out, "!ERROR=41  (Integer Range)\n-->00010 LET A%=1.5\n")) << out;
}

}  // namespace
