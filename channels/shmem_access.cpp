// Shared-memory channels. A block is a POSIX shared-memory object named
// "/kbasic.<uid>." plus the encoded OPEN name, created 0600: the tasks of one
// user share it, and a block of that name that another user made, or that
// others may read or write, is refused (EACCES), never attached. Lifetime is
// "while some process has it open": every process that opens a block keeps
// one descriptor on it with an OFD read lock for as long as it runs.
// Opening, the stale check and the removal at exit happen under a write
// lock on "/kbasic-open.<uid>.lock" (never removed, held to the same owner
// rule), so that no opener sees a block between its creation and its
// creator's read lock:
//   - a new name is created with O_EXCL, sized, read-locked;
//   - an existing block whose write lock can be taken has no holder left
//     (its tasks ended or were killed): it is removed and made anew;
//   - at exit a process whose own read lock converts to a write lock is the
//     last holder and removes the block.
// Bytes move by pread/pwrite on the descriptor, not through a mapping: any
// process of the user may cut the object's size, and a mapped access past
// the new end would be a SIGBUS. Each transfer is bounded by the block's
// size as it is at that moment (fstat); a block cut meanwhile gives a short
// transfer, which is an error of the request. The descriptor is kept until
// the process ends; a later OPEN of the same name reuses it.
#include "channels/shmem_access.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
};

namespace {

constexpr uint32_t kDefaultBlockSize = 65000;
constexpr uint32_t kDefaultReadSize = 65000;
constexpr uint32_t kReadBufferSlack = 514;
constexpr mode_t kBlockMode = 0600;
std::string user_part() { return std::to_string(static_cast<unsigned long>(geteuid())); }
std::string open_lock_name() { return "/kbasic-open." + user_part() + ".lock"; }

// The views of this process, kept until it ends.
std::vector<SharedView*> s_views;
int s_open_lock_fd = -1;

// A failed OPEN: a block (or lock object) the user may not attach is a
// refused access (13), not the busy file a permission error of a file is.
void fail_open(int linux_errno) {
  errno = linux_errno;
  if (linux_errno != EACCES) {
    g_io_status = errno_to_status();
    return;
  }
  g_os_error = os_error_from_errno(linux_errno);
  g_io_status = kStatusFailAccess;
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

// Whether an object opened by name is this user's own and private: anyone
// else who can write it could change what the tasks read, or hold its locks.
// `make_private` takes the other users' access away from an object of ours
// (the lock object an earlier version made readable) instead of refusing it.
bool ours(int fd, bool make_private) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    if ((st.st_mode & 077) == 0) return true;
    if (make_private && fchmod(fd, kBlockMode) == 0) return true;
  }
  errno = EACCES;
  return false;
}

// shm_open of an object that must be ours; -1 with errno set otherwise.
int open_own(const std::string& name, int flags, bool make_private = false) {
  const int fd = shm_open(name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kBlockMode);
  if (fd < 0 || ours(fd, make_private)) return fd;
  const int e = errno;
  close(fd);
  errno = e;
  return -1;
}

// Holds the open lock for its scope; false when it could not be had.
class OpenLock {
 public:
  OpenLock() {
    if (s_open_lock_fd < 0) s_open_lock_fd = open_own(open_lock_name(), O_RDWR | O_CREAT, true);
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
    int fd = shm_open(os_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kBlockMode);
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
    fd = open_own(os_name, O_RDWR);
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
  if (!lock.held()) return fail_open(errno);
  const int fd = open_block(os_name, size);
  if (fd < 0) return fail_open(errno);
  auto* v = new SharedView{os_name, fd};
  s_views.push_back(v);
  t.view = v;
}

// The block's size now, or 0 when it cannot be had (then nothing fits).
uint64_t current_size(const SharedView& v) {
  struct stat st {};
  if (fstat(v.fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Moves n bytes between the block and the buffer at the position; whether
// all of them moved (a block cut meanwhile ends a transfer short).
bool transfer(const SharedView& v, uint8_t* buffer, uint32_t n, uint64_t position, bool write) {
  uint32_t done = 0;
  while (done < n) {
    const off_t at = static_cast<off_t>(position + done);
    const ssize_t r = write ? pwrite(v.fd, buffer + done, n - done, at) : pread(v.fd, buffer + done, n - done, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<uint32_t>(r);
  }
  return true;
}

void shmem_read(const SharedView& v) {
  ChannelBlock& ch = g_cur_channel;
  const uint64_t size = current_size(v);
  if (g_opt_ind && ch.position >= size) {
    g_io_status = kStatusFailEndOfFile;
    return;
  }
  const uint32_t n = g_opt_siz != 0 ? g_opt_siz : kDefaultReadSize;
  if (ch.position > size || n > size - ch.position) {
    g_io_status = kStatusFailEndOfFile;
    return;
  }
  if (grow_io_buffer(n + kReadBufferSlack) != 0) {
    g_error_number = kErrRecordTooLarge;
    g_io_status = kStatusFailed | kStatusErrorNumber;
    return;
  }
  if (!transfer(v, g_io_buffer + 2, n, ch.position, false)) {
    g_io_status = kStatusFailEndOfFile;
    return;
  }
  put_le16(g_io_buffer, static_cast<uint16_t>(n));
  ch.position += n;
}

void shmem_write(const SharedView& v) {
  ChannelBlock& ch = g_cur_channel;
  const uint64_t size = current_size(v);
  if (g_opt_ind && ch.position >= size) {
    g_io_status = kStatusFailEndOfFile;
    return;
  }
  const uint32_t count = load_le16(g_io_buffer);
  if (ch.position > size || count > size - ch.position || count + 2ULL > g_io_buffer_size ||
      !transfer(v, g_io_buffer + 2, count, ch.position, true)) {
    g_io_status = kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  ch.position += count;
  if (g_opt_signal & kSignalFlag) g_io_status = kStatusRefused;
}

bool refused_options() { return g_opt_tim_set || g_opt_key || g_opt_srt_set || g_opt_lock || g_opt_append; }

}  // namespace

std::string shmem_os_name(const uint8_t* name, uint32_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s = "/kbasic." + user_part() + ".";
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
    close(v->fd);
    delete v;
  }
  s_views.clear();
}
