// The nodes, free lists and record-number directory of B-tree files,
// decoded into plain records for the tree algorithms, and the checks every
// offset read from the file must pass. Internal to the B-tree files.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "channels/btree_file.h"
#include "engine/big_endian.h"
#include "engine/byte_primitives.h"

struct BtreeEntry {
  uint8_t key[144];
  uint64_t slot;   // record slot offset (0 in a key-only file)
  uint64_t child;  // the node that follows the entry
};

struct BtreeNode {
  uint64_t offset = 0;
  uint64_t parent = 0;
  uint64_t child0 = 0;
  std::vector<BtreeEntry> entries;
  uint32_t count() const { return static_cast<uint32_t>(entries.size()); }
  bool leaf() const { return child0 == 0; }
  // The child in front of entry s (s == count: behind the last entry).
  uint64_t child_at(uint32_t s) const { return s == 0 ? child0 : entries[s - 1].child; }
  void set_child_at(uint32_t s, uint64_t c) {
    if (s == 0)
      child0 = c;
    else
      entries[s - 1].child = c;
  }
};

// Thrown inside the B-tree code when the file cannot be trusted or an OS
// call failed (the status is already set); caught at every public entry.
struct BtreeFault {};

// Deeper than any tree the file can hold; a longer walk means the links loop.
constexpr uint32_t kBtreeMaxDepth = 64;

extern BtreeGeometry g_btree_geometry;
// Only while a removal rebuilds nodes may a node other than the root be
// met empty.
extern bool g_btree_allow_empty;
struct BtreeAllowEmpty {
  BtreeAllowEmpty() { g_btree_allow_empty = true; }
  ~BtreeAllowEmpty() { g_btree_allow_empty = false; }
};

// The child an entry in its file form (E bytes) names.
inline uint64_t btree_entry_child(const uint8_t* entry) {
  return load_be48(entry + g_btree_geometry.E - kBtreeOffsetBytes);
}

// Reads n bytes at an offset; bytes past the end of the file read as zero
// (landed, when given, gets the count that lay within the file).
bool btree_read_bytes(uint64_t at, uint8_t* out, uint32_t n, uint32_t* landed = nullptr);
void btree_use_geometry();
[[noreturn]] void btree_corrupt();
// Offsets that may hold a node, a directory block or a record slot.
bool btree_valid_node(uint64_t offset);
bool btree_valid_block(uint64_t offset);
bool btree_valid_slot(uint64_t offset);

// A node read in place, with every check btree_read_node makes; good until
// the next transfer of the file.
struct BtreeView {
  uint64_t offset = 0;
  uint64_t parent = 0;
  uint64_t child0 = 0;
  uint32_t count = 0;
  const uint8_t* entries = nullptr;  // count entries in their file form
  bool leaf() const { return child0 == 0; }
  const uint8_t* entry(uint32_t s) const { return entries + s * g_btree_geometry.E; }
  const uint8_t* key(uint32_t s) const { return entry(s); }
  uint64_t slot(uint32_t s) const {
    return g_btree_geometry.records ? load_be48(entry(s) + g_btree_geometry.K) : 0;
  }
  // The child in front of entry s (s == count: behind the last entry).
  uint64_t child_at(uint32_t s) const { return s == 0 ? child0 : btree_entry_child(entry(s - 1)); }
};
BtreeView btree_view_node(uint64_t offset);
void btree_set_entry_child(uint8_t* entry, uint64_t child);
void btree_encode_entry(const BtreeEntry& e, uint8_t* out);

void btree_read_node(uint64_t offset, BtreeNode& node);
// Writes a node from its fields and count entries in their file form; the
// rest of the node is zero.
void btree_write_entries(uint64_t offset, uint64_t parent, uint64_t child0, const uint8_t* entries,
                         uint32_t count);
// A viewed node written back with added (an entry in its file form) at
// slot, or without the entry at slot; its other fields as they were.
void btree_write_entries_with(const BtreeView& v, uint32_t slot, const uint8_t* added);
void btree_write_entries_without(const BtreeView& v, uint32_t slot);
void btree_write_node(const BtreeNode& node);
// A node from the free list, else from the end of the file; the header
// area is written before the node is used.
uint64_t btree_alloc_node();
void btree_free_node(uint64_t offset);
// A zeroed directory block at the end of the file, claimed first.
uint64_t btree_alloc_block();
uint32_t btree_find_child_slot(const BtreeNode& parent, uint64_t child);
uint32_t btree_find_child_slot(const BtreeView& parent, uint64_t child);
void btree_update_child_parents(const BtreeNode& node);
void btree_update_child_parents(uint64_t offset, uint64_t child0, const uint8_t* entries, uint32_t count);
inline int btree_key_compare(const uint8_t* a, const uint8_t* b) { return compare_bytes(a, b, g_btree_geometry.K); }
void btree_store_header_or_fault();
// 6-byte links and 4-byte record numbers at an offset.
uint64_t btree_read_link(uint64_t at);
void btree_write_link(uint64_t at, uint64_t value);
uint32_t btree_read_record_number(uint64_t slot);

// Record-number directory: the slot offset of record r, 0 when it has
// none; btree_store_record links a slot in, allocating the second- and
// third-level blocks it needs.
uint64_t btree_record_directory(uint64_t record);
void btree_store_record(uint64_t record, uint64_t slot);
// Under PRM ALLOC: record r's third-level block with slots for all its
// records, r's slot returned and the others chained onto the free list.
uint64_t btree_write_long_record(uint64_t record);

// The outcome of the last search or step.
struct BtreePlace {
  uint64_t node;  // 0 after the last key
  uint32_t slot;
  bool found;
};
extern BtreePlace g_btree_place;

void btree_search(const uint8_t* key);
// landed, when given, gets the view of the node the step stands in (its
// offset stays as it was at the end of the keys).
void btree_step_forward(BtreeView* landed = nullptr);
void btree_step_backward();
// The entry the place stands on; false at the end of the keys. known, when
// given, is a view of the place's node made since the file's last
// transfer; it serves when it is of that node.
bool btree_entry_at_place(BtreeEntry& out, const BtreeView* known = nullptr);
bool btree_place_past_node_end();
// Inserts key -> slot (refuses a present key with kStatusMissingKey);
// the place ends on the new key.
// place, when given, is where a search for the key in this request ended;
// it is used when it still fits the key.
void btree_insert(const uint8_t* key, uint64_t slot, const BtreePlace* place = nullptr);
void btree_delete_entry(uint64_t node, uint32_t slot);
