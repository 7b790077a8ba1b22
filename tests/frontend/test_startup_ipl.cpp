// kbasic starting from its configuration: the built-in one in an empty
// directory, an IPLINPUT.TXT of its own, a broken one, and a task ID that
// another running task already holds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/run_kbasic.h"
#include "support/shell_text.h"

namespace {

// Expected console output is put together from these two pieces. kIplReady begins with a newline
// because the prompt follows the banner after a blank line, and it is printed once more when an
// error returns to the prompt.
const std::string kIplBanner = "Kestrelmount Environment  Level 8.7.0\n";
const std::string kIplReady = "\nREADY\n";

using shell_text::write_file;

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

using shell_text::read_file;

// Splices the partition size into the PTN line, so "20000" gives "PTN 1,20000". The DEV lines have
// to stand before the IPL line, since an IPL line with no device ahead of it is refused as a
// sequence error, and CON is the port without which the T0 line is rejected.
std::string config_with_partition(const std::string& partition) {
  return "CNF 1,1,1,32,,0,0,M,/\n"
         "PTN 1," + partition + "\n"
         "DEV T0,7,0,0,0,0,0,CON\n"
         "DEV D0,1,0,,0,0,0,.\n"
         "IPL 0,255,\n"
         "END\n";
}

// One expression that needs a 30000-character string, so the partition size alone decides the
// outcome: 20000 ends in error 33, while 200000 prints the length.
const char kBigPad[] = "PRINT LEN(PAD(\"\",30000))\n";

TEST(StartupIpl, FreshDirectoryRunsTheBuiltInConfiguration) {
  const std::string dir = make_temp_dir();
  const KbasicRun r = run_kbasic(kBigPad, {}, {}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kIplBanner + kIplReady + " 30000\n");
  EXPECT_EQ(r.err, "");
  // The slot was claimed in a lock file made for it; a second start reuses it.
  EXPECT_TRUE(file_exists(dir + "/TERMINAL"));
  // An empty program leaves just the banner and the prompt, which shows that the lock file left by
  // the first start does not block the next one.
  const KbasicRun again = run_kbasic("", {}, {}, dir);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, kIplBanner + kIplReady);
}

TEST(StartupIpl, OwnConfigurationSetsThePartition) {
  const std::string dir = make_temp_dir();
  // With a configuration of its own the directory must already hold the lock file. An empty one is
  // enough; without it the start ends before the console appears.
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT", config_with_partition("20000"));
  install_terminal_config(dir);
  const KbasicRun small = run_kbasic(kBigPad, {}, {}, dir);
  EXPECT_EQ(small.status, 1);  // error 33 reached the console
  EXPECT_EQ(small.out, kIplBanner + kIplReady + "\n!ERROR=33  (Memory Capacity)\n" + kIplReady);

  // The lock file stays from the first half, so the partition is the one thing that differs
  // between the two runs.
  write_file(dir + "/IPLINPUT.TXT", config_with_partition("200000"));
  install_terminal_config(dir);
  const KbasicRun large = run_kbasic(kBigPad, {}, {}, dir);
  EXPECT_EQ(large.out, kIplBanner + kIplReady + " 30000\n");
}

TEST(StartupIpl, ConfigurationFileNamedOnTheCommandLine) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/SMALLCFG.TXT", config_with_partition("20000"));
  install_terminal_config(dir);
  // Error 33 shows that the named file was used: under the built-in configuration the same program
  // prints 30000.
  const KbasicRun r = run_kbasic(kBigPad, {dir + "/SMALLCFG.TXT"}, {}, dir);
  EXPECT_EQ(r.out, kIplBanner + kIplReady + "\n!ERROR=33  (Memory Capacity)\n" + kIplReady);
}

TEST(StartupIpl, BrokenConfigurationIsReportedAndEndsTheStart) {
  struct Case {
    const char* what;
    std::string text;
    std::string report;
  };
  // Each report ends with the quoted configuration line, so a match also proves that the right
  // line was blamed. In the two port cases that is the DEV line, although the message speaks of
  // the IPL line.
  const Case cases[] = {
      {"partition of zero", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,0\n", "'IPLINPUT' file error.\nInvalid parameter.\nError =>\"PTN 1,0\""},
      {"IPL line before any device", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,64000\nIPL 0,255,\n",
       "'IPLINPUT' file error.\nIPL sequence error.\nError =>\"IPL 0,255,\""},
      // A terminal line without its port: a task that read and showed nothing.
      {"terminal without its port", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,64000\nDEV T0,7,0,0,0,0,0\nIPL 0,255,\nEND\n",
       "'IPLINPUT' file error.\nInvalid device on IPL line.\nError =>\"DEV T0,7,0,0,0,0,0\""},
      {"terminal with an empty port", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,64000\nDEV T0,7,0,0,0,0,0,\nIPL 0,255,\nEND\n",
       "'IPLINPUT' file error.\nInvalid device on IPL line.\nError =>\"DEV T0,7,0,0,0,0,0,\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = make_temp_dir();
    write_file(dir + "/TERMINAL", "");
    write_file(dir + "/IPLINPUT.TXT", c.text);
    install_terminal_config(dir);
    const KbasicRun r = run_kbasic("PRINT 1\n", {}, {}, dir);
    EXPECT_EQ(r.status, 1);
    // Not even the banner may appear, because the configuration is checked before the console is
    // opened.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
  }
}

TEST(StartupIpl, OwnConfigurationNeedsTheInstallationsLockFile) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/IPLINPUT.TXT", config_with_partition("64000"));
  install_terminal_config(dir);
  const KbasicRun r = run_kbasic("PRINT 1\n", {}, {}, dir);
  EXPECT_EQ(r.status, 1);
  // The message alone: the installation's settings give no explanation.
  EXPECT_EQ(r.err, "ERROR: TERMINAL file cannot be opened!\n");
  // The failed start must not create the file either, unlike a start in an empty directory, which
  // makes its own.
  EXPECT_FALSE(file_exists(dir + "/TERMINAL"));
}

// A task that keeps running until its standard input closes.
struct HeldTask {
  // The default -1 is also what a failed pipe or fork leaves here, so the caller's check for a
  // positive pid covers both.
  pid_t pid = -1;
  int input = -1;
};

HeldTask start_held_task(const std::string& dir, const std::string& task_id, const std::string& out_path) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    // The child has to give up its copy of the write end. While it held one, its own standard
    // input would never reach end of file and the task would not stop.
    close(fds[1]);
    // Opened before the directory change, so a relative path would still be taken from the
    // parent's directory.
    FILE* out = std::fopen(out_path.c_str(), "wb");
    if (out) dup2(fileno(out), 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(KBASIC_PATH, KBASIC_PATH, task_id.c_str(), static_cast<char*>(nullptr));
    // Reached when the program could not be started. Returning instead would let the child run the
    // rest of the tests a second time.
    _exit(127);
  }
  close(fds[0]);
  return {pid, fds[1]};
}

TEST(StartupIpl, SecondTaskWithTheSameIdIsRefused) {
  const std::string dir = make_temp_dir();
  const std::string first_out = dir + "/first.out";
  HeldTask first = start_held_task(dir, "T5", first_out);
  ASSERT_GT(first.pid, 0);
  // The first task holds its slot once it has reached the console.
  bool ready = false;
  // Polls the output file for at most 200 x 50 ms, about ten seconds, and stops early once the
  // prompt shows up.
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = read_file(first_out).find("READY") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ready);

  const KbasicRun second = run_kbasic("", {"T5"}, {}, dir);
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("Task ID already in use by another process!"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");

  // A different ID starts beside it.
  const KbasicRun other = run_kbasic("", {"T6"}, {}, dir);
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, kIplBanner + kIplReady);

  // Closing the pipe ends the task's input. It must come before waitpid, which would otherwise
  // wait for a task that is itself still waiting.
  close(first.input);
  int status = 0;
  waitpid(first.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Once the holder has ended, the ID is free again.
  const KbasicRun after = run_kbasic("", {"T5"}, {}, dir);
  EXPECT_EQ(after.status, 0);
}

}  // namespace
