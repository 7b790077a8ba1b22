// The entries of classic index blocks and of B-tree nodes in their file
// form, moved as runs of fixed-size records: a block is never decoded to
// be written back changed by one entry.
#pragma once
#include <algorithm>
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
// The same, placed at out (room for count + 1 entries, or count - 1): a
// block rewritten by one entry is built in the buffer it is written from.
void place_entries_with(uint8_t* out, uint32_t E, const uint8_t* entries, uint32_t count, uint32_t slot,
                        const uint8_t* added);
void place_entries_without(uint8_t* out, uint32_t E, const uint8_t* entries, uint32_t count, uint32_t slot);

// When the trees of both layouts even out a pair (n: entries a block
// holds). A full block shares with a neighbour only when that one has a
// good part of a block free: a neighbour short of a slot or two would be
// evened out again at once, one entry a time.
inline bool room_to_share(uint32_t other_count, uint32_t n) {
  return other_count + std::max<uint32_t>(2, n / 4) <= n;
}
// A block left with fewer entries than this after a removal merges with
// its neighbour, or is evened out with it when the pair does not fit one.
inline uint32_t fewest_kept(uint32_t n) { return std::max<uint32_t>(1, n / 2); }
