/*
 * Hands out zeroed heap blocks, each behind a header linked into one global list, newest first.
 * Callers hold the address just past the header, and later calls step back from it to reach size
 * and handle. Blocks stay listed until freed, so one call can release whatever remains.
 */
#include "engine/tracked_memory.h"

#include <cstdlib>
#include <cstring>

MemBlockHeader* g_block_list = nullptr;

static_assert(sizeof(MemBlockHeader) % 16 == 0, "usable bytes must stay 16-aligned");

static MemBlockHeader* header_of(const void* block) {
  return reinterpret_cast<MemBlockHeader*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(block)) -
                                           sizeof(MemBlockHeader));
}

uint32_t mem_padded_size(size_t bytes) {
  // Rounds up to 128 and adds 16: 0 gives 16, 1 and 128 give 144, 129 gives 272.
  return static_cast<uint32_t>(((bytes + 127) / 128) * 128 + 16);
}

void mem_link_block(MemBlockHeader* header) {
  header->next = g_block_list;
  g_block_list = header;
}

void* mem_unlink_block(void* block) {
  MemBlockHeader* target = header_of(block);
  MemBlockHeader** link = &g_block_list;
  while (*link && *link != target) link = &(*link)->next;
  // The target is compared by address only, so a block not on the list is never read and mem_free
  // leaves it alone.
  if (!*link) return nullptr;
  *link = target->next;
  target->next = nullptr;
  return target->handle;
}

void* mem_alloc(size_t bytes) {
  // Sizes past what a 32-bit usable size can say are refused like any
  // allocation the system cannot satisfy.
  if (bytes > 0xFFFFFF00u - sizeof(MemBlockHeader)) return nullptr;
  uint32_t usable = mem_padded_size(bytes);
  void* raw = std::calloc(1, sizeof(MemBlockHeader) + usable);
  if (!raw) return nullptr;
  MemBlockHeader* h = static_cast<MemBlockHeader*>(raw);
  h->handle = raw;
  h->usable_size = usable;
  mem_link_block(h);
  return static_cast<uint8_t*>(raw) + sizeof(MemBlockHeader);
}

void mem_free(void* block) {
  if (!block) return;
  void* handle = mem_unlink_block(block);
  if (handle) std::free(handle);
}

void mem_free_all() {
  while (g_block_list) {
    MemBlockHeader* h = g_block_list;
    // The next link is read before the free destroys it.
    g_block_list = h->next;
    std::free(h->handle);
  }
}

uint32_t mem_block_size(const void* block) { return header_of(block)->usable_size; }

void* mem_grow(void* block, size_t bytes) {
  if (!block) return mem_alloc(bytes);
  uint32_t old_size = header_of(block)->usable_size;
  if (old_size >= bytes) return block;
  void* fresh = mem_alloc(bytes);
  // On failure the old block stays listed and valid.
  if (!fresh) return nullptr;
  std::memcpy(fresh, block, old_size);
  mem_free(block);
  return fresh;
}
