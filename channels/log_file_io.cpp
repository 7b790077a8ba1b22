#include "channels/log_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "channels/channel_layer.h"
#include "platform/mapped_file.h"
#include "platform/positioned_write.h"

RemoteLogRequests g_remote_log_requests;

namespace {

// The steps a mapped log's file grows by, to a page's end: a transaction of
// a hundred writes fits in the first, a long one takes half the file's size
// again at a time. A COMMIT keeps the steps of a short transaction for
// the next one and cuts a long one's away: the first step is kept small.
constexpr uint64_t kLogStepMin = 32u << 10;
constexpr uint64_t kLogStepMax = 16u << 20;
constexpr uint64_t kLogPage = 4096;
// A transaction's records up to this size are rewound in place at its end,
// the file keeping its blocks for the next one; longer ones are cut.
constexpr uint64_t kRewindInPlaceMost = 256u << 10;
// The marker of a rewind and the TB's channel and type behind it.
constexpr uint64_t kRewindTagBytes = 8;
// The zeros a step is written with, one iovec each.
constexpr uint32_t kZeroBlock = 64u << 10;
constexpr int kZeroBlocksPerCall = 64;
const uint8_t kZeros[kZeroBlock] = {};

struct LogMap {
  MappedFile file;
  const LogContext* log = nullptr;  // the log mapped, null when none
  uint64_t size = 0;                // the file's size: the log is this task's alone
  // The file takes no map (it cannot be mapped, or the map met a cut made
  // behind the log's back): its records are written, until it is forgotten.
  bool refused = false;
  // The disk refused a step: each record is written, asking for its own
  // bytes alone, until a cut gives room back.
  bool no_room = false;
};
LogMap s_map;

bool map_serves(const LogContext& log) { return s_map.log == &log && s_map.file.fd() == log.fd; }

// Writes zeros over [from, to); the end reached.
uint64_t write_zeros(int fd, uint64_t from, uint64_t to) {
  iovec blocks[kZeroBlocksPerCall];
  for (iovec& b : blocks) b = iovec{const_cast<uint8_t*>(kZeros), kZeroBlock};
  while (from < to) {
    const uint64_t want = std::min<uint64_t>(to - from, uint64_t{kZeroBlock} * kZeroBlocksPerCall);
    const int count = static_cast<int>((want + kZeroBlock - 1) / kZeroBlock);
    blocks[count - 1].iov_len = want - uint64_t{kZeroBlock} * static_cast<uint64_t>(count - 1);
    const ssize_t n = pwritev(fd, blocks, count, static_cast<off_t>(from));
    blocks[count - 1].iov_len = kZeroBlock;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    from += static_cast<uint64_t>(n);
  }
  return from;
}

// The file grown by a step to hold [.., end): true when it holds it now.
// The step is written (zeros), not merely given a size: the write reserves
// the page cache and disk room the stores need, and a full disk is its
// error, never a fault at a store. A full disk or a size limit is no
// failure here: the write the caller falls back to answers for it with its
// own error.
bool grow_log_to(uint64_t end) {
  const uint64_t size = s_map.size;
  if (end <= size) return true;
  const uint64_t step = std::clamp<uint64_t>(size / 2, kLogStepMin, kLogStepMax);
  // A position far past the end is no append of ours: it is written.
  if (end - size > step) return false;
  const uint64_t target = (std::max(end, size + step) + kLogPage - 1) / kLogPage * kLogPage;
  const uint64_t reached = write_zeros(s_map.file.fd(), size, target);
  if (reached > size) {
    s_map.file.wrote(size, reached);
    s_map.size = reached;
  }
  if (reached >= end) return true;
  s_map.no_room = true;
  return false;
}

// The map's bytes [at, at + count) of a local log, the file grown to hold
// them; null when the bytes are to be written instead.
uint8_t* mapped_room(const LogContext& log, uint64_t at, uint32_t count) {
  if (log.fd < 0) return nullptr;
  if (!map_serves(log)) {
    s_map.file.unmap();
    s_map.log = &log;
    s_map.no_room = false;
    s_map.refused = !s_map.file.map(log.fd, true) || !s_map.file.writable();
    s_map.size = s_map.refused ? 0 : s_map.file.held();
    // Synced at every COMMIT, the log's dirty pages are written back whole.
    if (!s_map.refused) s_map.file.use_small_pages();
  }
  if (s_map.refused) return nullptr;
  if (s_map.file.faulted()) {
    s_map.refused = true;
    return nullptr;
  }
  const uint64_t end = at + count;
  // A log longer than the map reaches is written past it.
  if (end > s_map.file.reach()) return nullptr;
  if (end > s_map.size && (s_map.no_room || !grow_log_to(end))) return nullptr;
  uint8_t* p = s_map.file.writable_span(at, count);
  // The file's blocks could not be made sure of: the map is done with.
  if (p == nullptr) s_map.refused = true;
  return p;
}

// Keeps the map's idea of the file true to a write made past it.
void note_written(const LogContext& log, uint64_t at, uint64_t end) {
  if (!map_serves(log)) return;
  s_map.file.wrote(at, end);
  s_map.size = std::max(s_map.size, end);
}

}  // namespace

bool log_is_remote(const LogContext& log) { return log.remote_device != nullptr; }

bool log_is_open(const LogContext& log) { return log.fd >= 0 || log_is_remote(log); }

bool log_write_at(const LogContext& log, uint64_t at, const uint8_t* bytes, uint32_t count) {
  if (log_is_remote(log)) return g_remote_log_requests.write != nullptr && g_remote_log_requests.write(log, at, bytes, count);
  if (log.fd < 0 || !write_all_at(log.fd, at, bytes, count)) return false;
  note_written(log, at, at + count);
  return true;
}

bool log_append_marked(const LogContext& log, uint64_t at, const uint8_t* bytes, uint32_t count, bool mapped) {
  uint8_t* p = mapped && !log_is_remote(log) && count >= 4 ? mapped_room(log, at, count + kEndMarkerBytes) : nullptr;
  if (p == nullptr) return log_write_at(log, at, bytes, count + kEndMarkerBytes);
  // In program order, each store in the page cache before the next: a kill
  // between them leaves the old marker with zeros behind it, or a record
  // with zeros where its marker goes (the reader's "never written"), or
  // the record and its marker.
  std::memcpy(p, bytes, 4);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(p + 4, bytes + 4, count - 4);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(p + count, bytes + count, kEndMarkerBytes);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (s_map.file.faulted()) {
    // The file was cut behind the log's back, and the stores met the cut.
    errno = EIO;
    return false;
  }
  return true;
}

bool log_read_at(const LogContext& log, uint64_t at, uint8_t* bytes, uint32_t count) {
  if (log_is_remote(log)) return g_remote_log_requests.read != nullptr && g_remote_log_requests.read(log, at, bytes, count);
  return log.fd >= 0 && pread(log.fd, bytes, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
}

bool log_cut(const LogContext& log, uint64_t at) {
  if (log_is_remote(log)) return g_remote_log_requests.cut != nullptr && g_remote_log_requests.cut(log, at);
  if (log.fd < 0 || ftruncate(log.fd, static_cast<off_t>(at)) != 0) return false;
  if (map_serves(log)) {
    s_map.file.cut(at);
    s_map.size = at;
    s_map.no_room = false;
  }
  return true;
}

bool log_rewind(const LogContext& log, uint64_t at, uint64_t end) {
  const uint64_t stale = end + kEndMarkerBytes;
  // Only what the map holds is rewound in place; a long transaction's
  // records are cut away, since zeroing them would write them all again
  // at the sync.
  if (!map_serves(log) || s_map.refused || s_map.file.faulted() || end < at || stale > s_map.size ||
      stale - at > kRewindInPlaceMost)
    return log_cut(log, at);
  uint8_t* p = s_map.file.writable_span(at, static_cast<uint32_t>(stale - at));
  if (p == nullptr) return log_cut(log, at);
  // The marker first, one store over the length of the transaction's TB:
  // from it on, the log holds no records of the transaction. The TB's
  // channel and type stay behind it, and the reader takes a marker with
  // "TB" behind it for a rewind, whatever follows: a task killed in the
  // zeros, or a system that stops with only some of their pages on disk,
  // leaves a log that ends there. The zeros make sure no record of the
  // transaction is taken for one of the next transaction's, whose records
  // land over them in no set order when the system itself stops.
  const uint32_t marker = 0xFFFFFFFFu;
  std::memcpy(p, &marker, kEndMarkerBytes);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (stale - at > kRewindTagBytes) std::memset(p + kRewindTagBytes, 0, stale - at - kRewindTagBytes);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (s_map.file.faulted()) {
    errno = EIO;
    return false;
  }
  return true;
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
  if (s_map.log == &log) {
    s_map.file.unmap();
    s_map.log = nullptr;
    s_map.size = 0;
    s_map.refused = s_map.no_room = false;
  }
  log.fd = -1;
  log.remote_device = nullptr;
  log.remote_channel = 0;
}
