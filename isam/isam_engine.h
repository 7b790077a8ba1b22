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
//
// Kind 191 (MSORT under PRM COBOL, magic 31 FE) names nodes by their byte
// offset: the header at 0 (0 magic, 8 and 22 the creation and modification
// time texts, 48 record mode, 56 L, 60 minimum length, 104 change counter,
// 124 index end, 132 data end, 140 key count, 143 serial width 2, 148 first
// key-description node, 156 free-record head or the free-space table, 164
// free-node head, 174 N-2). Node trailers lie one byte lower (N-4); bit 7
// of bytes 0 and N-3 marks a B-tree or list node holding an even number of
// entries and is cleared on reading. The data file has a 128-byte header
// (30 7E) and slots: a prefix of w bytes (2 when L <= 4095, else 4), state
// in its top four bits (4 in use, 2 free, 3 the free-space table), the rest
// a length; a record's number is its slot's offset. Variable-length files
// keep free slots in per-size chains headed in the free-space table.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "isam/isam_file_map.h"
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
constexpr uint8_t kIsamKindCompat = 191;
constexpr uint8_t kIsamKindCompatData = 13;  // a kind-191 data file named directly
constexpr uint32_t kIsamDataHeader = 128;  // kind 191's data-file header
constexpr int32_t kIsamESlotLength = 432;
constexpr int32_t kIsamEDataEnd = 434;
constexpr int32_t kIsamESlotFree = 456;
constexpr int32_t kIsamEChainSlot = 549;
constexpr int32_t kIsamELowWrite = 588;
constexpr int32_t kIsamEShortSlot = 590;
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

// Where a kind keeps its header fields.
struct IsamHeaderFields {
  uint32_t key_count, first_description, free_records, free_nodes, change_counter;
};

struct IsamOpenFile {
  uint8_t kind;
  int16_t key_count;
  uint16_t record_length;
  uint16_t min_length;    // kind 191
  uint8_t record_mode;    // kind 191: 0 fixed-length, 1 variable-length records
  uint8_t prefix_width;   // kind 191: 2 or 4
  uint32_t node_size;
  uint32_t trailer;       // a node's index-number byte: N-3, kind 191 N-4
  uint32_t header_node;   // 1, kind 191 0
  IsamHeaderFields hdr;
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
  bool counter_raised;  // this operation raised the change counter already
  // Index nodes this process wrote to the file, counted.
  uint64_t node_writes = 0;
  // The leaf the last forward seek ended in, for the next one (a read in
  // key order): good while neither the change counter nor node_writes moved
  // since, so that the tree is the one it was found in.
  struct LeafHint {
    const IsamKeyDescription* sort = nullptr;
    uint32_t node = 0;
    uint32_t counter = 0;
    uint64_t writes = 0;
  } leaf_hint;
  // The index file mapped: where it serves, the node cache is not used.
  IsamFileMap map;
  // The data file mapped (kinds 6 and 7): record transfers are copies.
  IsamFileMap data_map;
  // The index file grows a step ahead of its nodes (kinds 6 and 7): only
  // for a pair a channel opened, whose close cuts the zero nodes past the
  // header's highest node off again (isam_trim_files).
  bool index_grows_ahead = false;
};

// The mapped bytes [offset, offset + count) of the current descriptor's
// index file, or nullptr (then pread_retry/pwrite_retry serve). writing:
// the pair is marked written.
uint8_t* isam_index_span(IsamOpenFile& f, uint64_t offset, uint32_t count, bool writing);

// The two files engine operations read and write, and whether the index
// may be mapped. The ISAM layer answers with the current descriptor's pair;
// the record manager library with the pair of the file its call is for.
// Asked at every transfer rather than kept in IsamOpenFile, because the ISAM
// layer swaps a descriptor's files under an open file while it rebuilds one.
struct IsamFiles {
  int index_fd = -1;
  int data_fd = -1;
  bool writable = false;
  bool mappable = false;
  uint8_t* written = nullptr;  // set to 1 after a write (may be null)
  // The first two header bytes of a kind-7 index: the record manager marks
  // its pairs with its own, so that neither side opens the other's files.
  uint16_t kisam_magic = 0xFE53;
};
IsamFiles isam_current_files();
// What every mapped transfer asks, in one cheap call: the current pair's
// index (index true) or data file when a map may serve, else -1; *written
// takes where a write is to be marked (null when nowhere).
int isam_mappable_fd(bool index, uint8_t** written);

// Before an operation (under the file lock): checks the cached nodes
// against the change counter.
void isam_begin_operation(IsamOpenFile& f);

// The open file of the current channel, and the separator fields of MSORT
// parts are divided by.
extern IsamOpenFile* g_cur_isam_file;
extern uint8_t g_isam_field_separator;

// ---- Engine operations (isam_engine.cpp) ----
int32_t isam_open();
// min_length: kind 191's minimum record length (record modes 3 and 4).
int32_t isam_build(uint16_t record_length, const IsamKeyDescription& first, uint32_t record_limit, uint32_t node_size,
                   uint8_t serial_width, uint8_t kind, uint16_t min_length = 0);
void isam_close();
// A record is L bytes, zero beyond its length (kinds 6 and 7: length L).
int32_t isam_write_record(IsamOpenFile& f, const uint8_t* record, uint32_t length);
int32_t isam_write_current(IsamOpenFile& f, const uint8_t* record, uint32_t length);
int32_t isam_rewrite(IsamOpenFile& f, const uint8_t* record, uint32_t length);
int32_t isam_delete_current(IsamOpenFile& f);
int32_t isam_add_index(IsamOpenFile& f, const IsamKeyDescription& d);
int32_t isam_delete_index(IsamOpenFile& f, const IsamKeyDescription& d);
int32_t isam_key_info(IsamOpenFile& f, IsamKeyDescription* out, int32_t n);
int32_t isam_find_key_by_name(IsamOpenFile& f, IsamKeyDescription* out, const char* name);
int64_t isam_record_count();
// The record that holds key on a unique index, 0 when none (-1 on error).
// keep_descent: the search of a key found absent is kept for its insert
// (isam_tree_seek_new_key).
int64_t isam_find_duplicate(IsamOpenFile& f, const uint8_t* record, int32_t* index, bool keep_descent = false);

// Cursor operations of the current index.
enum class IsamStep { kFirst, kLast, kNext, kPrevious, kEqual, kGreaterEqual, kGreater };
// Moves the cursor and returns the record number reached (0 with
// g_isam_errno on failure; the cursor is then unchanged except for the
// at_end and at_start marks). kEqual, kGreaterEqual and kGreater take key.
uint32_t isam_step(IsamOpenFile& f, IsamStep step, const uint8_t* key);
// The same without moving the cursor: the entry is left in *out.
uint32_t isam_peek(IsamOpenFile& f, IsamStep step, const uint8_t* key, IsamCursor* out);
int32_t isam_select_index(IsamOpenFile& f, int32_t n);
// Puts the cursor of the current index on the entry e of that index.
struct IsamEntry;
void isam_set_cursor(IsamOpenFile& f, const IsamEntry& e);
// Puts the cursor of the current index on record (its key built from rec).
int32_t isam_position_on_record(IsamOpenFile& f, uint32_t record, const uint8_t* rec);
// ---- Data records (isam_data.cpp) ----
// Reads record n into out (up to L bytes, its length in *length when
// given); checks that it is in use unless raw.
int32_t isam_read_data(IsamOpenFile& f, uint32_t record, uint8_t* out, bool raw, uint32_t* length = nullptr);
// Stores a record of length bytes (kinds 6 and 7: L) as record n, in use.
int32_t isam_write_data(IsamOpenFile& f, uint32_t record, const uint8_t* rec, uint32_t length);
// Marks record n deleted (kind 191: a free slot of its size).
int32_t isam_mark_deleted(IsamOpenFile& f, uint32_t record);
// Kinds 6 and 7: the highest record number that can exist, the header's but
// never past the end of the data file (a damaged header must not send a
// scan through numbers that have no bytes; the file may run on beyond the
// header's records, zero bytes grown ahead of them).
uint32_t isam_highest_record(IsamOpenFile& f);
// 1 in use, 0 deleted or beyond the file, -1 error.
int32_t isam_record_in_use(IsamOpenFile& f, uint32_t record);
// The first record in use after record (kinds 6 and 7: a number, kind 191:
// the offset of a slot; 0 starts at the first). 1 found, 0 none, -1.
int32_t isam_next_record_after(IsamOpenFile& f, uint32_t record, uint32_t* out);
// Kind 191: the slot a record of length bytes takes, prefix included.
uint32_t isam_slot_size(const IsamOpenFile& f, uint32_t length);
// Kind 191: the state and length of the slot at offset. 0 or -1.
int32_t isam_read_slot_prefix(IsamOpenFile& f, uint32_t offset, uint32_t* state, uint32_t* length);
int32_t isam_write_slot_prefix(IsamOpenFile& f, uint32_t offset, uint32_t state, uint32_t length);
// Kind 191: the 14-character local time text (year, month from 00, day,
// hour, minute, second, 00).
void isam_time_text(char* out);

// ---- Keys and B-trees (isam_btree.cpp) ----
int32_t isam_build_key(const IsamKeyDescription& d, const uint8_t* record, uint32_t length, uint8_t* out);
int32_t isam_compare_keys(const IsamKeyDescription& d, const uint8_t* a, const uint8_t* b, int32_t length);
int32_t isam_read_node(IsamOpenFile& f, uint32_t node, uint8_t* buffer);
// Node's bytes as read: the mapped ones themselves where nothing needs
// clearing (valid until the next write), else a copy in buffer; nullptr
// with g_isam_errno on failure.
const uint8_t* isam_node_bytes(IsamOpenFile& f, uint32_t node, uint8_t* buffer);
// parity_entries >= 0: a B-tree or list node holding that many entries
// (kind 191 marks an even count in the written copy).
int32_t isam_write_node(IsamOpenFile& f, uint32_t node, uint8_t* buffer, int32_t parity_entries = -1);
uint64_t isam_node_offset(const IsamOpenFile& f, uint32_t node);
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
// As isam_tree_seek_forward to the first entry at or above key (kLow). On a
// sort without duplicates that does not hold key, the descent is kept for
// the next isam_tree_insert of key there, which then goes in without a
// search of its own when no index node was written between. Kept until the
// next such search, isam_tree_forget_descent or isam_begin_operation.
//
// The path of the last insert into such a sort is kept too, for the next
// such search: while no update and no index node write came between, a key
// that leads down the same branch entries (keys written in key order) is
// searched for in that leaf alone. isam_tree_forget_insert_path drops it.
int32_t isam_tree_seek_new_key(IsamOpenFile& f, const IsamKeyDescription& d, const uint8_t* key, IsamEntry* out);
void isam_tree_forget_descent();
void isam_tree_forget_insert_path();
// As isam_tree_seek_forward to the first entry at or above key (kLow),
// always down from the root. When that entry holds key, the descent is kept
// for the isam_tree_remove of that entry, which then takes it out without a
// search of its own when no index node was written between. Kept until the
// next such search or isam_tree_forget_remove_path.
int32_t isam_tree_seek_entry_to_remove(IsamOpenFile& f, const IsamKeyDescription& d, const uint8_t* key,
                                       IsamEntry* out);
void isam_tree_forget_remove_path();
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
// length: the record's, which kind 191's variable-length slots depend on.
uint32_t isam_new_record_number(IsamOpenFile& f, uint32_t length);
int32_t isam_free_record_number(IsamOpenFile& f, uint32_t record);
bool isam_record_number_is_free(IsamOpenFile& f, uint32_t record);
int64_t isam_count_free_records(IsamOpenFile& f);
// Kind 191: a slot of length bytes' size appended at the data end.
uint32_t isam_alloc_data_space(IsamOpenFile& f, uint32_t length);

// ---- Interrupted updates (isam_recover.cpp; kinds 6 and 7) ----
// Marks the header before an update's steps (state 1; 2: record is being
// written new, its bytes not whole yet) and clears it after them (0).
int32_t isam_mark_update(IsamOpenFile& f, uint8_t state, uint32_t record);
// The header carries the mark of an update. Under the exclusive file lock
// it is one a task that died left.
bool isam_update_interrupted(IsamOpenFile& f);
// Builds every sort and both free lists again from the records in use.
int32_t isam_repair_interrupted(IsamOpenFile& f);

// ---- Header fields ----
uint32_t isam_header_u32(IsamOpenFile& f, uint32_t offset);
// The n header bytes at offset into out. 0, or -1 (kIsamEBadFile).
int32_t isam_header_bytes(IsamOpenFile& f, uint32_t offset, uint8_t* out, uint32_t n);
int32_t isam_put_header_u32(IsamOpenFile& f, uint32_t offset, uint32_t value);
int32_t isam_put_header_u16(IsamOpenFile& f, uint32_t offset, uint16_t value);
int32_t isam_put_header_bytes(IsamOpenFile& f, uint32_t offset, const uint8_t* b, uint32_t n);
// Sets the kind and the fields that follow from it and the node size.
void isam_set_geometry(IsamOpenFile& f, uint8_t kind, uint32_t node_size);
constexpr uint32_t kHdrFreeRecords = 25;
constexpr uint32_t kHdrHighRecord = 33;
constexpr uint32_t kHdrHighNode = 37;
constexpr uint32_t kHdrChangeCounter = 41;
constexpr uint32_t kHdrRecordLimit = 49;
constexpr uint32_t kHdr191ModifiedText = 22;
constexpr uint32_t kHdr191IndexEnd = 124;
constexpr uint32_t kHdr191DataEnd = 132;
