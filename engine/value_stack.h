// The value stack and the string area. The stack is a block of 1500 cells
// growing downwards from g_eval_base to g_eval_limit; the string area lies at
// the top of the partition, above the variable heap, and grows upwards. The
// strings in the area belong to the string cells on the stack, in stack order.
//
// A string cell holds a 32-bit offset from g_partition_base; use
// partition_ptr / partition_offset to convert.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/value_cell.h"

constexpr uint32_t kValueStackCells = 1500;
// Cells behind the base: one per byte a line of code can hold.
constexpr uint32_t kValueStackGuardCells = 65536;
constexpr uint32_t kMaxStringLength = 65000;
constexpr uint32_t kStringFloorGap = 20;  // bytes between heap end and string floor

extern ValueCell* g_eval_limit;  // lowest cell of the block
extern ValueCell* g_eval_base;   // sentinel cell, deeper than every operand
extern ValueCell* g_eval_top;    // the cell pushed last (== g_eval_base when empty)

extern uint8_t* g_partition_base;
extern uint32_t g_partition_size;
extern uint8_t* g_heap_end;
extern uint8_t* g_string_floor;
extern uint8_t* g_string_top;
extern uint8_t* g_string_end;

inline uint8_t* partition_ptr(uint32_t offset) { return g_partition_base + offset; }
inline uint32_t partition_offset(const uint8_t* p) { return static_cast<uint32_t>(p - g_partition_base); }
inline uint8_t* cell_string(const ValueCell& c) { return partition_ptr(c.str_offset()); }

// Allocates the value stack and a partition of the given size (the heap
// starts empty at the partition base). Called by the partition line at
// start-up and by tests; a second call replaces the first.
void init_value_regions(uint32_t partition_bytes);
void free_value_regions();

// Empties the value stack and the string area (part of the statement reset).
// The string floor sits a fixed gap above the heap, but never past the
// partition end.
inline uint8_t* string_floor_above_heap() {
  const uint32_t room = static_cast<uint32_t>(g_string_end - g_heap_end);
  return room < kStringFloorGap ? g_string_end : g_heap_end + kStringFloorGap;
}
inline void reset_value_regions() {
  g_string_floor = g_string_top = string_floor_above_heap();
  g_eval_top = g_eval_base;
}

// The string area and value stack as they were, again on every way out.
class ScratchStrings {
 public:
  ScratchStrings() : top_(g_eval_top), strings_(g_string_top) {}
  ~ScratchStrings() {
    g_eval_top = top_;
    g_string_top = strings_;
  }
  ScratchStrings(const ScratchStrings&) = delete;
  ScratchStrings& operator=(const ScratchStrings&) = delete;

 private:
  ValueCell* top_;
  uint8_t* strings_;
};

// Pushes: each moves g_eval_top down one cell and returns it. Raise 33 when
// the stack or the string area is full, 46 for a string above 65000 bytes;
// under deferral nothing is written and the unchanged top is returned.
// Every operand goes through these, so the common case is inline.
ValueCell* push_cell_when_full();  // raises 33; the unchanged top under deferral
inline ValueCell* push_cell(const ValueCell& c) {
  if (g_eval_top <= g_eval_limit) return push_cell_when_full();
  --g_eval_top;
  *g_eval_top = c;
  return g_eval_top;
}
inline ValueCell* push_integer(int32_t v) { return push_cell(make_integer_cell(v)); }
// push_cell for a caller that keeps the top in a local (`top` is
// g_eval_top): g_eval_top is written, never read back, so pushes in a row do
// not wait on each other through memory.
inline ValueCell* push_onto(ValueCell* top, const ValueCell& c) {
  if (top <= g_eval_limit) {
    g_eval_top = top;
    return push_cell_when_full();
  }
  --top;
  *top = c;
  g_eval_top = top;
  return top;
}
// Copies n bytes into the string area; 46 when n > 65000, 33 when full.
ValueCell* push_string(const uint8_t* bytes, uint32_t n);
// Reserves n bytes at the string top for a string the caller fills.
ValueCell* push_string_space(uint32_t n);

// Cells that can still be pushed, and bytes left in the string area.
inline uint32_t value_stack_free_cells() { return static_cast<uint32_t>(g_eval_top - g_eval_limit); }
inline uint32_t string_area_free() { return static_cast<uint32_t>(g_string_end - g_string_top); }

// Moves the string area down to g_heap_end + 20 after the heap shrank,
// keeping every string cell on the stack pointing at its bytes.
void move_string_area_down();
