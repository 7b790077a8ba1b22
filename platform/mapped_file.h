// A file mapped shared into memory, for files that many small requests
// read and change in place. A store into a shared mapping lands in the page
// cache at once, as a pwrite does: other tasks see it at once and it
// outlives a killed process, so writing through the mapping changes neither
// what other tasks see nor what a crash leaves.
//
// Only bytes the file is known to hold are touched (past its end a mapping
// faults): a write that extends the file is the caller's pwrite, so that a
// full disk or a file-size limit is that call's error. For the same reason
// a store never lands in a hole of a sparse file: the holes get their disk
// blocks (fallocate) before the first store that needs them.
//
// The mapping reaches far beyond the file's end and never moves, so a
// pointer into it stays good until unmap; a span beyond the reservation is
// refused and the caller transfers with pread/pwrite.
//
// A file cut short behind the map's back (by a program that ignores the
// locks) would make a touch of the lost bytes fault with SIGBUS. The fault
// is caught: the page reads as zeros from then on, nothing more is stored
// through the map, and faulted() says so, so that the request that met it
// can report a damaged file instead of the task being killed.
#pragma once
#include <cstdint>

class MappedFile;

// Where maps are made known to the SIGBUS handler. A process has one
// handler: a second copy of this code inside it (the record manager
// library loaded into kbasic) registers its maps with the first copy's
// handler rather than install a handler of its own.
struct MappedFileRegistry {
  bool (*add)(MappedFile* map);
  void (*remove)(MappedFile* map);
};
// This copy's own registry: its handler.
const MappedFileRegistry* mapped_file_own_registry();
// The registry this copy's maps use from now on (null: its own).
void use_mapped_file_registry(const MappedFileRegistry* registry);

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { unmap(); }

  // Maps fd, writable when asked (and the file allows it). False leaves
  // the map unused.
  bool map(int fd, bool writable);
  void unmap();
  bool mapped() const { return base_ != nullptr; }
  int fd() const { return fd_; }
  bool writable() const { return writable_; }
  // The length of the mapping: no span reaches past it.
  uint64_t reach() const { return reserved_; }
  // The bytes the file holds, its size asked once more (a file grown by
  // another task, or by a call of our own other than a pwrite).
  uint64_t held();

  // The bytes [offset, offset + count), or nullptr when the file does not
  // hold them (its size is asked once more) or they lie past the mapping.
  // Bytes known to be there are answered inline: every node and record
  // transfer of a mapped file asks.
  uint8_t* span(uint64_t offset, uint32_t count) {
    const uint64_t end = offset + count;
    if (base_ != nullptr && faulted_ == 0 && end >= offset && end <= held_ && end <= reserved_) return base_ + offset;
    return span_past_held(offset, count);
  }
  // The bytes [offset, offset + count) for a write, or nullptr when the
  // mapping cannot serve it and the caller writes with pwrite: a write
  // that extends the file (a pwrite extends it and reserves its blocks at
  // once, without the page faults a mapping's growth costs), a read-only
  // map, a span past the mapping, a file whose holes could not be given
  // blocks. sole_writer: the caller holds a lock that keeps every other
  // writer of the file out for now (see give_holes_written_zeros).
  uint8_t* writable_span(uint64_t offset, uint32_t count, bool sole_writer = false) {
    const uint64_t end = offset + count;
    if (base_ != nullptr && writable_ && faulted_ == 0 && end >= offset && end <= allocated_ && end <= held_ &&
        end <= reserved_)
      return base_ + offset;
    return writable_span_past_allocated(offset, count, sole_writer);
  }
  // A pwrite put [offset, end) into the file.
  void wrote(uint64_t offset, uint64_t end);
  // Makes the bytes [offset, end) of a step the file just grew by present
  // and writable in one call, in place of a fault at the first store into
  // each page. Nothing when the map cannot take writes there. sole_writer
  // as for writable_span.
  void make_present(uint64_t offset, uint64_t end, bool sole_writer = false);
  // The file was cut to size.
  void cut(uint64_t size);
  // A touch of the map met bytes the file no longer holds.
  bool faulted() const { return faulted_ != 0; }
  // Asks the file's size: a file now shorter than the bytes known to be
  // there was cut behind the map, and the map is faulted as after a touch
  // of the lost bytes. A cut inside a page never faults: the rest of that
  // page reads as zeros. True when the map is faulted.
  bool check_cut();
  // From now on the bytes past the end the file had when mapped are
  // faulted in in pages of the ordinary size, not the large ones a growing
  // file gets: a file synced at every COMMIT writes back each dirty page
  // whole, and a record changed in a large page would cost 2 MiB of disk
  // writes at the next sync. Pages already in the page cache keep their size.
  // The holes then get written zeros, not fallocate's blocks, when the
  // writer is alone (see give_holes_written_zeros).
  void use_small_pages();

 private:
  uint8_t* span_past_held(uint64_t offset, uint32_t count);
  uint8_t* writable_span_past_allocated(uint64_t offset, uint32_t count, bool sole_writer);
  void give_holes_written_zeros(uint64_t from, uint64_t to);

  uint8_t* base_ = nullptr;
  uint64_t reserved_ = 0;   // the length of the mapping
  uint64_t held_ = 0;       // bytes the file is known to hold
  uint64_t allocated_ = 0;  // of those, the bytes known to have disk blocks
  uint64_t large_from_ = 0; // where the large pages begin; reserved_ when none
  int fd_ = -1;
  bool writable_ = false;
  bool synced_often_ = false;  // use_small_pages was asked for
  volatile int faulted_ = 0;  // set by the SIGBUS handler

  friend struct MappedFileFaults;
};

// use_small_pages for every map of fd that this copy's SIGBUS handler
// knows (also the maps of a second copy that registers with it).
void use_small_pages_for(int fd);
