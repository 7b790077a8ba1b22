// The entries of classic index blocks and of B-tree nodes in their file
// form, moved as runs of fixed-size records: a block is never decoded to
// be written back changed by one entry.
#pragma once
#include <cstdint>
#include <vector>

// Larger than an entry of either layout.
constexpr uint32_t kMaxEntryBytes = 512;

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
