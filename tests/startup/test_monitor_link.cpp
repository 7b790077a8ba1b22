#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "startup/environment.h"
#include "startup/monitor_link.h"

TEST(MonitorLink, BlockNameFromTheProcessId) {
  // 4096 * pid + 3295, big-endian; leading zero bytes become blanks.
  EXPECT_EQ(monlink_block_name(1), std::string("/Global\\  \x1c\xdf", 12));
  EXPECT_EQ(monlink_block_name(300), std::string("/Global\\ \x12\xcc\xdf", 12));
  EXPECT_EQ(monlink_block_name(0x12345), std::string("/Global\\\x12\x34\x5c\xdf", 12));
  // A slash cannot stand in a shared-memory name.
  EXPECT_EQ(monlink_block_name(0x2F0), std::string("/Global\\ _\x0c\xdf", 12));
}

class MonitorLinkBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    g_process_id = static_cast<int32_t>(getpid());
    name_ = monlink_block_name(g_process_id);
    shm_unlink(name_.c_str());
  }
  void TearDown() override {
    monlink_close();
    shm_unlink(name_.c_str());
  }
  uint8_t* make_block(const char* signature) {
    int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, kMonlinkBlockSize), 0);
    void* p = mmap(nullptr, kMonlinkBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    uint8_t* b = static_cast<uint8_t*>(p);
    std::memcpy(b, signature, 7);
    return b;
  }
  std::string name_;
};

TEST_F(MonitorLinkBlock, AttachesStaysAttachedAndNoticesTheMonitorClosing) {
  EXPECT_EQ(monlink_attach(), 0);  // no monitor yet
  EXPECT_EQ(g_monlink_tried, 1);
  uint8_t* monitor = make_block("VARNOCK");
  EXPECT_EQ(monlink_attach(), 2);
  EXPECT_EQ(monlink_attach(), 1);
  monitor[14] = '9';
  monitor[15] = '9';
  EXPECT_EQ(monlink_attach(), 0);
  EXPECT_EQ(monitor[14], '0');
  EXPECT_EQ(monitor[15], '0');
  EXPECT_EQ(g_monlink_block, nullptr);
  munmap(monitor, kMonlinkBlockSize);
}

TEST_F(MonitorLinkBlock, ABlockWithoutTheSignatureIsNotAttached) {
  uint8_t* other = make_block("SOMEONE");
  EXPECT_EQ(monlink_attach(), 0);
  EXPECT_EQ(g_monlink_block, nullptr);
  munmap(other, kMonlinkBlockSize);
}

TEST_F(MonitorLinkBlock, TheCommandDigitIsWhatTcbZeroReports) {
  EXPECT_EQ(monitor_digit(), 0);  // no block attached
  uint8_t* monitor = make_block("VARNOCK");
  ASSERT_EQ(monlink_attach(), 2);
  const struct {
    uint8_t byte;
    int32_t digit;
  } cases[] = {{'1', 1}, {'9', 9}, {'0', 0}, {'A', 0}, {0, 0}};
  for (const auto& c : cases) {
    monitor[21] = c.byte;
    EXPECT_EQ(monitor_digit(), c.digit) << int{c.byte};
  }
  monitor[21] = '5';
  monlink_close();
  EXPECT_EQ(monitor_digit(), 0);
  munmap(monitor, kMonlinkBlockSize);
}
