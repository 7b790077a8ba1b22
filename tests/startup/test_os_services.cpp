/*
 * Runs shell commands, session stages and process exits for real and checks their outside effects:
 * files, exit codes, terminal flags and the order in which hooks fire. Hook functions append stage
 * numbers to the shared g_stages, so one vector shows how the terminal and file layers interleave.
 * The exit tests run in a child process whose memory the parent cannot see, so there the hooks
 * write to a marker file that the parent reads once the child has ended.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/tracked_memory.h"
#include "startup/environment.h"
#include "startup/event_log.h"
#include "startup/install_paths.h"
#include "startup/os_services.h"
#include "startup/session_stage.h"
#include "startup/task_slot.h"

static bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

static std::vector<int> g_stages;
static void record_terminal_stage(int s) { g_stages.push_back(s); }
// The added 100 keeps the two layers apart in one sequence: file layer stage 2 is recorded as 102.
static void record_file_stage(int s) { g_stages.push_back(100 + s); }

class OsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kbos.XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array. The added
    // slash lets tests append file names directly.
    dir_ = std::string(mkdtemp(tmpl)) + "/";
    g_stages.clear();
    g_terminal_stage_hook = record_terminal_stage;
    g_file_layer_stage_hook = record_file_stage;
  }
  void TearDown() override {
    g_terminal_stage_hook = nullptr;
    g_file_layer_stage_hook = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(OsCommand, RunsThroughTheShellAndWaitsWithTheLayersSuspended) {
  g_command_status = 99;
  run_os_command("sleep 0.2; echo done > '" + dir_ + "out' ; exit 3");
  EXPECT_TRUE(exists(dir_ + "out"));
  EXPECT_EQ(g_command_status, 3);  // the command's own exit status
  run_os_command("no-such-command-here 2>/dev/null");
  EXPECT_EQ(g_command_status, 127);
  // Stage 2 suspends and 3 resumes, terminal before file layer both times. The second group of
  // four shows that a command the shell cannot find still gets its resume.
  EXPECT_EQ(g_stages, (std::vector<int>{2, 102, 3, 103, 2, 102, 3, 103}));
}

TEST_F(OsCommand, TrailingAmpersandReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  run_os_command("sleep 2; touch '" + dir_ + "late'&");
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 1500.0);
  EXPECT_FALSE(exists(dir_ + "late"));
  // Polls for up to 10 seconds (200 times 50 ms). Waiting also keeps TearDown from removing the
  // directory before the background touch has run.
  for (int i = 0; i < 200 && !exists(dir_ + "late"); ++i) usleep(50000);
  EXPECT_TRUE(exists(dir_ + "late"));
}

TEST_F(OsCommand, ShowModeSuffixIsRemoved) {
  // Left in place, @0 would join the quoted name and the shell would create f@0.
  run_os_command("touch '" + dir_ + "f'@0");
  EXPECT_TRUE(exists(dir_ + "f"));
  EXPECT_FALSE(exists(dir_ + "f@0"));
  run_os_command("touch '" + dir_ + "g'@1&");
  for (int i = 0; i < 100 && !exists(dir_ + "g"); ++i) usleep(20000);
  EXPECT_TRUE(exists(dir_ + "g"));
}

// Puts `fd` in place of the standard input for the lifetime of the object.
struct StdinSwap {
  // The original descriptor is duplicated in the initializer, before dup2 overwrites descriptor 0;
  // the other order would lose it.
  explicit StdinSwap(int fd) : saved(dup(0)) { dup2(fd, 0); }
  ~StdinSwap() {
    dup2(saved, 0);
    close(saved);
  }
  int saved;
};

TEST_F(OsCommand, EmptyCommandStartsAnInteractiveShellOnTheConsole) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string script = "touch '" + dir_ + "typed'\nexit\n";
  ASSERT_EQ(write(p[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(p[1]);
  {
    StdinSwap swap(p[0]);
    run_os_command("");
  }
  close(p[0]);
  EXPECT_TRUE(exists(dir_ + "typed"));
}

TEST_F(OsCommand, TheTerminalStateIsRestoredAfterTheCommand) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  {
    StdinSwap swap(slave);
    // stty acts on its standard input, hence the swap. Both flags were cleared above, so finding
    // them clear afterwards means the earlier state was put back.
    run_os_command("stty icanon echo");  // the command changes the terminal
  }
  termios after;
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), 0u);
  close(slave);
  close(master);
}

TEST(OsServices, UserNameFileLimitAndVersion) {
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(get_user_name(), std::string(pw->pw_name).substr(0, 32));
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(host_open_file_limit(), static_cast<long>(rl.rlim_cur));
  detect_os_version();
  EXPECT_EQ(g_os_platform, 2);
  EXPECT_EQ(g_os_version_flags, 0x80000000u);
}

static int g_alive_polls = 0;
// True for polls 1 to 4 and false on the fifth, so a count of exactly 5 means the wait stopped at
// the first false.
static bool companion_alive() { return ++g_alive_polls < 5; }

TEST(SessionStage, WaitsUntilTheCompanionIsGone) {
  g_alive_polls = 0;
  g_companion_alive_hook = companion_alive;
  wait_companion_close();
  g_companion_alive_hook = nullptr;
  EXPECT_EQ(g_alive_polls, 5);
  wait_companion_close();  // no companion: returns at once
}

TEST(SessionStage, StartSuspendResumeReturnOne) {
  g_stages.clear();
  g_terminal_stage_hook = record_terminal_stage;
  for (int s : {1, 2, 3}) EXPECT_EQ(run_session_stage(s), 1);
  g_terminal_stage_hook = nullptr;
  EXPECT_EQ(g_stages, (std::vector<int>{1, 2, 3}));
}

// Exit paths run in a child process (death tests): the exit code tells the
// stage, a marker file written by the hooks tells what ran.
static std::string g_marker;
// The temporary stream closes at the end of the statement, so the line is written out before the
// process can exit.
static void mark(const char* what) { std::ofstream(g_marker, std::ios::app) << what << "\n"; }
static void mark_terminal(int s) { mark(("terminal " + std::to_string(s)).c_str()); }
static void mark_detach() { mark("detach"); }
static void mark_event(int, const std::string& m) { mark(m.c_str()); }

class ProcessExit : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kbexit.XXXXXX";
    dir_ = std::string(mkdtemp(tmpl)) + "/";
    g_marker = dir_ + "marker";
    std::ofstream(dir_ + "TERMINAL").put('\0');
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string marker() {
    std::ifstream in(g_marker);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // In the child: a held slot, tracked blocks, an open event log.
  void prepare() {
    g_install_dir = dir_;
    g_arguments = {"/opt/kb/kbasic"};
    // abort ends the child by a signal, which ExitedWithCode does not accept, so a failed claim
    // cannot pass as a good exit.
    if (claim_task_slot(0) != 0) std::abort();
    mem_alloc(100);
    g_eventlog_sink = mark_event;
    g_eventlog_groups = kEventGroupNormal;
    eventlog_open(1);
    g_terminal_stage_hook = mark_terminal;
    g_exit_detach_hook = mark_detach;
  }
  std::string dir_;
};

TEST_F(ProcessExit, NormalEndLogsAndExitsWithZero) {
  EXPECT_EXIT(
      {
        prepare();
        run_session_stage(4);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(marker(), "terminal 4\nevent 0x4000000b category 1: /opt/kb/kbasic\ndetach\n");
}

TEST_F(ProcessExit, AbnormalEndExitsWithOne) {
  EXPECT_EXIT(
      {
        prepare();
        run_session_stage(5);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(marker(), "terminal 5\nevent 0x4000000f category 1\ndetach\n");
}

TEST_F(ProcessExit, ExitAfterReleaseFreesEverythingAndUsesTheCode) {
  EXPECT_EXIT(
      {
        prepare();
        g_exit_detach_hook = [] {
          // This hook replaces the one from prepare(): if the slot's lock file were still open at
          // detach time, an extra line would spoil the expected marker.
          mark_detach();
          if (g_terminal_lock_file != -1) mark("slot still held");
        };
        exit_after_release(7);
      },
      ::testing::ExitedWithCode(7), "");
  // There is no event line, although prepare() set a sink: this path runs terminal stage 4 but
  // logs nothing.
  EXPECT_EQ(marker(), "terminal 4\ndetach\n");
}
