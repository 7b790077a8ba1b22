#include "engine/value_stack.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/binding_shape.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"

ValueCell* g_eval_limit = nullptr;
ValueCell* g_eval_base = nullptr;
ValueCell* g_eval_top = nullptr;

uint8_t* g_partition_base = nullptr;
uint32_t g_partition_size = 0;
uint8_t* g_heap_end = nullptr;
uint8_t* g_string_floor = nullptr;
uint8_t* g_string_top = nullptr;
uint8_t* g_string_end = nullptr;

namespace {
struct FreeBlock {
  void operator()(void* p) const { std::free(p); }
};
// calloc: the stack's deep guard and a large partition come zeroed from the
// system without the interpreter touching every page at start-up.
std::unique_ptr<ValueCell, FreeBlock> g_stack_block;
std::unique_ptr<uint8_t, FreeBlock> g_partition_block;
}  // namespace

void init_value_regions(uint32_t partition_bytes) {
  binding_shape_changed();
  // Zeroed: the sentinel reads as integer 0. Behind it lies a zeroed guard
  // as deep as a line can underflow the stack: code from a damaged program
  // file may pop operands it never pushed, and the statement boundary puts
  // the top back at the base.
  g_stack_block.reset();
  g_stack_block.reset(static_cast<ValueCell*>(std::calloc(kValueStackCells + kValueStackGuardCells, sizeof(ValueCell))));
  if (g_stack_block == nullptr) {
    // As a partition that cannot be had: the caller reports it.
    free_value_regions();
    return;
  }
  g_eval_limit = g_stack_block.get();
  g_eval_base = g_eval_limit + (kValueStackCells - 1);
  g_eval_top = g_eval_base;

  g_partition_block.reset();
  g_partition_block.reset(static_cast<uint8_t*>(std::calloc(partition_bytes ? partition_bytes : 1, 1)));
  g_partition_base = g_partition_block.get();
  if (g_partition_base == nullptr) {
    // No room: the caller reports it (the partition line says "Not enough
    // memory"); nothing points into a partition that is not there.
    g_partition_size = 0;
    g_heap_end = g_string_floor = g_string_top = g_string_end = nullptr;
    return;
  }
  g_partition_size = partition_bytes;
  g_heap_end = g_partition_base;
  g_string_end = g_partition_base + partition_bytes;
  g_string_floor = g_string_top = string_floor_above_heap();
}

void free_value_regions() {
  binding_shape_changed();
  g_stack_block.reset();
  g_partition_block.reset();
  g_eval_limit = g_eval_base = g_eval_top = nullptr;
  g_partition_base = g_heap_end = g_string_floor = g_string_top = g_string_end = nullptr;
  g_partition_size = 0;
}

ValueCell* push_cell_when_full() {
  raise_error(kErrMemory);
  return g_eval_top;
}

ValueCell* push_string_space(uint32_t n) {
  if (n > kMaxStringLength) {
    raise_error(kErrStringSize);
    return g_eval_top;
  }
  if (n > string_area_free() || g_eval_top <= g_eval_limit) {
    raise_error(kErrMemory);
    return g_eval_top;
  }
  ValueCell c{};
  c.b[0] = kCellString;
  c.set_str_length(static_cast<uint16_t>(n));
  c.set_str_offset(partition_offset(g_string_top));
  g_string_top += n;
  --g_eval_top;
  *g_eval_top = c;
  return g_eval_top;
}

ValueCell* push_string(const uint8_t* bytes, uint32_t n) {
  uint8_t* at = g_string_top;
  ValueCell* before = g_eval_top;
  ValueCell* top = push_string_space(n);
  // memmove: the source may be a string already in the area.
  if (top != before && n) std::memmove(at, bytes, n);
  return top;
}

void move_string_area_down() {
  uint8_t* new_floor = string_floor_above_heap();
  if (g_string_floor <= new_floor) return;
  uint8_t* old_floor = g_string_floor;
  uint8_t* old_top = g_string_top;
  uint32_t distance = static_cast<uint32_t>(old_floor - new_floor);
  uint32_t used = static_cast<uint32_t>(old_top - old_floor);
  // One move of the whole area: every string keeps its place relative to the
  // others, so each cell pointing into it moves by the same distance.
  if (used) std::memmove(new_floor, old_floor, used);
  uint32_t lo = partition_offset(old_floor), hi = partition_offset(old_top);
  for (ValueCell* c = g_eval_top; c < g_eval_base; ++c) {
    if (!c->is_string()) continue;
    uint32_t off = c->str_offset();
    if (off >= lo && off <= hi) c->set_str_offset(off - distance);
  }
  g_string_floor = new_floor;
  g_string_top = old_top - distance;
}
