// Heap compaction: sliding the live blocks down over the free ones, trimming
// their slack, collecting unused variables and trimming the free numbers.
#include <cstring>
#include <vector>

#include "engine/binding_shape.h"
#include "engine/fig_stack.h"
#include "engine/heap_internal.h"
#include "engine/variable_heap.h"
#include "engine/variable_names.h"

// Keeps block sizes a multiple of 4, as the checker demands: 5 becomes 8, and 8 stays 8.
static uint32_t round_up4(uint32_t n) { return (n + 3) & ~3u; }

// The size a live block keeps once its slack is trimmed.
static uint32_t trimmed_size(const uint8_t* b) {
  uint32_t size = block_size(b);
  uint32_t want = size;
  switch (block_kind(b)) {
    case kBlockString:
    case kBlockElement: want = round_up4(block_u32(b, kStrLength)) + kStrBytes; break;
    case kBlockVarTable: {
      uint32_t next = g_cur_call_level ? level_next_number(g_cur_call_level) : 0;
      // Rounds to a multiple of 64 that is above next, so the next number to be handed out still
      // has a slot: next 10 and 63 keep 64 slots, next 64 keeps 128.
      uint32_t keep = (next + 64) & ~63u;
      want = kVarTableSlots + keep * 4;
      break;
    }
    case kBlockNameTable: {
      uint32_t free_bytes = block_u32(b, kNameFree);
      // Free bytes go in whole units of 128, which leaves the block size a multiple of 4. With 300
      // free, 256 are cut and 44 stay.
      if (free_bytes > 128) want = size - (free_bytes - free_bytes % 128);
      break;
    }
    case kBlockNumArray:
    case kBlockStrArray:
      if (block_u32(b, kArrSpare) > kArrMaxSpare)
        want = kArrElements + (block_u32(b, kArrCount) + kArrMaxSpare) * array_element_size(b);
      break;
    default: break;
  }
  // The wanted size can exceed the present one, for instance for a table with few slots. A block
  // must not grow here, as sliding would then run over the block after it.
  return want < size ? want : size;
}

// Moves a live block from src down to dest (dest <= src), keeping new_size
// bytes of it, and fixes its body for the new size.
static void slide_block(uint8_t* src, uint8_t* dest, uint32_t new_size) {
  // Sizes are read before any move, because dest may overlap src and overwrite its header.
  uint32_t size = block_size(src);
  if (block_kind(src) == kBlockNameTable) {
    uint32_t names = block_u32(src, kNameAreaEnd) - block_u32(src, kNameLowest);
    uint32_t head = kNameHeaderSize + block_u32(src, kNameCount) * kNameEntrySize;
    uint32_t removed = size - new_size;
    // The table moves in two pieces, dropping free bytes from between them. The head has to go
    // first: the names may land on the old head, while the head cannot reach the old names.
    if (dest != src) std::memmove(dest, src, head);
    std::memmove(dest + new_size - names, src + size - names, names);
    put_le32(dest + 4, new_size);
    set_block_u32(dest, kNameFree, block_u32(dest, kNameFree) - removed);
    set_block_u32(dest, kNameCapacity, new_size - kNameHeaderSize);
    refresh_name_table_addresses(dest);
    return;
  }
  // Copying new_size bytes leaves the trimmed tail behind. The kind and counts arrive with the
  // header, so the code below can read them from dest.
  if (dest != src) std::memmove(dest, src, new_size);
  if (new_size == size) return;
  put_le32(dest + 4, new_size);
  switch (block_kind(dest)) {
    case kBlockString:
    case kBlockElement: set_block_u32(dest, kStrCapacity, new_size - kStrBytes); break;
    case kBlockVarTable: set_block_u32(dest, kVarTableHighest, (new_size - kVarTableSlots) / 4 - 1); break;
    case kBlockNumArray:
    case kBlockStrArray:
      // Spare becomes the number of whole element slots that fit in the new size, less those in
      // use.
      set_block_u32(dest, kArrSpare,
                    (new_size - kArrElements) / array_element_size(dest) - block_u32(dest, kArrCount));
      break;
    default: break;
  }
}

// Relinks the blocks of a range that moved as a whole: first everything but
// string elements, which find their slot through their array's new place.
static void relink_range(uint8_t* from, uint8_t* to) {
  for (int pass = 0; pass < 2; ++pass) {
    for (uint8_t* b = from; b < to; b += block_size(b)) {
      bool element = block_kind(b) == kBlockElement;
      // The stored addresses are heap offsets, so they change with the move even though the
      // table's size does not.
      if (block_kind(b) == kBlockNameTable && pass == 0) refresh_name_table_addresses(b);
      if (element == (pass == 1)) relink_heap_block(b);
    }
  }
}

// A slot holding 0 means "no block", so no slot-referenced block may sit at
// offset 0: the variable table is kept first.
static void keep_var_table_first() {
  if (!g_var_table || g_var_table == g_partition_base) return;
  uint32_t vt_size = block_size(g_var_table);
  uint32_t vt_off = block_offset(g_var_table);
  // The blocks below the table move up by its size and may overwrite it, so it is copied out
  // first. A table of 272 bytes at offset 40 sends those 40 bytes to offset 272; blocks behind the
  // table stay put.
  std::vector<uint8_t> saved(g_var_table, g_var_table + vt_size);
  std::memmove(g_partition_base + vt_size, g_partition_base, vt_off);
  std::memcpy(g_partition_base, saved.data(), vt_size);
  // Set before relinking, which writes the moved blocks' offsets into the table's slots.
  g_var_table = g_partition_base;
  binding_shape_changed();
  relink_range(g_partition_base + vt_size, g_partition_base + vt_size + vt_off);
}

// One pass from low to high addresses; dest never passes src, since blocks keep their size or
// shrink. Each moved block is relinked at once, so a later string element finds its array at its
// current place.
static void slide_heap(bool trim) {
  uint8_t* src = g_partition_base;
  uint8_t* dest = g_partition_base;
  uint8_t* end = g_heap_end;
  while (src < end) {
    uint32_t size = block_size(src);
    // Worked out before the slide, which may overwrite the header at src.
    uint8_t* next = src + size;
    if (block_kind(src) != kBlockFree) {
      uint32_t new_size = trim ? trimmed_size(src) : size;
      if (dest != src || new_size != size) slide_block(src, dest, new_size);
      if (dest != src) relink_heap_block(dest);
      dest += new_size;
    }
    src = next;
  }
  g_heap_end = dest;
}

void compact_heap(int mode) {
  g_heap_compact_due = 0;
  // With no free bytes there is nothing to close up, and the plain mode trims no slack, so the
  // blocks stay where they are.
  if (mode == kCompactPlain && g_heap_free == 0) {
    move_string_area_down();
    return;
  }
  // Variables and numbers are given up at the outermost level alone, while slack is trimmed at any
  // level. This comes before sliding, so that blocks freed here are closed up and the variable
  // table is cut to the lowered next number.
  if (mode != kCompactPlain && g_cur_call_level && at_outermost_level()) {
    if (mode == kCompactCollect) collect_unused_variables();
    if (level_free_head(g_cur_call_level) != 0) trim_free_numbers();
  }
  binding_shape_changed();
  slide_heap(mode != kCompactPlain);
  keep_var_table_first();
  g_heap_free = 0;
  move_string_area_down();
}

static bool named_on_value_stack(uint16_t number) {
  for (ValueCell* c = g_eval_top; c < g_eval_base; ++c) {
    if (c->kind() == kCellVarRef && c->var_number() == number) return true;
  }
  return false;
}

static bool used_by_for_loop(uint16_t number) {
  for (uint8_t* f = g_fig_top; f; f = fig_frame_below(f)) {
    if (fig_kind(f) == kFigFor && fig_u16(f, kForVariable) == number) return true;
  }
  return false;
}

// Candidates are gathered first and released afterwards, so the walk does not step through a heap
// that is being changed. Candidates are empty strings and elements, arrays without dimensions and
// integer zeros; g_var_notset_err keeps plain empty strings and zeros.
void collect_unused_variables() {
  std::vector<uint16_t> variables;
  std::vector<uint8_t*> elements;
  for (uint8_t* b = g_partition_base; b < g_heap_end; b += block_size(b)) {
    uint16_t number = block_number(b);
    switch (block_kind(b)) {
      case kBlockString:
        if (!g_var_notset_err && block_u32(b, kStrLength) == 0) variables.push_back(number);
        break;
      case kBlockElement:
        // An element is kept while a reference to its array is on the value stack.
        if (block_u32(b, kStrLength) == 0 && !named_on_value_stack(static_cast<uint16_t>(block_u32(b, kStrOwner))))
          elements.push_back(b);
        break;
      case kBlockNumArray:
      case kBlockStrArray:
        if (block_u32(b, kArrDims) == 0) variables.push_back(number);
        break;
      case kBlockNumeric: {
        const uint8_t* v = b + kNumValue;
        // A zero held in another cell kind does not count, so such a variable stays.
        bool zero = v[0] == kCellInteger && load_le32(v + 4) == 0;
        if (!g_var_notset_err && zero && !used_by_for_loop(number)) variables.push_back(number);
        break;
      }
      default: break;
    }
  }
  // Elements first: each is found again through its array, which the release
  // of a variable below may free.
  for (uint8_t* e : elements) {
    uint16_t owner = static_cast<uint16_t>(block_u32(e, kStrOwner));
    g_valloc_op = kHeapFree;
    g_valloc_type = kBlockElement;
    g_valloc_var = owner;
    g_valloc_element = block_number(e);
    // The request names the array's number here, and the array itself stays; the variables below
    // are requested with 1.
    g_valloc_release = 0;
    heap_request();
  }
  for (uint16_t number : variables) {
    if (number < kFirstUserVariable || named_on_value_stack(number)) continue;
    // If the name cannot be removed, the block is kept too.
    if (!remove_variable_name(number)) continue;
    uint8_t* b = variable_block(number);
    g_valloc_op = kHeapFree;
    // A variable may have a name but no block by now; the request then goes out as a string.
    g_valloc_type = b ? block_kind(b) : static_cast<uint16_t>(kBlockString);
    g_valloc_var = number;
    g_valloc_release = 1;
    heap_request();
  }
}

// Marks the listed numbers, lowers the next number past unused ones at the top, then rebuilds the
// list from the marks that remain. With first 10, next 15 and 12 and 14 free, 14 is dropped, 13 in
// use stops the loop, next becomes 14 and 12 stays listed.
void trim_free_numbers() {
  uint8_t* level = g_cur_call_level;
  uint32_t first = level_first_number(level);
  uint32_t next = level_next_number(level);
  std::vector<uint8_t> marked(next + 1, 0);
  uint32_t steps = 0;
  // A link out of range or back to a marked number ends the walk, so a damaged list can neither
  // index past marked nor loop.
  for (uint32_t n = level_free_head(level); n != 0 && n < next && !marked[n] && steps <= next; ++steps) {
    marked[n] = 1;
    n = var_slot(n);
  }
  // Numbers whose slot is empty and which nothing names were lost by an
  // earlier CLEAR in a called program; they can go as well.
  while (next > first) {
    uint32_t top = next - 1;
    bool lost = var_slot(top) == 0 && top != g_fresh_number && !number_is_named(static_cast<uint16_t>(top));
    if (!marked[top] && !lost) break;
    // The slot may still hold a list link, and the heap check requires slots from the next number
    // up to be 0.
    set_var_slot(top, 0);
    marked[top] = 0;
    next = top;
  }
  set_level_next_number(level, next);
  uint32_t head = 0;
  // The body sees next - 1 down to first. Each number is put ahead of the higher ones, so the list
  // ends up ascending with the lowest number handed out first from the head.
  for (uint32_t n = next; n-- > first;) {
    if (!marked[n]) continue;
    set_var_slot(n, head);
    head = n;
  }
  set_level_free_head(level, head);
}
