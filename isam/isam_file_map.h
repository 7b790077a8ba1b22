// A file of an open ISAM pair mapped shared into memory (MappedFile), so
// that node and record transfers and the change-counter check of every
// request are memory copies instead of system calls. The locking between
// tasks is unchanged: a shared mapping sees every other task's writes at
// once, and its own writes outlive a killed process as a pwrite's would.
//
// What ISAM adds to the mapped file: a data file grows a step ahead of its
// records and an index file (kinds 6 and 7) ahead of its nodes (extend), so
// appending records and nodes seldom calls the system and a full disk is
// that call's error, never a fault in the middle of a copy; a file
// grown past the mapping is mapped again; and a map met by a cut another
// program made (faulted) refuses further writes to its file, so that the
// request that met it fails instead of writing through half a file.
#pragma once
#include <cstdint>

#include "platform/mapped_file.h"

class IsamFileMap {
 public:
  // Maps fd (writable when the pair is open for writing). False leaves the
  // map unused.
  bool map(int fd, bool writable) { return file_.map(fd, writable); }
  void unmap() { file_.unmap(); }
  bool mapped() const { return file_.mapped(); }
  // A touch of the map met bytes its file no longer holds.
  bool faulted() const { return file_.faulted(); }
  // The file lost bytes behind the map (MappedFile::check_cut).
  bool check_cut() { return file_.mapped() && file_.check_cut(); }
  // fd is the file of a faulted map: nothing more is written to it.
  bool refuses(int fd) const { return file_.faulted() && fd == file_.fd(); }
  // The mapped bytes [offset, offset + count) of fd, or nullptr when the
  // file does not hold them, fd is not the mapped file, or (writing) the
  // map cannot take the write: then pread/pwrite serve.
  uint8_t* span(int fd, uint64_t offset, uint32_t count, bool writing) {
    if (!mine(fd)) return nullptr;
    if (offset + count > file_.reach() && !reach(offset + count)) return nullptr;
    return writing ? file_.writable_span(offset, count) : file_.span(offset, count);
  }
  // A pwrite through fd put [offset, end) into the file.
  void file_holds(int fd, uint64_t offset, uint64_t end);
  // fd was cut to size.
  void cut(int fd, uint64_t size);
  // Makes the file hold at least end bytes, allocating a step ahead (zero
  // bytes) so that appending seldom calls the system. 0 (also when
  // the map cannot serve the write, which then is a pwrite), or the error
  // number of the allocation (ENOSPC on a full disk). After the disk
  // refused the step once, only the bytes asked for are allocated until
  // the file is cut.
  int extend(int fd, uint64_t end);

 private:
  bool mine(int fd) const { return file_.mapped() && fd == file_.fd(); }
  bool reach(uint64_t end);

  MappedFile file_;
  // The disk refused the step ahead: extend asks only for what a write needs.
  bool no_room_ahead_ = false;
};
