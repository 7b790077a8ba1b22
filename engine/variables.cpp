/*
 * Creates, reads, assigns, dimensions and clears variables, each reached by a number whose slot
 * leads to a heap block. Heap work is asked for by filling the g_valloc_* variables and calling
 * heap_request; a request or a compaction can move blocks, so a pointer to a block may be stale
 * afterwards. Fetches take a reference on top of the value stack, with its substring and subscript
 * cells beneath, and put the value into the deepest of these cells, whose address they return as
 * the new top. An error may be deferred instead of thrown, so failing paths still return false, 0
 * or a harmless value.
 */
#include "engine/variables.h"

#include <cstring>
#include <vector>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/heap_internal.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_lookup.h"
#include "engine/variable_names.h"

// When nonzero, a substring outside its string gives an IF statement a harmless value instead of
// an error.
uint8_t g_prm_if47 = 0;
// Starts above the zero of the unused entries, which then never match.
uint64_t g_binding_shape = 1;
// Names 256 apart share an entry, such as 5 and 261; the key tells them apart, and the later
// search overwrites the earlier.
BoundName g_bound_names[kBoundNameEntries];

// Reads the binding through the current program, so key must have been built from the same handle,
// as bound_name does. An unbound name is not kept and is searched again on each use.
const BoundName* find_bound_name(uint16_t name, uint64_t key) {
  const uint16_t number = program_binding_inline(name);
  if (number == 0) return nullptr;
  uint8_t* block = variable_block_inline(number);
  BoundName& e = g_bound_names[name % kBoundNameEntries];
  e.shape = g_binding_shape;
  e.key = key;
  e.block = block != nullptr && block_kind(block) == kBlockNumeric ? block : nullptr;
  e.number = number;
  return &e;
}

namespace {

bool if47_applies() { return g_prm_if47 != 0 && g_stmt_code == kStmtIf; }
// Marks a number as being made for the lifetime of the object.
struct FreshNumber {
  explicit FreshNumber(uint32_t n) : saved(g_fresh_number) { g_fresh_number = n; }
  ~FreshNumber() { g_fresh_number = saved; }
  FreshNumber(const FreshNumber&) = delete;
  FreshNumber& operator=(const FreshNumber&) = delete;
  uint32_t saved;
};
}  // namespace

static bool is_integer_cell(const ValueCell& c) { return c.kind() == kCellInteger; }

static ValueCell empty_string_cell() {
  ValueCell c{};
  c.b[0] = kCellString;
  c.set_str_length(0);
  c.set_str_offset(partition_offset(g_string_top));
  return c;
}

// ---------------------------------------------------------------------------
// Numbers and creation

uint16_t new_variable_number() {
  uint8_t* level = g_cur_call_level;
  uint32_t n = level_next_number(level);
  if (n > 0xFFFF) {
    raise_error(kErrMemory);
    return 0;
  }
  set_level_next_number(level, n + 1);
  if (n > var_table_highest()) {
    FreshNumber fresh(n);
    g_valloc_op = kHeapResize;
    g_valloc_type = kBlockVarTable;
    g_valloc_var = 0;
    if (!heap_request()) return 0;  // the number was given back
  }
  return static_cast<uint16_t>(n);
}

static void free_variable(uint16_t number) {
  uint8_t* b = variable_block(number);
  g_valloc_op = kHeapFree;
  g_valloc_type = b ? block_kind(b) : static_cast<uint16_t>(kBlockString);
  g_valloc_var = number;
  g_valloc_release = 1;
  heap_request();
}

uint16_t create_variable(const uint8_t* name, uint32_t length, uint16_t flags, bool integer) {
  uint8_t* level = g_cur_call_level;
  uint16_t number;
  // A free number's slot holds the next free number instead of a block offset. With head 12 and
  // slot 12 holding 9, number 12 is taken, 9 becomes the head and slot 12 is zeroed so that it
  // reads as having no block.
  uint32_t head = level_free_head(level);
  if (head != 0) {
    number = static_cast<uint16_t>(head);
    set_level_free_head(level, var_slot(head));
    set_var_slot(head, 0);
  } else {
    number = new_variable_number();
    if (number == 0) return 0;
  }
  FreshNumber fresh(number);
  if ((flags & kRefSubscriptMask) == 0) {
    g_valloc_op = kHeapAllocate;
    g_valloc_type = (flags & kRefString) ? kBlockString : kBlockNumeric;
    g_valloc_var = number;
    g_valloc_size = 0;
    g_valloc_integer = integer ? 1 : 0;
    if (!heap_request()) return 0;  // the number was released
  }
  if (at_outermost_level()) {
    bool ok = false;
    // insert_variable_name can fail by throwing or by returning false; either way the number and
    // its block must go back, as no name would lead to them.
    try {
      ok = insert_variable_name(name, length, number);
    } catch (const BasicError&) {
      free_variable(number);
      throw;
    }
    if (!ok) {
      free_variable(number);
      return 0;
    }
  }
  return number;
}

void release_variable(uint16_t number) {
  if (number < kFirstUserVariable) return;
  // The name goes first, so that it is not left pointing to a number already up for reuse.
  remove_variable_name(number);
  free_variable(number);
}

// ---------------------------------------------------------------------------
// Subscripts and substrings

bool array_element_index(const uint8_t* array, const ValueCell* deepest, uint32_t count, uint32_t* index) {
  uint32_t dims = block_u32(array, kArrDims);
  if (dims == 0 || count != dims) {
    raise_error(kErrSubscript);
    return false;
  }
  // Row-major position: with highest offsets 2 and 3 and lower bounds 1, element (2,3) has offsets
  // 1 and 2 and the multiplier 4, giving 1 * 4 + 2 = 6.
  uint64_t at = 0;
  for (uint32_t d = 0; d < dims; ++d) {
    const ValueCell& c = *(deepest - d);
    if (!is_integer_cell(c)) {
      raise_error(kErrRange);
      return false;
    }
    int64_t lower = static_cast<int32_t>(block_u32(array, kArrBounds + 8 * d));
    int64_t highest = block_u32(array, kArrBounds + 8 * d + 4);
    int64_t rel = static_cast<int64_t>(c.int_value()) - lower;
    if (rel < 0 || rel > highest) {
      raise_error(kErrSubscript);
      return false;
    }
    // Only two multipliers are stored, as the last dimension counts single elements.
    uint64_t mult = d + 1 == dims ? 1 : block_u32(array, kArrMultipliers + 4 * d);
    at += static_cast<uint64_t>(rel) * mult;
  }
  *index = static_cast<uint32_t>(at);
  return true;
}

// kEmpty is the out-of-range case that IF lets pass without an error; kFailed means the error has
// been raised.
enum class Range { kOk, kEmpty, kFailed };

// The part of a string of `length` bytes that the substring positions name
// (start at `start_cell`, the length cell just above it when `with_length`).
static Range substring_range(const ValueCell* start_cell, bool with_length, uint32_t length, uint32_t* from,
                             uint32_t* count) {
  const ValueCell& s = *start_cell;
  if (!is_integer_cell(s) || s.int_value() < 1) {
    raise_error(kErrRange);
    return Range::kFailed;
  }
  int64_t start = s.int_value();
  int64_t n = 0;
  if (with_length) {
    const ValueCell& l = *(start_cell - 1);
    if (!is_integer_cell(l) || l.int_value() < 0) {
      raise_error(kErrRange);
      return Range::kFailed;
    }
    n = l.int_value();
  }
  // A start one past the end is still inside and selects nothing. For a string of 5 bytes, start 3
  // with length 3 fits (2 + 3 = 5), length 4 does not, and start 6 is the last valid one.
  bool inside = start <= static_cast<int64_t>(length) + 1;
  if (inside && with_length) inside = start - 1 + n <= length;
  if (!inside) {
    if (if47_applies()) return Range::kEmpty;
    raise_error(kErrSubstring);
    return Range::kFailed;
  }
  *from = static_cast<uint32_t>(start - 1);
  *count = with_length ? static_cast<uint32_t>(n) : length - *from;
  return Range::kOk;
}

// ---------------------------------------------------------------------------
// Fetching

struct RefShape {
  uint16_t number;
  bool is_string;
  uint32_t subscripts;
  uint32_t positions;  // substring cells
  bool whole_array;
  // The first cell pushed for the reference; the value overwrites it, which drops the cells above
  // it.
  ValueCell* deepest;
};

static RefShape shape_of(ValueCell* top) {
  RefShape r{};
  uint16_t flags = top->ref_flags();
  r.number = top->var_number();
  r.is_string = (flags & kRefString) != 0;
  r.subscripts = (flags & kRefSubscriptMask) >> 7;
  uint32_t sub = (flags & kRefSubstringMask) >> 5;
  // One subscript together with substring code 3 marks a reference to an entire array, which
  // brings no subscript cell.
  r.whole_array = r.subscripts == 1 && sub == 3;
  if (r.whole_array) r.subscripts = 0;
  r.positions = sub == 1 ? 1 : sub == 2 ? 2 : 0;
  // The stack grows towards lower addresses. With two subscripts and two positions, the subscripts
  // are at top + 4 and top + 3, the start at top + 2 and the length at top + 1.
  r.deepest = top + r.subscripts + r.positions;
  return r;
}

static ValueCell* harmless(const RefShape& r) {
  *r.deepest = r.is_string ? empty_string_cell() : make_integer_cell(0);
  return r.deepest;
}

static uint64_t string_room_left() { return static_cast<uint64_t>(g_string_end - g_string_top); }

// The string block a fetch reads: the variable's, or the element's (null for
// an element that was never assigned).
static uint8_t* string_source(const RefShape& r, uint32_t index) {
  uint8_t* b = variable_block(r.number);
  if (r.subscripts == 0) return b;
  return string_element_block(b, index);
}

static ValueCell* fetch_string(const RefShape& r) {
  uint32_t index = 0;
  uint8_t* b = variable_block(r.number);
  if (r.subscripts > 0) {
    if (!b || block_kind(b) != kBlockStrArray) {
      raise_error(kErrSubscript);
      return harmless(r);
    }
    if (!array_element_index(b, r.deepest, r.subscripts, &index)) return harmless(r);
    b = string_element_block(b, index);
  } else if (b && block_kind(b) != kBlockString) {
    raise_error(kErrVariableUsage);
    return harmless(r);
  }
  uint32_t length = b ? block_u32(b, kStrLength) : 0;
  uint32_t from = 0, count = length;
  if (r.positions) {
    Range range = substring_range(r.deepest - r.subscripts, r.positions == 2, length, &from, &count);
    if (range != Range::kOk) return harmless(r);
  }
  if (count > 0) {
    bool compacted = false;
    if (r.subscripts > 0 && string_room_left() <= static_cast<uint64_t>(block_size(b)) + 1024) {
      compact_heap(kCompactTrim);
      compacted = true;
    }
    // Below this margin a compaction is tried, at most once per fetch; the error follows only when
    // the string itself does not fit. For 100 bytes that means compacting at 613 left and failing
    // below 100.
    if (string_room_left() <= static_cast<uint64_t>(count) + 513 && !compacted) {
      compact_heap(kCompactTrim);
      compacted = true;
    }
    if (string_room_left() < count) {
      raise_error(kErrMemory);
      return harmless(r);
    }
    // A compaction moves blocks: the source is found again.
    if (compacted) b = string_source(r, index);
  }
  ValueCell c{};
  c.b[0] = kCellString;
  c.set_str_length(static_cast<uint16_t>(count));
  c.set_str_offset(partition_offset(g_string_top));
  if (count) std::memcpy(g_string_top, b + kStrBytes + from, count);
  g_string_top += count;
  *r.deepest = c;
  return r.deepest;
}

static ValueCell* fetch_number(const RefShape& r) {
  uint8_t* b = variable_block(r.number);
  if (r.subscripts > 0) {
    if (!b || block_kind(b) != kBlockNumArray) {
      raise_error(kErrSubscript);
      return harmless(r);
    }
    uint32_t index = 0;
    if (!array_element_index(b, r.deepest, r.subscripts, &index)) return harmless(r);
    // The index is complete before this write, which replaces the first subscript with the value.
    std::memcpy(r.deepest->b, b + kArrElements + 8 * index, 8);
    return r.deepest;
  }
  if (!b) return harmless(r);
  if (block_kind(b) != kBlockNumeric) {
    raise_error(kErrVariableUsage);
    return harmless(r);
  }
  std::memcpy(r.deepest->b, b + kNumValue, 8);
  return r.deepest;
}

ValueCell* fetch_variable_value(ValueCell* top) {
  RefShape r = shape_of(top);
  if (r.whole_array) {
    raise_error(kErrSubscript);
    return harmless(r);
  }
  return r.is_string ? fetch_string(r) : fetch_number(r);
}

ValueCell* read_missing_variable(ValueCell* top) {
  RefShape r = shape_of(top);
  if (r.subscripts > 0 || r.whole_array) {
    raise_error(kErrSubscript);
    return harmless(r);
  }
  if (r.positions) {
    const ValueCell& s = *r.deepest;
    if (!is_integer_cell(s) || s.int_value() < 1 || s.int_value() > 32767) {
      raise_error(kErrRange);
      return harmless(r);
    }
    if (r.positions == 2) {
      const ValueCell& l = *(r.deepest - 1);
      if (!is_integer_cell(l) || l.int_value() < 0 || l.int_value() > 32767) {
        raise_error(kErrRange);
        return harmless(r);
      }
    }
    // Valid positions still find no string to cut, so this fails even for start 1, unless the IF
    // exception applies.
    if (!if47_applies()) raise_error(kErrSubstring);
    return harmless(r);
  }
  if (g_var_notset_err) raise_error(kErrUninitialized);
  return harmless(r);
}

// ---------------------------------------------------------------------------
// Arrays

bool dimension_array(uint16_t number, bool is_string, uint32_t dims, const int32_t lower[3],
                     const uint32_t highest[3], bool integer) {
  uint16_t kind = is_string ? kBlockStrArray : kBlockNumArray;
  uint32_t esize = is_string ? 4 : 8;
  uint64_t count = 1;
  // highest is the size less one, so {2, 3} gives 3 * 4 = 12 elements, or 96 bytes for numbers.
  for (uint32_t d = 0; d < dims; ++d) count *= highest[d] + 1ull;
  if (dims == 0) count = 0;
  uint64_t bytes = count * esize;
  if (bytes > 0x7FFFFFFFu) {
    raise_error(kErrRange);
    return false;
  }
  uint8_t* b = variable_block(number);
  if (b && block_kind(b) != kind) {
    g_valloc_op = kHeapFree;
    g_valloc_type = block_kind(b);
    g_valloc_var = number;
    g_valloc_release = 0;
    if (!heap_request()) return false;
    b = nullptr;
  }
  g_valloc_type = kind;
  g_valloc_var = number;
  g_valloc_integer = integer ? 1 : 0;
  if (b) {
    // Re-dimensioned in place: the old elements (and element blocks) go.
    g_valloc_op = kHeapClearValue;
    if (!heap_request()) return false;
    // A block that is already big enough is kept when the array shrinks, and the surplus becomes
    // spare elements.
    if (block_size(b) - kArrElements < bytes) {
      g_valloc_op = kHeapResize;
      g_valloc_size = static_cast<uint32_t>(bytes);
      if (!heap_request()) return false;
    }
  } else {
    g_valloc_op = kHeapAllocate;
    g_valloc_size = static_cast<uint32_t>(bytes);
    if (!heap_request()) return false;
  }
  b = variable_block(number);
  set_block_u32(b, kArrDims, dims);
  for (uint32_t d = 0; d < 3; ++d) {
    set_block_u32(b, kArrBounds + 8 * d, d < dims ? static_cast<uint32_t>(lower[d]) : 0);
    set_block_u32(b, kArrBounds + 8 * d + 4, d < dims ? highest[d] : 0);
  }
  uint32_t size2 = dims >= 2 ? highest[1] + 1 : 0;
  uint32_t size3 = dims >= 3 ? highest[2] + 1 : 0;
  // Each multiplier is the product of the sizes of the later dimensions: sizes 3, 4 and 5 give 20
  // and 5.
  set_block_u32(b, kArrMultipliers, dims == 2 ? size2 : dims == 3 ? size2 * size3 : 0);
  set_block_u32(b, kArrMultipliers + 4, dims == 3 ? size3 : 0);
  set_block_u32(b, kArrCount, static_cast<uint32_t>(count));
  set_block_u32(b, kArrSpare, (block_size(b) - kArrElements) / esize - static_cast<uint32_t>(count));
  set_block_u32(b, kArrInteger, integer ? 1 : 0);
  return true;
}

// ---------------------------------------------------------------------------
// Storing

static bool inside_partition(const uint8_t* p) { return p >= g_partition_base && p < g_string_end; }

bool assign_numeric(uint16_t number, const ValueCell& value) {
  if (store_numeric_inline(number, value)) return true;
  // The store tells only that it failed, so the block is examined again: a numeric one can have
  // refused only a non-integer value for an integer variable.
  const uint8_t* b = variable_block_inline(number);
  raise_error(!b || block_kind(b) != kBlockNumeric ? kErrVariableUsage : kErrRange);
  return false;
}

bool assign_numeric_element(uint16_t number, uint32_t index, const ValueCell& value) {
  uint8_t* b = variable_block(number);
  if (!b || block_kind(b) != kBlockNumArray || index >= block_u32(b, kArrCount)) {
    raise_error(kErrSubscript);
    return false;
  }
  if (block_u32(b, kArrInteger) && !is_integer_cell(value)) {
    raise_error(kErrRange);
    return false;
  }
  std::memcpy(b + kArrElements + 8 * index, value.b, 8);
  return true;
}

// Makes the string block hold `length` bytes (growing or creating it) and
// copies them in; the source is copied aside first when the heap may move it.
static bool store_string_bytes(uint16_t kind, uint16_t number, uint32_t index, uint8_t* b, const uint8_t* bytes,
                               uint32_t length) {
  std::vector<uint8_t> saved;
  // Capacity decides, not the current length, so a shorter string reuses the block. An element
  // without a block gets one even for an empty string.
  if (!b || length > block_u32(b, kStrCapacity)) {
    if (inside_partition(bytes)) {
      saved.assign(bytes, bytes + length);
      bytes = saved.data();
    }
    g_valloc_op = b ? kHeapResize : kHeapAllocate;
    g_valloc_type = kind;
    g_valloc_var = number;
    g_valloc_element = index;
    g_valloc_size = length;
    if (!heap_request()) return false;
    b = g_valloc_block;
  }
  // The source may lie in this same block when nothing had to grow, so the two ranges can overlap.
  if (length) std::memmove(b + kStrBytes, bytes, length);
  set_block_u32(b, kStrLength, length);
  return true;
}

bool assign_string(uint16_t number, const uint8_t* bytes, uint32_t length) {
  if (length > kMaxStringLength) {
    raise_error(kErrStringSize);
    return false;
  }
  uint8_t* b = variable_block(number);
  if (!b || block_kind(b) != kBlockString) {
    raise_error(kErrVariableUsage);
    return false;
  }
  return store_string_bytes(kBlockString, number, 0, b, bytes, length);
}

bool assign_string_element(uint16_t number, uint32_t index, const uint8_t* bytes, uint32_t length) {
  if (length > kMaxStringLength) {
    raise_error(kErrStringSize);
    return false;
  }
  uint8_t* a = variable_block(number);
  if (!a || block_kind(a) != kBlockStrArray || index >= block_u32(a, kArrCount)) {
    raise_error(kErrSubscript);
    return false;
  }
  return store_string_bytes(kBlockElement, number, index, string_element_block(a, index), bytes, length);
}

// Returns a copy. A wrong number, a bad index and an unassigned element all give an empty string
// without an error, so a caller cannot tell them from an empty value.
std::string string_element_value(uint16_t number, uint32_t index) {
  uint8_t* a = variable_block(number);
  if (!a || block_kind(a) != kBlockStrArray || index >= block_u32(a, kArrCount)) return std::string();
  const uint8_t* e = string_element_block(a, index);
  if (e == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(e + kStrBytes), block_u32(e, kStrLength));
}

// These numbers are fixed and do not come from new_variable_number, and no name is entered for
// them here. Highest index 1 makes two elements and 19 makes twenty.
void create_builtin_variables() {
  const int32_t lower[3] = {0, 0, 0};
  for (uint16_t n : {2, 4}) {
    g_valloc_op = kHeapAllocate;
    g_valloc_type = kBlockString;
    g_valloc_var = n;
    g_valloc_size = 0;
    heap_request();
  }
  const uint32_t two[3] = {1, 0, 0}, twenty[3] = {19, 0, 0};
  for (uint16_t n : {3, 7, 8}) dimension_array(n, true, 1, lower, two, false);
  dimension_array(5, true, 1, lower, twenty, false);
  dimension_array(6, false, 1, lower, twenty, false);
}

// ---------------------------------------------------------------------------
// CLEAR

static bool global_keeps_block(uint16_t number) {
  // Decides whether a name starting with ] survives in the runtime table: it does when its block
  // is a string or an array, not when it is numeric or has no block.
  uint8_t* b = variable_block(number);
  return b && block_kind(b) != kBlockNumeric;
}

// At the outermost level the runtime names are cleared first, together with their variables, and
// the second pass then unbinds them. In a CALLed program only the second pass runs and has to free
// the blocks itself. A keep mark protects a variable for one CLEAR, since it is removed on the
// way.
void clear_variables() {
  bool outermost = at_outermost_level();
  if (outermost) {
    uint32_t i = 0;
    while (i < name_table_count()) {
      uint8_t* e = name_table_entry(i);
      uint16_t raw = name_entry_number(e);
      uint16_t number = raw & ~kNameKeepMark;
      if (raw & kNameKeepMark) {
        put_le16(e, number);
        ++i;
        continue;
      }
      const uint8_t* text = name_entry_text(e);
      if (name_entry_length(e) > 0 && text[0] == ']' && global_keeps_block(number)) {
        ++i;
        continue;
      }
      // The following entry moves into position i, so i stays where it is and the count is read
      // again.
      remove_name_entry(i);
      free_variable(number);
    }
  }
  uint8_t* image = current_program_image();
  uint32_t bindings = binding_count(image);
  uint16_t first = level_first_number(g_cur_call_level);
  for (uint32_t i = 0; i < bindings; ++i) {
    uint16_t raw = binding_number(image, i);
    if (raw == 0) continue;
    if (raw & kNameKeepMark) {
      set_binding_number(image, i, raw & ~kNameKeepMark);
      continue;
    }
    uint32_t length = 0;
    const uint8_t* name = binding_name(image, i, &length);
    // Bindings are judged by the name alone: after the leading ], a final $ or [ keeps them.
    if (name && length > 0 && name[0] == ']' && (name[length - 1] == '$' || name[length - 1] == '[')) continue;
    // A number below the level's first was not made by this level, so its value is cleared but its
    // number and binding remain.
    if (raw < first) {
      uint8_t* b = variable_block(raw);
      if (!b) continue;
      g_valloc_op = kHeapClearValue;
      g_valloc_type = block_kind(b);
      g_valloc_var = raw;
      heap_request();
      continue;
    }
    set_binding_number(image, i, 0);
    if (!outermost) {
      uint8_t* b = variable_block(raw);
      if (!b) continue;
      g_valloc_op = kHeapFree;
      g_valloc_type = block_kind(b);
      g_valloc_var = raw;
      g_valloc_release = 0;
      heap_request();
    }
  }
}
