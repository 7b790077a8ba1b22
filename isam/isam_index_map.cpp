// The shared mapping of an ISAM index file (isam_index_map.h). The mapping
// reaches beyond the file's end so that a growing index seldom needs a new
// one; the bytes past the end are never touched (they would fault).
#include "isam/isam_index_map.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

constexpr uint64_t kMinimumReserve = 64ULL << 20;

uint64_t file_size(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

bool IsamIndexMap::map(int fd, bool writable) {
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

void IsamIndexMap::unmap() {
  if (base_ != nullptr) munmap(base_, reserved_);
  base_ = nullptr;
  reserved_ = held_ = 0;
  fd_ = -1;
}

bool IsamIndexMap::cover(uint64_t end) {
  if (end <= reserved_) return true;
  const uint64_t reserve = std::max(end, reserved_) * 2;
  void* p = mremap(base_, reserved_, reserve, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  base_ = static_cast<uint8_t*>(p);
  reserved_ = reserve;
  return true;
}

uint8_t* IsamIndexMap::span(int fd, uint64_t offset, uint32_t count, bool writing) {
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

void IsamIndexMap::file_holds(int fd, uint64_t end) {
  if (fd == fd_ && end > held_) held_ = end;
}
