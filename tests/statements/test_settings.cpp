// The setting and system statements as typed at the console: PRECISION,
// the directory, drive and prefix statements, SYSTEM and WAIT.
#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "support/console_session.h"
#include "support/expect_printed.h"
#include "support/run_kbasic.h"

namespace {

struct SettingCase {
  const char* statement;
  const char* printed;
};

TEST(Settings, PrecisionHoldsUntilReset) {
  const std::string out = console_after_banner("10 PRECISION 4\n20 PRINT 1/3\n30 RESET\n40 PRINT 1/3\nRUN\n");
  EXPECT_EQ(printed_lines(out), (std::vector<std::string>{" .3333", " .33"})) << out;
}

TEST(Settings, TypedSettingsAndTheirErrors) {
  static const SettingCase cases[] = {
      {"PRECISION 15", "!ERROR=41  (Integer Range)"},
      {"PRECISION -1", "!ERROR=41  (Integer Range)"},
      {"PRECISION 2.5", "!ERROR=41  (Integer Range)"},
      {"PRECISION 127; PRINT 2/3", " .66666666666667"},
      {"PRECISION 0; PRINT 2/3", " 1"},
      {"FLOATING POINT; PRINT 1/7", " .14285714285714"},
      {"SET DIR \"NOSUCH\"", "!ERROR=12  (Undefined or Duplicate File ID)"},
      {"SET DIR \"A\"+CHR(1)", "!ERROR=17  (Invalid Parameter)"},
      {"SET DIR \"  \"; PRINT \"blank\"", "blank"},
      {"SET DRIVE \"D:\"", "!ERROR=17  (Invalid Parameter)"},
      {"SET DRIVE \"C:\"; SET DRIVE \"c\"; SET DRIVE 2; PRINT \"C\"", "C"},
      {"SET DRIVE \"CC\"", "!ERROR=17  (Invalid Parameter)"},
      {"SET DRIVE 3", "!ERROR=17  (Invalid Parameter)"},
      {"SET PREFIX \"A\"+CHR(9)", "!ERROR=17  (Invalid Parameter)"},
      {"SET CTL 2.5", "!ERROR=41  (Integer Range)"},
      {"SET CTL 7; SHORTVAR; LONGVAR; PRINT \"ok\"; SYNC", "ok"},
      {"WAIT 1.5", "!ERROR=41  (Integer Range)"},
      {"WAIT 70000", "!ERROR=41  (Integer Range)"},
      {"WAIT -2", "!ERROR=41  (Integer Range)"},
      {"WAIT -1; WAIT 0; PRINT \"waited\"", "waited"},
  };
  expect_printed(cases);
}

TEST(Settings, SetDirChangesTheWorkingDirectory) {
  const std::string dir = make_temp_dir();
  ASSERT_EQ(mkdir((dir + "/SUB").c_str(), 0755), 0);
  const KbasicRun r = run_kbasic("SET DIR \"SUB\"\nSERIAL \"MADE\",10,10\n", {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  struct stat st{};
  EXPECT_EQ(stat((dir + "/SUB/MADE").c_str(), &st), 0) << r.out;
}

// A configuration whose disk searches the SET PREFIX list.
void write_prefix_configuration(const std::string& dir) {
  std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\n"
                                          "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n";
  std::ofstream(dir + "/TERMINAL");
  install_terminal_config(dir);
}

TEST(Settings, SetPrefixListIsSearchedByOpen) {
  const std::string dir = make_temp_dir();
  ASSERT_EQ(mkdir((dir + "/SUB").c_str(), 0755), 0);
  write_prefix_configuration(dir);
  const std::string input =
      "SERIAL \"SUB\\DATA\",10,20\n"
      "OPEN (1)\"DATA\"\n"                                      // not in the directory itself
      "SET PREFIX \"OTHER SUB\"; OPEN (1)\"DATA\"; PRINT \"one\"\n"  // found below the second prefix
      "CLOSE (1)\n"
      "SET PREFIX \"A B C D E F G H I J K L M N O P Q R S T U\"\n"  // 21 prefixes
      "SET PREFIX \"   \"; OPEN (1)\"DATA\"; PRINT \"two\"\n"       // blanks keep the list
      "CLOSE (1)\n"
      "SET PREFIX \"\"; OPEN (1)\"DATA\"\n";                       // empty clears it
  const KbasicRun r = run_kbasic(input, {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  EXPECT_EQ(printed_lines(r.out),
            (std::vector<std::string>{"!ERROR=12  (Undefined or Duplicate File ID)", "one",
                                      "!ERROR=41  (Integer Range)", "two",
                                      "!ERROR=12  (Undefined or Duplicate File ID)"}))
      << r.out;
}

TEST(Settings, TextCreatesAnEmptyFileOnce) {
  const std::string dir = make_temp_dir();
  const KbasicRun r = run_kbasic("TEXT \"T1\"\nTEXT \"T1\"\nTEXT \"T2\",70,0\nTEXT \"T3\",1,0\n", {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  EXPECT_EQ(printed_lines(r.out),
            (std::vector<std::string>{"!ERROR=12  (Undefined or Duplicate File ID)", "!ERROR=41  (Integer Range)",
                                      "!ERROR=17  (Invalid Parameter)"}))
      << r.out;
  struct stat st{};
  ASSERT_EQ(stat((dir + "/T1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(stat((dir + "/T2").c_str(), &st), 0);
}

TEST(Settings, SystemRunsTheCommandBeforeReady) {
  const std::string out = console_after_banner("SYSTEM \"echo hi\"\nPRINT \"after\"\n! \"echo bang\"\n");
  EXPECT_EQ(printed_lines(out), (std::vector<std::string>{"hi", "after", "bang"})) << out;
}

double seconds_for(const std::string& statement) {
  const auto start = std::chrono::steady_clock::now();
  const KbasicRun r = run_kbasic("PRINT \"x\"\n" + statement + "\n");
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Settings, WaitLastsItsTime) {
  // A whole run can never be shorter than its wait, so that bound needs no
  // baseline. The upper bound takes the quickest of a few runs of each: a
  // loaded machine only ever adds time, so the minimum is the run's own cost.
  const auto quickest = [](const char* line) {
    double best = seconds_for(line);
    for (int i = 0; i < 2; ++i) best = std::min(best, seconds_for(line));
    return best;
  };
  // A busy moment can still stretch all three runs of one line; such a
  // measurement is taken again, a bounded number of times.
  double base = 0, half = 0, two = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    base = quickest("WAIT 0");
    half = quickest("WAIT .5");
    two = quickest("WAIT 2");
    ASSERT_GE(half, 0.5);
    ASSERT_GE(two, 2.0);
    if (half - base < 0.75 && two - base < 2.25) break;
  }
  EXPECT_LT(half - base, 0.75);
  EXPECT_LT(two - base, 2.25);
}

}  // namespace
