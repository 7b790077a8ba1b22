// INSERT ARRAY and DELETE ARRAY add or remove elements along any of an
// array's dimensions, keeping the others' contents; PACK ARRAY turns a
// string array into one string and UNPACK ARRAY rebuilds it.
//
// Packed array text (big-endian numbers, at most 65000 bytes):
//   0      1  mode (bits 4-7: 0 plain, 1 compressed) and dimensions (bits 0-3;
//             the reader takes the low two bits)
//   1      8  per dimension: lower bound (signed 32) and upper bound
//   then      one item per element, last dimension fastest: a 16-bit length
//             and the bytes (in mode 1 the element's CompressedString); 0
//             for an empty or never-assigned element. A text that ends
//             early leaves the remaining elements empty.
#include <cstring>
#include <vector>

#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "functions/checksum_functions.h"
#include "statements/statement_table.h"
#include "statements/stmt_arrays.h"

namespace {

constexpr uint32_t kMaxElements = 65000;
constexpr uint32_t kMaxPackedText = 65000;
constexpr uint32_t kStringElementCost = 28;
constexpr uint32_t kNumericElementCost = 8;
constexpr uint8_t kModeCompressed = 1;


struct Shape {
  uint32_t dims = 0;
  int32_t lower[3] = {0, 0, 0};
  uint32_t size[3] = {1, 1, 1};
  uint32_t count() const { return size[0] * size[1] * size[2]; }
};

// The array block of a reference, or null (42 raised) when there is none.
uint8_t* array_of(const ValueCell& ref) {
  uint8_t* a = ref.kind() == kCellVarRef && ref.var_number() != 0 ? variable_block(ref.var_number()) : nullptr;
  if (a == nullptr || (block_kind(a) != kBlockNumArray && block_kind(a) != kBlockStrArray) ||
      block_u32(a, kArrDims) == 0) {
    raise_error(kErrSubscript);
    return nullptr;
  }
  return a;
}

Shape shape_of(const uint8_t* a) {
  Shape s;
  s.dims = block_u32(a, kArrDims);
  for (uint32_t d = 0; d < s.dims && d < 3; ++d) {
    s.lower[d] = static_cast<int32_t>(block_u32(a, kArrBounds + 8 * d));
    s.size[d] = block_u32(a, kArrBounds + 8 * d + 4) + 1;
  }
  return s;
}

void set_shape(uint8_t* a, const Shape& s) {
  for (uint32_t d = 0; d < s.dims; ++d) set_block_u32(a, kArrBounds + 8 * d + 4, s.size[d] - 1);
  set_block_u32(a, kArrDims, s.dims);
  set_block_u32(a, kArrMultipliers, s.dims == 2 ? s.size[1] : s.dims == 3 ? s.size[1] * s.size[2] : 0);
  set_block_u32(a, kArrMultipliers + 4, s.dims == 3 ? s.size[2] : 0);
}

// A string array's element blocks know their index: after a move they are
// told the new one.
void renumber_string_elements(uint8_t* a, uint32_t count) {
  if (block_kind(a) != kBlockStrArray) return;
  for (uint32_t i = 0; i < count; ++i)
    if (uint8_t* e = string_element_block(a, i)) put_le16(e + 2, static_cast<uint16_t>(i));
}

bool heap_elements(uint8_t op, uint16_t number, uint16_t kind, uint32_t at, uint32_t n) {
  g_valloc_op = op;
  g_valloc_type = kind;
  g_valloc_var = number;
  g_valloc_element = at;
  g_valloc_size = n;
  return heap_request();
}

// The old index of new element (i, j, k) when elements were inserted at
// start[d] (count[d] each), or -1 for a new element.
int64_t source_after_insert(const Shape& old, const uint32_t start[3], const uint32_t count[3], uint32_t i,
                            uint32_t j, uint32_t k) {
  const uint32_t at[3] = {i, j, k};
  uint32_t from[3];
  for (int d = 0; d < 3; ++d) {
    if (at[d] >= start[d] && at[d] < start[d] + count[d]) return -1;
    from[d] = at[d] < start[d] ? at[d] : at[d] - count[d];
  }
  return (static_cast<int64_t>(from[0]) * old.size[1] + from[1]) * old.size[2] + from[2];
}

// Rewrites the element slots of `a` from the saved old slots: new element
// n takes old element map[n] (-1: empty).
void rearrange(uint8_t* a, const std::vector<uint8_t>& old_slots, const std::vector<int64_t>& map) {
  const uint32_t esize = array_element_size(a);
  uint8_t* base = a + kArrElements;
  for (size_t n = 0; n < map.size(); ++n) {
    if (map[n] < 0)
      std::memset(base + n * esize, 0, esize);
    else
      std::memcpy(base + n * esize, old_slots.data() + static_cast<size_t>(map[n]) * esize, esize);
  }
}

int32_t insert_or_delete(ValueCell* top, bool insert) {
  // top: the array reference, then count and start of dimension 3, 2, 1.
  uint8_t* a = array_of(top[0]);
  if (a == nullptr) return 0;
  const uint16_t number = top[0].var_number();
  for (int i = 1; i <= 6; ++i)
    if (top[i].kind() != kCellInteger) return kErrRange;
  Shape old = shape_of(a);
  uint32_t start[3], count[3];
  for (int d = 0; d < 3; ++d) {
    const ValueCell& s = top[6 - 2 * d];
    const ValueCell& c = top[5 - 2 * d];
    start[d] = static_cast<uint32_t>(s.int_value() - (d < static_cast<int>(old.dims) ? old.lower[d] : 0));
    count[d] = static_cast<uint32_t>(c.int_value());
    if (count[d] > kMaxElements || start[d] > kMaxElements || start[d] + count[d] > kMaxElements) return kErrSubscript;
  }
  for (uint32_t d = old.dims; d < 3; ++d)
    if (start[d] != 0 || count[d] != 0) return kErrSubscript;
  const uint16_t kind = block_kind(a);
  Shape now = old;
  if (!insert) {
    for (uint32_t d = 0; d < old.dims; ++d)
      if (old.size[d] > 1 && start[d] + count[d] > old.size[d]) return kErrSubscript;
    for (uint32_t d = 0; d < old.dims; ++d)
      if (count[d] == old.size[d]) {
        // A whole dimension goes: so does the array.
        release_variable(number);
        return 0;
      }
    for (uint32_t d = 0; d < old.dims; ++d)
      if (start[d] + count[d] > old.size[d]) return kErrSubscript;
    for (int d = 0; d < 3; ++d) now.size[d] = old.size[d] - count[d];
  } else {
    const uint64_t two = static_cast<uint64_t>(old.size[1] + count[1]) * (old.size[0] + count[0]);
    if (two > kMaxElements || two * (old.size[2] + count[2]) > kMaxElements) return kErrSubscript;
    for (uint32_t d = 0; d < old.dims; ++d)
      if (old.size[d] > 1 && start[d] > old.size[d]) return kErrSubscript;
    for (int d = 0; d < 3; ++d) {
      if (start[d] > old.size[d]) start[d] = old.size[d];  // a one-element dimension grows at its end
      now.size[d] = old.size[d] + count[d];
    }
    const uint64_t growth = static_cast<uint64_t>(now.count()) - old.count();
    const uint64_t cost = growth * (kind == kBlockStrArray ? kStringElementCost : kNumericElementCost);
    if (cost > string_area_free()) return kErrMemory;
  }
  const uint32_t esize = array_element_size(a);
  const std::vector<uint8_t> old_slots(a + kArrElements, a + kArrElements + static_cast<size_t>(old.count()) * esize);
  if (insert) {
    // One request makes the room; nothing has changed when it fails.
    const uint32_t growth = now.count() - old.count();
    if (growth > 0 && !heap_elements(kHeapInsertElements, number, kind, old.count(), growth)) return 0;
    a = variable_block(number);
    std::vector<int64_t> map(now.count());
    size_t n = 0;
    for (uint32_t i = 0; i < now.size[0]; ++i)
      for (uint32_t j = 0; j < now.size[1]; ++j)
        for (uint32_t k = 0; k < now.size[2]; ++k) map[n++] = source_after_insert(old, start, count, i, j, k);
    rearrange(a, old_slots, map);
  } else {
    // The kept elements in their new order, then the deleted ones, which
    // the delete request at the end frees.
    std::vector<int64_t> map;
    std::vector<int64_t> dropped;
    for (uint32_t i = 0; i < old.size[0]; ++i)
      for (uint32_t j = 0; j < old.size[1]; ++j)
        for (uint32_t k = 0; k < old.size[2]; ++k) {
          const bool gone = (i >= start[0] && i < start[0] + count[0]) || (j >= start[1] && j < start[1] + count[1]) ||
                            (k >= start[2] && k < start[2] + count[2]);
          const int64_t from = (static_cast<int64_t>(i) * old.size[1] + j) * old.size[2] + k;
          (gone ? dropped : map).push_back(from);
        }
    map.insert(map.end(), dropped.begin(), dropped.end());
    rearrange(a, old_slots, map);
    renumber_string_elements(a, old.count());
    if (!dropped.empty() &&
        !heap_elements(kHeapDeleteElements, number, kind, now.count(), static_cast<uint32_t>(dropped.size())))
      return 0;
    a = variable_block(number);
  }
  renumber_string_elements(a, now.count());
  set_shape(a, now);
  return 0;
}

// The bytes of a string array's element i (empty when never assigned).
void element_bytes(uint8_t* a, uint32_t i, const uint8_t** bytes, uint32_t* length) {
  const uint8_t* e = string_element_block(a, i);
  *bytes = e != nullptr ? e + kStrBytes : nullptr;
  *length = e != nullptr ? block_u32(e, kStrLength) : 0;
}

int32_t build_packed_text(uint8_t* a, uint8_t mode, std::vector<uint8_t>* text) {
  const Shape s = shape_of(a);
  text->push_back(static_cast<uint8_t>(mode << 4 | s.dims));
  for (uint32_t d = 0; d < s.dims; ++d) {
    uint8_t b[8];
    put_be32(b, static_cast<uint32_t>(s.lower[d]));
    put_be32(b + 4, static_cast<uint32_t>(s.lower[d]) + s.size[d] - 1);
    text->insert(text->end(), b, b + 8);
  }
  std::vector<uint8_t> packed;
  for (uint32_t i = 0; i < s.count(); ++i) {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    element_bytes(a, i, &bytes, &length);
    if (mode == kModeCompressed && length > 0) {
      packed.clear();
      if (compress_bytes(bytes, length, kMaxPackedText, &packed) != 0) return kErrRecordTooLarge;
      bytes = packed.data();
      length = static_cast<uint32_t>(packed.size());
    }
    if (text->size() + 2 + length > kMaxPackedText) return kErrRecordTooLarge;
    uint8_t b[2];
    put_be16(b, static_cast<uint16_t>(length));
    text->insert(text->end(), b, b + 2);
    if (length > 0) text->insert(text->end(), bytes, bytes + length);
  }
  return 0;
}

}  // namespace

int32_t append_array_element(uint16_t number) {
  uint8_t* a = variable_block(number);
  if (a == nullptr || (block_kind(a) != kBlockNumArray && block_kind(a) != kBlockStrArray)) return kErrSubscript;
  Shape s = shape_of(a);
  if (s.dims != 1) return kErrAccess;
  if (static_cast<int64_t>(s.lower[0]) + s.size[0] > kMaxElements) return kErrAccess;
  const uint16_t kind = block_kind(a);
  if ((kind == kBlockStrArray ? kStringElementCost : kNumericElementCost) > string_area_free()) return kErrMemory;
  DeferredErrors deferred;
  if (!heap_elements(kHeapInsertElements, number, kind, s.count(), 1))
    return deferred.stored() != DeferredErrors::kNone ? deferred.stored() : kErrMemory;
  ++s.size[0];
  set_shape(variable_block(number), s);
  return 0;
}

ValueCell* stmt_insert_array(ValueCell* top) {
  ValueCell* result = top + 7;
  const int32_t error = insert_or_delete(top, g_stmt_code == kStmtInsertArray);
  if (error != 0) raise_error(error);
  return result;
}

ValueCell* stmt_pack_array(ValueCell* top) {
  // top: the mode (optional), the target reference with its subscript and
  // position cells below it, then the whole-array reference.
  ValueCell* target = top;
  uint8_t mode = 0;
  if (top->kind() != kCellVarRef) {
    if (top->kind() != kCellInteger || top->int_value() < 0 || top->int_value() > 1) {
      raise_error(kErrRange);
      return g_eval_base;
    }
    mode = static_cast<uint8_t>(top->int_value());
    target = top + 1;
  }
  ValueCell* array_ref = target + 1;
  while (array_ref < g_eval_base && array_ref->kind() != kCellVarRef) ++array_ref;
  if (array_ref >= g_eval_base) {
    raise_error(kErrSyntax);
    return g_eval_base;
  }
  ValueCell* result = array_ref + 1;
  uint8_t* a = array_of(*array_ref);
  if (a == nullptr) return result;
  if (block_kind(a) != kBlockStrArray) {
    raise_error(kErrVariableUsage);
    return result;
  }
  std::vector<uint8_t> text;
  if (const int32_t error = build_packed_text(a, mode, &text)) {
    raise_error(error);
    return result;
  }
  g_eval_top = target;
  ValueCell* value = push_string(text.data(), static_cast<uint32_t>(text.size()));
  if (value == target) return result;  // no room (deferred)
  stmt_let(value);
  g_eval_top = result;
  return result;
}

ValueCell* stmt_unpack_array(ValueCell* top) {
  // top: the whole-array reference; the packed text below it.
  const ValueCell ref = top[0];
  const ValueCell text_cell = top[1];
  ValueCell* result = top + 2;
  if (!text_cell.is_string()) {
    raise_error(kErrSyntax);
    return result;
  }
  if ((ref.ref_flags() & kRefString) == 0) {
    raise_error(kErrVariableUsage);
    return result;
  }
  // A copy: the text may be the array's own element, or move when the
  // heap grows.
  const std::vector<uint8_t> text(cell_string(text_cell), cell_string(text_cell) + text_cell.str_length());
  if (text.empty()) {
    raise_error(kErrStringSize);
    return result;
  }
  const uint32_t dims = text[0] & 0x03;
  const uint8_t mode = text[0] >> 4;
  if (dims == 0 || text.size() < 1 + 8 * dims) {
    raise_error(kErrStringSize);
    return result;
  }
  int32_t lower[3] = {0, 0, 0}, upper[3] = {0, 0, 0};
  bool bounded = false;
  for (uint32_t d = 0; d < dims; ++d) {
    lower[d] = static_cast<int32_t>(load_be32(text.data() + 1 + 8 * d));
    upper[d] = static_cast<int32_t>(load_be32(text.data() + 5 + 8 * d));
    bounded |= lower[d] != 0;
  }
  // Dimensioned anew as DIM does it, with the bounds when any is not 0.
  g_eval_top = result;
  for (uint32_t d = 0; d < dims; ++d) {
    if (bounded) push_integer(lower[d]);
    push_integer(upper[d]);
  }
  const uint16_t flags = static_cast<uint16_t>(kRefString | (dims << 7));
  ValueCell* dim_top = push_cell(make_var_ref_cell(flags, ref.var_number()));
  {
    StatementCodeKept kept;
    if (bounded)
      stmt_dim_bounds(dim_top);
    else
      stmt_dim(dim_top);
  }
  g_eval_top = result;
  if (g_deferred_error != 0 && g_deferred_error != kDeferArmed) return result;
  const uint16_t number = ref.var_number();
  uint8_t* a = variable_block(number);
  if (a == nullptr || block_kind(a) != kBlockStrArray) {
    raise_error(kErrSubscript);
    return result;
  }
  const uint32_t elements = shape_of(a).count();
  size_t at = 1 + 8 * dims;
  std::vector<uint8_t> expanded;
  for (uint32_t i = 0; i < elements && at < text.size(); ++i) {
    if (text.size() - at < 2) {
      raise_error(kErrStringSize);
      return result;
    }
    const uint32_t length = load_be16(text.data() + at);
    at += 2;
    if (text.size() - at < length) {
      raise_error(kErrStringSize);
      return result;
    }
    if (length == 0) continue;
    const uint8_t* bytes = text.data() + at;
    uint32_t n = length;
    at += length;
    if (mode == kModeCompressed) {
      expanded.clear();
      const int32_t r = expand_bytes(bytes, length, kMaxStringLength, &expanded);
      if (r != 0) {
        raise_error(r == kCompressFull ? kErrRecordTooLarge : r);
        return result;
      }
      bytes = expanded.data();
      n = static_cast<uint32_t>(expanded.size());
    }
    if (n > string_area_free()) {
      raise_error(kErrMemory);
      return result;
    }
    if (!assign_string_element(number, i, bytes, n)) return result;
  }
  return result;
}
