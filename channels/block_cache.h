// The block cache of keyed files: index blocks, B-tree nodes and the
// header block kept in memory between transfers, so that a request reads
// each block from the file at most once and a later request reads only
// what another task changed.
//
// Validity. Every task that changes the index of a keyed file does it under
// the exclusive per-operation lock (or LOCK), and bumps the file's change
// counter before its first change of the request reaches the file. The
// counter sits in bytes the header block leaves zero, four bytes big-endian:
// at 41 of the classic index header block (offset block size + 41) and at
// 68 of a B-tree file. A task compares it with the value its cache was
// filled under each time it takes the per-operation lock, and empties the
// cache when they differ. While the task holds LOCK on the file no other
// task has it open, and the cache stays valid without asking.
//
// Writes go to the file at once (the cache never holds a change the file
// lacks), so a task killed at any point leaves the file as it was without
// the cache; the cached copy of a block is updated by the same write.
//
// Where the file can be mapped shared, the bytes it holds are served from
// the mapping, which is the page cache itself: always current, and written
// by a store rather than a system call. The cached copies and the counter's
// checks then cover only what lies beyond the file's end.
#pragma once
#include <cstdint>

#include "channels/file_descriptor.h"

constexpr uint32_t kChangeCounterBytes = 4;
constexpr uint32_t kIndexChangeCounterAt = 41;   // within the classic header block
constexpr uint64_t kBtreeChangeCounterAt = 68;   // file offset in B-tree files

// Gives the descriptor a cache: where its change counter lies and where the
// region it caches ends (writes at or past it, the records, never bump the
// counter). The counter value the file holds now is taken as the start. A
// file being created (fresh) has no other user whose cache could go stale:
// its counter stays 0.
void block_cache_setup(FileDescriptor& fdt, uint64_t counter_at, uint64_t region_end, bool fresh);
void drop_block_cache(FileDescriptor& fdt);

// At the start of a request, under the per-operation lock: empties the cache
// when another task changed the file since it was filled. False (status
// set) when the counter cannot be read.
bool block_cache_validate(FileDescriptor& fdt);
// At the start of a request: a cache grown past its bound starts empty.
void block_cache_trim(FileDescriptor& fdt);

// The size bytes at offset, from the cache or read into it (bytes past the
// end of the file read as zero; landed, when given, gets the count that lay
// within the file). Null on a failed read (status set). The pointer is good
// until the next transfer of the descriptor.
const uint8_t* cached_block(FileDescriptor& fdt, uint64_t offset, uint32_t size, uint32_t* landed = nullptr);

// Called by write_at around every successful write of a descriptor with a
// cache. block_cache_before_write bumps the counter at the first change of a
// request in the cached region: into the bytes written when they cover it
// (the result then points at a patched copy), else by its own write first.
// Null when that write failed (status set).
const uint8_t* block_cache_before_write(FileDescriptor& fdt, uint64_t position, const uint8_t* bytes, uint32_t count);
void block_cache_after_write(FileDescriptor& fdt, uint64_t position, const uint8_t* bytes, uint32_t count);

// The file is mapped shared (platform/mapped_file.h) when it can be:
// transfers of bytes the file holds are then memory copies. A write
// through the mapping; false when it cannot serve it and the caller writes
// with pwrite, telling block_cache_wrote.
// A piece of four or eight bytes on its own alignment is one store, which
// a kill cannot leave half done; a longer write may be cut anywhere.
bool block_cache_store(FileDescriptor& fdt, uint64_t position, const uint8_t* bytes, uint32_t count);
// The bytes [position, position + count) in the mapping when a store can
// write them there as they stand (no growth); null otherwise, and a write
// there is a pwrite.
const uint8_t* block_cache_mapped_span(FileDescriptor& fdt, uint64_t position, uint32_t count);
void block_cache_wrote(FileDescriptor& fdt, uint64_t position, uint32_t count);
// A write past the file's end grows the file ahead of it by a step
// (fallocate, which gives the bytes their disk blocks), so that the
// records and nodes of the writes that follow are stores into the mapping
// rather than an extending pwrite each. When the step cannot be had (a full
// disk, a file-size limit) the write is the caller's pwrite, which answers
// for its own bytes, and the file grows by its writes from then on.
//
// The bytes no write reached are given back when the file is closed
// (block_cache_give_back, under the exclusive per-operation lock, end being
// where the file's own counters say its contents end), unless another
// descriptor has the file open: its map may count on them.
bool block_cache_grew(const FileDescriptor& fdt);
void block_cache_give_back(FileDescriptor& fdt, uint64_t end);
// A read of bytes the file holds from the mapping; false when it cannot serve it.
bool block_cache_load(FileDescriptor& fdt, uint64_t position, uint8_t* out, uint32_t count);
// The mapping met bytes the file no longer holds (cut short by another
// program): the request that met it ends with a damaged file, and writes
// nothing more.
bool block_cache_faulted(const FileDescriptor& fdt);
// A cut inside a page does not fault: the rest of that page reads as zeros.
// Asks the file's size, and faults the mapping when the file lost bytes it
// was known to hold; true when the mapping is faulted.
bool block_cache_check_cut(FileDescriptor& fdt);
// A record read as zeros only (rare in a sound file) may be what such a cut
// left of a written one: true when it is, the mapping then faulted.
bool block_cache_zeros_were_cut(FileDescriptor& fdt, const uint8_t* bytes, uint32_t count);
// The file was cut back to size: what lay beyond is forgotten.
void block_cache_cut(FileDescriptor& fdt, uint64_t size);

// Blocks whose checks a reader made (a B-tree node's entries and links)
// and that have not changed since: neither by a write of this descriptor
// nor, as far as the cache can tell, by another task. Only under the
// per-operation lock or LOCK, which keep other tasks out, is the answer
// ever yes.
bool block_cache_checked(const FileDescriptor& fdt, uint64_t offset);
void block_cache_mark_checked(FileDescriptor& fdt, uint64_t offset, uint32_t size);

// The counter the descriptor's next header write carries.
uint32_t block_cache_counter(const FileDescriptor& fdt);
