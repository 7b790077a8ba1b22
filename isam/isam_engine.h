// The ISAM engine: B-trees over an index file and fixed records in a data
// file, the pair a channel's FileDescriptor holds (fd the index, fd2 the
// data). Operations never raise: they return 0 or -1 and leave the engine
// error number in g_isam_errno, which the access method maps to a status.
//
// Index file, kinds 6 (MSORT, magic D4 C2) and 7 (KISAM, magic FE 53):
// nodes of N bytes, node n at (n-1) x N, big-endian throughout.
//   node 1, the header: 0 magic, 2 02 02 04 04, 6 N-1, 8 key count, 10 07,
//     11 duplicate-serial width (2 or 4), 13 record length L, 15 first
//     key-description node, 25 free-record list head, 29 free-node list
//     head, 33 highest record number allocated, 37 highest node in use,
//     41 change counter, 45 1, 49 (kind 6) record-number limit.
//   key-description node: 0 used length (6 empty), 2 next node, 6 the
//     descriptions; trailer FF 7E 00 in the last three bytes. A description:
//     0 length, 2 root node, 6 flags / 2, kind 6 then a 20-byte name; parts
//     of 5 bytes (length, bit 15 of the first = duplicates; position; type),
//     kind 6 six (a field number follows).
//   B-tree node: 0 used length (2 empty), the entries (key, the duplicate
//     serial when duplicates are allowed, a 4-byte record or child number),
//     N-3 index number, N-2 level (0 leaf). A branch entry carries the
//     highest key (and serial) of its child; its last entry covers the rest.
//   list node (free nodes, free record numbers): 0 used length (6 empty),
//     2 the next (older) list node, 6 entries of 4 bytes oldest first;
//     trailer FE 7F (free nodes) or FF 7F (free records) at N-3.
// Data file: record n at (n-1) x (L+1): L bytes and a trailer byte, 0A in
// use, 00 deleted.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "isam/isam_key_description.h"

// Engine error numbers (below 100: operating-system numbers passed through).
constexpr int32_t kIsamEDupl = 100;
constexpr int32_t kIsamEBadArg = 102;
constexpr int32_t kIsamEBadKey = 103;
constexpr int32_t kIsamEBadFile = 105;
constexpr int32_t kIsamELocked = 107;
constexpr int32_t kIsamEPrimKey = 109;
constexpr int32_t kIsamEEndFile = 110;
constexpr int32_t kIsamENoRec = 111;
constexpr int32_t kIsamENoCurr = 112;
constexpr int32_t kIsamEFName = 114;
constexpr int32_t kIsamEBadMem = 116;
constexpr int32_t kIsamELimit = 131;
constexpr int32_t kIsamEStructure = 201;
constexpr int32_t kIsamEFreeList = 202;
constexpr int32_t kIsamEDamaged = 205;
constexpr int32_t kIsamENoIndex = 254;
constexpr int32_t kIsamENoField = 255;

extern int32_t g_isam_errno;

constexpr uint8_t kIsamKindMsort = 6;
constexpr uint8_t kIsamKindKisam = 7;
constexpr uint32_t kIsamHeaderRead = 184;
constexpr uint32_t kIsamMaxRecord = 65000;

// Where the engine cursor of an open file stands.
struct IsamCursor {
  bool valid;             // key/serial/record name an entry position
  bool next_inclusive;    // the next forward step may deliver the position itself
  bool prev_inclusive;    // the next backward step may deliver the position itself
  bool at_end;            // a forward step ran off the end
  bool at_start;          // a backward step ran off the start
  uint8_t key[kIsamMaxKeyLength + 1];
  uint32_t serial;
  uint32_t record;
};

struct IsamOpenFile {
  uint8_t kind;
  int16_t key_count;
  uint16_t record_length;
  uint32_t node_size;
  uint8_t serial_width;
  uint32_t record_limit;
  int16_t current_index;  // key_count: record-number order
  uint32_t current_record;
  IsamKeyDescription keys[kIsamMaxKeys + 1];
  IsamCursor cursor;
  std::vector<uint8_t> node;  // the node buffer
  // Index nodes as last read or written. They stay valid while the header's
  // change counter is the one this file saw last: every updating operation
  // of any channel or task raises it, so isam_begin_operation drops them
  // when it moved under another writer.
  std::unordered_map<uint32_t, std::vector<uint8_t>> nodes;
  uint32_t cached_counter;
};

// Before an operation (under the file lock): checks the cached nodes
// against the change counter.
void isam_begin_operation(IsamOpenFile& f);

// The open file of the current channel, and the separator fields of MSORT
// parts are divided by.
extern IsamOpenFile* g_cur_isam_file;
extern uint8_t g_isam_field_separator;

// ---- Engine operations (isam_engine.cpp) ----
int32_t isam_open();
int32_t isam_build(uint16_t record_length, const IsamKeyDescription& first, uint32_t record_limit, uint32_t node_size,
                   uint8_t serial_width, uint8_t kind);
void isam_close();
int32_t isam_write_record(IsamOpenFile& f, const uint8_t* record);
int32_t isam_write_current(IsamOpenFile& f, const uint8_t* record);
int32_t isam_rewrite(IsamOpenFile& f, const uint8_t* record);
int32_t isam_delete_current(IsamOpenFile& f);
int32_t isam_add_index(IsamOpenFile& f, const IsamKeyDescription& d);
int32_t isam_delete_index(IsamOpenFile& f, const IsamKeyDescription& d);
int32_t isam_key_info(IsamOpenFile& f, IsamKeyDescription* out, int32_t n);
int32_t isam_find_key_by_name(IsamOpenFile& f, IsamKeyDescription* out, const char* name);
int64_t isam_record_count();
// The record that holds key on a unique index, 0 when none (-1 on error).
int64_t isam_find_duplicate(IsamOpenFile& f, const uint8_t* record, int32_t* index);

// Cursor operations of the current index.
enum class IsamStep { kFirst, kLast, kNext, kPrevious, kEqual, kGreaterEqual, kGreater };
// Moves the cursor and returns the record number reached (0 with
// g_isam_errno on failure; the cursor is then unchanged except for the
// at_end and at_start marks). kEqual, kGreaterEqual and kGreater take key.
uint32_t isam_step(IsamOpenFile& f, IsamStep step, const uint8_t* key);
// The same without moving the cursor: the entry is left in *out.
uint32_t isam_peek(IsamOpenFile& f, IsamStep step, const uint8_t* key, IsamCursor* out);
int32_t isam_select_index(IsamOpenFile& f, int32_t n);
// Puts the cursor of the current index on record (its key built from rec).
int32_t isam_position_on_record(IsamOpenFile& f, uint32_t record, const uint8_t* rec);
// Reads record n into out (L bytes); checks its trailer unless raw.
int32_t isam_read_data(IsamOpenFile& f, uint32_t record, uint8_t* out, bool raw);

// ---- Keys and B-trees (isam_btree.cpp) ----
int32_t isam_build_key(const IsamKeyDescription& d, const uint8_t* record, uint32_t length, uint8_t* out);
int32_t isam_compare_keys(const IsamKeyDescription& d, const uint8_t* a, const uint8_t* b, int32_t length);
int32_t isam_read_node(IsamOpenFile& f, uint32_t node, uint8_t* buffer);
int32_t isam_write_node(IsamOpenFile& f, uint32_t node, uint8_t* buffer);
void isam_init_node(IsamOpenFile& f, uint8_t* buffer, int32_t index, int32_t level);
uint32_t isam_entry_size(const IsamOpenFile& f, const IsamKeyDescription& d);

// An entry of an index: its key, serial and record number.
struct IsamEntry {
  uint8_t key[kIsamMaxKeyLength + 1];
  uint32_t serial;
  uint32_t record;
};
// How a target compares: kExact its serial, kLow below every serial of its
// key, kHigh above them.
enum class IsamSerialBound { kExact, kLow, kHigh };
// The first entry at or above (strict: above) the target, or the last at or
// below (strict: below) it. 1 found, 0 none, -1 error.
int32_t isam_tree_seek_forward(IsamOpenFile& f, const IsamKeyDescription& d, const uint8_t* key, uint32_t serial,
                               IsamSerialBound bound, bool strict, IsamEntry* out);
int32_t isam_tree_seek_backward(IsamOpenFile& f, const IsamKeyDescription& d, const uint8_t* key, uint32_t serial,
                                IsamSerialBound bound, bool strict, IsamEntry* out);
int32_t isam_tree_first(IsamOpenFile& f, const IsamKeyDescription& d, IsamEntry* out);
int32_t isam_tree_last(IsamOpenFile& f, const IsamKeyDescription& d, IsamEntry* out);
// Inserts key -> record; serial UINT32_MAX: one above the last equal key.
int32_t isam_tree_insert(IsamOpenFile& f, IsamKeyDescription& d, const uint8_t* key, uint32_t record,
                         uint32_t serial, uint32_t* serial_used);
// Removes the entry of key that points to record. 1 removed, 0 absent, -1.
int32_t isam_tree_remove(IsamOpenFile& f, IsamKeyDescription& d, const uint8_t* key, uint32_t record);
// Frees every node of the tree.
int32_t isam_tree_free(IsamOpenFile& f, const IsamKeyDescription& d);

// ---- Headers and key descriptions (isam_headers.cpp) ----
int32_t isam_kind_from_header(const uint8_t* bytes);
int32_t isam_key_type_size(uint16_t type);
int32_t isam_match_key_description(IsamOpenFile* f, const IsamKeyDescription& d, int32_t mode,
                                   uint32_t record_length);
int32_t isam_read_key_descriptions(IsamOpenFile& f, uint32_t first_node);
int32_t isam_write_key_description(IsamOpenFile& f, IsamKeyDescription& d, bool adding);
int32_t isam_remove_key_description(IsamOpenFile& f, int32_t n);
void write_small_decimal(char* out, int32_t n);
uint32_t make_data_file_name(const char* path, char* out, uint32_t size);
bool strip_file_extension(const char* path, char* out, uint32_t size);

// ---- Space (isam_space.cpp) ----
uint32_t isam_alloc_node(IsamOpenFile& f);
int32_t isam_free_node(IsamOpenFile& f, uint32_t node);
uint32_t isam_new_record_number(IsamOpenFile& f);
int32_t isam_free_record_number(IsamOpenFile& f, uint32_t record);
bool isam_record_number_is_free(IsamOpenFile& f, uint32_t record);
int64_t isam_count_free_records(IsamOpenFile& f);

// ---- Header fields ----
uint32_t isam_header_u32(IsamOpenFile& f, uint32_t offset);
int32_t isam_put_header_u32(IsamOpenFile& f, uint32_t offset, uint32_t value);
int32_t isam_put_header_u16(IsamOpenFile& f, uint32_t offset, uint16_t value);
constexpr uint32_t kHdrKeyCount = 8;
constexpr uint32_t kHdrFreeRecords = 25;
constexpr uint32_t kHdrFreeNodes = 29;
constexpr uint32_t kHdrHighRecord = 33;
constexpr uint32_t kHdrHighNode = 37;
constexpr uint32_t kHdrChangeCounter = 41;
constexpr uint32_t kHdrRecordLimit = 49;
