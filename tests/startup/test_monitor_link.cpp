/*
 * Tests how a task finds and uses the shared-memory block of a monitor. The block's name is
 * derived from the process id, so the test's peer and the code under test meet at the same name
 * without exchanging it. A test has the peer create the block, lets the task attach, then changes
 * bytes through the peer's mapping and checks how the task reacts. The name is unlinked before and
 * after each test, because shared memory outlives the process.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "startup/environment.h"
#include "startup/monitor_link.h"
#include "tools/monitor_tool/monitor_peer.h"

TEST(MonitorLink, BlockNameFromTheProcessId) {
  // 4096 * pid + 3295, big-endian; leading zero bytes become blanks.
  EXPECT_EQ(monlink_block_name(1), std::string("/Global\\  \x1c\xdf", 12));
  // 4096 * 300 + 3295 = 1232095, or 0x12CCDF: three bytes, so one blank leads.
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
    // Removes a block left by an earlier process that had the same id.
    shm_unlink(name_.c_str());
  }
  void TearDown() override {
    monlink_close();
    shm_unlink(name_.c_str());
  }
  uint8_t* make_block(const char* signature, const monitor_peer::Shape& shape = {}) {
    EXPECT_TRUE(peer_.create(g_process_id, shape));
    // Exactly 7 bytes are compared as the signature, so it is copied without a terminating zero.
    std::memcpy(peer_.block(), signature, 7);
    return peer_.block();
  }
  std::string name_;
  monitor_peer::Peer peer_;
};

TEST_F(MonitorLinkBlock, AttachesStaysAttachedAndNoticesTheMonitorClosing) {
  EXPECT_EQ(monlink_attach(), 0);  // no monitor yet
  EXPECT_EQ(g_monlink_tried, 1);
  uint8_t* monitor = make_block("VARNOCK");
  // 2 means newly attached, 1 still attached, and 0 no usable block.
  EXPECT_EQ(monlink_attach(), 2);
  EXPECT_EQ(monlink_attach(), 1);
  // Two nines at bytes 14 and 15 announce that the monitor is closing. The next attach call
  // answers with two zeros and lets go of the block; the peer's own mapping still shows the
  // answer.
  monitor[14] = '9';
  monitor[15] = '9';
  EXPECT_EQ(monlink_attach(), 0);
  EXPECT_EQ(monitor[14], '0');
  EXPECT_EQ(monitor[15], '0');
  EXPECT_EQ(g_monlink_block, nullptr);
}

TEST_F(MonitorLinkBlock, ABlockWithoutTheSignatureIsNotAttached) {
  make_block("SOMEONE");
  EXPECT_EQ(monlink_attach(), 0);
  EXPECT_EQ(g_monlink_block, nullptr);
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
    // Byte 21 holds the command as a character, and anything but a digit reads as 0.
    monitor[21] = c.byte;
    EXPECT_EQ(monitor_digit(), c.digit) << int{c.byte};
  }
  monitor[21] = '5';
  // The 5 is still in the block, but once detached the task must report 0.
  monlink_close();
  EXPECT_EQ(monitor_digit(), 0);
}

TEST_F(MonitorLinkBlock, OnlyAPrivateBlockWhoseCountersStayInsideItIsAttached) {
  // Whoever can write the block types at the task's console; a counter
  // pointing outside it would have the task read or write out of bounds.
  const struct {
    const char* what;
    // The shape gives capacity, ring size, access mode and total size. A size of 122 + 63 = 185 is
    // one byte too small for a capacity of 64 after the first 122 bytes.
    monitor_peer::Shape shape;
    // Indexes count from 0, so in a ring of 10 a write index of 10 is already outside.
    size_t write_index = 0;
    size_t read_index = 0;
    bool attached;
  } cases[] = {
      {"own private block", {64, 83, 0600, 0}, 0, 0, true},
      {"smallest block", {1, 1, 0600, 0}, 0, 0, true},
      {"group readable", {64, 83, 0640, 0}, 0, 0, false},
      {"mode 0644", {64, 83, 0644, 0}, 0, 0, false},
      {"ring size 200", {64, 200, 0600, 0}, 0, 0, false},
      {"ring size 0", {64, 0, 0600, 0}, 0, 0, false},
      {"capacity 0", {0, 83, 0600, 0}, 0, 0, false},
      {"capacity beyond its size", {64, 83, 0600, 122 + 63}, 0, 0, false},
      {"shorter than the chunk area", {64, 83, 0600, 100}, 0, 0, false},
      {"write index outside the ring", {64, 10, 0600, 0}, 10, 0, false},
      {"read index outside the ring", {64, 10, 0600, 0}, 0, 11, false},
  };
  for (const auto& c : cases) {
    if (c.shape.size != 0 && c.shape.size < 122) {
      // Too short to hold even the counters: the peer cannot lay it out.
      const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.shape.size)), 0);
      void* p = mmap(nullptr, c.shape.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      std::memcpy(p, "VARNOCK", 7);
      munmap(p, c.shape.size);
    } else {
      make_block("VARNOCK", c.shape);
      // The write index is at offset 28 and the read index at 30, both 16 bits wide.
      peer_.set16(28, static_cast<uint16_t>(c.write_index));
      peer_.set16(30, static_cast<uint16_t>(c.read_index));
    }
    EXPECT_EQ(monlink_attach(), c.attached ? 2 : 0) << c.what;
    EXPECT_EQ(g_monlink_block != nullptr, c.attached) << c.what;
    monlink_close();
    // Giving a file to another user needs root, so this part runs only then. Mode and contents
    // stay acceptable, which leaves the owner as the only reason to refuse.
    if (c.attached && geteuid() == 0) {
      // The same block handed to another user.
      ASSERT_EQ(chown(("/dev/shm" + name_).c_str(), 65534, static_cast<gid_t>(-1)), 0);
      EXPECT_EQ(monlink_attach(), 0) << c.what << " of another uid";
      monlink_close();
    }
    peer_.remove();
    // Also covers the short block made by hand, which the peer did not create; the next case needs
    // the name free.
    shm_unlink(name_.c_str());
  }
}
