// The index file of an open pair mapped shared into memory, so that node
// reads and writes and the change-counter check of every request are
// memory copies instead of system calls. A shared mapping sees every other
// task's writes at once and its own writes reach the file as a pwrite's
// would (they outlive a killed process), so the locking between tasks is
// unchanged. Only bytes the file is known to hold are touched: a span
// beyond them is refused and the caller transfers with pread/pwrite.
#pragma once
#include <cstdint>

class IsamIndexMap {
 public:
  IsamIndexMap() = default;
  IsamIndexMap(const IsamIndexMap&) = delete;
  IsamIndexMap& operator=(const IsamIndexMap&) = delete;
  ~IsamIndexMap() { unmap(); }

  // Maps the index file fd (writable when the pair is open for writing).
  // False leaves the map unused.
  bool map(int fd, bool writable);
  void unmap();
  // The mapped bytes [offset, offset + count) of fd, or nullptr when the
  // file does not hold them (checked once more against its size) or fd is
  // not the mapped file. writing: nullptr when the map is read-only.
  uint8_t* span(int fd, uint64_t offset, uint32_t count, bool writing);
  // A pwrite through fd ended the file at end or beyond.
  void file_holds(int fd, uint64_t end);

 private:
  bool cover(uint64_t end);

  uint8_t* base_ = nullptr;
  uint64_t reserved_ = 0;  // the length of the mapping
  uint64_t held_ = 0;      // bytes the file is known to hold
  int fd_ = -1;
  bool writable_ = false;
};
