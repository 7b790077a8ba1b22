// The file description a create passes and a stat returns, as the record
// manager keeps it (all integers little-endian):
//   file layout, 16 bytes: 0 record length, 2 page size, 4 key count,
//     6 record count (stat only, 4 bytes), 10-15 zero.
//   then one 16-byte key description per segment, keys in order, the
//     segments of a key chained by flag 0x0010 on all but its last:
//     0 position (from 1), 2 length, 4 flags, 6 unique-key count (stat
//     only, 4 bytes), 10 extended type, 11-15 zero.
// In the index file the description stands in the header node from byte
// kBtrvLayoutAt (big-endian like the engine's own fields): 2 page size, 2 key
// count, 2 segment count, then 4 bytes per segment: flags (2), extended
// type, key number.
#pragma once
#include <cstdint>
#include <vector>

#include "isam/isam_key_description.h"

struct BtrvSegment {
  uint16_t position;  // from 1
  uint16_t length;
  uint16_t flags;
  uint8_t type;
  uint8_t key;
};

struct BtrvLayout {
  uint16_t record_length = 0;
  uint16_t page_size = 0;
  uint16_t key_count = 0;
  std::vector<BtrvSegment> segments;
};

constexpr uint32_t kBtrvLayoutAt = 96;

// Reads the segments of count keys from bytes (n bytes). 0 or a status.
int16_t btrv_parse_keys(const uint8_t* bytes, uint32_t n, uint16_t count, uint8_t first_key,
                        std::vector<BtrvSegment>* out);
// A create's data buffer. 0 or a status.
int16_t btrv_parse_layout(const uint8_t* bytes, uint32_t n, BtrvLayout* out);
// The engine's description of key k of layout.
IsamKeyDescription btrv_key_description(const BtrvLayout& layout, uint8_t k);
// The stat answer: needs 16 + 16 x segments bytes.
uint32_t btrv_layout_size(const BtrvLayout& layout);
void btrv_write_layout(const BtrvLayout& layout, uint32_t records, uint8_t* out);
// The header form (node of node_size bytes). False: it does not fit, or
// (reading) the stored form is damaged.
bool btrv_store_layout(const BtrvLayout& layout, uint8_t* node, uint32_t node_size);
bool btrv_load_layout(const uint8_t* node, uint32_t node_size, uint16_t record_length, BtrvLayout* out);
