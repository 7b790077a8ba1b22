// The last steps of start-up as an installation meets them: the start
// program of the IPL line (after the banner's second, or at once under
// NOBANNER), configuration messages after the banner, and the PRM settings
// applied once the task has its channels (OPENLIB, JOURNALING).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/run_kbasic.h"
#include "support/shell_text.h"

namespace {

// Compared byte for byte, including the two spaces.
const std::string kBanner = "Kestrelmount Environment  Level 8.7.0\n";

using shell_text::write_file;

// Builds the text of IPLINPUT.TXT. The prm and devices parts are whole lines and must bring their
// own line ends; an empty start leaves the last IPL field empty, so the session goes to the
// console. With "HELLO" the line reads IPL 0,255,HELLO.
std::string config(const std::string& prm, const std::string& start, const std::string& devices = "") {
  return "CNF 1,1,1,32,,0,0,M,/\nPTN 1,200000\n" + prm +
         "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\n" + devices + "IPL 0,255," + start + "\nEND\n";
}

// A directory holding the program HELLO, saved by a first session.
std::string directory_with_hello() {
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  // The saving session runs without a start program, as HELLO does not exist yet; callers then
  // write the configuration they want to test.
  write_file(dir + "/IPLINPUT.TXT", config("", ""));
  install_terminal_config(dir);
  const KbasicRun saved = run_kbasic("10 PRINT \"HELLO RAN\"\n20 END\nSAVE \"HELLO\",2000\n", {}, {}, dir);
  // A function that returns a value cannot use the ASSERT macros, so a failed save is recorded and
  // the test goes on.
  EXPECT_EQ(saved.status, script_status(saved.out)) << saved.out << saved.err;
  return dir;
}

// The steady clock is not moved by changes to the system time, which could spoil the one-second
// check.
double seconds_of(const std::chrono::steady_clock::time_point& from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

TEST(TaskStart, StartProgramRunsASecondAfterTheBanner) {
  const std::string dir = directory_with_hello();
  write_file(dir + "/IPLINPUT.TXT", config("", "HELLO"));
  install_terminal_config(dir);
  const auto start = std::chrono::steady_clock::now();
  const KbasicRun r = run_kbasic("PRINT 7\n", {}, {}, dir);
  const double elapsed = seconds_of(start);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  // The typed PRINT 7 is still waiting when HELLO ends, so its result comes after READY.
  EXPECT_EQ(r.out, kBanner + "HELLO RAN\n\nREADY\n 7\n");
  // Only the lower bound is checked, since the elapsed time also holds process start and the run
  // itself.
  EXPECT_GE(elapsed, 1.0);
}

TEST(TaskStart, NoBannerStartsTheProgramAtOnceWithoutABannerLine) {
  const std::string dir = directory_with_hello();
  write_file(dir + "/IPLINPUT.TXT", config("PRM NOBANNER\n", "HELLO"));
  install_terminal_config(dir);
  const KbasicRun r = run_kbasic("PRINT 7\n", {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  // The whole output is compared, so a banner line anywhere would fail the test.
  EXPECT_EQ(r.out, "HELLO RAN\n\nREADY\n 7\n");
  // Without a start program NOBANNER goes straight to the console.
  write_file(dir + "/IPLINPUT.TXT", config("PRM NOBANNER\n", ""));
  install_terminal_config(dir);
  const KbasicRun console = run_kbasic("PRINT 7\n", {}, {}, dir);
  EXPECT_EQ(console.out, "\nREADY\n 7\n");
}

TEST(TaskStart, StartProgramThatIsMissingStopsAtTheConsole) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT", config("", "NOSUCH"));
  install_terminal_config(dir);
  const KbasicRun r = run_kbasic("PRINT 7\n", {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out));
  // A failed load of the start program is no failed start: the error is printed and the console
  // still reads the typed line. The output is searched for the two parts because the text between
  // them is not under test.
  EXPECT_NE(r.out.find("!ERROR=12"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("READY\n 7\n"), std::string::npos) << r.out;
}

TEST(TaskStart, ConfigurationMessagesFollowTheBanner) {
  // A keyed file of 8-character keys with a model record and no map.
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT", config("", ""));
  install_terminal_config(dir);
  const KbasicRun made = run_kbasic(
      "DIRECT \"TCFG\",8,10,100\nOPEN (1)\"TCFG\"\nWRITE (1,KEY=\"VT220   \")\"X\"\nCLOSE (1)\n", {}, {}, dir);
  // The file still has another name here, so this session must start without the message; only the
  // rename below makes it the configuration file.
  ASSERT_EQ(made.out, kBanner + "\nREADY\n");
  ASSERT_EQ(std::rename((dir + "/TCFG").c_str(), (dir + "/TCONFIG8").c_str()), 0);
  const KbasicRun r = run_kbasic("", {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out));
  EXPECT_EQ(r.out, kBanner + "Missing terminal/model map record in configuration file TCONFIG8\n\nREADY\n");
}

// A failed PRM setting ends the task before the console: the output stops after the message with
// no READY and no 7, the status is not zero, and the error number goes to standard error.
TEST(TaskStart, FailingLibrariesAndTriggersAreReportedAndEndTheStart) {
  struct Case {
    const char* prm;
    const char* message;
  } cases[] = {
      {"PRM OPENLIB=LIBX,5\n", "Cannot open Object Library \"LIBX\" for PRM OPENLIB"},
      // The triggers need the resident I/O-trigger program first.
      {"PRM LOADTRIGGER=A,B\n", "Cannot load ZZIO"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, so nothing from one start can affect the next.
    const std::string dir = make_temp_dir();
    write_file(dir + "/TERMINAL", "");
    write_file(dir + "/IPLINPUT.TXT", config(c.prm, ""));
    install_terminal_config(dir);
    const KbasicRun r = run_kbasic("PRINT 7\n", {}, {}, dir);
    EXPECT_NE(r.status, 0) << c.prm;
    EXPECT_EQ(r.out, kBanner + c.message + "\n") << c.prm;
    EXPECT_NE(r.err.find("Error "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" occurred during startup"), std::string::npos) << r.err;
  }
}

TEST(TaskStart, TriggersAreLoadedLastFirstOnceTheTriggerProgramIsResident) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT", config("", ""));
  install_terminal_config(dir);
  // ZZIO has to be saved first, because without it a start with LOADTRIGGER stops at "Cannot load
  // ZZIO" and never gets to the triggers.
  const KbasicRun saved = run_kbasic("10 EXIT\nSAVE \"ZZIO\",2000\n", {}, {}, dir);
  ASSERT_EQ(saved.status, script_status(saved.out)) << saved.out << saved.err;
  // The OPT= text is taken as typed: "IOT" asks for the I/O-trigger
  // library "ZZIOT0" (none here), anything else is a syntax error.
  const KbasicRun typed = run_kbasic("LOAD \"B\",OPT=\"IOT\"\nLOAD \"B\",OPT=\"IOX\"\n", {}, {}, dir);
  EXPECT_NE(typed.out.find("!ERROR=12"), std::string::npos) << typed.out;
  EXPECT_NE(typed.out.find("!ERROR=20"), std::string::npos) << typed.out;
  // Adds one trigger record, creating the library when create is set. For A the key text is "A",
  // seven spaces and "MA", ten characters. The record repeats it, pads it to the key length of 22,
  // and adds three fields of 8 and an X, which makes the 47 bytes given to DIRECT.
  auto add_member = [&](const std::string& key, bool create) {
    const std::string k = key + "       M" + key;
    const KbasicRun made = run_kbasic(std::string(create ? "DIRECT \"ZZIOT0\",22,0,47\n" : "") +
                                          "OPEN (1)\"ZZIOT0\"\nWRITE RECORD (1,KEY=\"" + k + "\")\"" + k +
                                          "            F1      F2      F3      X\"\nCLOSE (1)\n",
                                      {}, {}, dir);
    EXPECT_EQ(made.status, 0) << made.out;
  };
  // With A alone in the library, the start below must stop at B with error 13.
  add_member("A", true);
  write_file(dir + "/IPLINPUT.TXT", config("PRM LOADTRIGGER=A,B\n", ""));
  install_terminal_config(dir);
  const KbasicRun r = run_kbasic("PRINT 7\n", {}, {}, dir);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "Cannot load Trigger \"B\" for PRM LOADTRIGGER\n");
  EXPECT_NE(r.err.find("Error 13 occurred during startup"), std::string::npos) << r.err;
  // With both keys in the library the start goes on, B loaded first.
  write_file(dir + "/IPLINPUT.TXT", config("", ""));
  // This session needs the configuration without LOADTRIGGER written just above; with the trigger
  // line its own start would stop at the missing B before the record could be added.
  add_member("B", false);
  write_file(dir + "/IPLINPUT.TXT", config("PRM LOADTRIGGER=A,B\n", ""));
  const KbasicRun started = run_kbasic("PRINT PUB(2)\n", {}, {}, dir);
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  // Names take eight characters in this list, so B with seven spaces and then A shows that B was
  // loaded first although the line names A first.
  EXPECT_NE(started.out.find("B       A"), std::string::npos) << started.out;
}

// The three refused cases are a device that is no disk, a device that is not configured, and a
// path whose directory is missing. Each ends the task with status 1 after the banner and before
// the console.
TEST(TaskStart, JournalingDirectoryMustBeALocalDisk) {
  struct Case {
    const char* prm;
    const char* message;
  } cases[] = {
      {"PRM JOURNALING,1,D1\n", "DEV D1 must be a local disk for PRM JOURNALING."},
      {"PRM JOURNALING,1,D7\n", "DEV D7 does not exist for PRM JOURNALING."},
      {"PRM JOURNALING,1,/nonexistent-kb/j\n", "Cannot create JOURNAL file /nonexistent-kb/j/Journal"},
  };
  for (const Case& c : cases) {
    const std::string dir = make_temp_dir();
    write_file(dir + "/TERMINAL", "");
    // D1 is configured as a printer in every case, so the D7 case fails for the missing device and
    // not for an empty device list.
    write_file(dir + "/IPLINPUT.TXT", config(c.prm, "", "DEV D1,3,0,0,0,0,0,lpr\n"));
    install_terminal_config(dir);
    const KbasicRun r = run_kbasic("PRINT 7\n", {}, {}, dir);
    EXPECT_EQ(r.status, 1) << c.prm;
    EXPECT_EQ(r.out, kBanner + c.message + "\n") << c.prm;
  }
  // A disk device holds the journal: it is made there and the task starts.
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT", config("PRM JOURNALING,1,D0\n", ""));
  install_terminal_config(dir);
  const KbasicRun r = run_kbasic("PRINT 7\n", {}, {}, dir);
  EXPECT_EQ(r.status, script_status(r.out));
  EXPECT_EQ(r.out, kBanner + "\nREADY\n 7\n");
  // D0 is configured with the directory ".", so the journal appears in the directory the session
  // runs in.
  std::ifstream journal(dir + "/Journal");
  EXPECT_TRUE(journal.good());
}
