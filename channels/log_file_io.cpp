#include "channels/log_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "channels/channel_layer.h"

RemoteLogRequests g_remote_log_requests;

namespace {

bool local_write_at(int fd, uint64_t position, const uint8_t* bytes, uint32_t count) {
  while (count > 0) {
    const ssize_t n = pwrite(fd, bytes, count, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // a write that takes nothing never completes
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<uint32_t>(n);
    position += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

bool log_is_remote(const LogContext& log) { return log.remote_device != nullptr; }

bool log_is_open(const LogContext& log) { return log.fd >= 0 || log_is_remote(log); }

bool log_write_at(const LogContext& log, uint64_t at, const uint8_t* bytes, uint32_t count) {
  if (log_is_remote(log)) return g_remote_log_requests.write != nullptr && g_remote_log_requests.write(log, at, bytes, count);
  return log.fd >= 0 && local_write_at(log.fd, at, bytes, count);
}

bool log_read_at(const LogContext& log, uint64_t at, uint8_t* bytes, uint32_t count) {
  if (log_is_remote(log)) return g_remote_log_requests.read != nullptr && g_remote_log_requests.read(log, at, bytes, count);
  return log.fd >= 0 && pread(log.fd, bytes, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
}

bool log_cut(const LogContext& log, uint64_t at) {
  if (log_is_remote(log)) return g_remote_log_requests.cut != nullptr && g_remote_log_requests.cut(log, at);
  return log.fd >= 0 && ftruncate(log.fd, static_cast<off_t>(at)) == 0;
}

bool log_end(const LogContext& log, uint64_t* end) {
  if (log_is_remote(log)) return g_remote_log_requests.end != nullptr && g_remote_log_requests.end(log, end);
  if (log.fd < 0) return false;
  const off_t e = lseek(log.fd, 0, SEEK_END);
  if (e < 0) return false;
  *end = static_cast<uint64_t>(e);
  return true;
}

bool log_lock(const LogContext& log, bool lock) {
  if (log_is_remote(log)) return g_remote_log_requests.lock != nullptr && g_remote_log_requests.lock(log, lock);
  return lock_journal_fd(log.fd, lock);
}

void log_state_notice(const LogContext& log) {
  if (log_is_remote(log) && g_remote_log_requests.state != nullptr) g_remote_log_requests.state(log, g_journal_state);
}

bool log_sync(const LogContext& log) {
  if (log_is_remote(log)) return true;
  return log.fd < 0 || fdatasync(log.fd) == 0 || errno == EINVAL;
}

void log_forget(LogContext& log) {
  log.fd = -1;
  log.remote_device = nullptr;
  log.remote_channel = 0;
}
