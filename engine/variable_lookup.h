// The block of a variable by number, and the variable a name of the running
// program is bound to, inline for the hot paths that read a plain numeric
// variable on every pass (operand fetch, NEXT). They are the lookups
// variable_block and program_binding do in their own files.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/binding_shape.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_names.h"

inline uint8_t* variable_block_inline(uint32_t number) {
  if (g_var_table == nullptr || number > block_u32(g_var_table, kVarTableHighest)) return nullptr;
  const uint32_t slot = load_le32(g_var_table + kVarTableSlots + 4u * number);
  return slot != 0 ? block_at_offset(slot) : nullptr;
}

// The same checks as binding_count: a table that would pass the image's end
// binds nothing.
inline uint16_t program_binding_inline(uint16_t name_index) {
  const uint32_t handle = g_binding_handle != 0 ? g_binding_handle : g_cur_program;
  const uint8_t* image = handle == kMainProgramHandle ? g_main_program : program_image(handle);
  if (image == nullptr || name_index == 0) return 0;
  const uint64_t table = image_u32(image, kHdrVarTableOffset);
  const uint64_t count = image_u32(image, kHdrVarCount);
  if (table == 0 || name_index > count || table + 4 * count > image_u32(image, kHdrAllocatedSize)) return 0;
  return load_le16(image + table + 4u * (name_index - 1u)) & ~kNameKeepMark;
}

// The value of a numeric variable by number, pushed above `top` (which is
// g_eval_top); null when the number holds no numeric variable.
inline ValueCell* push_numeric_value(ValueCell* top, uint16_t number) {
  const uint8_t* block = variable_block_inline(number);
  if (block == nullptr || block_kind(block) != kBlockNumeric) return nullptr;
  ValueCell value;
  std::memcpy(value.b, block + kNumValue, 8);
  return push_onto(top, value);
}

// Stores value into numeric variable number when it holds a numeric
// variable the value fits (an integer variable takes integers only); false
// stores nothing, for assign_numeric to raise.
inline bool store_numeric_inline(uint16_t number, const ValueCell& value) {
  uint8_t* block = variable_block_inline(number);
  if (block == nullptr || block_kind(block) != kBlockNumeric) return false;
  if (block_u32(block, kNumInteger) != 0 && value.kind() != kCellInteger) return false;
  std::memcpy(block + kNumValue, value.b, 8);
  return true;
}

// A variable the operand fetch found by name: the program whose names it
// was found through, the name, the variable bound to it and that variable's
// block (null unless it is a numeric variable), under the binding shape of
// the search. A small table indexed by the name keeps the last ones found.
struct BoundName {
  uint64_t shape;
  uint64_t key;  // program handle << 16 | name number
  uint8_t* block;
  uint16_t number;
};
constexpr uint32_t kBoundNameEntries = 256;
extern BoundName g_bound_names[kBoundNameEntries];

// Searches the name in the program that binds it now and keeps what it
// found in its entry; null when the name is not bound.
const BoundName* find_bound_name(uint16_t name, uint64_t key);

// The kept entry of the name in the program that binds it now, searched
// again when the one kept is stale; null when the name is not bound.
[[gnu::always_inline]] inline const BoundName* bound_name(uint16_t name) {
  const uint32_t handle = g_binding_handle != 0 ? g_binding_handle : g_cur_program;
  const uint64_t key = static_cast<uint64_t>(handle) << 16 | name;
  const BoundName& e = g_bound_names[name % kBoundNameEntries];
  if (e.shape == g_binding_shape && e.key == key) return &e;
  return find_bound_name(name, key);
}

// The commonest operands, a bound numeric variable read for its value (the
// reference code at `p`), pushed as its value cell, and a bound numeric
// variable as the target of an assignment, pushed as its reference (`top`
// is g_eval_top); null
// when the reference is anything else, for push_variable_reference to take.
// `integer`: the reference of a "%" name. `mode` is the loop's mode (g_mode),
// passed in so that the loop's own copy folds the tests.
[[gnu::always_inline]] inline ValueCell* push_plain_variable(ValueCell* top, const uint8_t* p, bool integer, int mode) {
  const uint16_t flags = static_cast<uint16_t>(load_be16(p) & 0xFFE0);
  if ((flags & (kRefString | kRefSubscriptMask | kRefSubstringMask)) != 0 || mode == kLoopDryPass) return nullptr;
  const uint16_t name = static_cast<uint16_t>(load_be16(p + 1) & kVarRefNumberMask);
  const BoundName* bound = bound_name(name);
  if (bound == nullptr) return nullptr;
  if ((flags & kRefTarget) != 0 && mode != kLoopValues) {
    ValueCell cell = make_var_ref_cell(flags, bound->number);
    cell.b[1] = integer ? 1 : 0;
    return push_onto(top, cell);
  }
  const uint8_t* block = bound->block;
  if (block == nullptr || block_kind(block) != kBlockNumeric) return nullptr;
  ValueCell value;
  std::memcpy(value.b, block + kNumValue, 8);
  return push_onto(top, value);
}
