// The task slot in "TERMINAL". Exclusion between processes is tested with
// real processes: this test binary runs itself with --gtest_filter on the
// SlotChild helper test, which claims a slot, reports it on its standard
// output and holds it until its standard input closes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "startup/install_paths.h"
#include "startup/session_stage.h"
#include "startup/task_id.h"
#include "startup/task_slot.h"

extern char** environ;

// The name ends in a slash because the tests append file names to it directly. mkdtemp writes into
// its argument, so the template is a local array.
static std::string make_dir() {
  char tmpl[] = "/tmp/kbslot.XXXXXX";
  return std::string(mkdtemp(tmpl)) + "/";
}

static std::vector<std::string> g_messages;
static void capture_message(const std::string&, const std::string& text, bool) { g_messages.push_back(text); }

// Puts this process back to a task with no slot and no given ID. The whole ID is zeroed, so a test
// may copy in two characters and have a terminated string.
static void reset_task_state() {
  release_session_locks();
  std::memset(g_task_id, 0, sizeof g_task_id);
  g_task_id_arg = nullptr;
  g_task_number = 0;
}

// The helper side: active only when the parent set KB_SLOT_CHILD_DIR.
TEST(SlotChild, Run) {
  const char* dir = std::getenv("KB_SLOT_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "helper for the two-process slot tests";
  g_install_dir = dir;
  g_system_message_hook = capture_message;
  // With this variable set the child acts as a task that was given an ID, and the 0 passed to
  // claim_task_slot does not decide the slot: T5 claims 5.
  if (const char* id = std::getenv("KB_SLOT_CHILD_ID")) {
    std::strncpy(reinterpret_cast<char*>(g_task_id), id, 4);
    g_task_id_arg = g_task_id;
  }
  int32_t n = claim_task_slot(0);
  std::string line = "CLAIMED " + std::to_string(n) + " " + reinterpret_cast<char*>(g_task_id) + "\n";
  // Written straight to the descriptor, since buffered output could stay in the process while the
  // parent waits for the line.
  ASSERT_EQ(write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char c;
  // Blocks with the slot held until the parent closes its end of the pipe, when read returns 0.
  while (read(0, &c, 1) > 0) {
  }
  // Ends the way a task ends: the exit routine releases the slot.
  process_exit(0);
}

// start_child opens both descriptors and finish_child closes them and reaps the process; there is
// no destructor, so each started child needs one finish_child call.
struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input (close to let it end)
  int out = -1;  // its standard output
  std::string claimed;  // "n ID"
};

static Child start_child(const std::string& dir, const char* id) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps a later child from inheriting the write end of an earlier child's input;
  // with such a copy open, closing ours would not end that child and waitpid would hang. The dup2
  // copies on 0 and 1 do not carry the flag.
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, "--gtest_filter=SlotChild.Run"};
  std::vector<std::string> env;
  // Both helper variables share these 13 characters, so an inherited ID cannot reach a child that
  // should have none.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "KB_SLOT_CHILD", 13) != 0) env.emplace_back(*e);
  env.push_back("KB_SLOT_CHILD_DIR=" + dir);
  if (id) env.push_back(std::string("KB_SLOT_CHILD_ID=") + id);
  // These pointers refer into args and env, so both must be complete before this point and outlive
  // the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent kept the write end of the output pipe, a child that died early would never
  // show as end of file below.
  close(in_pipe[0]);
  close(out_pipe[1]);
  c.in = in_pipe[1];
  c.out = out_pipe[0];
  // Read up to the CLAIMED line.
  std::string text;
  for (;;) {
    // A child silent for 20 seconds, or one that ends early, leaves claimed empty, so the caller's
    // comparison fails instead of hanging.
    pollfd p = {c.out, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    char buf[256];
    ssize_t n = read(c.out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The test framework prints its own lines first and a read may stop in mid-line, so the text
    // is gathered until the whole line is there. "CLAIMED 5 T5" yields "5 T5".
    size_t at = text.find("CLAIMED ");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      c.claimed = text.substr(at + 8, text.find('\n', at) - at - 8);
      break;
    }
  }
  return c;
}

// The input must be closed before the wait, because that is what lets the child go on to its exit.
// Death by a signal is returned as 128 plus its number, so it cannot pass for 0.
static int finish_child(Child& c) {
  close(c.in);
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class TaskSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_task_state();
    // A claim makes the start directory current; the test directory goes
    // away afterwards, so the original one comes back in TearDown.
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    dir_ = make_dir();
    g_install_dir = dir_;
    std::ofstream(dir_ + "TERMINAL").put('\0');
    g_messages.clear();
    g_system_message_hook = capture_message;
  }
  void TearDown() override {
    reset_task_state();
    // Leaves the test directory before it is removed.
    ASSERT_EQ(chdir(cwd_), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_;
  char cwd_[4096];
};

TEST_F(TaskSlot, ClaimsTheFirstNumberAndNamesTheTaskAfterIt) {
  EXPECT_EQ(claim_task_slot(0), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(g_task_id), "T0");
  EXPECT_EQ(g_terminal_lock_offset, 0);
  EXPECT_TRUE(g_messages.empty());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd) + "/", dir_);
}

TEST_F(TaskSlot, TwoProcessesWithoutIdsTakeDistinctSlotsAndNames) {
  // This process keeps slot 0 and both children stay alive together, so each claim has to step
  // past the ones before it.
  ASSERT_EQ(claim_task_slot(0), 0);
  Child a = start_child(dir_, nullptr);
  EXPECT_EQ(a.claimed, "1 T1");
  Child b = start_child(dir_, nullptr);
  EXPECT_EQ(b.claimed, "2 T2");
  EXPECT_EQ(finish_child(a), 0);
  EXPECT_EQ(finish_child(b), 0);
}

TEST_F(TaskSlot, AnIdHeldByAnotherProcessIsRefused) {
  Child holder = start_child(dir_, "T5");
  ASSERT_EQ(holder.claimed, "5 T5");
  std::memcpy(g_task_id, "T5", 2);
  g_task_id_arg = g_task_id;
  EXPECT_EQ(claim_task_slot(5), -1);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], "Task ID already in use by another process!\n");
  // A refused claim must also leave no lock file open.
  EXPECT_EQ(g_terminal_lock_file, -1);
  EXPECT_EQ(finish_child(holder), 0);
}

TEST_F(TaskSlot, AGivenIdHoldsItsOwnSlot) {
  // U is letter index 1, so U0 is 1*62+0 = 62 and the next number is U1.
  Child holder = start_child(dir_, "U0");  // number 62
  ASSERT_EQ(holder.claimed, "62 U0");
  // A task without an ID starting at 62 must step past the held slot.
  EXPECT_EQ(claim_task_slot(62), 63);
  EXPECT_STREQ(reinterpret_cast<char*>(g_task_id), "U1");
  EXPECT_EQ(finish_child(holder), 0);
}

TEST_F(TaskSlot, InvalidGivenIdIsTreatedAsInUse) {
  std::memcpy(g_task_id, "Q1", 2);
  g_task_id_arg = g_task_id;
  EXPECT_EQ(claim_task_slot(0), -1);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], "Task ID already in use by another process!\n");
}

TEST_F(TaskSlot, ASlotIsReleasedAtExit) {
  Child a = start_child(dir_, nullptr);
  ASSERT_EQ(a.claimed, "0 T0");
  // The child still holds 0 here; once both sides have let go, the same request gets 0 again.
  EXPECT_EQ(claim_task_slot(0), 1);
  reset_task_state();
  EXPECT_EQ(finish_child(a), 0);
  EXPECT_EQ(claim_task_slot(0), 0);
}

TEST_F(TaskSlot, ReleasedSlotCanBeTakenByAnotherProcess) {
  ASSERT_EQ(claim_task_slot(0), 0);
  release_session_locks();
  EXPECT_EQ(g_terminal_lock_file, -1);
  Child a = start_child(dir_, nullptr);
  EXPECT_EQ(a.claimed, "0 T0");
  EXPECT_EQ(finish_child(a), 0);
}

TEST_F(TaskSlot, ALaterClaimGivesUpTheHeldSlotAndTheGivenId) {
  std::memcpy(g_task_id, "T7", 2);
  g_task_id_arg = g_task_id;
  ASSERT_EQ(claim_task_slot(7), 7);
  // The second claim drops the ID given for the first, so the task is named after number 3, and
  // the child can then take slot 7.
  EXPECT_EQ(claim_task_slot(3), 3);
  EXPECT_STREQ(reinterpret_cast<char*>(g_task_id), "T3");
  Child a = start_child(dir_, "T7");
  EXPECT_EQ(a.claimed, "7 T7");
  EXPECT_EQ(finish_child(a), 0);
}

TEST_F(TaskSlot, FindsTheLockFileWhateverItsCase) {
  ASSERT_EQ(std::rename((dir_ + "TERMINAL").c_str(), (dir_ + "terminal").c_str()), 0);
  EXPECT_EQ(claim_task_slot(0), 0);
}

TEST_F(TaskSlot, MissingLockFileIsReportedWithTheExplanationTexts) {
  ASSERT_EQ(std::remove((dir_ + "TERMINAL").c_str()), 0);
  g_const_ini_path = dir_ + "KMXCONST.INI";
  for (auto [k, v] : {std::pair{"const29", "A"}, {"const30", "B"}, {"const16", "C"}, {"const17", "D"},
                      {"const18", "E"}})
    ASSERT_TRUE(ini_write_string(g_const_ini_path, "SECURITY", k, v));
  EXPECT_EQ(claim_task_slot(0), -1);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], "ERROR: TERMINAL file cannot be opened!\nAB\n\nC\tD\tE\t\n");
  // The fixture does not reset this path, so the test clears it itself.
  g_const_ini_path.clear();
}
