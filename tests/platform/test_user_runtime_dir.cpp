/*
 * Checks that the per-user runtime directory is made with mode 0700, narrowed again when wider,
 * refused when its name is a symlink or a plain file, and placed under TMPDIR when XDG_RUNTIME_DIR
 * is unset. Those tests first build a RuntimeEnv, which points the variable at a scratch directory
 * and restores it when destroyed. The last test puts typed text into the console and reads it back
 * through console_input_read, mixed with bytes from a pipe.
 */
#include "platform/user_runtime_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/dde_console_input.h"
#include "tests/support/run_kbasic.h"

namespace {

// Points XDG_RUNTIME_DIR at a scratch directory for one test.
struct RuntimeEnv {
  std::string base = make_temp_dir();
  std::string saved;
  bool had = false;
  RuntimeEnv() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) {
      had = true;
      // The value is copied, because the setenv below may invalidate the pointer getenv returned.
      saved = v;
    }
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  }
  ~RuntimeEnv() {
    if (had)
      setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
};

TEST(UserRuntimeDir, MadePrivateAndNarrowedWhenWider) {
  RuntimeEnv env;
  const std::string dir = user_runtime_dir();
  ASSERT_EQ(dir, env.base + "/kbasic");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Widening the existing directory makes the next call narrow it again instead of only creating
  // it.
  chmod(dir.c_str(), 0777);
  EXPECT_EQ(user_runtime_dir(), dir);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(user_runtime_socket_path("kbasic.dde"), dir + "/kbasic.dde");
}

TEST(UserRuntimeDir, SymlinkOrFileRefused) {
  RuntimeEnv env;
  const std::string elsewhere = make_temp_dir();
  ASSERT_EQ(symlink(elsewhere.c_str(), (env.base + "/kbasic").c_str()), 0);
  EXPECT_EQ(user_runtime_dir(), "");
  // A refused directory gives an empty socket path too, not a bare file name.
  EXPECT_EQ(user_runtime_socket_path("kbasic.dde"), "");
  unlink((env.base + "/kbasic").c_str());
  const int fd = open((env.base + "/kbasic").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(user_runtime_dir(), "");
}

TEST(UserRuntimeDir, WithoutXdgUsesTheTemporaryDirectory) {
  RuntimeEnv env;
  unsetenv("XDG_RUNTIME_DIR");
  const std::string tmp = make_temp_dir();
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp != nullptr ? old_tmp : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_EQ(user_runtime_dir(), tmp + "/kbasic-" + std::to_string(getuid()));
  if (old_tmp != nullptr)
    setenv("TMPDIR", saved_tmp.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// Typed text comes before the descriptor's bytes, stops at a zero byte, and
// wakes a read already waiting on a descriptor that stays silent.
TEST(ConsoleTypedInput, ComesFirstAndWakesAWaitingRead) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "LIST\n", 5), 5);
  // The explicit length carries the view past the zero byte: 4 for "RUN\r", 1 for the zero and 7
  // for "IGNORED" make 12.
  dde_type_into_console(std::string_view("RUN\r\0IGNORED", 12));
  uint8_t buf[64];
  int n = console_input_read(p[0], buf, sizeof buf, 1000);
  ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)), "RUN\r");
  n = console_input_read(p[0], buf, sizeof buf, 1000);
  ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)), "LIST\n");

  std::thread typist([] {
    usleep(100000);
    dde_type_into_console("BYE");
  });
  std::string got;
  // A read may bring nothing or only part of the text, so rounds add up until three bytes are
  // there, with a limit of 50.
  for (int round = 0; round < 50 && got.size() < 3; ++round) {
    n = console_input_read(p[0], buf, sizeof buf, 5000);
    if (n > 0) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  typist.join();
  EXPECT_EQ(got, "BYE");
  close(p[1]);
  // The pipe is drained and its write end closed, so end of file is reported as -1, distinct from
  // a timeout.
  EXPECT_EQ(console_input_read(p[0], buf, sizeof buf, 1000), -1);
  close(p[0]);
}

}  // namespace
