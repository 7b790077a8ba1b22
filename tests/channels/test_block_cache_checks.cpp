// The block cache's list of blocks whose checks were made: a write that
// reaches a block makes it need its checks again, one that stops short of
// it or starts past it does not, and a block written and checked again (a
// node rewritten in place) counts as checked once more.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "channels/block_cache.h"
#include "channels/channel_layer.h"

namespace {

constexpr uint64_t kA = 1024, kB = 2048;
constexpr uint32_t kSize = 512;

class BlockCacheChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kb_block_checks_XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
    const std::vector<uint8_t> zeros(8192, 0);
    ASSERT_EQ(write(fd_, zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));
    clear_file_descriptor(fdt_);
    fdt_.fd = fd_;
    fdt_.op_lock_mode = 1;  // marks are kept only under a lock
    block_cache_setup(fdt_, 0, 8192, true);
  }
  void TearDown() override {
    drop_block_cache(fdt_);
    if (fd_ >= 0) close(fd_);
    std::remove(path_.c_str());
  }
  void write_over(uint64_t at, uint32_t n) {
    const std::vector<uint8_t> bytes(n, 7);
    ASSERT_NE(block_cache_before_write(fdt_, at, bytes.data(), n), nullptr);
  }
  void mark_both() {
    block_cache_mark_checked(fdt_, kA, kSize);
    block_cache_mark_checked(fdt_, kB, kSize);
  }

  FileDescriptor fdt_{};
  int fd_ = -1;
  std::string path_;
};

TEST_F(BlockCacheChecks, AWriteUnchecksExactlyTheBlocksItReaches) {
  struct Case {
    uint64_t at;
    uint32_t n;
    bool a_checked, b_checked;
  };
  const Case cases[] = {
      {kA + 100, 8, false, true},            // inside the first
      {kA - 8, 8, true, true},               // ends where the first starts
      {kA - 8, 9, false, true},              // its first byte
      {kA + kSize, kB - kA - kSize, true, true},  // the gap between them
      {kA + kSize - 1, 2, false, true},      // the first's last byte
      {kB + kSize - 1, 1, true, false},      // the second's last byte
      {kB + kSize, 64, true, true},          // past the second
      {kA + 8, kB - kA - 8, false, true},    // from the first to where the second starts
      {kA + 8, kB - kA - 7, false, false},   // into the second as well
      {0, 8192, false, false},               // the whole file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "write at " << c.at << " of " << c.n);
    mark_both();
    ASSERT_TRUE(block_cache_checked(fdt_, kA));
    ASSERT_TRUE(block_cache_checked(fdt_, kB));
    write_over(c.at, c.n);
    EXPECT_EQ(block_cache_checked(fdt_, kA), c.a_checked);
    EXPECT_EQ(block_cache_checked(fdt_, kB), c.b_checked);
  }
}

TEST_F(BlockCacheChecks, ABlockWrittenAgainAfterItsRecheckIsUncheckedAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    block_cache_mark_checked(fdt_, kA, kSize);
    EXPECT_TRUE(block_cache_checked(fdt_, kA));
    write_over(kA, kSize);
    EXPECT_FALSE(block_cache_checked(fdt_, kA));
    // A block never marked is never checked, whatever was written near it.
    EXPECT_FALSE(block_cache_checked(fdt_, kB));
  }
}

TEST_F(BlockCacheChecks, BlocksListedAfterEarlierSearchesAreNotSteppedOver) {
  // Searches that ended at a block start the next ones there; blocks listed
  // later before it, between, or past the last must still be found by a
  // write that reaches them, and only they.
  constexpr uint64_t kFirst = 4096;
  const uint64_t later[] = {kA, kB, 6144};
  struct Case {
    uint64_t block;  // the block the write reaches
    uint32_t into;   // where in it the write starts
  };
  const Case cases[] = {{kA, 0}, {kA, kSize - 1}, {kB, 0}, {kB, kSize - 1}, {6144, 0}, {6144, kSize - 1}, {kFirst, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "write at " << c.block << " + " << c.into);
    block_cache_setup(fdt_, 0, 8192, true);
    block_cache_mark_checked(fdt_, kFirst, kSize);
    write_over(kFirst - 100, 1);   // the gap before it
    write_over(kFirst + kSize, 1);  // just past it
    write_over(kFirst - 1, 1);
    for (const uint64_t at : later) block_cache_mark_checked(fdt_, at, kSize);
    ASSERT_TRUE(block_cache_checked(fdt_, kFirst));
    write_over(c.block + c.into, 1);
    for (const uint64_t at : {kA, kB, kFirst, uint64_t{6144}})
      EXPECT_EQ(block_cache_checked(fdt_, at), at != c.block) << "block at " << at;
  }
}

}  // namespace
