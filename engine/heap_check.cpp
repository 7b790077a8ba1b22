// The heap's consistency checker: walks every block and every reference
// between blocks, tables and the string area, and names the first invariant
// that does not hold. Used by tests after each step and by anyone debugging.
#include <set>
#include <string>
#include <vector>

#include "engine/fig_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_names.h"

// The number is a block offset in the block checks, but the slot checks at the end of
// check_heap_consistency pass a variable number instead.
static std::string fault(const char* what, uint32_t at) {
  return std::string(what) + " (offset " + std::to_string(at) + ")";
}

// Free numbers are chained through their own table slots: a free number's slot holds the next free
// number and 0 ends the chain. With head 5, slot 5 holding 3 and slot 3 holding 0, the level adds
// 5 and 3. A broken chain gives a set holding just 0xFFFFFFFF, which the caller tests for.
static std::set<uint32_t> free_numbers() {
  std::set<uint32_t> numbers;
  for (uint8_t* level = g_fig_base; level; level = level_child(level)) {
    uint32_t next = level_next_number(level);
    for (uint32_t n = level_free_head(level); n != 0; n = var_slot(n)) {
      // A failed insert means the number was met before, in this chain or another level's.
      // Stopping there also keeps a circular chain from looping forever.
      if (n >= next || !numbers.insert(n).second) return {0xFFFFFFFFu};
    }
  }
  return numbers;
}

// Like the other block checks, returns an empty string when the block is sound. Capacity counts
// text bytes, so the kStrBytes ahead of them are added before comparing with the block size.
static std::string check_string_block(const uint8_t* b, uint32_t off) {
  uint32_t len = block_u32(b, kStrLength), cap = block_u32(b, kStrCapacity);
  if (len > cap) return fault("string length above capacity", off);
  if (cap + kStrBytes > block_size(b)) return fault("string capacity past its block", off);
  return {};
}

static std::string check_array_block(uint8_t* b, uint32_t off) {
  uint32_t dims = block_u32(b, kArrDims);
  uint32_t count = block_u32(b, kArrCount), spare = block_u32(b, kArrSpare);
  uint32_t esize = array_element_size(b);
  if (dims > 3) return fault("array with more than 3 dimensions", off);
  // Spare slots take up room as well as used ones. The cast makes the multiplication 64-bit, so a
  // large slot count cannot wrap to a small product and pass.
  if (kArrElements + static_cast<uint64_t>(count + spare) * esize > block_size(b))
    return fault("array elements past their block", off);
  // An array without dimensions is left out, because the empty product would be 1 whatever its
  // count.
  if (dims > 0) {
    uint64_t total = 1;
    // Each dimension takes 8 bytes, and the word at +4 is its highest index. Indexes start at 0,
    // hence the added 1: highest indexes 2 and 3 give 3 * 4 = 12 elements.
    for (uint32_t d = 0; d < dims; ++d) total *= block_u32(b, kArrBounds + 8 * d + 4) + 1ull;
    if (total != count) return fault("array element count differs from its dimensions", off);
  }
  if (block_kind(b) != kBlockStrArray) return {};
  // Spare slots are walked too, since a spare slot must be empty; one that holds an element is
  // reported below.
  for (uint32_t i = 0; i < count + spare; ++i) {
    uint8_t* e = string_element_block(b, i);
    if (!e) continue;
    // The range test has to precede the reads of the element's header, which would otherwise
    // follow a wild pointer.
    if (e < g_partition_base || e >= g_heap_end) return fault("element slot outside the heap", off);
    if (block_kind(e) != kBlockElement) return fault("element slot not at a string element", off);
    // An element's block number is its index in the array, not a variable number; the array's
    // variable number is in kStrOwner.
    if (block_number(e) != i) return fault("string element with a wrong index", block_offset(e));
    if (block_u32(e, kStrOwner) != block_number(b)) return fault("string element with a wrong owner", block_offset(e));
    if (i >= count) return fault("string element in a spare slot", block_offset(e));
  }
  return {};
}

// The table is laid out as header, entries, free bytes, then the names packed against the block
// end. The stored positions are heap offsets, so they go stale when the block moves unless
// refresh_name_table_addresses rewrites them.
static std::string check_name_table(uint8_t* t, uint32_t off) {
  uint32_t size = block_size(t);
  uint32_t count = block_u32(t, kNameCount);
  uint32_t end = block_u32(t, kNameAreaEnd), lowest = block_u32(t, kNameLowest);
  if (block_u32(t, kNameEntries) != off + kNameHeaderSize) return fault("name entries not behind the header", off);
  if (end != off + size) return fault("name area not at the block end", off);
  if (lowest > end) return fault("name area inverted", off);
  uint32_t names = end - lowest;
  if (kNameHeaderSize + count * kNameEntrySize + block_u32(t, kNameFree) + names != size)
    return fault("name table free bytes wrong", off);
  if (block_u32(t, kNameCapacity) != size - kNameHeaderSize) return fault("name table capacity wrong", off);
  uint32_t total = 0;
  const uint8_t* prev = nullptr;
  uint32_t prev_len = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = name_table_entry(i);
    uint32_t len = name_entry_length(e);
    uint32_t dist = load_le32(e + 4);
    // The distance must cover the name's own length and stay within the name area: with 20 name
    // bytes, a 5-byte name may have a distance of 5 to 20.
    if (dist < len || dist > names) return fault("name outside the name area", off);
    total += len;
    const uint8_t* text = name_entry_text(e);
    // Equal names fail as well, so the order check also catches duplicates.
    if (prev && compare_names(prev, prev_len, text, len) >= 0) return fault("names out of order", off);
    prev = text;
    prev_len = len;
  }
  if (total != names) return fault("name bytes not packed", off);
  return {};
}

// Works in stages that rely on each other: the block walk proves sizes and contents, then each
// block is matched to its slot, each slot to its block, and last the string area to the value
// stack. Returns an empty string when all hold, else the first fault; it changes nothing.
std::string check_heap_consistency() {
  if (!g_var_table || !g_name_table) return "no variable or name table";
  // A slot of 0 means "no block": nothing a slot names may sit at offset 0.
  uint16_t first_kind = block_kind(g_partition_base);
  if (first_kind != kBlockVarTable && first_kind != kBlockNameTable && first_kind != kBlockFree)
    return "a variable's block at offset 0";
  uint64_t free_total = 0;
  bool saw_vt = false, saw_nt = false;
  std::vector<uint8_t*> blocks;
  for (uint8_t* b = g_partition_base; b < g_heap_end;) {
    uint32_t off = block_offset(b);
    uint32_t size = block_size(b);
    // Tested before anything steps by the size: a size of 0 would keep the walk on the same block
    // forever.
    if (size < kBlockHeaderSize || size % 4 || b + size > g_heap_end) return fault("bad block size", off);
    uint16_t kind = block_kind(b);
    switch (kind) {
      case kBlockFree: free_total += size; break;
      case kBlockVarTable:
        if (b != g_var_table) return fault("stray variable table", off);
        // The table has one 4-byte slot for each number from 0 to the highest, so a highest number
        // of 63 needs 64 slots, or 256 bytes behind kVarTableSlots.
        if ((block_u32(b, kVarTableHighest) + 1) * 4 + kVarTableSlots != size) return fault("variable table size", off);
        saw_vt = true;
        break;
      case kBlockNameTable: {
        if (b != g_name_table) return fault("stray name table", off);
        std::string r = check_name_table(b, off);
        if (!r.empty()) return r;
        saw_nt = true;
        break;
      }
      case kBlockString:
      case kBlockElement: {
        std::string r = check_string_block(b, off);
        if (!r.empty()) return r;
        break;
      }
      case kBlockNumArray:
      case kBlockStrArray: {
        std::string r = check_array_block(b, off);
        if (!r.empty()) return r;
        break;
      }
      case kBlockNumeric:
        if (size != kNumericBlockSize) return fault("numeric block size", off);
        break;
      case kBlockAlias:
        if (size != kAliasBlockSize) return fault("alias block size", off);
        break;
      case kBlockSaveList: break;
      default: return fault("unknown block kind", off);
    }
    if (kind != kBlockFree && kind != kBlockVarTable && kind != kBlockNameTable) blocks.push_back(b);
    b += size;
  }
  if (!saw_vt || !saw_nt) return "table outside the heap";
  // Free blocks are counted whole, headers included, and g_heap_free must count them the same way.
  if (free_total != g_heap_free) return "free byte count differs from the free blocks";
  // Every variable block is its variable's slot target, and every element is
  // reachable from its array.
  for (uint8_t* b : blocks) {
    if (block_kind(b) == kBlockElement) {
      uint8_t* array = variable_block(block_u32(b, kStrOwner));
      if (!array || block_kind(array) != kBlockStrArray || block_number(b) >= block_u32(array, kArrCount) ||
          string_element_block(array, block_number(b)) != b)
        return fault("string element its array does not hold", block_offset(b));
    } else if (variable_block(block_number(b)) != b) {
      return fault("block its variable slot does not hold", block_offset(b));
    }
  }
  std::set<uint32_t> listed = free_numbers();
  if (listed.count(0xFFFFFFFFu)) return "free-number list broken";
  // Without a current level no number is in use, so next is 0 and any filled slot is a fault.
  uint32_t next = g_cur_call_level ? level_next_number(g_cur_call_level) : 0;
  if (next > var_table_highest() + 1) return "variable table smaller than the numbers in use";
  for (uint32_t n = 1; n <= var_table_highest(); ++n) {
    uint32_t slot = var_slot(n);
    // A listed number's slot holds a link to another number, not a block offset, so it must not be
    // followed.
    if (listed.count(n)) continue;
    if (n >= next && slot != 0) return fault("slot in use beyond the next number", n);
    if (slot == 0) continue;
    uint8_t* b = block_at_offset(slot);
    if (b < g_partition_base || b >= g_heap_end) return fault("slot outside the heap", n);
    bool found = false;
    // An offset inside the heap may still point into the middle of a block. Comparing with the
    // walked blocks proves it is a block start before its header is read below.
    for (uint8_t* x : blocks) found = found || x == b;
    if (!found || block_number(b) != n || block_kind(b) == kBlockElement) return fault("slot not at its block", n);
  }
  if (g_string_floor < g_heap_end + kStringFloorGap) return "string floor too close to the heap";
  if (g_string_top < g_string_floor || g_string_top > g_string_end) return "string top out of range";
  uint32_t expect = partition_offset(g_string_floor);
  // The value stack grows downward, so this goes from the oldest cell to the newest. Their strings
  // must lie end to end from the floor: lengths 5 and 3 from offset 1000 need offsets 1000 and
  // 1005 and leave expect at 1008.
  for (ValueCell* c = g_eval_base - 1; c >= g_eval_top; --c) {
    if (!c->is_string()) continue;
    if (c->str_offset() != expect) return "string cell out of stack order";
    expect += c->str_length();
  }
  if (expect > partition_offset(g_string_top)) return "string cells past the string top";
  return {};
}
