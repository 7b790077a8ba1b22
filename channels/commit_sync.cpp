#include "channels/commit_sync.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr long kExt4Magic = 0xEF53;
constexpr long kXfsMagic = 0x58465342;

// One run of a file's bytes in consecutive disk blocks.
struct BlockRun {
  uint64_t at;
  uint64_t physical;
  uint64_t length;
  bool operator==(const BlockRun&) const = default;
};

// What a sync of ours left on disk of one open file.
struct SettledFile {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  // Where its bytes below size lie on disk; empty when not every one of
  // them lies in blocks of its own, allocated and written.
  std::vector<BlockRun> blocks;
};

std::unordered_map<int, SettledFile> s_settled;
// Whether the ext4 volume of a device journals file data: then a file's
// pages reach their blocks only through the journal's commit.
std::map<dev_t, bool> s_journals_data;

bool volume_journals_data(dev_t dev) {
  const auto known = s_journals_data.find(dev);
  if (known != s_journals_data.end()) return known->second;
  // Unknown counts as journaling: the file gets its own sync.
  bool journals = true;
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string id = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string mount_id, parent, device;
    if (!(fields >> mount_id >> parent >> device) || device != id) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type, source, options;
    if (!(rest >> type >> source >> options)) continue;
    journals = ("," + options + ",").find(",data=journal,") != std::string::npos;
    break;
  }
  // The mount's options leave out what the volume's defaults say; the
  // volume's own list of them does not.
  std::ifstream uevent("/sys/dev/block/" + id + "/uevent");
  while (!journals && std::getline(uevent, line)) {
    if (line.rfind("DEVNAME=", 0) != 0) continue;
    std::ifstream volume("/proc/fs/ext4/" + line.substr(8) + "/options");
    for (std::string option; std::getline(volume, option);)
      if (option == "data=journal") journals = true;
  }
  s_journals_data[dev] = journals;
  return journals;
}

// Where the file's bytes below size lie on disk, when every one of them
// lies in blocks of its own, allocated and written: no hole, none waiting
// for its blocks or for its first write, none shared with another file,
// none stored in a way a write could move. False otherwise.
bool written_blocks(int fd, uint64_t size, std::vector<BlockRun>* runs) {
  constexpr uint32_t kBatch = 64;
  // A file in more pieces than this costs more to look at every COMMIT
  // than its own sync.
  constexpr size_t kMostRuns = 1024;
  std::vector<uint8_t> buffer(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  runs->clear();
  uint64_t covered = 0;
  while (covered < size) {
    std::memset(buffer.data(), 0, buffer.size());
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = covered;
    map->fm_length = size - covered;
    map->fm_extent_count = kBatch;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    bool last = false;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      constexpr uint32_t kPlain = FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_MERGED;
      if ((e.fe_flags & ~kPlain) != 0 || e.fe_logical > covered) return false;
      if (e.fe_logical + e.fe_length > covered) {
        // Runs that go on where the one before ends are one, however the
        // file system cuts them up when asked.
        BlockRun* before = runs->empty() ? nullptr : &runs->back();
        if (before != nullptr && before->at + before->length == e.fe_logical &&
            before->physical + before->length == e.fe_physical)
          before->length += e.fe_length;
        else
          runs->push_back(BlockRun{e.fe_logical, e.fe_physical, e.fe_length});
        covered = e.fe_logical + e.fe_length;
      }
      last = (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if ((last && covered < size) || covered <= map->fm_start || runs->size() > kMostRuns) return false;
  }
  return true;
}

// What the file is as its sync begins: its size and blocks, when its
// volume and the file are ones whose bytes go back to their own blocks.
// Empty blocks: the file cannot be left to the log's flush.
SettledFile look_at(int fd) {
  SettledFile s;
  struct stat st{};
  struct statfs fs{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fstatfs(fd, &fs) != 0) return s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  const long type = static_cast<long>(fs.f_type);
  bool trusted = type == kXfsMagic || (type == kExt4Magic && !volume_journals_data(st.st_dev));
  // A file written straight to persistent memory has no pages to write.
  struct statx sx{};
  if (trusted)
    trusted = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
              ((sx.stx_attributes_mask & STATX_ATTR_DAX) == 0 || (sx.stx_attributes & STATX_ATTR_DAX) == 0);
  int flags = 0;
  // An ext4 file journaling its data on its own.
  if (trusted && type == kExt4Magic)
    trusted = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_JOURNAL_DATA_FL) == 0;
  fsxattr x{};
  // An XFS file on the real-time device.
  if (trusted && type == kXfsMagic)
    trusted = ioctl(fd, FS_IOC_FSGETXATTR, &x) == 0 && (x.fsx_xflags & FS_XFLAG_REALTIME) == 0;
  if (!trusted || s.size == 0 || !written_blocks(fd, s.size, &s.blocks)) s.blocks.clear();
  return s;
}

// After a sync of the file: what it left on disk. The file is looked at
// before the sync and after it, and only a file the same both times is
// known to be on disk as it is: blocks another task's writes were given
// while the sync ran may not be.
void settle(int fd, const SettledFile& before) {
  SettledFile after = look_at(fd);
  if (after.dev != before.dev || after.ino != before.ino || after.size != before.size || after.blocks != before.blocks)
    after.blocks.clear();
  s_settled[fd] = std::move(after);
}

// Whether the file's pages, written without a flush, are made durable by
// the flush of the log's sync: its size and its blocks are what the last
// sync left on disk. Its blocks are looked at again, for a program that
// moves a file's blocks (a defragmenter, one that punches its zeros out)
// leaves the size as it was.
bool rides_on_log_flush(int fd, const struct stat& log_st) {
  const auto it = s_settled.find(fd);
  if (it == s_settled.end() || it->second.blocks.empty()) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  const SettledFile& s = it->second;
  if (st.st_dev != s.dev || st.st_ino != s.ino || static_cast<uint64_t>(st.st_size) != s.size ||
      st.st_dev != log_st.st_dev)
    return false;
  std::vector<BlockRun> now;
  return written_blocks(fd, s.size, &now) && now == s.blocks;
}

}  // namespace

int32_t sync_transaction_files(const std::set<int>& fds, int log_fd) {
  int32_t first = 0;
  struct stat log_st{};
  const bool log_known = log_fd >= 0 && fstat(log_fd, &log_st) == 0;
  for (const int fd : fds) {
    if (log_known && rides_on_log_flush(fd, log_st)) {
      const int rc = sync_file_range(fd, 0, 0,
                                     SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      if (rc == 0) continue;
      // The failure is the sync's: a sync after it might no longer see it.
      if (first == 0 && errno != EBADF) first = errno;
      s_settled.erase(fd);
      continue;
    }
    const SettledFile before = look_at(fd);
    if (fdatasync(fd) != 0) {
      if (errno != EBADF && errno != EINVAL && first == 0) first = errno;
      s_settled.erase(fd);
      continue;
    }
    settle(fd, before);
  }
  return first;
}

void forget_settled_file(int fd) { s_settled.erase(fd); }
