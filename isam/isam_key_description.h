// One index (sort) of an ISAM file as the engine keeps it in memory, and as
// the creation statements hand it over: the parts that make the key, the
// flags, the name, the root of its B-tree and the per-operation state.
#pragma once
#include <cstdint>

constexpr int kIsamMaxKeys = 16;
constexpr int kIsamMaxParts = 16;
constexpr int kIsamKisamMaxParts = 8;  // KISAM keeps the C-ISAM limit
constexpr uint32_t kIsamMaxKeyLength = 144;

// flags
constexpr uint16_t kIsamDuplicates = 0x01;
constexpr uint16_t kIsamDupCompress = 0x02;
constexpr uint16_t kIsamLeadCompress = 0x04;
constexpr uint16_t kIsamTrailCompress = 0x08;
constexpr uint16_t kIsamZeroPad = 0x10;
constexpr uint16_t kIsamCompression = kIsamDupCompress | kIsamLeadCompress | kIsamTrailCompress;
// What a file description's key flags byte may add to a sort.
constexpr uint8_t kIsamKeyFlagsCompression = kIsamCompression | kIsamZeroPad;

// Part types; bit 7 marks a descending part.
constexpr uint16_t kIsamDescending = 0x80;
constexpr uint16_t kIsamTypeChar = 0;
constexpr uint16_t kIsamTypeInt16 = 1;
constexpr uint16_t kIsamTypeInt32 = 2;
constexpr uint16_t kIsamTypeDouble = 3;
constexpr uint16_t kIsamTypeFloat = 4;
constexpr uint16_t kIsamTypeShortInLong = 5;
constexpr uint16_t kIsamTypeLong = 6;
constexpr uint16_t kIsamTypeText = 7;

struct IsamKeyPart {
  uint16_t position;  // from 0
  uint16_t length;
  uint16_t type;   // 0-7, 0x80 descending
  uint16_t field;  // MSORT: the n-th separated field instead of the position (0 none)
};

struct IsamKeyDescription {
  uint16_t flags;
  int16_t part_count;  // 0: an empty description (record-number order)
  char name[20];
  IsamKeyPart parts[kIsamMaxParts];
  int16_t key_length;  // the sum of the part lengths
  uint32_t root;
  int16_t compare_length;
  int16_t entry_size;
  uint32_t change_stamp;
  int16_t traversal_state;
  uint8_t key_flags;  // the key flags byte of a file description, kept with the sort
};
