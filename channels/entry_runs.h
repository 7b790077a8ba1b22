// The entries of classic index blocks and of B-tree nodes in their file
// form, moved as runs of fixed-size records: a block is never decoded to
// be written back changed by one entry.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/big_endian.h"

// Larger than an entry of either layout.
constexpr uint32_t kMaxEntryBytes = 512;

// Keys of K bytes compare as unsigned bytes; the walks compare many, so
// the first eight bytes are taken in one load.
inline int compare_key_bytes(const uint8_t* a, const uint8_t* b, uint32_t K) {
  if (K >= 8) {
    const uint64_t x = load_be64(a), y = load_be64(b);
    if (x != y) return x < y ? -1 : 1;
    return K == 8 ? 0 : std::memcmp(a + 8, b + 8, K - 8);
  }
  return std::memcmp(a, b, K);
}

// Buffers the tree routines build blocks in, reused from request to request.
struct EntryScratch {
  std::vector<uint8_t> all;
  std::vector<uint8_t> parent;
};
EntryScratch& entry_scratch();

// The entries of a pair about to be evened out, in key order: the left
// block's, the parent's separator, the right block's, and an added entry
// (when not null) at position at of the whole. Returns where the separator
// landed.
uint32_t gather_pair(std::vector<uint8_t>& out, uint32_t E, const uint8_t* left, uint32_t left_count,
                     const uint8_t* separator, const uint8_t* right, uint32_t right_count, const uint8_t* added,
                     uint32_t at);
// The count entries with added put at slot, or without the entry at slot.
void entries_with(std::vector<uint8_t>& out, uint32_t E, const uint8_t* entries, uint32_t count, uint32_t slot,
                  const uint8_t* added);
void entries_without(std::vector<uint8_t>& out, uint32_t E, const uint8_t* entries, uint32_t count, uint32_t slot);
