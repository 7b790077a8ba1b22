// The classic keyed index of SORT/DIRECT files (index format 3): a B-tree
// of fixed-size index blocks behind the header block, the record area
// behind the index. Everything works on the current channel and descriptor
// and reports through the status word; damaged blocks give
// kStatusFailCorrupt, never a crash.
#pragma once
#include <cstdint>

#include "channels/file_descriptor.h"

constexpr uint32_t kIndexHeaderBytes = 41;
constexpr uint8_t kClassicIndexFormat = 3;
constexpr uint8_t kClosedCleanly = 'F';
// The entry count is one byte.
constexpr uint32_t kMaxEntriesPerBlock = 255;

struct IndexGeometry {
  uint8_t i;   // node-pointer width
  uint8_t w;   // record-pointer width (0 in a key-only file)
  uint8_t E;   // entry size K + w + i
  uint8_t n;   // entries per block
  uint32_t d;  // index blocks, the header block included
  uint16_t B;  // block size
  uint8_t K;   // key length
};

// False when no usable geometry exists (fewer than two entries per block).
bool index_geometry(uint16_t B, uint32_t K, uint32_t L, uint32_t C, IndexGeometry* out);
void store_index_work(FileDescriptor& fdt, const IndexGeometry& g);
IndexGeometry load_index_work(const FileDescriptor& fdt);

void build_index_header(const FileDescriptor& fdt, uint8_t* out);
bool parse_index_header(FileDescriptor& fdt, const uint8_t* bytes);
void parse_index_counters(FileDescriptor& fdt, const uint8_t* bytes);
int32_t read_index_header();
int32_t write_index_header();
// Gives the descriptor its block cache (channels/block_cache.h).
void setup_index_cache(FileDescriptor& fdt, bool fresh);
// A new index: the empty root and the header block.
int32_t init_empty_index();
// At OPEN of a format-3 file: header, geometry and, after an unclean
// close, the index check.
int32_t open_classic_index();
int32_t index_check_on_open();
void sort_block_numbers(uint32_t* list, uint32_t count);
void reset_key_state();

// The outcome of the last search or step.
struct IndexPlace {
  uint32_t block;   // 0 after the last key
  uint32_t slot;
  uint32_t parent;
  bool found;
  int64_t record;   // -2 when there are no more keys
};
extern IndexPlace g_index_place;

int32_t index_search(const uint8_t* key);
int32_t index_step_forward();
int32_t index_step_backward();
// Adds key -> record (key_length bytes at most; shorter keys are padded
// with zeros). Refuses a key that is too long (kStatusKeyUsage) or present
// already (kStatusMissingKey). counted: the header already counts the key
// (it is written again only when the tree took or gave back a block).
// place, when given, is where a search for the key in this request ended
// (not found), no index block having been written since.
int32_t index_insert_key(const uint8_t* key, uint32_t key_length, uint32_t record, bool counted = false,
                         const IndexPlace* place = nullptr);
int32_t index_parent_slot(uint32_t block);
int32_t index_balance_with_sibling(uint32_t block, uint32_t slot, bool with_new_key);
uint32_t alloc_index_block();
// Takes the entry at (block, slot) out of the tree, merging or evening out
// the blocks it leaves too empty.
int32_t index_delete_entry(uint32_t block, uint32_t slot);

// The key requests of native_access.
int32_t native_locate_key(bool backward);
int32_t native_key_step(uint32_t op);
int32_t native_first_last_key(uint32_t op);
int32_t native_record_index();
int32_t native_remove();
