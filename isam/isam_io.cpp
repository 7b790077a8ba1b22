// Positioned transfers of the engine on its current files (isam_current_files).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "channels/os_error_map.h"
#include "isam/isam_engine.h"
#include "isam/isam_files.h"

namespace {

constexpr int kAttempts = 3;

int fd_of(int32_t selector) {
  if (selector == 0) return isam_current_files().index_fd;
  if (selector == 1) return isam_current_files().data_fd;
  return selector;
}

// Moves count bytes at position with transfer(fd, done, left, offset) (a
// pread or a pwrite), trying an interrupted transfer again up to kAttempts
// times. The count moved; short: g_isam_errno 110; failed: -1 with the
// operating-system number in g_isam_errno.
template <typename Transfer>
int64_t transfer_retry(int fd, uint64_t position, uint32_t count, Transfer transfer) {
  uint32_t done = 0;
  for (int attempt = 0; done < count && attempt < kAttempts;) {
    const ssize_t n = transfer(fd, done, count - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) {
        ++attempt;
        continue;
      }
      g_isam_errno = os_error_from_errno(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (done < count) g_isam_errno = kIsamEEndFile;
  return done;
}

}  // namespace

int64_t pread_retry(uint64_t position, uint8_t* buffer, uint32_t count, int32_t selector) {
  return transfer_retry(fd_of(selector), position, count, [buffer](int file, uint32_t done, uint32_t left, off_t at) {
    return pread(file, buffer + done, left, at);
  });
}

int64_t pwrite_retry(uint64_t position, const uint8_t* buffer, uint32_t count, int32_t selector) {
  // A request that met a cut under the map writes no more: its file is
  // damaged, and what it would add could reach stale bytes.
  if (const IsamOpenFile* f = g_cur_isam_file;
      f != nullptr && (f->map.refuses(fd_of(selector)) || f->data_map.refuses(fd_of(selector)))) {
    g_isam_errno = kIsamEBadFile;
    return -1;
  }
  const int64_t moved =
      transfer_retry(fd_of(selector), position, count, [buffer](int file, uint32_t done, uint32_t left, off_t at) {
        return pwrite(file, buffer + done, left, at);
      });
  if (uint8_t* written = isam_current_files().written) *written = 1;
  return moved;
}

int64_t isam_file_bytes(int32_t selector) {
  struct stat st{};
  const int fd = fd_of(selector);
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}
