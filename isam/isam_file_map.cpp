// The shared mapping of an ISAM pair's file (isam_file_map.h). The mapping
// reaches beyond the file's end so that a growing file seldom needs a new
// one; the bytes past the end are never touched (they would fault).
#include "isam/isam_file_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr uint64_t kMinimumReserve = 64ULL << 20;
constexpr uint64_t kMinimumStep = 1ULL << 20;

uint64_t file_size(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

bool IsamFileMap::map(int fd, bool writable) {
  unmap();
  if (fd < 0) return false;
  const uint64_t size = file_size(fd);
  const uint64_t reserve = std::max<uint64_t>(kMinimumReserve, size * 2);
  void* p = mmap(nullptr, reserve, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  base_ = static_cast<uint8_t*>(p);
  reserved_ = reserve;
  held_ = size;
  fd_ = fd;
  writable_ = writable;
  return true;
}

void IsamFileMap::unmap() {
  if (base_ != nullptr) munmap(base_, reserved_);
  base_ = nullptr;
  reserved_ = held_ = 0;
  fd_ = -1;
}

bool IsamFileMap::cover(uint64_t end) {
  if (end <= reserved_) return true;
  const uint64_t reserve = std::max(end, reserved_) * 2;
  void* p = mremap(base_, reserved_, reserve, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  base_ = static_cast<uint8_t*>(p);
  reserved_ = reserve;
  return true;
}

uint8_t* IsamFileMap::span(int fd, uint64_t offset, uint32_t count, bool writing) {
  if (base_ == nullptr || fd != fd_ || (writing && !writable_)) return nullptr;
  const uint64_t end = offset + count;
  if (end > held_) {
    // Another task (or a pwrite of ours) may have grown the file.
    held_ = file_size(fd);
    if (end > held_) return nullptr;
  }
  if (!cover(end)) return nullptr;
  return base_ + offset;
}

void IsamFileMap::file_holds(int fd, uint64_t end) {
  if (fd == fd_ && end > held_) held_ = end;
}

int IsamFileMap::extend(int fd, uint64_t end) {
  if (base_ == nullptr || fd != fd_ || !writable_) return EBADF;
  if (end <= held_) return 0;
  held_ = file_size(fd);
  if (end <= held_) return 0;
  // A quarter of the file ahead (a megabyte at least); when the disk cannot
  // give that much, only what this transfer needs.
  const uint64_t ahead = std::max(end, held_ + std::max(kMinimumStep, held_ / 4));
  int err = posix_fallocate(fd, static_cast<off_t>(held_), static_cast<off_t>(ahead - held_));
  if (err != 0) err = posix_fallocate(fd, static_cast<off_t>(held_), static_cast<off_t>(end - held_));
  const uint64_t from = held_;
  held_ = file_size(fd);
  if (err != 0) return err;
  if (end > held_) return EIO;
  if (cover(held_)) madvise(base_ + (from & ~4095ULL), held_ - (from & ~4095ULL), MADV_POPULATE_WRITE);
  return 0;
}
