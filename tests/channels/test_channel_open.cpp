// OPEN names on the channel layer: descriptors shared between channels,
// kept open for reuse and reclaimed, and the search of the disk devices.
// The files are opened by a small access routine of the test's own over the
// OS file layer, so that only the channel layer's decisions are under test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "channels/access_methods.h"
#include "channels/channel_open.h"
#include "channels/channel_table.h"
#include "channels/native_access.h"
#include "channels/os_file.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "startup/ipl_lines.h"
#include "support/run_kbasic.h"

namespace {

// Counts successful operating-system opens made through test_access, so a test can tell a shared
// or reclaimed descriptor (count unchanged) from a file opened anew. SetUp sets it back to 0.
int s_os_opens = 0;

// The request arrives in globals, as g_io_op and g_cur_fdt, and the answer goes back in
// g_io_status. The status is cleared first, so an operation the switch does not name ends with
// status 0.
void test_access() {
  g_io_status = 0;
  FileDescriptor& f = *g_cur_fdt;
  switch (g_io_op) {
    case kOpOpen:
      if (native_open(f, 2)) ++s_os_opens;
      break;
    case kOpReopen:
      // A reopen only marks the descriptor and makes no operating-system call, so it never adds to
      // s_os_opens.
      f.reopen_marker = 36;
      break;
    case kOpClose:
      close_os_file(f);
      f.reopen_marker = 0;
      break;
    default:
      break;
  }
}

class ChannelOpen : public ::testing::Test {
 protected:
  // Builds the state in order: devices cleared, descriptors linked into the list, then the channel
  // table made with operation 5, and the disks last. The disks come after reset_device_table,
  // which would otherwise act on them.
  void SetUp() override {
    dir_ = make_temp_dir();
    reset_device_table();
    fdts_.assign(6, FileDescriptor{});
    g_fdt_count = static_cast<uint32_t>(fdts_.size());
    g_fdt_table = fdts_.data();
    for (uint32_t i = 0; i < g_fdt_count; ++i) {
      clear_file_descriptor(fdts_[i]);
      // Indexes count from 1 while the vector counts from 0: fdts_[0] has index 1 and links to
      // fdts_[1], and fdts_[5] has index 6 and ends the list with null. At the start all six are
      // therefore on the reuse list.
      fdts_[i].index = i + 1;
      fdts_[i].next = i + 1 < g_fdt_count ? &fdts_[i + 1] : nullptr;
    }
    g_fdt_list_head = &fdts_[0];
    g_fdt_list_tail = &fdts_[g_fdt_count - 1];
    g_channel_blocks = nullptr;
    ASSERT_EQ(channel_table_op(5), 0);
    // Zero lets a file stay open after its last close, which the reuse tests depend on. One test
    // turns it to 1 for itself, and TearDown leaves 1 behind.
    g_default_no_caching = 0;
    g_stmt_code = 32;
    g_opt_siz = 0;
    s_os_opens = 0;
    add_disks({"D0", "D1"});
  }
  void TearDown() override {
    // A kept descriptor has no users but still holds an open file, so the loop goes by fd and not
    // by users. It runs while fdts_ is still intact, before the globals pointing into it are
    // cleared.
    for (FileDescriptor& f : fdts_)
      if (f.fd >= 0) close_os_file(f);
    g_cur_channel = ChannelBlock{};
    g_search_disk = g_search_order = 0;
    g_fdt_table = nullptr;
    g_fdt_count = 0;
    g_fdt_list_head = g_fdt_list_tail = nullptr;
    channel_table_op(5);
    reset_device_table();
    g_default_no_caching = 1;
    g_stmt_code = 0;
  }

  // Disk devices, each on a directory of its own under the test directory.
  void add_disks(const std::vector<std::string>& ids) {
    // A fatal assertion in a helper leaves only that helper, so SetUp would carry on after a
    // failure here.
    ASSERT_TRUE(allocate_device_table(static_cast<uint32_t>(ids.size())));
    for (size_t i = 0; i < ids.size(); ++i) {
      DeviceRecord& d = g_device_table[i];
      d.in_use = 1;
      d.device_class = kClassDisk;
      std::memcpy(d.name, ids[i].data(), ids[i].size());
      const std::string path = dir_ + "/" + ids[i];
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      std::memcpy(d.argument, path.data(), path.size());
      // The length field is one byte, so the directory path has to be shorter than 256 bytes.
      d.argument_length = static_cast<uint8_t>(path.size());
      d.lock_base = kDefaultLockBase;
      d.lock_letter = 1;
    }
  }

  // A file whose first bytes repeat its name, as native headers do.
  void make_file(const std::string& disk, const std::string& name) {
    // The header name is exactly eight bytes: "CUST" gets four spaces, and a longer name is cut.
    // With the 18 zero bytes after it, the file is 26 bytes long.
    std::string id = name.substr(0, 8);
    id.resize(8, ' ');
    std::ofstream(dir_ + "/" + disk + "/" + name, std::ios::binary) << id << std::string(18, '\0');
  }

  // OPEN (n) name on the layer, as the OPEN statement drives it.
  int32_t open_on(uint16_t n, const std::string& name, int32_t disk = -1) {
    // The flag selects a number that has no entry yet. Operation 3 then adds the entry, and its
    // error is returned before the name is resolved, when there is nothing to undo.
    select_channel(n | kNoChannelFlag);
    if (const int32_t err = channel_table_op(3)) return err;
    const int32_t r = resolve_open_name_bytes(reinterpret_cast<const uint8_t*>(name.data()),
                                              static_cast<uint32_t>(name.size()), disk);
    // Operation 4 takes out the entry added above, so a name that does not resolve leaves the
    // channel closed.
    if (g_call_failed) {
      channel_table_op(4);
      return r;
    }
    g_cur_access = test_access;
    // The result of the name search decides the open mode: a descriptor that already has the file
    // is opened as known, and anything else as a normal open.
    const int32_t err = open_resolved_name(r == kResolvedKnownFile ? kOpenKnown : kOpenNormal);
    if (err != 0) {
      // The descriptor goes back to the list before the channel entry is dropped. Without this
      // each failed open would use up one of the six descriptors.
      if (g_cur_fdt != nullptr) claim_release_fdt(0, g_cur_fdt);
      channel_table_op(4);
      return err;
    }
    // Saves the working area into the channel's block, which also empties it, so the next select
    // starts from nothing current.
    if (g_cur_channel.device != nullptr) channel_table_op(2);
    return 0;
  }

  // Reads the descriptor while the channel is loaded, then saves the channel back. The pointer
  // must be taken before operation 2. A channel that is not open gives null.
  FileDescriptor* fdt_of(uint16_t n) {
    select_channel(n);
    FileDescriptor* f = g_call_failed ? nullptr : g_cur_fdt;
    channel_table_op(2);
    return f;
  }

  void close_on(uint16_t n) {
    select_channel(n);
    ASSERT_EQ(g_call_failed, 0);
    // The flag is set on the loaded channel before close_channel runs. A channel that could not be
    // selected has already left through the assertion above.
    g_cur_channel.closing = 1;
    close_channel();
  }

  bool on_reuse_list(const FileDescriptor* f) {
    for (FileDescriptor* p = g_fdt_list_head; p != nullptr; p = p->next)
      if (p == f) return true;
    return false;
  }

  std::string dir_;
  // The list and table globals point into this vector, so it must not be resized after SetUp.
  std::vector<FileDescriptor> fdts_;
};

TEST_F(ChannelOpen, TwoChannelsShareOneDescriptorThatIsKeptAndReclaimed) {
  make_file("D0", "CUST");
  ASSERT_EQ(open_on(1, "CUST"), 0);
  ASSERT_EQ(open_on(2, "CUST"), 0);
  FileDescriptor* f = fdt_of(1);
  ASSERT_NE(f, nullptr);
  // Both channels have the same descriptor, with two users and a single operating-system open.
  EXPECT_EQ(fdt_of(2), f);
  EXPECT_EQ(f->users, 2);
  EXPECT_EQ(s_os_opens, 1);
  EXPECT_EQ(f->device, &g_device_table[0]);

  close_on(1);
  EXPECT_EQ(f->users, 1);
  EXPECT_GE(f->fd, 0);
  close_on(2);
  EXPECT_EQ(f->users, 0);
  // The last close leaves the file open and puts the descriptor at the tail of the list, while the
  // channel itself is gone.
  EXPECT_EQ(f->kept_open, 1);
  EXPECT_GE(f->fd, 0);
  EXPECT_EQ(g_fdt_list_tail, f);
  EXPECT_EQ(fdt_of(1), nullptr);

  ASSERT_EQ(open_on(3, "CUST"), 0);
  EXPECT_EQ(fdt_of(3), f);
  EXPECT_EQ(f->reclaimed, 1);
  EXPECT_EQ(f->kept_open, 0);
  EXPECT_EQ(f->users, 1);
  // A reclaimed descriptor has to leave the list, or it could be handed out again while channel 3
  // uses it.
  EXPECT_FALSE(on_reuse_list(f));
  EXPECT_EQ(s_os_opens, 1);  // no second operating-system open
}

TEST_F(ChannelOpen, AFileReplacedWhileKeptIsNotReclaimed) {
  make_file("D0", "ORDERS");
  ASSERT_EQ(open_on(1, "ORDERS"), 0);
  FileDescriptor* kept = fdt_of(1);
  close_on(1);
  ASSERT_EQ(kept->kept_open, 1);
  // Remembered now because the descriptor's own fd turns negative once it is given up.
  const int old_fd = kept->fd;
  ASSERT_EQ(::unlink((dir_ + "/D0/ORDERS").c_str()), 0);
  // The kept descriptor still holds the unlinked file, so the new file cannot get the same inode
  // number. Same name, different file.
  make_file("D0", "ORDERS");

  ASSERT_EQ(open_on(2, "ORDERS"), 0);
  FileDescriptor* now = fdt_of(2);
  EXPECT_NE(now, kept);
  EXPECT_EQ(s_os_opens, 2);
  EXPECT_EQ(kept->kept_open, 0);
  EXPECT_EQ(kept->in_use, 0);
  EXPECT_LT(kept->fd, 0);
  EXPECT_NE(::fcntl(old_fd, F_GETFD), 0) << "the replaced file's descriptor stays open";
}

TEST_F(ChannelOpen, ReuseSwitchedOffClosesTheFileAtTheLastClose) {
  g_default_no_caching = 1;
  make_file("D0", "CUST");
  ASSERT_EQ(open_on(1, "CUST"), 0);
  ASSERT_EQ(open_on(2, "CUST"), 0);
  FileDescriptor* f = fdt_of(1);
  close_on(1);
  EXPECT_GE(f->fd, 0) << "closed under the channel still using it";
  close_on(2);
  EXPECT_LT(f->fd, 0);
  EXPECT_EQ(f->kept_open, 0);
  // With nothing kept open the descriptor goes to the head of the list, whereas a kept one goes to
  // the tail.
  EXPECT_EQ(g_fdt_list_head, f);
}

TEST_F(ChannelOpen, DiskSearch) {
  make_file("D1", "ONLY1");
  struct Case {
    const char* name;
    uint8_t disk;
    uint8_t order;
    int32_t error;
    int device;  // index of the device that has it
  } const cases[] = {
      {"ONLY1", 0, 0, 0, 1},     // found on the second disk
      {"ONLY1", '0', '=', 12, -1},  // restricted to disk 0
      {"ONLY1", '1', '=', 0, 1},
      {"ONLY1", '1', '<', 12, -1},  // only the disks before D1
      {"ONLY1", '0', '>', 0, 1},    // the disks after D0
      {"MISSING", 0, 0, 12, -1},
      {"ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDE", 0, 0, 10, -1},
      {"BAD;NAME", 0, 0, 10, -1},
  };
  // Each of the eight cases uses a channel number of its own, so an entry left by one case cannot
  // disturb the next. The 65-character name and the one with a semicolon give error 10, and a
  // well-formed name that is not found gives 12.
  uint16_t n = 1;
  for (const Case& c : cases) {
    g_search_disk = c.disk;
    g_search_order = c.order;
    EXPECT_EQ(open_on(n, c.name), c.error) << c.name << " " << c.order << c.disk;
    if (c.error == 0) {
      FileDescriptor* f = fdt_of(n);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->device, &g_device_table[c.device]);
      close_on(n);
    } else {
      EXPECT_EQ(fdt_of(n), nullptr) << "a failed open leaves the channel closed";
    }
    ++n;
  }
  g_search_disk = 0;
  // The failed opens gave their descriptors back.
  int free_count = 0;
  // Descriptors kept open after a successful case are on the list too, so all six must be counted
  // here.
  for (FileDescriptor* p = g_fdt_list_head; p != nullptr; p = p->next) ++free_count;
  EXPECT_EQ(free_count, static_cast<int>(fdts_.size()));
}

TEST_F(ChannelOpen, DisabledDiskIsNotSearched) {
  make_file("D1", "ONLY1");
  g_device_table[1].disabled = 1;
  EXPECT_EQ(open_on(1, "ONLY1"), 12);
  g_device_table[1].disabled = 0;
  EXPECT_EQ(open_on(1, "ONLY1"), 0);
  // A kept descriptor on a disk disabled since is not handed out either.
  close_on(1);
  // Channel 1 has just been closed, so its descriptor still has the file open. The search must
  // look at the disk's state again and give 12.
  g_device_table[1].disabled = 1;
  EXPECT_EQ(open_on(2, "ONLY1"), 12);
}

TEST_F(ChannelOpen, DiskNumberSelectsWhichDescriptorIsShared) {
  make_file("D0", "BOTH");
  make_file("D1", "BOTH");
  ASSERT_EQ(open_on(1, "BOTH"), 0);
  FileDescriptor* on_d0 = fdt_of(1);
  ASSERT_EQ(on_d0->device, &g_device_table[0]);
  const auto* name = reinterpret_cast<const uint8_t*>("BOTH");
  // Only the working area is prepared and no table entry is added, because the name search is
  // called directly here and nothing is opened.
  select_channel(2 | kNoChannelFlag);
  EXPECT_EQ(resolve_open_name_bytes(name, 4, 0), kResolvedKnownFile);
  EXPECT_EQ(g_cur_fdt, on_d0);
  // A search that meets a known file counts as a user until it is released. After the release only
  // channel 1 is left.
  release_open_name();
  EXPECT_EQ(on_d0->users, 1);
  EXPECT_EQ(resolve_open_name_bytes(name, 4, 1), kResolvedNewFile);
  EXPECT_NE(g_cur_fdt, on_d0);
  release_open_name();
  // A disk number with a device's own name.
  EXPECT_EQ(resolve_open_name_bytes(reinterpret_cast<const uint8_t*>("D1"), 2, 0), 20);
  EXPECT_EQ(g_call_failed, 1);
}

TEST_F(ChannelOpen, NoFreeDescriptorIsDirectoryCapacity) {
  for (int i = 0; i < 6; ++i) make_file("D0", "F" + std::to_string(i));
  for (uint16_t i = 0; i < 6; ++i) ASSERT_EQ(open_on(static_cast<uint16_t>(i + 1), "F" + std::to_string(i)), 0);
  // All six descriptors are in use by now. The seventh file exists, so the error is 16 for want of
  // a descriptor and not 12 for a missing file.
  make_file("D0", "F6");
  EXPECT_EQ(open_on(7, "F6"), 16);
}

TEST_F(ChannelOpen, DeviceSearchHelpers) {
  EXPECT_EQ(find_disk_device(1), &g_device_table[1]);
  EXPECT_EQ(find_disk_device(2), nullptr);
  EXPECT_EQ(find_prefix_device(), nullptr);
  g_device_table[1].prefix = 1;
  EXPECT_EQ(find_prefix_device(), &g_device_table[1]);
  // Digits cover 0 to 9, capitals 10 to 35, and small letters start at 36.
  EXPECT_EQ(disk_character(9), '9');
  EXPECT_EQ(disk_character(10), 'A');
  EXPECT_EQ(disk_character(35), 'Z');
  EXPECT_EQ(disk_character(36), 'a');
  g_search_disk = '0';
  g_search_order = '>';
  // The named disk itself is outside both '>' and '<': with disk 0 and '>', D0 is left out and D1
  // searched. With '<' nothing comes before D0, so D1 is left out.
  EXPECT_TRUE(disk_excluded_by_search(&g_device_table[0]));
  EXPECT_FALSE(disk_excluded_by_search(&g_device_table[1]));
  g_search_order = '<';
  EXPECT_TRUE(disk_excluded_by_search(&g_device_table[1]));
  g_search_order = '=';
  EXPECT_FALSE(disk_excluded_by_search(&g_device_table[0]));
  EXPECT_TRUE(disk_excluded_by_search(&g_device_table[1]));
}

TEST_F(ChannelOpen, ClosingAllChannelsSparesTheFixedOnes) {
  make_file("D0", "CUST");
  for (uint16_t n : {1, 7, 40}) ASSERT_EQ(open_on(n, "CUST"), 0);
  select_channel(5 | kNoChannelFlag);
  ASSERT_EQ(channel_table_op(3), 0);
  // Channel 5 gets a device but no file, and image_owner is what spares it from the closing below.
  g_cur_channel.device = &g_device_table[0];
  g_cur_channel.image_owner = 1;
  ASSERT_EQ(channel_table_op(2), 0);
  FileDescriptor* f = fdt_of(7);
  // Channel 40 is itself closed by the call, yet the current number must come back as it was.
  g_channel_number = 40;
  close_all_channels();
  EXPECT_EQ(g_channel_number, 40);
  std::vector<uint16_t> left;
  for (ChannelTableEntry* e = g_channel_table; e < g_channel_table_end; ++e) left.push_back(e->number);
  EXPECT_EQ(left, (std::vector<uint16_t>{0, 5, 65534}));
  EXPECT_EQ(f->users, 0);
  EXPECT_EQ(f->kept_open, 1);
}

TEST_F(ChannelOpen, ReleaseListKeepsEachDescriptorOnce) {
  FileDescriptor* a = take_free_fdt();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->in_use, 1);
  EXPECT_FALSE(on_reuse_list(a));
  // The user count is set by hand, since no channel stands behind this descriptor.
  a->users = 1;
  claim_release_fdt(1, a);
  EXPECT_EQ(g_fdt_list_tail, a);
  EXPECT_EQ(a->kept_open, 1);
  // Released again (a second close of a stale channel): still once.
  claim_release_fdt(0, a);
  int seen = 0;
  int count = 0;
  // The limit of 100 ends the walk if a second release has linked the list into a loop. The count
  // check below then fails instead of the test hanging.
  for (FileDescriptor* p = g_fdt_list_head; p != nullptr && count < 100; p = p->next, ++count) seen += p == a;
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(count, static_cast<int>(fdts_.size()));
}

}  // namespace
