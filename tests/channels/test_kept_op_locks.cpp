// The kept per-operation lock between requests: held while requests come,
// never let go under a request, let go by the helper only after
// kKeepMilliseconds without one, and taken again when a request finds it
// gone. A second open file description of the same file plays the other
// task: it sees the lock as the kernel holds it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "channels/kept_op_locks.h"
#include "tests/support/run_kbasic.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kByte = 7;
constexpr uint64_t kOtherByte = 9;

bool set_lock(int fd, uint64_t start, short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether another description would find the byte locked.
bool locked_for(int other, uint64_t start) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = 1;
  if (fcntl(other, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// The time from `from` until the byte is free for the other description,
// or a second when it never was.
std::chrono::milliseconds wait_until_free(int other, uint64_t start, Clock::time_point from = Clock::now()) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (locked_for(other, start) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
}

class KeptOpLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = make_temp_dir() + "/file";
    mine_ = open(name_.c_str(), O_RDWR | O_CREAT, 0644);
    other_ = open(name_.c_str(), O_RDWR);
    ASSERT_GE(mine_, 0);
    ASSERT_GE(other_, 0);
  }
  void TearDown() override {
    release_kept_lock(this);
    close(other_);
    close(mine_);
    std::remove(name_.c_str());
  }
  // A request's end: the lock it took stays.
  void take_and_keep(uint64_t start) {
    ASSERT_TRUE(set_lock(mine_, start, F_WRLCK));
    keep_lock(this, mine_, start);
  }
  std::string name_;
  int mine_ = -1;
  int other_ = -1;
};

TEST_F(KeptOpLocks, StaysWhileRequestsComeAndGoesOnlyAfterThePause) {
  take_and_keep(kByte);
  // Requests a few milliseconds apart, for longer than the pause: each one
  // finds the lock still its own.
  const auto until = Clock::now() + std::chrono::milliseconds(3 * kKeepMilliseconds);
  auto last_request = Clock::now();
  while (Clock::now() < until) {
    ASSERT_TRUE(resume_kept_lock(this));
    ASSERT_TRUE(locked_for(other_, kByte));
    keep_lock(this, mine_, kByte);
    last_request = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto idle = wait_until_free(other_, kByte, last_request);
  EXPECT_GE(idle.count(), kKeepMilliseconds);
  EXPECT_LT(idle.count(), 1000) << "the helper never let the lock go";
  // The next request learns that the lock went, and takes it again itself.
  EXPECT_FALSE(resume_kept_lock(this));
  take_and_keep(kByte);
  EXPECT_TRUE(resume_kept_lock(this));
  EXPECT_TRUE(locked_for(other_, kByte));
}

TEST_F(KeptOpLocks, ALockInUseIsNeverLetGo) {
  take_and_keep(kByte);
  ASSERT_TRUE(resume_kept_lock(this));
  // A long request: several pauses pass under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kKeepMilliseconds));
  EXPECT_TRUE(locked_for(other_, kByte));
  keep_lock(this, mine_, kByte);
  EXPECT_TRUE(locked_for(other_, kByte));
  EXPECT_LT(wait_until_free(other_, kByte).count(), 1000);
}

TEST_F(KeptOpLocks, ReleaseLetsGoAtOnceAndForgetsTheLock) {
  take_and_keep(kByte);
  release_kept_lock(this);
  EXPECT_FALSE(locked_for(other_, kByte));
  EXPECT_FALSE(resume_kept_lock(this));
  // A release of nothing kept does nothing.
  release_kept_lock(this);
  EXPECT_FALSE(locked_for(other_, kByte));
}

TEST_F(KeptOpLocks, KeepingAnotherByteLetsTheFirstGo) {
  take_and_keep(kByte);
  ASSERT_TRUE(resume_kept_lock(this));
  // A nested request of another method keeps a second byte for the owner.
  take_and_keep(kOtherByte);
  EXPECT_FALSE(locked_for(other_, kByte));
  EXPECT_TRUE(locked_for(other_, kOtherByte));
  EXPECT_TRUE(resume_kept_lock(this));
  keep_lock(this, mine_, kOtherByte);
  release_kept_lock(this);
  EXPECT_FALSE(locked_for(other_, kOtherByte));
}

}  // namespace
