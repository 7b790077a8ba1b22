// POS(: where, or how often, a string stands in a relation to the parts of
// another.
#include <cstring>

#include "engine/byte_primitives.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "functions/string_functions.h"
#include "functions/string_result.h"

namespace {

// Relation codes as the compiler writes them: the opcodes of the operators.
constexpr int32_t kRelEq = 0x54;
constexpr int32_t kRelGt = 0x55;
constexpr int32_t kRelNe = 0x56;
constexpr int32_t kRelLe = 0x57;
constexpr int32_t kRelGe = 0x58;
constexpr int32_t kRelLt = 0x59;

bool holds(int32_t relation, int cmp) {
  switch (relation) {
    case kRelEq: return cmp == 0;
    case kRelGt: return cmp > 0;
    case kRelNe: return cmp != 0;
    case kRelLe: return cmp <= 0;
    case kRelGe: return cmp >= 0;
    default: return cmp < 0;  // kRelLt
  }
}

// s1 against the part of s2 that starts at i, cut at s2's end; a cut part
// that agrees as far as it goes is the smaller.
int compare_with_part(const uint8_t* s1, uint32_t n1, const uint8_t* s2, uint32_t n2, uint32_t i) {
  const uint32_t part = n2 - i < n1 ? n2 - i : n1;
  const int c = compare_bytes(s1, s2 + i, part);
  if (c != 0) return c;
  return part < n1 ? 1 : 0;
}

}  // namespace

ValueCell* fn_pos(ValueCell* top) {
  const ValueCell* occ_cell = top;
  const ValueCell* step_cell = top + 1;
  const ValueCell* s2_cell = top + 2;
  const ValueCell* rel_cell = top + 3;
  ValueCell* s1_cell = top + 4;
  uint8_t* base = consumed_strings_base(top, 5);

  if (!s1_cell->is_string() || !s2_cell->is_string() || !is_integer_cell(*rel_cell)) {
    raise_error(kErrSyntax);
    return leave_integer(s1_cell, base, 0);
  }
  const int32_t relation = rel_cell->int_value();
  if (relation < kRelEq || relation > kRelLt) {
    // =ALL compiles into this place too, but has no meaning for a search.
    raise_error(kErrSyntax);
    return leave_integer(s1_cell, base, 0);
  }
  if (!is_integer_cell(*step_cell) || !is_integer_cell(*occ_cell)) {
    raise_error(kErrRange);
    return leave_integer(s1_cell, base, 0);
  }
  const int32_t step = step_cell->int_value();
  const int32_t occurrence = occ_cell->int_value();
  if (step == 0 || step > 32767 || step < -32767 || occurrence < 0 || occurrence > 32767) {
    raise_error(kErrRange);
    return leave_integer(s1_cell, base, 0);
  }

  const uint8_t* s1 = cell_string(*s1_cell);
  const uint8_t* s2 = cell_string(*s2_cell);
  const uint32_t n1 = s1_cell->str_length();
  const uint32_t n2 = s2_cell->str_length();
  if (n1 == 0 || n2 == 0) return leave_integer(s1_cell, base, 0);

  // One byte sought forward for its first place: a plain scan.
  if (n1 == 1 && step == 1 && occurrence == 1 && relation == kRelEq) {
    const uint8_t* hit = find_byte(s1[0], s2, n2);
    return leave_integer(s1_cell, base, hit ? static_cast<int32_t>(hit - s2) : 0);
  }

  int32_t found = 0;
  int32_t position = 0;
  if (step > 0) {
    // A part too short to hold s1 is never equal to it, so an equality
    // search stops where s1 no longer fits.
    const uint32_t last = relation == kRelEq ? (n2 >= n1 ? n2 - n1 : 0) : n2 - 1;
    if (!(relation == kRelEq && n2 < n1)) {
      for (uint32_t i = 0; i <= last; i += static_cast<uint32_t>(step)) {
        if (holds(relation, compare_with_part(s1, n1, s2, n2, i)) && ++found == occurrence) {
          position = static_cast<int32_t>(i) + 1;
          break;
        }
      }
    }
  } else {
    for (int64_t i = static_cast<int64_t>(n2) - 1; i >= 0; i += step) {
      if (holds(relation, compare_with_part(s1, n1, s2, n2, static_cast<uint32_t>(i))) && ++found == occurrence) {
        position = static_cast<int32_t>(i) + 1;
        break;
      }
    }
  }
  return leave_integer(s1_cell, base, occurrence == 0 ? found : position);
}
