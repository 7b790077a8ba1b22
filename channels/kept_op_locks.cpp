#include "channels/kept_op_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <vector>

#include "channels/byte_locks.h"

namespace {

using Clock = std::chrono::steady_clock;

struct KeptLock {
  const void* owner;
  int32_t fd;
  uint64_t start;
  bool in_use;  // a request runs under it: the helper leaves it alone
  Clock::time_point since;
};

// Shared between the interpreter's thread and the helper; never destroyed,
// so that the helper may run on while the process exits.
struct Keeper {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<KeptLock> kept;
  // Per owner, the record regions (start, length) deferred under its lock.
  std::unordered_map<const void*, std::map<uint64_t, uint64_t>> deferred;
  bool started = false;
};

Keeper& keeper() {
  static Keeper* k = new Keeper;
  return *k;
}

// Called from the helper too: touches nothing but the lock.
void unlock_byte(int32_t fd, uint64_t start) {
  struct flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &fl);
}

// The owner's deferred record locks, into the kernel: one write lock per
// run of adjacent regions. Nobody can have taken one of them (no other task
// could make a request meanwhile), so none waits. Under k.mutex.
void take_deferred(Keeper& k, const void* owner, int32_t fd) {
  const auto it = k.deferred.find(owner);
  if (it == k.deferred.end()) return;
  const std::map<uint64_t, uint64_t>& regions = it->second;
  for (auto r = regions.begin(); r != regions.end();) {
    const uint64_t from = r->first;
    uint64_t to = from + r->second;
    while (++r != regions.end() && r->first <= to) to = std::max(to, r->first + r->second);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(from);
    fl.l_len = static_cast<off_t>(to - from);
    fcntl(fd, F_OFD_SETLK, &fl);
  }
  k.deferred.erase(it);
}

// Lets go of every kept lock idle for kKeepMilliseconds; sleeps while there
// is none.
void helper_loop(Keeper* k) {
  const auto pause = std::chrono::milliseconds(kKeepMilliseconds);
  std::unique_lock<std::mutex> hold(k->mutex);
  for (;;) {
    if (k->kept.empty()) {
      k->wake.wait(hold);
      continue;
    }
    const auto now = Clock::now();
    auto next = now + pause;
    for (auto it = k->kept.begin(); it != k->kept.end();) {
      if (!it->in_use && now - it->since >= pause) {
        take_deferred(*k, it->owner, it->fd);
        unlock_byte(it->fd, it->start);
        it = k->kept.erase(it);
        continue;
      }
      if (!it->in_use) next = std::min(next, it->since + pause);
      ++it;
    }
    k->wake.wait_until(hold, next);
  }
}

// The helper takes no signal: the interpreter's handlers expect to
// interrupt the interpreter's own waits.
void start_helper(Keeper& k) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread(helper_loop, &k).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  k.started = true;
}

KeptLock* find(Keeper& k, const void* owner) {
  for (KeptLock& e : k.kept)
    if (e.owner == owner) return &e;
  return nullptr;
}

}  // namespace

bool file_open_elsewhere(const FileDescriptor& fdt) {
  return region_locked_elsewhere(fdt.fd, file_lock_start(fdt), file_lock_cells(fdt)) != 0;
}

bool alone_by_check(int64_t& checked_at, bool was_alone, bool held_since, bool (*open_elsewhere)(const void*),
                    const void* what) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  int64_t interval = kOthersCheckMicroseconds;
  if (was_alone) interval = held_since ? kKeptCheckMicroseconds : 0;
  if (now - checked_at < interval) return was_alone;
  checked_at = now;
  return !open_elsewhere(what);
}

bool alone_on_file(FileDescriptor& fdt, bool held_since, bool (*open_elsewhere)(const FileDescriptor&)) {
  struct Ask {
    bool (*open_elsewhere)(const FileDescriptor&);
    const FileDescriptor* fdt;
  } ask{open_elsewhere, &fdt};
  return alone_by_check(fdt.op_alone_checked_at, fdt.op_lock_alone != 0, held_since,
                        [](const void* a) {
                          const Ask* q = static_cast<const Ask*>(a);
                          return q->open_elsewhere(*q->fdt);
                        },
                        &ask);
}

bool resume_kept_lock(const void* owner) {
  Keeper& k = keeper();
  std::lock_guard<std::mutex> hold(k.mutex);
  KeptLock* e = find(k, owner);
  if (e == nullptr) return false;
  e->in_use = true;
  return true;
}

void keep_lock(const void* owner, int32_t fd, uint64_t start) {
  Keeper& k = keeper();
  std::lock_guard<std::mutex> hold(k.mutex);
  KeptLock* e = find(k, owner);
  const bool was_empty = k.kept.empty();
  if (e == nullptr) {
    k.kept.push_back(KeptLock{owner, fd, start, false, Clock::now()});
  } else {
    // One kept lock per owner: a request of one method nested in
    // another's (the journal's capture around an ISAM request) keeps a
    // second byte; the first, no longer listed, would be held for good.
    if (e->start != start || e->fd != fd) unlock_byte(e->fd, e->start);
    e->fd = fd;
    e->start = start;
    e->in_use = false;
    e->since = Clock::now();
  }
  if (!k.started)
    start_helper(k);
  else if (was_empty)
    k.wake.notify_one();
}

void release_kept_lock(const void* owner) {
  Keeper& k = keeper();
  std::lock_guard<std::mutex> hold(k.mutex);
  for (auto it = k.kept.begin(); it != k.kept.end(); ++it) {
    if (it->owner != owner) continue;
    take_deferred(k, owner, it->fd);
    unlock_byte(it->fd, it->start);
    k.kept.erase(it);
    break;
  }
}

// The descriptor's record_locks_deferred is this thread's hint alone (the
// helper never writes it): a descriptor without deferred locks takes no
// keeper mutex for them, as a request of a descriptor that keeps nothing
// never did.
void defer_record_lock(FileDescriptor& fdt, uint64_t start, uint64_t length) {
  Keeper& k = keeper();
  std::lock_guard<std::mutex> hold(k.mutex);
  uint64_t& held = k.deferred[&fdt][start];
  held = std::max(held, length);
  fdt.record_locks_deferred = 1;
}

bool forget_deferred_lock(FileDescriptor& fdt, uint64_t start) {
  if (!fdt.record_locks_deferred) return false;
  Keeper& k = keeper();
  std::lock_guard<std::mutex> hold(k.mutex);
  const auto it = k.deferred.find(&fdt);
  if (it == k.deferred.end()) {
    fdt.record_locks_deferred = 0;
    return false;
  }
  const bool found = it->second.erase(start) != 0;
  if (it->second.empty()) {
    k.deferred.erase(it);
    fdt.record_locks_deferred = 0;
  }
  return found;
}

void take_deferred_locks(FileDescriptor& fdt) {
  if (!fdt.record_locks_deferred) return;
  Keeper& k = keeper();
  std::lock_guard<std::mutex> hold(k.mutex);
  take_deferred(k, &fdt, fdt.fd);
  fdt.record_locks_deferred = 0;
}

bool resume_kept_op_lock(FileDescriptor& fdt) {
  if (resume_kept_lock(&fdt)) return true;
  fdt.op_lock_kept = 0;
  return false;
}

void keep_op_lock(FileDescriptor& fdt, uint64_t start) {
  keep_lock(&fdt, fdt.fd, start);
  fdt.op_lock_kept = 1;
}

void release_kept_op_lock(FileDescriptor& fdt) {
  if (!fdt.op_lock_kept) {
    // Without a kept lock nothing is deferred; a descriptor closing or
    // opening another file takes no regions of the last one along.
    if (fdt.record_locks_deferred) {
      Keeper& k = keeper();
      std::lock_guard<std::mutex> hold(k.mutex);
      k.deferred.erase(&fdt);
      fdt.record_locks_deferred = 0;
    }
    return;
  }
  release_kept_lock(&fdt);
  fdt.op_lock_kept = 0;
}
