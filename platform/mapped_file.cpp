#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

// The maps the SIGBUS handler knows. The interpreter's one thread maps and
// unmaps; the handler runs on that thread, at a touch of a mapping, never
// inside these routines.
struct MappedFileFaults {
  static constexpr size_t kMaps = 1024;
  static std::array<MappedFile*, kMaps> maps;
  static struct sigaction previous;

  static void on_bus(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (MappedFile* m : maps) {
      if (m == nullptr || at < reinterpret_cast<uintptr_t>(m->base_) ||
          at >= reinterpret_cast<uintptr_t>(m->base_) + m->reserved_)
        continue;
      // The lost page becomes zeros, so that the touch completes.
      const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
      void* p = reinterpret_cast<void*>(at & ~(page - 1));
      if (mmap(p, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
      m->faulted_ = 1;
      return;
    }
    // Not a map's fault: whoever handled SIGBUS before handles it.
    if (previous.sa_flags & SA_SIGINFO) {
      if (previous.sa_sigaction != nullptr) return previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      return previous.sa_handler(sig);
    }
    signal(SIGBUS, SIG_DFL);
  }

  // A handler installed later (the console's) would hide ours: it is put
  // back at every map, the other kept as the previous one.
  static void install() {
    struct sigaction now{};
    if (sigaction(SIGBUS, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_bus) return;
    struct sigaction sa{};
    sa.sa_sigaction = on_bus;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGBUS, &sa, &previous);
  }

  static bool add(MappedFile* m) {
    install();
    for (MappedFile*& slot : maps) {
      if (slot == nullptr) {
        slot = m;
        return true;
      }
    }
    return false;
  }
  static void remove(MappedFile* m) {
    for (MappedFile*& slot : maps)
      if (slot == m) slot = nullptr;
  }
};

std::array<MappedFile*, MappedFileFaults::kMaps> MappedFileFaults::maps{};
struct sigaction MappedFileFaults::previous{};

namespace {

const MappedFileRegistry kOwnRegistry = {MappedFileFaults::add, MappedFileFaults::remove};
const MappedFileRegistry* g_registry = &kOwnRegistry;

}  // namespace

const MappedFileRegistry* mapped_file_own_registry() { return &kOwnRegistry; }

void use_mapped_file_registry(const MappedFileRegistry* registry) {
  g_registry = registry != nullptr ? registry : &kOwnRegistry;
}

namespace {

// Address space only: nothing is read or allocated until it is touched.
constexpr uint64_t kMinimumReserve = 1ULL << 30;
constexpr uint64_t kLargePage = 2ULL << 20;
// Holes wider than this are not given blocks for the mapping's stores.
constexpr uint64_t kMostHoleBytes = 64ULL << 20;

uint64_t size_of(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The bytes of [from, to) the file has no blocks for, counted up to a
// little past kMostHoleBytes.
uint64_t holes_between(int fd, uint64_t from, uint64_t to) {
  uint64_t holes = 0;
  for (uint64_t at = from; at < to && holes <= kMostHoleBytes;) {
    const off_t hole = lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
    if (hole < 0 || static_cast<uint64_t>(hole) >= to) break;
    const off_t data = lseek(fd, hole, SEEK_DATA);
    const uint64_t next = data < 0 ? to : std::min<uint64_t>(static_cast<uint64_t>(data), to);
    holes += next - static_cast<uint64_t>(hole);
    at = next;
  }
  return holes;
}

}  // namespace

bool MappedFile::map(int fd, bool writable) {
  unmap();
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t reserve = std::max<uint64_t>(kMinimumReserve, size * 4);
  void* p = mmap(nullptr, reserve, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED && writable) {
    // A descriptor open for reading only still serves reads.
    writable = false;
    p = mmap(nullptr, reserve, PROT_READ, MAP_SHARED, fd, 0);
  }
  if (p == MAP_FAILED) return false;
  // Every page touched through the map for the first time costs a fault
  // (and, under some hypervisors, a fill of the host's page tables at the
  // first store as well): for the steps a file grows by, more than the
  // stores into them. Large pages make that one per 2 MiB. Only the bytes
  // past the present end get them, which are new when they are first
  // touched: a large page of data already in the file would be read from
  // disk whole for one record.
  const uint64_t large_from = (size + kLargePage - 1) & ~(kLargePage - 1);
  if (reserve > large_from) madvise(static_cast<uint8_t*>(p) + large_from, reserve - large_from, MADV_HUGEPAGE);
  base_ = static_cast<uint8_t*>(p);
  reserved_ = reserve;
  large_from_ = std::min(large_from, reserve);
  held_ = size;
  allocated_ = 0;
  fd_ = fd;
  writable_ = writable;
  faulted_ = 0;
  if (!g_registry->add(this)) {
    // Unguarded, a map could kill the task: the caller does without it.
    unmap();
    return false;
  }
  return true;
}

void MappedFile::unmap() {
  if (base_ != nullptr) {
    g_registry->remove(this);
    munmap(base_, reserved_);
  }
  base_ = nullptr;
  reserved_ = held_ = allocated_ = large_from_ = 0;
  fd_ = -1;
  writable_ = false;
  synced_often_ = false;
}

uint64_t MappedFile::held() {
  if (base_ != nullptr) held_ = std::max(held_, size_of(fd_));
  return held_;
}

bool MappedFile::check_cut() {
  if (base_ != nullptr && faulted_ == 0 && size_of(fd_) < held_) faulted_ = 1;
  return faulted_ != 0;
}

uint8_t* MappedFile::span_past_held(uint64_t offset, uint32_t count) {
  if (base_ == nullptr || faulted_) return nullptr;
  const uint64_t end = offset + count;
  if (end > reserved_ || end < offset) return nullptr;
  if (end > held_) {
    // Another task may have grown the file.
    held_ = std::max(held_, size_of(fd_));
    if (end > held_) return nullptr;
  }
  return base_ + offset;
}

// fallocate's blocks are unwritten extents: every sync after a store into
// a new one also commits its conversion in the file system's journal, and
// in a file synced at every COMMIT that costs about as much again as the
// data. Blocks given as written zeros cost nothing more after the sync
// that first writes them. The zeros go into holes alone, and only while
// the caller is the file's one writer: every task changes a mapped file
// only inside a request that holds the file's per-operation lock
// exclusively (never shared for a change, nor without it), so no other task
// can store or write anywhere in the file until that lock goes. What lies
// in a hole is no task's: a store finds the blocks given first, and bytes
// in the page cache, stored or written and not yet on disk, are data to
// SEEK_HOLE as much as blocks on disk are. One page a pwrite: a longer
// write puts the zeros in the page cache as large folios, which a store
// would dirty, and the next sync write, whole. Never past the file's end: a
// file cut short behind the map stays short. On any failure, a full disk
// among them, the zeros written become holes again, so that a disk too
// full for them is left as full as it was; the caller's fallocate, made
// either way, answers for the blocks as before.
void MappedFile::give_holes_written_zeros(uint64_t from, uint64_t to) {
  to = std::min(to, size_of(fd_));
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  static const std::vector<uint8_t> zeros(page, 0);
  std::vector<std::pair<uint64_t, uint64_t>> filled;
  const auto fail = [&] {
    for (const auto& [start, stop] : filled)
      if (stop > start)
        fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(stop - start));
  };
  for (uint64_t at = from; at < to;) {
    const off_t hole = lseek(fd_, static_cast<off_t>(at), SEEK_HOLE);
    if (hole < 0) return fail();
    if (static_cast<uint64_t>(hole) >= to) break;
    const off_t data = lseek(fd_, hole, SEEK_DATA);
    if (data < 0 && errno != ENXIO) return fail();
    const uint64_t next = data < 0 ? to : std::min<uint64_t>(static_cast<uint64_t>(data), to);
    filled.emplace_back(static_cast<uint64_t>(hole), static_cast<uint64_t>(hole));
    for (uint64_t p = static_cast<uint64_t>(hole); p < next;) {
      const uint64_t n = std::min(page - p % page, next - p);
      const ssize_t put = pwrite(fd_, zeros.data(), n, static_cast<off_t>(p));
      if (put < 0 && errno == EINTR) continue;
      // A short write leaves some of the page written: it goes back too.
      if (put > 0) filled.back().second = p + static_cast<uint64_t>(put);
      if (put <= 0 || static_cast<uint64_t>(put) < n) return fail();
      p += n;
    }
    at = next;
  }
}

uint8_t* MappedFile::writable_span_past_allocated(uint64_t offset, uint32_t count, bool sole_writer) {
  if (base_ == nullptr || !writable_ || faulted_) return nullptr;
  const uint64_t end = offset + count;
  if (end > reserved_ || end < offset) return nullptr;
  // Past the bytes known to be there the write is a pwrite, whoever grew
  // the file: asking for its size would cost as much.
  if (end > held_) return nullptr;
  if (end > allocated_) {
    // The holes the file has (another task's included) get their blocks.
    // The size is kept: a file cut short behind the map stays short (the
    // store then meets the cut), never grows back to the size we knew.
    // A file with a wide hole (written far past its end) is written with
    // pwrite instead: blocks for the whole hole could take the whole disk.
    if (holes_between(fd_, allocated_, held_) > kMostHoleBytes) {
      writable_ = false;
      return nullptr;
    }
    if (sole_writer && synced_often_) give_holes_written_zeros(allocated_, held_);
    // Also after the zeros: a file system that knows no holes answers
    // SEEK_HOLE with the file's end alone.
    int rc;
    do {
      rc = fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(allocated_), static_cast<off_t>(held_ - allocated_));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Without them the file is written with pwrite, which answers for
      // the bytes it writes alone.
      writable_ = false;
      return nullptr;
    }
    allocated_ = held_;
  }
  return base_ + offset;
}

void MappedFile::wrote(uint64_t offset, uint64_t end) {
  if (base_ == nullptr) return;
  // The bytes a write put behind the allocated ones have their blocks; a
  // gap it left in front of them is a hole.
  if (offset <= allocated_ && end > allocated_) allocated_ = end;
  held_ = std::max(held_, end);
}

void MappedFile::make_present(uint64_t offset, uint64_t end, bool sole_writer) {
  if (end <= offset || end - offset > UINT32_MAX) return;
  uint8_t* p = writable_span(offset, static_cast<uint32_t>(end - offset), sole_writer);
  if (p == nullptr) return;
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t start = offset & ~(page - 1);
  madvise(base_ + start, end - start, MADV_POPULATE_WRITE);
}

void MappedFile::use_small_pages() {
  if (base_ == nullptr) return;
  synced_often_ = true;
  if (large_from_ >= reserved_) return;
  madvise(base_ + large_from_, reserved_ - large_from_, MADV_NOHUGEPAGE);
  large_from_ = reserved_;
}

void use_small_pages_for(int fd) {
  if (fd < 0) return;
  for (MappedFile* m : MappedFileFaults::maps)
    if (m != nullptr && m->fd() == fd) m->use_small_pages();
}

void MappedFile::cut(uint64_t size) {
  held_ = std::min(held_, size);
  allocated_ = std::min(allocated_, size);
}
