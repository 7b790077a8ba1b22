// Keyed files without a record capacity (SORT/DIRECT files created with a
// capacity of 0): a B-tree of nodes addressed by 48-bit file offsets,
// records appended to the file behind their record numbers, a three-level
// record-number directory and free lists of nodes and record slots. Format
// 5 files hold records, format 6 files keys only. All integers big-endian.
//
//   offset  size  content
//   0       26    native header: file type 2, capacity 0, data blocks 0
//   26      42    header area:
//                   +0  format (5 records, 6 keys only)
//                   +1  key length        +2  record length (2)
//                   +4  node size (2; 1024)
//                   +6  records in use (4; also the next record number
//                       while no free slot exists)
//                   +10 end of file (6): where the next node, block or
//                       record goes
//                   +16 head of the free record-slot list (6; 0 empty)
//                   +22 head of the free-node list (6; 0 empty)
//                   +28 root node (6)
//                   +34 eight 0xFF bytes
//   68      632   zero
//   700     6000  format 5: top block; its slot 0 points to 6700
//   6700    6000  format 5: first-level directory, slot r div 1,000,000
//   12700   6000  format 5: second-level directory of the first million
//   18700 (format 5) or 700 (format 6): the root, 1024 bytes
//
// Node: +0 entry count, +1 parent (6; 0 for the root), +7 child 0 (6; 0 in
// a leaf), then entries in ascending key order: key (K), record slot (6,
// format 5 only), the child behind the entry (6). A free node starts with
// the offset of the next free node.
//
// Record r: the directory block at 6700 gives, in slot r div 1,000,000, a
// second-level block; its slot (r mod 1,000,000) div 1000 a third-level
// block; its slot r mod 1000 the record's slot offset s. The record's
// number is at s - 4 (4 bytes), its bytes at s. A free slot starts with the
// offset of the next free slot (its first byte 0).
//
// Crash safety: space is claimed in the header area (end of file, free
// heads) before a node, directory slot or record points at it; a process
// killed at any point leaves a file that opens, at worst with leaked space
// or a tree the next request reports as damaged (error 7), never one that
// reads wrong records or loops.
#pragma once
#include <cstdint>

#include "channels/file_descriptor.h"

constexpr uint8_t kBtreeRecordsFormat = 5;
constexpr uint8_t kBtreeKeysFormat = 6;
constexpr uint64_t kBtreeAreaOffset = 26;
constexpr uint32_t kBtreeAreaBytes = 42;
constexpr uint32_t kBtreeNodeSize = 1024;
constexpr uint32_t kBtreeNodePrefix = 13;
constexpr uint32_t kBtreeOffsetBytes = 6;
constexpr uint64_t kBtreeTopBlock = 700;
constexpr uint64_t kBtreeFirstLevel = 6700;
constexpr uint64_t kBtreeSecondLevel = 12700;
constexpr uint32_t kBtreeDirectoryBlockBytes = 6000;
constexpr uint32_t kBtreeDirectorySlots = 1000;
constexpr uint64_t kBtreeRecordLimit = 1000000000ULL;
constexpr uint32_t kBtreeRecordNumberBytes = 4;

inline bool is_btree_format(uint8_t format) {
  return format == kBtreeRecordsFormat || format == kBtreeKeysFormat;
}
inline bool is_btree_file(const FileDescriptor& fdt) {
  return fdt.file_type == kTypeSortDirect && is_btree_format(fdt.node_code);
}
// Where the root of a new file lies.
inline uint64_t btree_first_node(uint8_t format) {
  return format == kBtreeRecordsFormat ? kBtreeSecondLevel + kBtreeDirectoryBlockBytes : kBtreeTopBlock;
}

// The node geometry of the current descriptor, kept in its index_work.
struct BtreeGeometry {
  uint32_t B;     // node size
  uint32_t K;     // key length
  uint32_t E;     // entry size
  uint32_t n;     // entries per node
  bool records;   // format 5
};
bool btree_node_geometry(uint32_t node_size, uint32_t key_length, bool records, BtreeGeometry* out);
BtreeGeometry btree_load_geometry(const FileDescriptor& fdt);

// The header area: the descriptor holds its values (records_in_use, the
// end of file in records_allocated, free_record_head, free_block_head,
// root_offset, the format in node_code). Reading checks it (damage:
// kStatusFailCorrupt); storing writes it when it differs from what the
// file holds.
void btree_build_header(const FileDescriptor& fdt, uint8_t* out);
bool btree_parse_counters(FileDescriptor& fdt, const uint8_t* area);
int32_t btree_read_header_area();
int32_t btree_store_header();

// Creation (operation 7 with capacity 0, and INITFILE): the header, the
// directory blocks and the empty root. 1, or 0 with bit 30 alone set.
int32_t btree_create_file(bool reinit);
// At OPEN of a file whose format byte is 5 or 6: reads and checks the
// header area and installs btree_access on the channel.
int32_t btree_open_file(uint8_t format);

// Performs g_io_op on a channel of a B-tree file.
void btree_access();
