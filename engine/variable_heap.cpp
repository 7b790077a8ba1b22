// The heap allocator: heap_request and the steps it is made of (room checks,
// making room at the heap tail, freeing). Compaction and collection live in
// heap_compaction.cpp.
#include "engine/variable_heap.h"

#include <cstring>
#include <vector>

#include "engine/binding_shape.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/heap_internal.h"
#include "engine/main_loop.h"
#include "engine/variable_names.h"

// Keeps typed blocks in one heap that grows up from the partition base, with the string area
// floating above it. Callers fill the g_valloc_ globals and call heap_request, which picks the
// operation; allocation and growth leave their result in g_valloc_block. Growth first tries the
// free blocks right behind the block, then a new block at the heap end, after ensure_heap_space
// has checked the total and make_room_at_heap_tail has cleared a contiguous stretch. Both may
// compact, so a block address held across them must be looked up again. Blocks refer to each other
// by partition offset, and relink_heap_block updates the reference when a block gets a new place.
uint32_t g_heap_free = 0;
uint32_t g_partition_reserve = 0;
// Set by free_heap_block when free bytes pile up; it only requests a compaction, so freeing moves
// nothing itself.
uint8_t g_heap_compact_due = 0;
uint8_t* g_var_table = nullptr;
uint8_t* g_name_table = nullptr;

uint8_t g_valloc_op = 0;
uint16_t g_valloc_type = 0;
uint16_t g_valloc_var = 0;
// The unit depends on the operation: bytes for allocating and resizing strings, arrays and save
// lists, but a number of elements for insert and delete. The variable and name tables ignore it,
// because they start at a fixed size and grow by a fixed step.
uint32_t g_valloc_size = 0;
// An element index; for insert and delete it is the first index affected.
uint32_t g_valloc_element = 0;
uint8_t* g_valloc_block = nullptr;
// Full size of the block being placed, header included. ensure_heap_space and
// make_room_at_heap_tail read it, so it must be set before either is called.
uint32_t g_valloc_room = 0;
uint8_t g_valloc_integer = 0;
uint8_t g_valloc_release = 0;
// Set when the new block was laid under a string whose bytes already stand in its body; those
// bytes must then be neither zeroed nor overwritten.
uint8_t g_valloc_in_place = 0;
// Address of string bytes that the request may adopt in place. It holds for one request, since
// heap_request clears it at the end.
uint8_t* g_valloc_hint = nullptr;
uint8_t g_var_notset_err = 0;
uint32_t g_fresh_number = 0;

uint32_t var_table_highest() { return g_var_table ? block_u32(g_var_table, kVarTableHighest) : 0; }

// Returns 0 for a missing table, a number beyond the table or an empty slot. For a number on the
// free list the slot holds the next free number instead of an offset, so variable_block must not
// be asked about such a number.
uint32_t var_slot(uint32_t number) {
  if (!g_var_table || number > var_table_highest()) return 0;
  return load_le32(g_var_table + kVarTableSlots + 4 * number);
}

void set_var_slot(uint32_t number, uint32_t value) {
  if (!g_var_table || number > var_table_highest()) return;
  // Announced on each slot write, because a slot decides which block a variable number leads to.
  binding_shape_changed();
  put_le32(g_var_table + kVarTableSlots + 4 * number, value);
}

uint8_t* variable_block(uint32_t number) {
  uint32_t slot = var_slot(number);
  return slot ? block_at_offset(slot) : nullptr;
}

uint8_t* array_element_slot(uint8_t* array, uint32_t index) { return array + kArrElements + 4 * index; }

uint8_t* string_element_block(uint8_t* array, uint32_t index) {
  uint32_t off = load_le32(array_element_slot(array, index));
  return off ? block_at_offset(off) : nullptr;
}

// ---------------------------------------------------------------------------
// Sizes

static uint32_t string_capacity_new(uint32_t len) { return (len + 32) & ~31u; }
// Leaves 33 to 64 spare bytes, so that a string growing step by step is not moved each time: 31
// gives 64 and 32 gives 96. A new string gets just 1 to 32 spare bytes.
static uint32_t string_capacity_grown(uint32_t len) { return (len + 64) & ~31u; }
// Rounds up to a multiple of 4 with at least one byte to spare: 3 gives 4, 4 gives 8.
static uint32_t element_capacity_new(uint32_t len) { return (len + 4) & ~3u; }
// Leaves 9 to 16 spare bytes: 7 gives 16, 8 gives 24.
static uint32_t element_capacity_grown(uint32_t len) { return (len + 16) & ~7u; }

// Returns the whole block size, header included. Zero marks a kind that cannot be allocated, which
// allocate_block reports as an error.
static uint32_t room_for_new_block(uint16_t kind, uint32_t size) {
  switch (kind) {
    case kBlockString: return string_capacity_new(size) + kStrBytes;
    case kBlockVarTable: return kVarTableInitialSize;
    case kBlockElement: return element_capacity_new(size) + kStrBytes;
    case kBlockNameTable: return kNameTableInitialSize;
    case kBlockNumArray:
    case kBlockStrArray: return size + kArrElements;
    case kBlockNumeric: return kNumericBlockSize;
    case kBlockAlias: return kAliasBlockSize;
    case kBlockSaveList: return ((size + 3) & ~3u) + kSaveBindings;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Locating blocks and the references to them

uint8_t* locate_heap_block(uint16_t kind, uint16_t var, uint32_t element) {
  switch (kind) {
    case kBlockVarTable: return g_var_table;
    case kBlockNameTable: return g_name_table;
    case kBlockElement: {
      uint8_t* array = variable_block(var);
      if (!array || block_kind(array) != kBlockStrArray) return nullptr;
      // Spare slots count as valid positions too, so an element block may be attached before the
      // array's count covers it.
      if (element >= block_u32(array, kArrCount) + block_u32(array, kArrSpare)) return nullptr;
      return string_element_block(array, element);
    }
    default: return variable_block(var);
  }
}

// Rebuilds the table's stored partition offsets from its present place and header size. Only the
// difference between area end and lowest name is taken from the old values, so it survives a move.
// With 60 bytes of names in a 500-byte block at offset 1000, the end becomes 1500 and the lowest
// name 1440. The header size must match where the names really end.
void refresh_name_table_addresses(uint8_t* table) {
  uint32_t names = block_u32(table, kNameAreaEnd) - block_u32(table, kNameLowest);
  uint32_t end = block_offset(table) + block_size(table);
  set_block_u32(table, kNameEntries, block_offset(table) + kNameHeaderSize);
  set_block_u32(table, kNameAreaEnd, end);
  set_block_u32(table, kNameLowest, end - names);
}

void relink_heap_block(uint8_t* block) {
  switch (block_kind(block)) {
    case kBlockFree: return;
    case kBlockVarTable:
      g_var_table = block;
      binding_shape_changed();
      return;
    case kBlockNameTable: g_name_table = block; return;
    case kBlockElement: {
      // An element block carries its array's variable number as owner and its own index as block
      // number; together they lead back to the slot that refers to it. The array itself must
      // already be linked.
      uint8_t* array = variable_block(block_u32(block, kStrOwner));
      if (array) put_le32(array_element_slot(array, block_number(block)), block_offset(block));
      return;
    }
    default: set_var_slot(block_number(block), block_offset(block)); return;
  }
}

// ---------------------------------------------------------------------------
// Free numbers

void push_free_number(uint16_t number) {
  if (number < kFirstUserVariable || !g_cur_call_level) return;
  // Free numbers form a chain through their own slots, with the head in the call level. If the
  // head is 40 and 37 is freed, slot 37 receives 40 and 37 becomes the head. The slot must be
  // written before the head is replaced.
  set_var_slot(number, level_free_head(g_cur_call_level));
  set_level_free_head(g_cur_call_level, number);
}

static void release_number(uint16_t kind, uint16_t number) {
  if (number < kFirstUserVariable) return;  // built-in variables stay
  if (kind == kBlockSaveList) {
    uint32_t next = level_next_number(g_cur_call_level);
    // The number handed out last is taken back by lowering the counter: with next at 41, releasing
    // 40 makes next 40 again. An older number has to go on the free chain.
    if (number + 1u == next) {
      set_var_slot(number, 0);
      set_level_next_number(g_cur_call_level, number);
    } else {
      push_free_number(number);
    }
    return;
  }
  push_free_number(number);
  // An alias number gives up no name here; only the number itself is returned.
  if (kind != kBlockAlias) remove_variable_name(number);
}

// ---------------------------------------------------------------------------
// Room

static bool string_cells_on_stack() {
  // Walks from the newest cell to just before the sentinel at the base.
  for (ValueCell* c = g_eval_top; c < g_eval_base; ++c) {
    if (c->is_string()) return true;
  }
  return false;
}

bool ensure_heap_space(uint32_t extra) {
  // Adds the gap below the string area, the free bytes above it, the free blocks inside the heap
  // and `extra`, then subtracts the wanted room. The sum is signed since it can fall below zero.
  // It tests the total only; whether the bytes lie together is settled by make_room_at_heap_tail.
  auto available = [extra]() {
    return static_cast<int64_t>(g_string_floor - g_heap_end) + (g_string_end - g_string_top) +
           static_cast<int64_t>(g_heap_free) + extra - static_cast<int64_t>(g_valloc_room);
  };
  if (available() >= kHeapSafetyRoom) return true;
  compact_heap(kCompactTrim);
  return available() >= kHeapSafetyRoom;
}

static void move_string_area_up(uint32_t distance) {
  uint32_t used = static_cast<uint32_t>(g_string_top - g_string_floor);
  if (used) std::memmove(g_string_floor + distance, g_string_floor, used);
  // The old bounds are taken before the floor and top change, because the cells still hold old
  // offsets.
  uint32_t lo = partition_offset(g_string_floor), hi = partition_offset(g_string_top);
  for (ValueCell* c = g_eval_top; c < g_eval_base; ++c) {
    if (!c->is_string()) continue;
    uint32_t off = c->str_offset();
    // The upper bound is inclusive because an empty string pushed at the top has an offset equal
    // to the top.
    if (off >= lo && off <= hi) c->set_str_offset(off + distance);
  }
  g_string_floor += distance;
  g_string_top += distance;
}

// Clears `room` bytes at g_heap_end plus the gap below the strings. With the heap end at offset
// 1000 and room 52, the floor must be at 1072 or higher; a floor at 1040 means shifting the
// strings up by 32. The cheaper ways come first, and one compaction is tried before giving up.
bool make_room_at_heap_tail(uint8_t* hint) {
  uint32_t room = g_valloc_room;
  g_valloc_in_place = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint8_t* need_floor = g_heap_end + room + kStringFloorGap;
    bool fits = need_floor <= g_string_end;
    // Works because the hinted bytes start kStringFloorGap past the heap end, exactly where the
    // new block's string bytes begin. String cells on the stack rule it out, since the area is
    // emptied here and their bytes would be lost.
    if (fits && hint && hint == g_heap_end + kStringFloorGap && hint == g_string_floor &&
        !string_cells_on_stack()) {
      // The hinted string already stands where the new block's bytes go.
      g_string_floor = g_string_top = need_floor;
      g_valloc_in_place = 1;
      return true;
    }
    if (need_floor <= g_string_floor) return true;
    // With an empty stack no cell owns a string, so the floor can be raised without moving bytes.
    if (g_eval_top == g_eval_base) {
      if (fits) {
        g_string_floor = g_string_top = need_floor;
        return true;
      }
    } else if (static_cast<uint64_t>(g_string_end - g_string_top) > static_cast<uint64_t>(room) + 80) {
      // While the floor is not below the heap end, the distance is at most room + 20, so the test
      // for room + 80 leaves more than 60 bytes free above the moved strings.
      move_string_area_up(static_cast<uint32_t>(need_floor - g_string_floor));
      return true;
    }
    if (attempt == 0 && g_heap_free > 0) {
      compact_heap(kCompactTrim);
      hint = nullptr;  // compaction moved whatever it pointed at
      continue;
    }
    break;
  }
  return false;
}

// Frees g_valloc_block without touching the reference to it; callers clear or redirect that
// themselves. No other block moves, so addresses held by the caller stay valid.
void free_heap_block() {
  uint8_t* b = g_valloc_block;
  uint32_t size = block_size(b);
  g_heap_free += size;
  // Compaction is requested when the free bytes exceed the reserve or what is left above the
  // strings.
  if (g_heap_free > g_partition_reserve || g_heap_free > static_cast<uint64_t>(g_string_end - g_string_top)) {
    g_heap_compact_due = 1;
    g_io_options_set |= kResetHeapDue;
  }
  while (b + size < g_heap_end && block_kind(b + size) == kBlockFree) size += block_size(b + size);
  // Free blocks directly behind are absorbed into this one. They are already counted in
  // g_heap_free, so only the header takes the merged size. A free block in front is not merged.
  set_block_header(b, kBlockFree, 0, size);
}

// ---------------------------------------------------------------------------
// Operations

// Undoes a failed request and reports it: an allocation gives its variable
// number back and empties the value stack; a binding save list fails quietly.
static bool fail_request() {
  uint16_t kind = g_valloc_type;
  // Elements and the two tables own no variable number; for an element, g_valloc_var names the
  // array, which must keep its number.
  if (g_valloc_op == kHeapAllocate && kind != kBlockElement && kind != kBlockVarTable &&
      kind != kBlockNameTable) {
    release_number(kind, g_valloc_var);
    reset_value_regions();
    if (kind == kBlockSaveList) return false;
  }
  // Takes back the number counter's last step when the variable table could not grow to hold it.
  if (g_valloc_op == kHeapResize && kind == kBlockVarTable && g_cur_call_level) {
    uint32_t next = level_next_number(g_cur_call_level);
    if (next > 0) set_level_next_number(g_cur_call_level, next - 1);
  }
  raise_error(kErrMemory);
  return false;
}

static void init_new_body(uint8_t* b, uint16_t kind, uint32_t room) {
  switch (kind) {
    case kBlockString:
    case kBlockElement:
      set_block_u32(b, kStrLength, 0);
      set_block_u32(b, kStrCapacity, room - kStrBytes);
      set_block_u32(b, kStrOwner, kind == kBlockElement ? g_valloc_var : 0);
      break;
    // Slots are numbered from 0, so the highest number is one less than their count: 64 bytes of
    // slots serve numbers 0 to 15.
    case kBlockVarTable: set_block_u32(b, kVarTableHighest, (room - kVarTableSlots) / 4 - 1); break;
    case kBlockNameTable: {
      uint32_t start = block_offset(b);
      set_block_u32(b, kNameCapacity, room - kNameHeaderSize);
      set_block_u32(b, kNameEntries, start + kNameHeaderSize);
      set_block_u32(b, kNameCount, 0);
      set_block_u32(b, kNameFree, room - kNameHeaderSize);
      // Names fill the area from its end downwards, so an empty table has its lowest name at the
      // area end.
      set_block_u32(b, kNameLowest, start + room);
      set_block_u32(b, kNameAreaEnd, start + room);
      break;
    }
    case kBlockNumArray:
    case kBlockStrArray:
      // The count stays 0 from the zero fill, so a new array consists entirely of spare slots.
      set_block_u32(b, kArrSpare, (room - kArrElements) / array_element_size(b));
      set_block_u32(b, kArrInteger, g_valloc_integer);
      break;
    case kBlockNumeric: set_block_u32(b, kNumInteger, g_valloc_integer); break;
    default: break;
  }
}

static bool allocate_block() {
  uint16_t kind = g_valloc_type;
  uint32_t room = room_for_new_block(kind, g_valloc_size);
  if (room == 0) {
    raise_error(-1);
    return false;
  }
  // The array is checked before any room is made, because relinking will write the new block's
  // offset into one of its slots.
  if (kind == kBlockElement) {
    uint8_t* array = variable_block(g_valloc_var);
    if (!array || block_kind(array) != kBlockStrArray ||
        g_valloc_element >= block_u32(array, kArrCount) + block_u32(array, kArrSpare)) {
      raise_error(kErrSubscript);
      return false;
    }
  }
  g_valloc_room = room;
  if (!ensure_heap_space(0) || !make_room_at_heap_tail(g_valloc_hint)) return fail_request();
  uint8_t* b = g_heap_end;
  bool keep_bytes = g_valloc_in_place && (kind == kBlockString || kind == kBlockElement);
  // With adopted bytes only the part before the string is zeroed; clearing the whole room would
  // erase the string.
  std::memset(b, 0, keep_bytes ? kStrBytes : room);
  set_block_header(b, kind, kind == kBlockElement ? static_cast<uint16_t>(g_valloc_element) : g_valloc_var,
                   room);
  init_new_body(b, kind, room);
  g_heap_end += room;
  relink_heap_block(b);
  g_valloc_block = b;
  return true;
}

// Adjusts a block's body after it grew from old_size to its current size
// (its new bytes are zero).
static void grow_body(uint8_t* b, uint32_t old_size) {
  uint32_t size = block_size(b);
  switch (block_kind(b)) {
    case kBlockString:
    case kBlockElement: set_block_u32(b, kStrCapacity, size - kStrBytes); break;
    case kBlockVarTable: set_block_u32(b, kVarTableHighest, (size - kVarTableSlots) / 4 - 1); break;
    case kBlockNameTable: {
      uint32_t growth = size - old_size;
      // The names sit at the end of the block, so growth has to slide them to the new end. Their
      // length comes from two stored offsets whose difference is the same at either place.
      uint32_t names = block_u32(b, kNameAreaEnd) - block_u32(b, kNameLowest);
      uint8_t* old_names = b + old_size - names;
      std::memmove(old_names + growth, old_names, names);
      // Clears only what the names vacated. With 100 bytes of names, a growth of 256 clears all
      // 100; a growth of 64 clears 64, as the other 36 now hold moved names.
      std::memset(old_names, 0, growth < names ? growth : names);
      set_block_u32(b, kNameAreaEnd, block_offset(b) + size);
      set_block_u32(b, kNameLowest, block_offset(b) + size - names);
      set_block_u32(b, kNameFree, block_u32(b, kNameFree) + growth);
      set_block_u32(b, kNameCapacity, size - kNameHeaderSize);
      break;
    }
    case kBlockNumArray:
    case kBlockStrArray: {
      uint32_t slots = (size - kArrElements) / array_element_size(b);
      set_block_u32(b, kArrSpare, slots - block_u32(b, kArrCount));
      break;
    }
    default: break;
  }
}

// Never returns less than the current size, so a resize cannot shrink a block. A string with
// capacity 32 asked for 40 gets capacity 96.
static uint32_t resized_size(uint8_t* b) {
  uint32_t size = block_size(b);
  switch (block_kind(b)) {
    case kBlockString:
      if (g_valloc_size <= block_u32(b, kStrCapacity)) return size;
      return string_capacity_grown(g_valloc_size) + kStrBytes;
    case kBlockElement:
      if (g_valloc_size <= block_u32(b, kStrCapacity)) return size;
      return element_capacity_grown(g_valloc_size) + kStrBytes;
    case kBlockVarTable: return size + kVarTableStep;
    case kBlockNameTable: return size + kNameTableStep;
    case kBlockNumArray:
    case kBlockStrArray: {
      uint32_t want = g_valloc_size + kArrElements;
      return want > size ? want : size;
    }
    case kBlockSaveList: {
      uint32_t want = ((g_valloc_size + 3) & ~3u) + kSaveBindings;
      return want > size ? want : size;
    }
    default: return size;
  }
}

static bool resize_block() {
  uint16_t kind = g_valloc_type;
  uint8_t* b = locate_heap_block(kind, g_valloc_var, g_valloc_element);
  if (!b) {
    raise_error(-1);
    return false;
  }
  uint32_t old_size = block_size(b);
  uint32_t new_size = resized_size(b);
  g_valloc_block = b;
  if (new_size <= old_size) return true;
  // Growth into the free blocks that follow, when they are large enough.
  uint32_t run = 0;
  while (b + old_size + run < g_heap_end && block_kind(b + old_size + run) == kBlockFree)
    run += block_size(b + old_size + run);
  if (old_size + run >= new_size) {
    uint32_t remainder = old_size + run - new_size;
    uint32_t final_size = new_size;
    // A rest of 20 bytes or less is not split off but given to the block. From 100 bytes with 60
    // free behind, a wish for 132 leaves a free block of 28, while a wish for 148 leaves 12 and
    // the block takes all 160.
    if (remainder > 20) {
      set_block_header(b + new_size, kBlockFree, 0, remainder);
    } else {
      final_size += remainder;
    }
    // Only the bytes the block took leave the free total; a split-off remainder stays counted.
    g_heap_free -= final_size - old_size;
    std::memset(b + old_size, 0, final_size - old_size);
    put_le32(b + 4, final_size);
    grow_body(b, old_size);
    return true;
  }
  // Otherwise a new block at the heap end.
  g_valloc_room = new_size;
  // The old block counts as available in the total because it is freed afterwards. It is still
  // needed for the copy, so old and new must fit side by side for a moment.
  if (!ensure_heap_space(old_size) || !make_room_at_heap_tail(g_valloc_hint)) return fail_request();
  // Making room may have compacted the heap, so both the address and the size are read afresh.
  b = locate_heap_block(kind, g_valloc_var, g_valloc_element);
  old_size = block_size(b);
  if (kind == kBlockVarTable || kind == kBlockNameTable) {
    // The step is applied to the size just read, so that a table still grows by exactly one step.
    new_size = old_size + (kind == kBlockVarTable ? kVarTableStep : kNameTableStep);
  }
  uint8_t* nb = g_heap_end;
  bool keep_bytes = g_valloc_in_place && (kind == kBlockString || kind == kBlockElement);
  if (keep_bytes) {
    // Only the header fields are copied: the body already holds the adopted string, and the old
    // text is dropped.
    std::memcpy(nb, b, kStrBytes);
  } else {
    std::memcpy(nb, b, old_size);
    std::memset(nb + old_size, 0, new_size - old_size);
  }
  put_le32(nb + 4, new_size);
  g_heap_end += new_size;
  if (kind == kBlockNameTable) {
    // Its addresses still describe the old place and size.
    put_le32(nb + 4, old_size);
    refresh_name_table_addresses(nb);
    put_le32(nb + 4, new_size);
  }
  grow_body(nb, old_size);
  // The reference is switched to the new block before the old one is freed. free_heap_block works
  // on g_valloc_block, which is why it is pointed at the old block and then back at the result.
  relink_heap_block(nb);
  g_valloc_block = b;
  free_heap_block();
  g_valloc_block = nb;
  return true;
}

// Frees the element blocks in a range of slots and leaves those slots empty; the array block and
// its count are unchanged.
static void free_string_array_elements(uint8_t* array, uint32_t from, uint32_t count) {
  for (uint32_t i = from; i < from + count; ++i) {
    uint8_t* e = string_element_block(array, i);
    if (!e) continue;
    put_le32(array_element_slot(array, i), 0);
    g_valloc_block = e;
    free_heap_block();
  }
}

static bool free_block() {
  uint16_t kind = g_valloc_type;
  uint16_t var = g_valloc_var;
  uint8_t* b = locate_heap_block(kind, var, g_valloc_element);
  if (!b) {
    // A variable without a block can still own a number, which is given back when the caller asked
    // for that.
    if (g_valloc_release && kind != kBlockElement) push_free_number(var);
    return true;
  }
  // From here on the kind stored in the block decides, not the one requested.
  kind = block_kind(b);
  if (kind == kBlockVarTable || kind == kBlockNameTable) {
    raise_error(-1);
    return false;
  }
  if (kind == kBlockStrArray) {
    // Spare slots are included, since an element may be attached there; its block would otherwise
    // lose its last reference.
    free_string_array_elements(b, 0, block_u32(b, kArrCount) + block_u32(b, kArrSpare));
  }
  if (kind == kBlockElement) {
    uint8_t* array = variable_block(var);
    put_le32(array_element_slot(array, g_valloc_element), 0);
  }
  g_valloc_block = b;
  free_heap_block();
  if (kind != kBlockElement) {
    if (g_valloc_release) {
      push_free_number(var);
    } else {
      set_var_slot(var, 0);
    }
  }
  return true;
}

// Empties the value but keeps the block, its capacity and its integer flag, so the variable can be
// filled again without allocating. A variable without a block counts as cleared.
static bool clear_value() {
  uint8_t* b = locate_heap_block(g_valloc_type, g_valloc_var, g_valloc_element);
  if (!b) return true;
  switch (block_kind(b)) {
    case kBlockString:
    case kBlockElement: set_block_u32(b, kStrLength, 0); return true;
    case kBlockNumeric: std::memset(b + kNumValue, 0, 8); return true;
    case kBlockNumArray:
    case kBlockStrArray: {
      uint32_t slots = (block_size(b) - kArrElements) / array_element_size(b);
      // The elements must be freed before the slots are zeroed, because the slots hold the only
      // way to find them.
      if (block_kind(b) == kBlockStrArray) free_string_array_elements(b, 0, slots);
      std::memset(b + kArrDims, 0, kArrInteger - kArrDims);
      std::memset(b + kArrElements, 0, block_size(b) - kArrElements);
      set_block_u32(b, kArrSpare, slots);
      return true;
    }
    default: raise_error(-1); return false;
  }
}

// Keeps each element's block number equal to its slot index, which relink_heap_block relies on.
// `to` is exclusive and empty slots are skipped.
static void renumber_elements(uint8_t* array, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    uint8_t* e = string_element_block(array, i);
    if (e) put_le16(e + 2, static_cast<uint16_t>(i));
  }
}

static bool insert_elements() {
  uint8_t* a = variable_block(g_valloc_var);
  if (!a || (block_kind(a) != kBlockNumArray && block_kind(a) != kBlockStrArray)) {
    raise_error(kErrSubscript);
    return false;
  }
  uint32_t at = g_valloc_element, n = g_valloc_size;
  uint32_t count = block_u32(a, kArrCount);
  uint32_t esize = array_element_size(a);
  if (at > count) {
    raise_error(kErrSubscript);
    return false;
  }
  if (block_u32(a, kArrSpare) < n) {
    uint16_t kind = block_kind(a);
    uint8_t saved_op = g_valloc_op;
    // Borrows the resize operation, so that a failure is undone as a resize and does not release
    // the array's number. The size is switched to bytes, with kArrMaxSpare extra elements to spare
    // later inserts a resize, and both fields are restored afterwards.
    g_valloc_op = kHeapResize;
    g_valloc_type = kind;
    g_valloc_size = (count + n + kArrMaxSpare) * esize;
    bool ok = resize_block();
    g_valloc_op = saved_op;
    g_valloc_size = n;
    if (!ok) return false;
    // The resize may have moved the array.
    a = variable_block(g_valloc_var);
  }
  uint8_t* base = a + kArrElements;
  // With 5 elements, inserting 3 at index 2 moves elements 2 to 4 to 5 to 7, then zeroes slots 2
  // to 4. The ranges can overlap, hence memmove.
  std::memmove(base + (at + n) * esize, base + at * esize, (count - at) * esize);
  std::memset(base + at * esize, 0, n * esize);
  set_block_u32(a, kArrCount, count + n);
  set_block_u32(a, kArrSpare, block_u32(a, kArrSpare) - n);
  if (block_kind(a) == kBlockStrArray) renumber_elements(a, at + n, count + n);
  g_valloc_block = a;
  return true;
}

static bool delete_elements() {
  uint8_t* a = variable_block(g_valloc_var);
  if (!a || (block_kind(a) != kBlockNumArray && block_kind(a) != kBlockStrArray)) {
    raise_error(kErrSubscript);
    return false;
  }
  uint32_t at = g_valloc_element, n = g_valloc_size;
  uint32_t count = block_u32(a, kArrCount);
  uint32_t esize = array_element_size(a);
  // Testing `at` first keeps count - at from wrapping, and comparing n with that difference avoids
  // an overflow in at + n.
  if (at > count || n > count - at) {
    raise_error(kErrSubscript);
    return false;
  }
  // Must come before the move, which overwrites these slots.
  if (block_kind(a) == kBlockStrArray) free_string_array_elements(a, at, n);
  uint8_t* base = a + kArrElements;
  std::memmove(base + at * esize, base + (at + n) * esize, (count - at - n) * esize);
  // Clears the vacated tail. Otherwise, deleting 2 of 5 string elements at index 1 would leave
  // slots 3 and 4 referring to the same blocks as slots 1 and 2.
  std::memset(base + (count - n) * esize, 0, n * esize);
  set_block_u32(a, kArrCount, count - n);
  set_block_u32(a, kArrSpare, block_u32(a, kArrSpare) + n);
  if (block_kind(a) == kBlockStrArray) renumber_elements(a, at, count - n);
  g_valloc_block = a;
  return true;
}

// Returns true when the operation succeeded. Inputs and result travel through the g_valloc_
// globals, so a nested request would overwrite them.
bool heap_request() {
  // Every operation may move, free or retype blocks and grow the table.
  binding_shape_changed();
  bool ok = false;
  switch (g_valloc_op) {
    case kHeapAllocate: ok = allocate_block(); break;
    case kHeapResize: ok = resize_block(); break;
    case kHeapFree: ok = free_block(); break;
    case kHeapClearValue: ok = clear_value(); break;
    case kHeapReleaseNumber:
      release_number(g_valloc_type, g_valloc_var);
      ok = true;
      break;
    case kHeapInsertElements: ok = insert_elements(); break;
    case kHeapDeleteElements: ok = delete_elements(); break;
    default: raise_error(-1); break;
  }
  // Cleared after failure as well, so that neither setting leaks into the next request.
  g_valloc_hint = nullptr;
  g_valloc_release = 0;
  return ok;
}

// Expects the partition to exist already. The variable table must come first: it takes offset 0,
// which in a slot means no block, and later blocks are entered in it.
void init_variable_heap() {
  binding_shape_changed();
  g_heap_end = g_partition_base;
  g_string_floor = g_string_top = g_partition_base + kStringFloorGap;
  g_heap_free = 0;
  g_var_table = g_name_table = nullptr;
  g_valloc_hint = nullptr;
  g_valloc_op = kHeapAllocate;
  g_valloc_type = kBlockVarTable;
  g_valloc_var = 0;
  g_valloc_size = 0;
  heap_request();
  g_valloc_op = kHeapAllocate;
  g_valloc_type = kBlockNameTable;
  heap_request();
}
