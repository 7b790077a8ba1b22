// The sorts of a Btrieve MSORT file (type 6): their definitions, kept in
// the sort-definition file beside it or built from its key
// descriptions, the segments a sort becomes, and the key a sort builds
// from a record.
//
// Sort-definition file: the file's name with the extension ".dat", one
// 184-byte record per sort in key order, no header (little-endian):
//   0 flags (bit 0 duplicates)   2 part count   4 the 20-byte sort name
//   24 16 parts of 8 bytes: position (from 0), length, type (bit 7
//      descending), field number, 2 bytes each
//   152 key length               154-183 zero
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "isam/isam_key_description.h"

constexpr uint32_t kSortRecordBytes = 184;

// A Btrieve channel's sort definitions (its aux_block).
struct BtrieveSorts {
  std::vector<IsamKeyDescription> sorts;
};

// The sort-definition file of a Btrieve file path (false: the name ends
// in ".dat" itself and has none).
bool btrieve_sort_file_path(const std::string& path, std::string* out);
// Reads the definitions of key_count sorts for records of record_length
// bytes. False: missing, short or not fitting the record (then the
// definitions come from the key descriptions).
bool btrieve_read_sort_file(const std::string& path, uint32_t key_count, uint32_t record_length,
                            std::vector<IsamKeyDescription>* out);
bool btrieve_write_sort_file(const std::string& path, const std::vector<IsamKeyDescription>& sorts);
// A stat answer of n bytes describes a SORT/DIRECT file: exactly two
// keys, key 0 a string at position 1, key 1 the 4-byte record number
// that ends the record; any other file is an MSORT file.
bool btrieve_layout_is_sort_direct(const uint8_t* stat, uint32_t n);
// Definitions from a stat answer (file layout and key layouts) of n bytes.
std::vector<IsamKeyDescription> btrieve_sorts_from_keys(const uint8_t* stat, uint32_t n);
// The 16-byte key descriptions of a sort, flags added to every segment
// (0x0010 chains all but the last); their bytes appended to out.
void btrieve_sort_segments(const IsamKeyDescription& d, uint16_t flags, std::vector<uint8_t>* out);
// The current key of sort d from record (144 bytes): each part from the
// record, cut at the first separator byte and filled with zeros.
void btrieve_sort_key(const IsamKeyDescription& d, const uint8_t* record, uint32_t length, uint8_t separator,
                      uint8_t* out);
