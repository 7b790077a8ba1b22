// The console line driven through kbasic as a scripted user types it: lines
// added to, the apostrophe recall, the "@" switches, and the start-up
// messages written on the terminal.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/console_session.h"
#include "support/run_kbasic.h"

namespace {

TEST(ConsoleLineSession, LinesAddedToRecalledAndSwitched) {
  struct Case {
    const char* what;
    std::string input;
    std::string shown;
  };
  const Case cases[] = {
      {"n: adds to line n and lists it", "10 PRINT 1\n10:; PRINT 2\nRUN\n",
       "00010 PRINT 1; PRINT 2\n 1\n 2\n\nREADY\n"},
      {"n: without such a line", "10:PRINT 2\n", "\n!ERROR=21  (Statement Number Error)\n\nREADY\n"},
      {"a number above 65534", "65535:PRINT 2\n", "\n!ERROR=21  (Statement Number Error)\n\nREADY\n"},
      {"a lone apostrophe opens the last line in the editor; RETURN runs it", "PRINT 7\n'\n\n",
       " 7\n      PRINT 7" + std::string(67, ' ') + "\n 7\n"},
      {"the input ends while the line is edited", "PRINT 7\n'\n", " 7\n      PRINT 7" + std::string(67, ' ') + "\n"},
      {"with nothing typed before it there is nothing to recall", "'\nPRINT 3\n", " 3\n"},
      {"@T switches PRM UPPER over", "@T\nprint 4\n", " 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(console_after_banner(c.input), c.shown);
  }
  // The "@" shortcuts stand for the lines they name.
  const char* shortcuts[][2] = {{"@@", "RUN \"**\""}, {"@i", "RUN \"QD\""}, {"@O", "RUN \"ZZ\""}};
  for (const auto& s : shortcuts) {
    SCOPED_TRACE(s[0]);
    EXPECT_EQ(console_after_banner(std::string(s[0]) + "\n"), console_after_banner(std::string(s[1]) + "\n"));
  }
}

TEST(ConsoleLineSession, StartUpMessagesComeOnTheTerminal) {
  // A terminal configuration file that is no configuration file is
  // reported on the console, and the task starts all the same.
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/TCONFIG8", std::ios::binary) << "not a configuration";
  const KbasicRun r = run_kbasic("PRINT 5\n", {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  EXPECT_TRUE(contains(r.out, "Invalid configuration file ")) << r.out;
  EXPECT_TRUE(contains(r.out, "TCONFIG8\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " 5\n")) << r.out;
}

}  // namespace
