// Tracked memory: every long-lived block of the interpreter comes from here.
// Blocks are zero-filled and padded (a request of n bytes gets n rounded up
// to a multiple of 128, plus 16), and every block stays on one process-wide
// list, newest first, so that the exit routine can release them all at once.
#pragma once
#include <cstddef>
#include <cstdint>

// The header in front of every block. Nothing outside the process sees it,
// so it is an ordinary struct; its size keeps the usable bytes 16-aligned.
struct MemBlockHeader {
  MemBlockHeader* next;  // the next-older block
  void* handle;          // the allocation as the C library returned it
  uint32_t usable_size;  // bytes after the header
  uint32_t reserved;
  uint64_t reserved2;
};

extern MemBlockHeader* g_block_list;  // newest block, or null

// The usable size a request of `bytes` gets.
uint32_t mem_padded_size(size_t bytes);

// A new zero-filled block of at least `bytes` usable bytes, or null when the
// system refuses. Nothing is reported: callers report their own failure.
void* mem_alloc(size_t bytes);

// Frees a block that mem_alloc returned. An address that is not on the list
// is left alone (the list stays intact).
void mem_free(void* block);

// Frees every block, newest first (process exit).
void mem_free_all();

// The same block when its usable size is at least `bytes`; otherwise a new
// block holding the old usable bytes, the old one freed. Null when the new
// block cannot be had; the old block is then kept unchanged.
void* mem_grow(void* block, size_t bytes);

// The usable size of a tracked block.
uint32_t mem_block_size(const void* block);

// List operations: link a header at the head; find a header by its block
// address, unlink it, clear its link and return its handle (null when the
// block is not on the list).
void mem_link_block(MemBlockHeader* header);
void* mem_unlink_block(void* block);
