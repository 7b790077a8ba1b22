// A file of an open ISAM pair mapped shared into memory, so that node and
// record transfers and the change-counter check of every request are memory
// copies instead of system calls. A shared mapping sees every other task's
// writes at once and its own writes reach the file as a pwrite's would
// (they outlive a killed process), so the locking between tasks is
// unchanged. Only bytes the file is known to hold are touched: a span
// beyond them is refused and the caller transfers with pread/pwrite, or
// grows the file first (extend), so a full disk gives its error there and
// never a fault in the middle of a copy.
#pragma once
#include <cstdint>

class IsamFileMap {
 public:
  IsamFileMap() = default;
  IsamFileMap(const IsamFileMap&) = delete;
  IsamFileMap& operator=(const IsamFileMap&) = delete;
  ~IsamFileMap() { unmap(); }

  // Maps fd (writable when the pair is open for writing). False leaves the
  // map unused.
  bool map(int fd, bool writable);
  void unmap();
  bool mapped() const { return base_ != nullptr; }
  // The mapped bytes [offset, offset + count) of fd, or nullptr when the
  // file does not hold them (checked once more against its size) or fd is
  // not the mapped file. writing: nullptr when the map is read-only.
  uint8_t* span(int fd, uint64_t offset, uint32_t count, bool writing);
  // A pwrite through fd ended the file at end or beyond.
  void file_holds(int fd, uint64_t end);
  // Makes the file hold at least end bytes, allocating a step ahead (zero
  // bytes) so that appending records seldom calls the system. 0, or the
  // error number of the allocation (ENOSPC on a full disk).
  int extend(int fd, uint64_t end);

 private:
  bool cover(uint64_t end);

  uint8_t* base_ = nullptr;
  uint64_t reserved_ = 0;  // the length of the mapping
  uint64_t held_ = 0;      // bytes the file is known to hold
  int fd_ = -1;
  bool writable_ = false;
};
