// Shared-memory channels. A block is a POSIX shared-memory object named
// "/kbasic." plus the encoded OPEN name, mapped MAP_SHARED over its whole
// size. Lifetime is "while some process has it open": every process that
// maps a block keeps one descriptor on it with an OFD read lock for as long
// as it runs. Opening, the stale check and the removal at exit happen under
// a write lock on "/kbasic-open.<uid>.lock" (never removed), so that no opener
// sees a block between its creation and its creator's read lock:
//   - a new name is created with O_EXCL, sized by ftruncate, read-locked;
//   - an existing block whose write lock can be taken has no holder left
//     (its tasks ended or were killed): it is removed and made anew;
//   - at exit a process whose own read lock converts to a write lock is the
//     last holder and removes the block.
// A view is never unmapped while the process runs; a later OPEN of the same
// name reuses it, so OPEN/CLOSE cycles do not grow the process. Transfers
// are bounded by the block's real size (fstat), not by the BLK= asked for.
#include "channels/shmem_access.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/native_access.h"
#include "channels/os_error_map.h"
#include "channels/request_options.h"
#include "channels/os_file.h"
#include "channels/temp_channel.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"

struct SharedView {
  std::string os_name;
  int fd;
  uint8_t* base;
  uint64_t size;
};

namespace {

constexpr uint32_t kDefaultBlockSize = 65000;
constexpr uint32_t kDefaultReadSize = 65000;
constexpr uint32_t kReadBufferSlack = 514;
// One per user: another user's lock object could not be opened for writing.
std::string open_lock_name() { return "/kbasic-open." + std::to_string(getuid()) + ".lock"; }

// The views of this process, kept until it ends.
std::vector<SharedView*> s_views;
int s_open_lock_fd = -1;

void fail_os(int linux_errno) {
  errno = linux_errno;
  g_io_status = errno_to_status();
}

int ofd_lock(int fd, short type, bool wait) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  for (;;) {
    const int r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l);
    if (r == 0 || errno != EINTR) return r;
  }
}

// Holds the open lock for its scope; false when it could not be had.
class OpenLock {
 public:
  OpenLock() {
    if (s_open_lock_fd < 0) s_open_lock_fd = shm_open(open_lock_name().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode);
    held_ = s_open_lock_fd >= 0 && ofd_lock(s_open_lock_fd, F_WRLCK, true) == 0;
  }
  ~OpenLock() {
    if (held_) ofd_lock(s_open_lock_fd, F_UNLCK, false);
  }
  OpenLock(const OpenLock&) = delete;
  OpenLock& operator=(const OpenLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Sizes a new block with its memory reserved, so that a full /dev/shm is an
// error of the OPEN and never a fault at a later write into the view.
bool reserve(int fd, uint64_t size) {
  const int e = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (e == 0) return true;
  if (e != EOPNOTSUPP && e != EINVAL) {
    errno = e;
    return false;
  }
  return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// Opens or creates the block under the open lock; its descriptor holding
// the read lock, or -1 with errno set.
int open_block(const std::string& os_name, uint64_t size) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = shm_open(os_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) {
      if (!reserve(fd, size) || ofd_lock(fd, F_RDLCK, false) != 0) {
        const int e = errno;
        close(fd);
        shm_unlink(os_name.c_str());
        errno = e;
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = shm_open(os_name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    if (ofd_lock(fd, F_WRLCK, false) == 0) {
      // Nobody holds it: what it holds belongs to tasks that ended.
      close(fd);
      shm_unlink(os_name.c_str());
      continue;
    }
    if (ofd_lock(fd, F_RDLCK, false) != 0) {
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

SharedView* find_view(const std::string& os_name) {
  for (SharedView* v : s_views)
    if (v->os_name == os_name) return v;
  return nullptr;
}

void shmem_map(TempChannel& t) {
  const uint64_t size = g_opt_blk > 0 ? static_cast<uint64_t>(g_opt_blk) : kDefaultBlockSize;
  t.asked_size = static_cast<uint32_t>(size);
  const std::string os_name = shmem_os_name(reinterpret_cast<const uint8_t*>(t.shm_name), t.shm_name_length);
  if (SharedView* v = find_view(os_name)) {
    t.view = v;
    return;
  }
  OpenLock lock;
  if (!lock.held()) return fail_os(errno);
  const int fd = open_block(os_name, size);
  if (fd < 0) return fail_os(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    const int e = st.st_size <= 0 ? EINVAL : errno;
    close(fd);
    return fail_os(e);
  }
  void* base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int e = errno;
    close(fd);
    return fail_os(e);
  }
  auto* v = new SharedView{os_name, fd, static_cast<uint8_t*>(base), static_cast<uint64_t>(st.st_size)};
  s_views.push_back(v);
  t.view = v;
}

bool index_past_end(const SharedView& v) { return g_opt_ind && g_cur_channel.position >= v.size; }

void shmem_read(const SharedView& v) {
  ChannelBlock& ch = g_cur_channel;
  if (index_past_end(v)) {
    g_io_status = kStatusFailEndOfFile;
    return;
  }
  const uint32_t n = g_opt_siz != 0 ? g_opt_siz : kDefaultReadSize;
  if (ch.position > v.size || n > v.size - ch.position) {
    g_io_status = kStatusFailEndOfFile;
    return;
  }
  if (grow_io_buffer(n + kReadBufferSlack) != 0) {
    g_error_number = kErrRecordTooLarge;
    g_io_status = kStatusFailed | kStatusErrorNumber;
    return;
  }
  std::memcpy(g_io_buffer + 2, v.base + ch.position, n);
  put_le16(g_io_buffer, static_cast<uint16_t>(n));
  ch.position += n;
}

void shmem_write(const SharedView& v) {
  ChannelBlock& ch = g_cur_channel;
  if (index_past_end(v)) {
    g_io_status = kStatusFailEndOfFile;
    return;
  }
  const uint32_t count = load_le16(g_io_buffer);
  if (ch.position > v.size || count > v.size - ch.position || count + 2ULL > g_io_buffer_size) {
    g_io_status = kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  std::memcpy(v.base + ch.position, g_io_buffer + 2, count);
  ch.position += count;
  if (g_opt_signal & kSignalFlag) g_io_status = kStatusRefused;
}

bool refused_options() { return g_opt_tim_set || g_opt_key || g_opt_srt_set || g_opt_lock || g_opt_append; }

}  // namespace

std::string shmem_os_name(const uint8_t* name, uint32_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s = "/kbasic.";
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t c = name[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_';
    if (plain) {
      s += static_cast<char>(c);
    } else {
      s += '%';
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
  }
  return s;
}

void shmem_access() {
  // A CLOSE always goes through: the records must not outlive the channel.
  TempChannel* t = begin_temp_request(g_io_op != kOpClose && refused_options());
  if (t == nullptr) return;
  switch (g_io_op) {
    case kOpOpen:
      shmem_map(*t);
      return;
    case kOpClose:
      // The view stays mapped for the next OPEN of the name.
      free_temp_channel();
      return;
    case kOpWrite:
      if (t->view != nullptr) shmem_write(*t->view);
      return;
    case kOpRead:
    case kOpReadRecord:
      if (t->view != nullptr) shmem_read(*t->view);
      return;
    case kOpErase:
      return;
    default:
      g_io_status = kStatusRefused;
      return;
  }
}

void release_shared_views() {
  if (s_views.empty()) return;
  OpenLock lock;
  for (SharedView* v : s_views) {
    if (lock.held() && ofd_lock(v->fd, F_WRLCK, false) == 0) shm_unlink(v->os_name.c_str());
    munmap(v->base, static_cast<size_t>(v->size));
    close(v->fd);
    delete v;
  }
  s_views.clear();
}
