// Byte-range locks between processes: file-lock cells, record regions, the
// polling wait, and release only when the owning descriptor closes. The
// other task is a forked child that opens the file on its own.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "channels/record_locks.h"
#include "engine/main_loop.h"
#include "tests/support/run_kbasic.h"

namespace {

void open_descriptor(FileDescriptor& fdt, const std::string& path, int32_t mode) {
  clear_file_descriptor(fdt);
  std::strncpy(fdt.name, path.c_str(), sizeof fdt.name - 1);
  fdt.name_length = static_cast<uint8_t>(path.size());
  g_io_status = 0;
  ASSERT_EQ(native_open(fdt, mode), 1) << std::hex << g_io_status;
}

// A second task: opens the file with its own lock key and runs `hold`,
// tells the parent, and keeps its locks until the parent says "go".
struct OtherTask {
  pid_t pid = -1;
  int to_parent[2];
  int to_child[2];

  template <typename Hold>
  void start(const std::string& path, uint32_t slot, Hold hold) {
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_task_slot = slot;
      FileDescriptor fdt{};
      clear_file_descriptor(fdt);
      std::strncpy(fdt.name, path.c_str(), sizeof fdt.name - 1);
      fdt.name_length = static_cast<uint8_t>(path.size());
      char ok = native_open(fdt, 2) == 1 && hold(fdt) ? 'y' : 'n';
      if (write(to_parent[1], &ok, 1) != 1) _exit(3);
      char go;
      if (read(to_child[0], &go, 1) != 1) _exit(4);
      close_os_file(fdt);
      _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(to_parent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
  }

  void finish() {
    if (pid <= 0) return;
    char go = 'g';
    EXPECT_EQ(write(to_child[1], &go, 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
    pid = -1;
  }
  ~OtherTask() { finish(); }
};

std::string data_file(const std::string& dir) {
  const std::string path = dir + "/DATA";
  FileDescriptor fdt{};
  clear_file_descriptor(fdt);
  std::strcpy(fdt.name, path.c_str());
  fdt.name_length = static_cast<uint8_t>(path.size());
  EXPECT_EQ(native_open(fdt, 3), 1);
  close_os_file(fdt);
  return path;
}

}  // namespace

TEST(ByteLocks, SharedOpenersKeepEachOtherFromTheExclusiveLock) {
  const std::string path = data_file(make_temp_dir());
  g_task_slot = 3;
  FileDescriptor mine{};
  open_descriptor(mine, path, 2);
  EXPECT_EQ(mine.file_lock_mode, 2);
  EXPECT_EQ(mine.lock_cells_held, 1);
  OtherTask other;
  other.start(path, 7, [](FileDescriptor&) { return true; });
  g_io_status = 0;
  EXPECT_EQ(set_file_lock(mine, 1), 0);
  EXPECT_EQ(g_io_status, kStatusFailBusy);
  // An exclusive open is refused while the other task has the file.
  FileDescriptor second{};
  clear_file_descriptor(second);
  std::strcpy(second.name, path.c_str());
  second.name_length = static_cast<uint8_t>(path.size());
  g_task_slot = 4;
  g_io_status = 0;
  EXPECT_EQ(native_open(second, 1), 0);
  EXPECT_EQ(g_io_status, kStatusFailBusy);
  g_task_slot = 3;
  other.finish();
  g_io_status = 0;
  EXPECT_EQ(set_file_lock(mine, 1), 1);
  EXPECT_EQ(mine.lock_cells_held, 3);
  // Back down to shared: the write range goes, the read cell stays.
  EXPECT_EQ(set_file_lock(mine, 2), 1);
  EXPECT_EQ(mine.lock_cells_held, 1);
  close_os_file(mine);
}

TEST(ByteLocks, RecordHeldByAnotherTaskIsBusyUntilItsDescriptorCloses) {
  const std::string path = data_file(make_temp_dir());
  g_task_slot = 3;
  constexpr uint64_t kRegion = 26 + 5 * 100;
  OtherTask other;
  other.start(path, 7, [](FileDescriptor& fdt) {
    // Opening and closing another descriptor of the same file must not
    // drop the lock held through the first.
    if (lock_unlock_region(fdt.fd, kRegion, 100, false) != 0) return false;
    FileDescriptor extra{};
    clear_file_descriptor(extra);
    std::memcpy(extra.name, fdt.name, sizeof extra.name);
    extra.name_length = fdt.name_length;
    g_task_slot = 9;
    if (native_open(extra, 2) != 1) return false;
    close_os_file(extra);
    return true;
  });
  FileDescriptor mine{};
  open_descriptor(mine, path, 2);
  g_cur_channel = ChannelBlock{};
  g_cur_channel.fdt = &mine;
  g_cur_channel.record_length = 100;
  g_channel_number = 1;
  g_access_flags = kHeldByRead;
  ASSERT_EQ(record_lock_conflict(5, kRegion), 2);
  add_record_lock_entry();
  g_io_status = 0;
  EXPECT_EQ(lock_record(0), 0);
  EXPECT_EQ(g_io_status, kStatusFailBusy);
  // A read of the region waits it out and then gives up as busy.
  LockRequest test{};
  test.start = kRegion;
  test.length = 100;
  ASSERT_EQ(lock_region_wait(mine.fd, kLockCmdTest, test), 0);
  EXPECT_EQ(test.type, kLockFoundLocked);
  other.finish();
  ASSERT_EQ(lock_region_wait(mine.fd, kLockCmdTest, test), 0);
  EXPECT_EQ(test.type, kLockUnlock);
  g_io_status = 0;
  EXPECT_EQ(lock_record(0), 1);
  release_record_lock_entry(kHeldByRead);
  EXPECT_EQ(g_cur_channel.lock_entry, nullptr);
  EXPECT_EQ(mine.lock_list, nullptr);
  close_os_file(mine);
  g_cur_channel = ChannelBlock{};
  g_access_flags = 0;
}

TEST(ByteLocks, WaitPollsForItsLimitOrUntilTheInterrupt) {
  const std::string path = data_file(make_temp_dir());
  OtherTask other;
  other.start(path, 7, [](FileDescriptor& fdt) { return lock_unlock_region(fdt.fd, 1000, 10, false) == 0; });
  FileDescriptor mine{};
  g_task_slot = 3;
  open_descriptor(mine, path, 2);
  LockRequest r{};
  r.type = kLockWrite;
  r.start = 1000;
  r.length = 10;
  g_lock_wait_limit = 1;  // 6 polls, about a second
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lock_region_wait(mine.fd, kLockCmdWait, r), -1);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(g_os_error, 4);
  EXPECT_GT(waited, 0.8);
  EXPECT_LT(waited, 3.0);
  g_escape_pending = 1;
  g_lock_wait_limit = 15;
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(lock_region_wait(mine.fd, kLockCmdWait, r), -1);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 0.5);
  EXPECT_EQ(g_os_error, 4);
  g_escape_pending = 0;
  g_lock_wait_limit = -1;
  other.finish();
  EXPECT_EQ(lock_region_wait(mine.fd, kLockCmdWait, r), 0);
  close_os_file(mine);
}

TEST(RecordLocks, ListKeepsOneEntryPerRecordAndChannel) {
  const std::string path = data_file(make_temp_dir());
  FileDescriptor mine{};
  g_task_slot = 3;
  open_descriptor(mine, path, 2);
  g_cur_channel = ChannelBlock{};
  g_cur_channel.fdt = &mine;
  g_cur_channel.record_length = 10;
  // Channel 1 extracts record 5.
  g_channel_number = 1;
  g_access_flags = kHeldByRead;
  ASSERT_EQ(record_lock_conflict(5, 26 + 50), 2);
  add_record_lock_entry();
  ASSERT_EQ(lock_record(0), 1);
  RecordLockEntry* held5 = g_cur_channel.lock_entry;
  ASSERT_NE(held5, nullptr);
  EXPECT_EQ(record_lock_conflict(5, 26 + 50), 1);
  // Channel 2 meets it busy, or free under PRM READONLY for a plain read.
  const ChannelBlock channel1 = g_cur_channel;
  g_cur_channel.lock_entry = nullptr;
  g_channel_number = 2;
  EXPECT_EQ(record_lock_conflict(5, 26 + 50), 0);
  g_prm_readonly = 1;
  g_access_flags = 0;
  EXPECT_EQ(record_lock_conflict(5, 26 + 50), 2);
  g_prm_readonly = 0;
  // Channel 1 reads record 9: the lock of record 5 goes.
  g_cur_channel = channel1;
  g_channel_number = 1;
  g_cur_channel.extract_held = 1;
  g_access_flags = 0;
  EXPECT_EQ(record_lock_conflict(9, 26 + 90), 2);
  EXPECT_EQ(g_cur_channel.extract_held, 0);
  EXPECT_EQ(mine.lock_list, nullptr);
  g_cur_channel.lock_entry = nullptr;
  g_channel_number = 2;
  EXPECT_EQ(record_lock_conflict(5, 26 + 50), 2);
  g_cur_channel = ChannelBlock{};
  close_os_file(mine);
}

namespace {

// Channel `channel` takes record `record` of the descriptor for its
// transaction, as a write inside one does (no kernel lock is asked for):
// the answer of record_lock_conflict, the entry linked when it was 2.
int32_t hold_for_transaction(FileDescriptor& fdt, uint16_t channel, uint64_t record) {
  g_cur_channel = ChannelBlock{};
  g_cur_channel.fdt = &fdt;
  g_cur_channel.record_length = 10;
  g_channel_number = channel;
  g_access_flags = kHeldByTransaction;
  const int32_t answer = record_lock_conflict(record, 26 + record * 10);
  if (answer == 2) add_record_lock_entry();
  return answer;
}

}  // namespace

// The lock lists are found by record through one index of every
// descriptor's entries: it stays right as it grows past its first size,
// tells the records of two descriptors apart, gives entries back, and
// forgets what a descriptor that was cleared without giving its entries
// back held before it was used again.
TEST(RecordLocks, ManyRecordsOfTwoDescriptorsAreFoundByRecord) {
  const std::string path_a = data_file(make_temp_dir());
  const std::string path_b = data_file(make_temp_dir());
  FileDescriptor a{}, b{};
  g_task_slot = 3;
  open_descriptor(a, path_a, 2);
  open_descriptor(b, path_b, 2);
  constexpr uint64_t kRecords = 300;
  for (uint64_t r = 0; r < kRecords; ++r) {
    ASSERT_EQ(hold_for_transaction(a, 1, r), 2) << r;
    ASSERT_EQ(hold_for_transaction(a, 2, kRecords + r), 2) << r;
    ASSERT_EQ(hold_for_transaction(b, 1, r), 2) << r;
  }
  for (uint64_t r = 0; r < kRecords; ++r) {
    g_cur_channel.fdt = &a;
    g_channel_number = 1;
    const RecordLockEntry* e = channel_record_lock_entry(r);
    ASSERT_NE(e, nullptr) << r;
    EXPECT_EQ(e->record, r);
    EXPECT_EQ(channel_record_lock_entry(kRecords + r), nullptr) << r;
    // Held by the other channel of the same descriptor: busy.
    EXPECT_EQ(hold_for_transaction(a, 2, r), 0) << r;
    EXPECT_EQ(hold_for_transaction(b, 2, r), 0) << r;
  }
  EXPECT_EQ(hold_for_transaction(b, 2, kRecords), 2);
  // Channel 1 gives its records of a back: channel 2 may take them.
  g_cur_channel = ChannelBlock{};
  g_cur_channel.fdt = &a;
  g_cur_channel.record_length = 10;
  g_channel_number = 1;
  release_channel_record_locks(kHeldByTransaction);
  EXPECT_EQ(hold_for_transaction(a, 2, 7), 2);
  EXPECT_EQ(hold_for_transaction(a, 1, kRecords + 7), 0);
  // b is cleared with its entries still listed, then opened again.
  close(b.fd);
  clear_file_descriptor(b);
  open_descriptor(b, path_b, 2);
  EXPECT_EQ(hold_for_transaction(b, 1, 5), 2);
  EXPECT_EQ(hold_for_transaction(b, 2, 5), 0);
  EXPECT_EQ(hold_for_transaction(b, 2, 6), 2);
  g_cur_channel = ChannelBlock{};
  close_os_file(a);
  close_os_file(b);
}
