#include "channels/kept_op_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <vector>

#include "channels/byte_locks.h"

namespace {

using Clock = std::chrono::steady_clock;

// The life of a kept lock, in its state word. Only the interpreter's
// thread moves a lock into kKept or kInUse; only the helper moves a kKept
// lock into kLettingGo and then kIdle, under the keeper's mutex. A request
// that finds its lock kept takes it with one compare-and-swap: no mutex, no
// clock, no search of a shared list.
enum KeptState : uint32_t {
  kIdle = 0,        // not held (never kept, let go, or a free slot)
  kKept = 1,        // held between requests
  kInUse = 2,       // held, a request runs under it: the helper leaves it alone
  kLettingGo = 3,   // the helper is letting it go
};

struct KeptLock {
  // Written by the interpreter's thread under the mutex; the helper reads
  // them under the mutex, the interpreter's thread at any time.
  const void* owner = nullptr;  // null: a free slot
  int32_t fd = -1;
  uint64_t start = 0;
  std::atomic<uint32_t> state{kIdle};
  // Counts the requests that kept the lock: the helper lets go only of a
  // lock whose count did not move for kKeepMilliseconds.
  std::atomic<uint32_t> uses{0};
  // The helper's own (under the mutex): the count it saw last, and when it
  // saw it move.
  uint32_t seen_uses = 0;
  Clock::time_point seen_at{};
};

// Shared between the interpreter's thread and the helper; never destroyed,
// so that the helper may run on while the process exits. A slot, once
// made, lives as long: a pointer to it stays good.
struct Keeper {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::unique_ptr<KeptLock>> kept;
  // Per owner, the record regions (start, length) deferred under its lock.
  std::unordered_map<const void*, std::map<uint64_t, uint64_t>> deferred;
  bool started = false;
  // The slot found last (the interpreter's thread only).
  KeptLock* recent = nullptr;
};

Keeper& keeper() {
  static Keeper* k = new Keeper;
  return *k;
}

// How often the helper looks while a lock is kept: a lock goes between
// kKeepMilliseconds and half as much again after its last request.
constexpr auto kHelperTick = std::chrono::milliseconds(kKeepMilliseconds / 2);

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

// Lets go of every kept lock whose requests stopped kKeepMilliseconds ago;
// sleeps while no lock is held.
void helper_loop(Keeper* k) {
  const auto pause = std::chrono::milliseconds(kKeepMilliseconds);
  std::unique_lock<std::mutex> hold(k->mutex);
  for (;;) {
    bool held = false;
    const auto now = Clock::now();
    for (const auto& slot : k->kept) {
      KeptLock& e = *slot;
      uint32_t state = e.state.load(std::memory_order_acquire);
      if (e.owner == nullptr || state == kIdle) continue;
      const uint32_t uses = e.uses.load(std::memory_order_relaxed);
      if (state != kKept || uses != e.seen_uses) {
        e.seen_uses = uses;
        e.seen_at = now;
        held = true;
        continue;
      }
      if (now - e.seen_at < pause || !e.state.compare_exchange_strong(state, kLettingGo)) {
        held = true;
        continue;
      }
      if (e.uses.load(std::memory_order_relaxed) != e.seen_uses) {
        // A request kept it again between the two looks: it stays.
        e.state.store(kKept, std::memory_order_release);
        e.seen_uses = e.uses.load(std::memory_order_relaxed);
        e.seen_at = now;
        held = true;
        continue;
      }
      take_deferred(*k, e.owner, e.fd);
      unlock_byte(e.fd, e.start);
      e.state.store(kIdle, std::memory_order_release);
    }
    if (held)
      k->wake.wait_for(hold, kHelperTick);
    else
      k->wake.wait(hold);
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

// The owner's slot, or null. The interpreter's thread alone adds slots and
// names their owners, so its own search needs no mutex.
KeptLock* find(Keeper& k, const void* owner) {
  if (k.recent != nullptr && k.recent->owner == owner) return k.recent;
  for (const auto& slot : k.kept) {
    if (slot->owner == owner) {
      k.recent = slot.get();
      return slot.get();
    }
  }
  return nullptr;
}

// A slot for a new owner: a free one, else a new one. Under k.mutex.
KeptLock* take_slot(Keeper& k, const void* owner) {
  KeptLock* e = nullptr;
  for (const auto& slot : k.kept) {
    if (slot->owner == nullptr) {
      e = slot.get();
      break;
    }
  }
  if (e == nullptr) {
    k.kept.push_back(std::make_unique<KeptLock>());
    e = k.kept.back().get();
  }
  e->owner = owner;
  k.recent = e;
  return e;
}

// The microseconds of the steady clock.
int64_t now_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Whether the question must be asked again (alone_on_file's timing); when
// it must, checked_at becomes now.
bool check_due(int64_t& checked_at, bool was_alone, bool held_since) {
  const int64_t now = now_microseconds();
  int64_t interval = kOthersCheckMicroseconds;
  if (was_alone) interval = held_since ? kKeptCheckMicroseconds : 0;
  if (now - checked_at < interval) return false;
  checked_at = now;
  return true;
}

}  // namespace

bool file_open_elsewhere(const FileDescriptor& fdt) {
  return region_locked_elsewhere(fdt.fd, file_lock_start(fdt), file_lock_cells(fdt)) != 0;
}

bool alone_by_check(int64_t& checked_at, bool was_alone, bool held_since, bool (*open_elsewhere)(const void*),
                    const void* what) {
  if (!check_due(checked_at, was_alone, held_since)) return was_alone;
  return !open_elsewhere(what);
}

bool alone_on_file(FileDescriptor& fdt, bool held_since) {
  if (!check_due(fdt.op_alone_checked_at, fdt.op_lock_alone != 0, held_since)) return fdt.op_lock_alone != 0;
  return !file_open_elsewhere(fdt);
}

bool alone_on_file(FileDescriptor& fdt, bool held_since, bool (*open_elsewhere)(const FileDescriptor&)) {
  if (!check_due(fdt.op_alone_checked_at, fdt.op_lock_alone != 0, held_since)) return fdt.op_lock_alone != 0;
  return !open_elsewhere(fdt);
}

bool resume_kept_lock(const void* owner) {
  Keeper& k = keeper();
  KeptLock* e = find(k, owner);
  if (e == nullptr) return false;
  uint32_t state = kKept;
  if (e->state.compare_exchange_strong(state, kInUse)) return true;
  if (state == kInUse) return true;
  if (state == kIdle) return false;
  // The helper is letting it go: once its mutex is had, the helper is done
  // (it let go, or found the lock in use again and left it), and taking the
  // lock again cannot cross its letting go.
  std::lock_guard<std::mutex> hold(k.mutex);
  state = kKept;
  return e->state.compare_exchange_strong(state, kInUse);
}

void keep_lock(const void* owner, int32_t fd, uint64_t start) {
  Keeper& k = keeper();
  KeptLock* e = find(k, owner);
  if (e != nullptr && e->fd == fd && e->start == start && e->state.load(std::memory_order_relaxed) == kInUse) {
    // The request that resumed the lock keeps it: the helper sees the count
    // move, and cannot have touched a lock in use.
    e->uses.store(e->uses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    e->state.store(kKept, std::memory_order_release);
    return;
  }
  std::lock_guard<std::mutex> hold(k.mutex);
  if (e == nullptr) {
    e = take_slot(k, owner);
  } else if (e->state.load(std::memory_order_relaxed) != kIdle && (e->start != start || e->fd != fd)) {
    // One kept lock per owner: a request of one method nested in
    // another's (the journal's capture around an ISAM request) keeps a
    // second byte; the first, no longer listed, would be held for good.
    unlock_byte(e->fd, e->start);
  }
  e->fd = fd;
  e->start = start;
  const uint32_t uses = e->uses.load(std::memory_order_relaxed) + 1;
  e->uses.store(uses, std::memory_order_relaxed);
  e->seen_uses = uses;
  e->seen_at = Clock::now();
  e->state.store(kKept, std::memory_order_release);
  if (!k.started)
    start_helper(k);
  else
    k.wake.notify_one();
}

void release_kept_lock(const void* owner) {
  Keeper& k = keeper();
  KeptLock* e = find(k, owner);
  if (e == nullptr) return;
  std::lock_guard<std::mutex> hold(k.mutex);
  const uint32_t state = e->state.load(std::memory_order_relaxed);
  if (state == kKept || state == kInUse) {
    take_deferred(k, owner, e->fd);
    unlock_byte(e->fd, e->start);
  }
  e->state.store(kIdle, std::memory_order_release);
  e->owner = nullptr;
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

void forget_deferred_locks(FileDescriptor& fdt, std::vector<uint64_t>& starts) {
  if (!fdt.record_locks_deferred || starts.empty()) return;
  std::sort(starts.begin(), starts.end());
  Keeper& k = keeper();
  std::lock_guard<std::mutex> hold(k.mutex);
  const auto it = k.deferred.find(&fdt);
  if (it == k.deferred.end()) {
    fdt.record_locks_deferred = 0;
    return;
  }
  // One walk of the two in order; the regions not deferred move to the
  // front of starts.
  std::map<uint64_t, uint64_t>& regions = it->second;
  std::vector<uint64_t> forgotten;
  size_t kept = 0;
  auto r = regions.begin();
  for (const uint64_t start : starts) {
    while (r != regions.end() && r->first < start) ++r;
    if (r != regions.end() && r->first == start) {
      forgotten.push_back(start);
      ++r;
    } else {
      starts[kept++] = start;
    }
  }
  starts.resize(kept);
  // Mostly the transaction's locks are all the regions deferred: the whole
  // list goes at once.
  if (forgotten.size() < regions.size()) {
    for (const uint64_t start : forgotten) regions.erase(start);
    return;
  }
  k.deferred.erase(it);
  fdt.record_locks_deferred = 0;
}

void take_deferred_locks(FileDescriptor& fdt) {
  if (!fdt.record_locks_deferred) return;
  Keeper& k = keeper();
  std::lock_guard<std::mutex> hold(k.mutex);
  take_deferred(k, &fdt, fdt.fd);
  fdt.record_locks_deferred = 0;
}

bool pin_kept_op_lock(FileDescriptor& fdt) {
  if (!fdt.op_lock_kept || !fdt.record_locks_deferred) return false;
  KeptLock* e = find(keeper(), &fdt);
  if (e == nullptr) return false;
  // Only a lock still kept: one the helper is letting go has put its
  // deferred regions into the kernel already.
  uint32_t state = kKept;
  return e->state.compare_exchange_strong(state, kInUse);
}

void unpin_kept_op_lock(FileDescriptor& fdt) {
  KeptLock* e = find(keeper(), &fdt);
  if (e == nullptr || e->state.load(std::memory_order_relaxed) != kInUse) return;
  // As keep_lock for a request that resumed its lock: the helper sees the
  // count move and waits its pause from now.
  e->uses.store(e->uses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  e->state.store(kKept, std::memory_order_release);
}

bool resume_kept_op_lock(FileDescriptor& fdt, uint64_t start) {
  // One kept lock a descriptor: a pair's and a native file's byte share
  // the slot, and a request must never take the other's for its own.
  KeptLock* e = find(keeper(), &fdt);
  if (e != nullptr && e->start != start) {
    release_kept_op_lock(fdt);
    return false;
  }
  // The commonest answer, a lock still kept, is one compare-and-swap on the
  // slot just found; every other goes the way resume_kept_lock goes.
  uint32_t state = kKept;
  if (e != nullptr && e->state.compare_exchange_strong(state, kInUse)) return true;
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
