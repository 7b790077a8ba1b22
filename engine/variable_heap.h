// The variable heap: every variable of the task lives in one run of blocks
// from g_partition_base to g_heap_end, below the string area. Each block
// starts with a HeapBlock header {kind u16, number u16, size u32}; blocks
// follow each other without gaps. Everything is little-endian, and every
// address stored inside a block is a 32-bit offset from g_partition_base.
//
// One allocator, heap_request, performs every operation; it reads its
// arguments from the g_valloc_* request variables.
#pragma once
#include <cstdint>
#include <string>

#include "engine/big_endian.h"
#include "engine/value_stack.h"

enum HeapBlockKind : uint16_t {
  kBlockString = 0,
  kBlockVarTable = 1,
  kBlockElement = 2,
  kBlockNameTable = 3,
  kBlockNumArray = 4,
  kBlockStrArray = 5,
  kBlockNumeric = 7,
  kBlockFree = 8,
  kBlockAlias = 9,
  kBlockSaveList = 10,
};

enum HeapOp : uint8_t {
  kHeapAllocate = 0,
  kHeapResize = 1,
  kHeapFree = 2,
  kHeapClearValue = 3,
  kHeapReleaseNumber = 4,
  kHeapInsertElements = 5,
  kHeapDeleteElements = 6,
};

enum CompactMode : int { kCompactPlain = 1, kCompactCollect = 2, kCompactTrim = 3 };

constexpr uint32_t kBlockHeaderSize = 8;
// StringVariable (0) and StringElement (2).
constexpr uint32_t kStrLength = 8;
constexpr uint32_t kStrCapacity = 12;
constexpr uint32_t kStrOwner = 16;
constexpr uint32_t kStrBytes = 20;
// VariableTable (1).
constexpr uint32_t kVarTableHighest = 8;
constexpr uint32_t kVarTableSlots = 12;
constexpr uint32_t kVarTableInitialSize = 268;
constexpr uint32_t kVarTableStep = 256;
// NameTable (3).
constexpr uint32_t kNameCapacity = 8;
constexpr uint32_t kNameEntries = 12;
constexpr uint32_t kNameCount = 16;
constexpr uint32_t kNameFree = 20;
constexpr uint32_t kNameLowest = 24;
constexpr uint32_t kNameAreaEnd = 28;
constexpr uint32_t kNameHeaderSize = 32;
constexpr uint32_t kNameEntrySize = 8;
constexpr uint32_t kNameTableInitialSize = 160;
constexpr uint32_t kNameTableStep = 256;
constexpr uint32_t kNameTableLimit = 64000;
// ArrayBlock (4, 5).
constexpr uint32_t kArrDims = 8;
constexpr uint32_t kArrBounds = 12;  // 3 x {lower i32, highest index u32}
constexpr uint32_t kArrMultipliers = 36;
constexpr uint32_t kArrCount = 44;
constexpr uint32_t kArrSpare = 48;
constexpr uint32_t kArrInteger = 52;
constexpr uint32_t kArrElements = 56;
constexpr uint32_t kArrMaxSpare = 16;
// NumericVariable (7).
constexpr uint32_t kNumInteger = 8;
constexpr uint32_t kNumValue = 12;
constexpr uint32_t kNumericBlockSize = 20;
// Element alias (9).
constexpr uint32_t kAliasCallerVar = 8;   // u16
constexpr uint32_t kAliasBinding = 10;    // u16
constexpr uint32_t kAliasFlagOrPos = 12;  // u16
constexpr uint32_t kAliasPosCount = 14;   // u16
constexpr uint32_t kAliasPos1 = 16;
constexpr uint32_t kAliasPos2 = 20;
constexpr uint32_t kAliasBlockSize = 24;
// Binding save list (10).
constexpr uint32_t kSaveCount = 8;
constexpr uint32_t kSaveBindings = 12;

// The allocator keeps this much room beyond every request.
constexpr uint32_t kHeapSafetyRoom = 512;

extern uint32_t g_heap_free;           // bytes held by free blocks
extern uint32_t g_partition_reserve;   // compaction threshold of the statement reset
// The free blocks grew past the partition reserve or the room left in the
// string area: the next statement reset compacts the heap (cleared by
// every compaction).
extern uint8_t g_heap_compact_due;
extern uint8_t* g_var_table;           // the VariableTable block
extern uint8_t* g_name_table;          // the runtime NameTable block

// Request variables of heap_request.
extern uint8_t g_valloc_op;
extern uint16_t g_valloc_type;     // block kind
extern uint16_t g_valloc_var;      // variable number
extern uint32_t g_valloc_size;     // length, element-area bytes or element count
extern uint32_t g_valloc_element;  // element index
extern uint8_t* g_valloc_block;    // the block (result of operations 0 and 1)
extern uint32_t g_valloc_room;     // room needed, computed
extern uint8_t g_valloc_integer;   // integer variable or array
extern uint8_t g_valloc_release;   // operation 2 also releases the number
extern uint8_t g_valloc_in_place;  // the new block's bytes already hold the hinted string
extern uint8_t* g_valloc_hint;     // the string the new block will receive, or null

// While set, collection keeps scalar variables whose value is zero or empty:
// with PRM VAR-NOTSET-ERR a released variable would read as uninitialised.
extern uint8_t g_var_notset_err;

// Block header access.
inline uint16_t block_kind(const uint8_t* b) { return load_le16(b); }
inline uint16_t block_number(const uint8_t* b) { return load_le16(b + 2); }
inline uint32_t block_size(const uint8_t* b) { return load_le32(b + 4); }
inline void set_block_header(uint8_t* b, uint16_t kind, uint16_t number, uint32_t size) {
  put_le16(b, kind);
  put_le16(b + 2, number);
  put_le32(b + 4, size);
}
inline uint32_t block_u32(const uint8_t* b, uint32_t field) { return load_le32(b + field); }
inline void set_block_u32(uint8_t* b, uint32_t field, uint32_t v) { put_le32(b + field, v); }
inline uint8_t* block_at_offset(uint32_t offset) { return g_partition_base + offset; }
inline uint32_t block_offset(const uint8_t* b) { return partition_offset(b); }

// Variable table access (no bounds check beyond the table's highest slot).
uint32_t var_table_highest();
uint32_t var_slot(uint32_t number);
void set_var_slot(uint32_t number, uint32_t value);
// The variable's block, or null when its slot is 0 or beyond the table.
// Meaningless for numbers on a free list.
uint8_t* variable_block(uint32_t number);
// A string array's element slot and element block (null when empty).
uint8_t* array_element_slot(uint8_t* array, uint32_t index);
uint8_t* string_element_block(uint8_t* array, uint32_t index);
inline uint32_t array_element_size(const uint8_t* array) { return block_kind(array) == kBlockStrArray ? 4 : 8; }

// Creates the first variable table (268 bytes) and name table (160 bytes) in
// an empty heap at the partition base.
void init_variable_heap();

// Performs g_valloc_op. True on success; on failure the error is raised
// (returns false only when the raise was deferred, or for a binding save
// list that found no room, which raises nothing).
bool heap_request();

// Marks g_valloc_block free and merges the free blocks that follow it.
void free_heap_block();
// True when g_valloc_room (plus the 512-byte reserve) fits, compacting once.
bool ensure_heap_space(uint32_t extra);
// Makes g_valloc_room bytes free at the heap end by moving the string area
// up (its cells on the value stack follow). False when there is no room.
bool make_room_at_heap_tail(uint8_t* hint);
void compact_heap(int mode);
void collect_unused_variables();
void trim_free_numbers();

// Bytes left between the heap end and the partition end (DSZ without the
// compaction it asks for first).
inline uint32_t heap_bytes_left() { return static_cast<uint32_t>(g_string_end - g_heap_end); }

// Checks every invariant of the heap, the tables and the string area;
// returns an empty string when all hold, else the first broken one.
std::string check_heap_consistency();
