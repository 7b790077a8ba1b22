#include "channels/byte_locks.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "channels/block_cache.h"
#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/kept_op_locks.h"
#include "channels/os_error_map.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "engine/console_output.h"
#include "engine/main_loop.h"

LockRequest g_file_lock_request{};
LockRequest g_op_lock_request{};
LockRequest g_record_lock_request{};
int32_t g_lock_wait_limit = -1;

namespace {

constexpr int32_t kPollHundredths = 20;
// A per-operation lock is held for one request at a time: even without
// WAITLOCK its holder is waited for this long, as the ten short retries of
// a busy lock always lasted, before the request fails busy.
constexpr int32_t kDefaultPolls = 1501;
constexpr int32_t kWaitSliceMs = 100;
constexpr int kLockWaitSignalOffset = 3;

// The access mode of each descriptor the file layer opened, so that a lock
// call need not ask the kernel for it: 0 unknown, 1 read-only, 2 writable.
std::vector<uint8_t> s_access_modes;

// A read-only descriptor cannot hold an exclusive lock on Linux.
short host_lock_type(int32_t fd) {
  if (fd >= 0 && static_cast<size_t>(fd) < s_access_modes.size() && s_access_modes[fd] != 0)
    return s_access_modes[fd] == 1 ? F_RDLCK : F_WRLCK;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) return F_RDLCK;
  return F_WRLCK;
}

short lock_type_of(int32_t fd, const LockRequest& request) {
  return request.type == kLockShared ? F_RDLCK : host_lock_type(fd);
}

struct flock region_flock(short type, uint64_t start, uint64_t length) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  return fl;
}

int32_t set_region_lock(int32_t fd, uint64_t start, uint64_t length, short type) {
  struct flock fl = region_flock(type, start, length);
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  // Both answers mean another holder has the region.
  if (errno == EAGAIN || errno == EACCES)
    g_os_error = kCrtEAGAIN;
  else
    g_os_error = os_error_from_errno(errno);
  return 1;
}

// The signal that ends a slice of a blocking lock wait; its handler does
// nothing, the call it interrupts returns EINTR.
void lock_wait_tick(int) {}

int lock_wait_signal() {
  static const int signo = [] {
    struct sigaction sa{};
    sa.sa_handler = lock_wait_tick;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGRTMIN + kLockWaitSignalOffset, &sa, nullptr);
    return SIGRTMIN + kLockWaitSignalOffset;
  }();
  return signo;
}

// F_OFD_SETLKW in slices of kWaitSliceMs, so that escape and the time limit
// are looked at while the call blocks. 0, or -1 with g_os_error set (11
// when the time ran out).
int32_t blocking_lock_call(int32_t fd, const LockRequest& request, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  struct sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = lock_wait_signal();
  timer_t timer{};
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
    g_os_error = os_error_from_errno(errno);
    return -1;
  }
  struct itimerspec slice{};
  slice.it_value.tv_nsec = kWaitSliceMs * 1000000L;
  slice.it_interval = slice.it_value;
  timer_settime(timer, 0, &slice, nullptr);
  struct flock fl = region_flock(lock_type_of(fd, request), request.start, request.length);
  int32_t result = -1;
  for (;;) {
    // The interrupt key ends the wait at once: it is looked for as the
    // wait starts (most waits end before the first slice) and at every
    // slice after.
    pump_messages();
    if (g_escape_pending) {
      g_os_error = kCrtEINTR;
      break;
    }
    if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) {
      result = 0;
      break;
    }
    if (errno != EINTR) {
      g_os_error = os_error_from_errno(errno);
      break;
    }
    if (Clock::now() >= deadline) {
      g_os_error = kCrtEAGAIN;
      break;
    }
  }
  timer_delete(timer);
  return result;
}

int32_t lock_call(int32_t fd, const LockRequest& request) {
  return set_region_lock(fd, request.start, request.length,
                         request.type == kLockUnlock ? F_UNLCK : lock_type_of(fd, request));
}

LockRequest region_request(int16_t type, uint64_t start, uint64_t length) {
  LockRequest r{};
  r.type = type;
  r.start = start;
  r.length = static_cast<uint32_t>(length);
  return r;
}

}  // namespace

void remember_access_mode(int32_t fd, bool read_only) {
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= s_access_modes.size()) s_access_modes.resize(static_cast<size_t>(fd) + 1, 0);
  s_access_modes[fd] = read_only ? 1 : 2;
}

void forget_access_mode(int32_t fd) {
  if (fd >= 0 && static_cast<size_t>(fd) < s_access_modes.size()) s_access_modes[fd] = 0;
}

void init_lock_requests() {
  g_op_lock_request = region_request(kLockUnlock, kDefaultLockBase + kOpLockOffset, 1);
  g_file_lock_request = region_request(kLockUnlock, kDefaultLockBase + kFileLockOffset, kFileLockCells);
  g_record_lock_request = region_request(kLockUnlock, 0, 0);
  g_lock_wait_limit = -1;
}

static bool is_isam_type(uint8_t type) { return type == 6 || type == 7 || type == 191; }

uint64_t file_lock_start(const FileDescriptor& fdt) {
  if (is_isam_type(fdt.file_type)) return kIsamLockStart;
  return fdt.lock_base + kFileLockOffset;
}

uint32_t file_lock_cells(const FileDescriptor& fdt) {
  return is_isam_type(fdt.file_type) ? kIsamLockCells : kFileLockCells;
}

int32_t lock_unlock_region(int32_t fd, uint64_t start, uint64_t length, bool unlock) {
  return set_region_lock(fd, start, length, unlock ? F_UNLCK : host_lock_type(fd));
}

int32_t region_locked_elsewhere(int32_t fd, uint64_t start, uint64_t length) {
  if (length == 0) return 0;
  struct flock fl = region_flock(F_WRLCK, start, length);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    g_os_error = os_error_from_errno(errno);
    return -1;
  }
  return fl.l_type == F_UNLCK ? 0 : 1;
}

int32_t lock_region_wait(int32_t fd, int32_t command, LockRequest& request) {
  if (request.length == 0) return 0;
  if (command == kLockCmdTest) {
    // Asked without taking anything, so a lock this descriptor already
    // holds on the region is never dropped by the test.
    const int32_t held = region_locked_elsewhere(fd, request.start, request.length);
    if (held < 0) return -1;
    request.type = held ? kLockFoundLocked : kLockUnlock;
    return 0;
  }
  if (request.type == kLockUnlock || command != kLockCmdWait) return lock_call(fd, request) == 0 ? 0 : -1;

  if (lock_call(fd, request) == 0) return 0;
  if (g_os_error != kCrtEAGAIN) return -1;
  int32_t tries = 0;
  if (g_lock_wait_limit == -1)
    tries = kDefaultPolls;
  else if (g_lock_wait_limit >= 0)
    tries = g_lock_wait_limit * 5 + 1;
  if (tries <= 1) return -1;
  // Blocked in the kernel until the holder lets go (the waiter gets the
  // region the moment it is free), for as long as the polls always lasted.
  const auto limit = std::chrono::milliseconds(10LL * kPollHundredths * (tries - 1));
  if (blocking_lock_call(fd, request, limit) == 0) return 0;
  if (g_os_error != kCrtEAGAIN) return -1;
  g_os_error = (g_lock_wait_limit != -1 || g_escape_pending) ? kCrtEINTR : kCrtEDEADLOCK;
  return -1;
}

int32_t set_read_lock_range(FileDescriptor& fdt, int32_t command) {
  LockRequest r = region_request(kLockRead, file_lock_start(fdt) + g_task_slot, 1);
  if (lock_region_wait(fdt.fd, command == kLockCmdWait ? kLockCmdWait : kLockCmdSet, r) != 0) return -1;
  fdt.lock_cells_held |= 1;
  return 0;
}

int32_t set_write_lock_range(FileDescriptor& fdt) {
  const uint64_t start = file_lock_start(fdt);
  const uint64_t cells = file_lock_cells(fdt);
  const uint64_t slot = g_task_slot;
  if (slot + 1 < cells && lock_unlock_region(fdt.fd, start + slot + 1, cells - slot - 1, false) != 0) return -1;
  if (slot > 0 && lock_unlock_region(fdt.fd, start, slot, false) != 0) {
    const int32_t saved = g_os_error;
    if (slot + 1 < cells) lock_unlock_region(fdt.fd, start + slot + 1, cells - slot - 1, true);
    g_os_error = saved;
    return -1;
  }
  fdt.lock_cells_held |= 2;
  return 0;
}

static int32_t release_write_range(FileDescriptor& fdt) {
  const uint64_t start = file_lock_start(fdt);
  const uint64_t cells = file_lock_cells(fdt);
  const uint64_t slot = g_task_slot;
  int32_t failed = 0;
  if (slot + 1 < cells) failed |= lock_unlock_region(fdt.fd, start + slot + 1, cells - slot - 1, true);
  if (slot > 0) failed |= lock_unlock_region(fdt.fd, start, slot, true);
  if (failed) return -1;
  fdt.lock_cells_held &= static_cast<uint8_t>(~2u);
  return 0;
}

static int32_t release_read_cell(FileDescriptor& fdt) {
  if (lock_unlock_region(fdt.fd, file_lock_start(fdt) + g_task_slot, 1, true) != 0) return -1;
  fdt.lock_cells_held &= static_cast<uint8_t>(~1u);
  return 0;
}

int32_t apply_read_file_lock(FileDescriptor& fdt, int32_t command) {
  if (fdt.lock_cells_held & 1) return 0;
  return set_read_lock_range(fdt, command);
}

int32_t apply_write_file_lock(FileDescriptor& fdt) {
  if (fdt.lock_cells_held & 2) return 0;
  return set_write_lock_range(fdt);
}

int32_t apply_exclusive_file_lock(FileDescriptor& fdt, int32_t command, bool unlock) {
  if (unlock) {
    int32_t failed = 0;
    if (fdt.lock_cells_held & 2) failed |= release_write_range(fdt);
    if (fdt.lock_cells_held & 1) failed |= release_read_cell(fdt);
    return failed ? -1 : 0;
  }
  const bool had_read = fdt.lock_cells_held & 1;
  if (apply_read_file_lock(fdt, command) != 0) return -1;
  if (apply_write_file_lock(fdt) != 0) {
    const int32_t saved = g_os_error;
    if (!had_read) release_read_cell(fdt);
    g_os_error = saved;
    return -1;
  }
  return 0;
}

int32_t fcntl_lock(FileDescriptor& fdt, int32_t command, LockRequest& request) {
  if (request.start != file_lock_start(fdt) || command == kLockCmdTest)
    return lock_region_wait(fdt.fd, command, request);
  switch (request.type) {
    case kLockRead:
      return apply_read_file_lock(fdt, command);
    case kLockWrite:
      return apply_exclusive_file_lock(fdt, command, false);
    case kLockUnlock:
      return apply_exclusive_file_lock(fdt, command, true);
    case kLockDowngrade:
      return (fdt.lock_cells_held & 2) ? release_write_range(fdt) : 0;
    default:
      g_os_error = kCrtEINVAL;
      return -1;
  }
}

int32_t set_file_lock(FileDescriptor& fdt, int32_t mode) {
  if (fdt.file_lock_mode == mode) return 1;
  if (fdt.file_kind == kKindDirectory || fdt.device_directory) {
    // A listing has no bytes to lock; it may only be shared.
    if (mode == 1) {
      g_io_status |= kStatusFailBusy;
      return 0;
    }
    fdt.file_lock_mode = static_cast<uint8_t>(mode);
    return 1;
  }
  LockRequest r = g_file_lock_request;
  r.start = file_lock_start(fdt);
  r.length = file_lock_cells(fdt);
  if (mode == 0)
    r.type = kLockUnlock;
  else if (mode == 1)
    r.type = kLockWrite;
  else
    r.type = fdt.file_lock_mode == 1 ? kLockDowngrade : kLockRead;
  if (fcntl_lock(fdt, kLockCmdSet, r) != 0) {
    g_io_status |= mode == 0 ? kStatusFailOs : kStatusFailBusy;
    return 0;
  }
  fdt.file_lock_mode = static_cast<uint8_t>(mode);
  return 1;
}

int32_t file_lock_command(FileDescriptor& fdt, int32_t code) {
  if (code == 1 || code == 2) return set_file_lock(fdt, code);
  if (code == 5) {
    int32_t ok = lock_file_for_op(fdt, 0);
    ok &= set_file_lock(fdt, 0);
    fdt.os_file_open = kOsLocksDropped;
    return ok;
  }
  return 0;
}

// Native files of a regular kind, opened for writing (a read-only
// descriptor's lock is shared: holding it would not keep the others out).
static bool may_keep_op_lock(const FileDescriptor& fdt) {
  return fdt.file_kind == kKindRegular && !fdt.read_only && fdt.file_type <= kTypeProgram;
}

// Readers share the per-operation lock, so that two tasks reading one file
// never wait for each other. It stays exclusive for every change, and where
// the journal holds it on to a later write of the statement.
static bool reads_shared(const FileDescriptor& fdt, int32_t mode) {
  return mode == 2 && !fdt.read_only && !g_journal_holds_locks;
}

// One wait in the kernel: the lock is had the moment its holder lets go,
// within the WAITLOCK time. A writer that has to wait takes its turn first:
// readers arriving meanwhile wait behind it, so that tasks reading one file
// without a pause between them never keep a writer out.
static bool wait_for_op_lock(FileDescriptor& fdt, const LockRequest& r) {
  using Clock = std::chrono::steady_clock;
  const int32_t fd = fdt.fd;
  const LockRequest turn = region_request(kLockWrite, fdt.lock_base + kWriterTurnOffset, 1);
  const LockRequest turn_free = region_request(kLockUnlock, turn.start, 1);
  const bool writer = r.type == kLockWrite;
  const bool waits_for_writers = r.type == kLockShared && region_locked_elsewhere(fd, turn.start, 1) > 0;
  if (!waits_for_writers) {
    if (lock_call(fd, r) == 0) return true;
    if (g_os_error != kCrtEAGAIN) return false;
  }
  const auto deadline =
      Clock::now() + std::chrono::seconds(std::max<int32_t>(g_prm_waitlock, kOpLockLeastWaitSeconds));
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  if (writer) {
    if (blocking_lock_call(fd, turn, left()) != 0) return false;
    const bool ok = blocking_lock_call(fd, r, left()) == 0;
    const int32_t saved = g_os_error;
    lock_call(fd, turn_free);
    g_os_error = saved;
    return ok;
  }
  if (waits_for_writers) {
    LockRequest behind = turn;
    behind.type = kLockShared;
    if (blocking_lock_call(fd, behind, left()) == 0) lock_call(fd, turn_free);
  }
  return blocking_lock_call(fd, r, left()) == 0;
}

int32_t lock_file_for_op(FileDescriptor& fdt, int32_t mode) {
  if (fdt.file_kind == kKindDirectory || fdt.device_directory) return 1;
  if (fdt.file_locked) {
    if (mode != 0 && !block_cache_validate(fdt)) return 0;
    return 1;
  }
  LockRequest r = region_request(kLockUnlock, fdt.lock_base + kOpLockOffset, 1);
  if (mode == 0) {
    // Outside a request: a lock kept from the last one goes now.
    if (fdt.op_lock_mode == 0) release_kept_op_lock(fdt);
    if (fdt.op_lock_mode != 0 && !g_journal_holds_locks) {
      if (fdt.op_lock_alone && !fdt.op_lock_shared) {
        keep_op_lock(fdt, r.start);
      } else {
        if (fdt.op_lock_kept) {
          release_kept_op_lock(fdt);
        } else {
          take_deferred_locks(fdt);
          lock_call(fdt.fd, r);
        }
      }
      fdt.op_lock_mode = 0;
    }
    return 1;
  }
  // A capture holds the lock across its read and the write: the write's
  // own request is already covered (nobody else can have changed the file).
  if (g_journal_holds_locks && fdt.op_lock_mode != 0 && (fdt.op_lock_mode == 1 || mode != 1)) return 1;
  if (fdt.op_lock_kept && fdt.op_lock_mode == 0 && resume_kept_op_lock(fdt, r.start)) {
    // Held since the last request: nobody else changed the file meanwhile.
    fdt.op_lock_mode = static_cast<uint8_t>(mode);
    fdt.op_lock_alone = alone_on_file(fdt, true);
    block_cache_trim(fdt);
    if (!fdt.op_lock_alone && !block_cache_validate(fdt)) {
      release_kept_op_lock(fdt);
      fdt.op_lock_mode = 0;
      return 0;
    }
    return 1;
  }
  bool shared = reads_shared(fdt, mode);
  bool held = false;
  if (shared && fdt.op_lock_alone) {
    // Alone on the file last time: the lock is taken exclusive, to be kept
    // after the request, unless another task holds it now.
    if (lock_call(fdt.fd, region_request(kLockWrite, r.start, 1)) == 0) {
      held = true;
      shared = false;
    } else if (g_os_error != kCrtEAGAIN) {
      g_io_status |= kStatusFailBusy;
      return 0;
    }
  }
  if (!held) {
    r.type = shared ? kLockShared : (mode == 1 && !fdt.read_only) ? kLockWrite : kLockRead;
    if (!wait_for_op_lock(fdt, r)) {
      g_io_status |= kStatusFailBusy;
      return 0;
    }
  }
  fdt.op_lock_mode = static_cast<uint8_t>(mode);
  fdt.op_lock_shared = shared;
  fdt.op_lock_alone = may_keep_op_lock(fdt) && alone_on_file(fdt, false);
  if (!block_cache_validate(fdt)) {
    lock_call(fdt.fd, region_request(kLockUnlock, r.start, 1));
    fdt.op_lock_mode = 0;
    return 0;
  }
  return 1;
}

void release_file_locks(FileDescriptor& fdt) {
  if (fdt.file_kind != kKindDirectory && !fdt.device_directory && fdt.users <= 1 && fdt.fd >= 0) {
    lock_unlock_region(fdt.fd, file_lock_start(fdt), file_lock_cells(fdt), true);
    fdt.lock_cells_held = 0;
    fdt.file_lock_mode = 0;
  }
  if (g_channel_number != kSystemChannel) {
    if (fdt.reopen_count > 0) --fdt.reopen_count;
    if (fdt.reopen_count == 0) fdt.reopen_marker = 0;
  }
}
