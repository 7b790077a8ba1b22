// An independent reader of ISAM pairs (index file and data file) for the
// tests. It decodes the three on-disk kinds from their bytes alone and
// walks everything the index file holds: the header, the key-description
// chain, every sort's B-tree (levels falling by one toward the leaves, keys
// in order, entries filling each node's used length exactly, branch keys
// equal to their child's highest key), both free lists and the data file.
// It then cross-checks: every node of the index file has exactly one role
// (header, key descriptions, tree node, list node, free node); every record
// in use is reached exactly once by every sort under the key its own bytes
// build; no free record number or free slot is reached by a sort; every
// deleted record or free slot is on its free list. Walks are bounded by the
// file sizes and by sets of visited nodes, so a damaged pair (loops, wild
// numbers, short files) is reported, never followed.
//
// Layouts, in brief (big-endian unless noted; N = node size, L = record
// length):
//   kinds 6 (MSORT, magic D4 C2) and 7 (KISAM, FE 53): nodes numbered from
//     1 at (n-1) x N; header in node 1: 6-7 N-1, 8-9 key count, 11 serial
//     width, 13-14 L, 15 first key-description node, 25 free-record head,
//     29 free-node head, 33 highest record, 37 highest node, 41 change
//     counter, 49 kind 6 record limit. Data record n at (n-1) x (L+1): L
//     bytes and a trailer 0A (in use) or 00 (deleted).
//   kind 191 (MSORT under COBOL, magic 31 FE): nodes named by offset, the
//     header at 0 (124 index end, 132 data end, 140 key count, 148 first
//     key-description node, 156 free-record head or free-space table, 164
//     free-node head, 174 N-2; 48 record mode, 56 L, 60 minimum length);
//     node trailers one byte lower than kinds 6 and 7; bit 7 of bytes 0
//     and N-3 is a parity mark cleared before use. Data file: 128-byte
//     header (30 7E), then slots: a 2-byte (L <= 4095) or 4-byte prefix,
//     state in the top four bits (4 in use, 2 free, 3 free-space table),
//     the rest a length; a record's number is its slot's offset.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace isamcheck {

// One leaf entry of a sort, in tree order.
struct SortEntry {
  std::string key;     // the full key, decompressed
  uint32_t serial = 0; // duplicate serial (sorts with duplicates)
  uint32_t record = 0; // record number (kind 191: slot offset)
  std::string data;    // the record's bytes (kinds 6, 7: all L of them)
};

struct SortListing {
  std::string name;  // kind 6: the stored name, blanks and zeros trimmed
  bool duplicates = false;
  uint32_t key_length = 0;
  std::vector<SortEntry> entries;
};

struct PairReport {
  int kind = -1;  // 6, 7 or 191; -1 when the header is not recognised
  uint32_t node_size = 0;
  uint32_t record_length = 0;
  uint32_t key_count = 0;
  uint32_t records_in_use = 0;
  uint32_t change_counter = 0;
  std::vector<SortListing> sorts;
  std::vector<std::string> problems;  // empty: the pair keeps every rule
};

// The byte that divides fields for sort parts with a field number.
constexpr uint8_t kDefaultFieldSeparator = 0x8A;

PairReport inspect_isam_bytes(const std::vector<uint8_t>& index, const std::vector<uint8_t>& data,
                              uint8_t field_separator = kDefaultFieldSeparator);
PairReport inspect_isam_pair(const std::string& index_path, const std::string& data_path,
                             uint8_t field_separator = kDefaultFieldSeparator);

// The problems found; empty means sound.
std::vector<std::string> check_isam_pair(const std::string& index_path, const std::string& data_path);

// Sort n's entries as (key, record bytes), in tree order; the record bytes
// lose their trailing zeros so tests can compare with what they wrote.
std::vector<std::pair<std::string, std::string>> sort_records(const PairReport& report, size_t sort);

}  // namespace isamcheck
