// LET: the assignment of one item, also the assignment routine of other
// executors.
#include <cstring>
#include <vector>

#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/plain_statement.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_lookup.h"
#include "engine/variables.h"
#include "formats/data_names.h"
#include "statements/statement_table.h"

namespace {

// The value's bytes leave the string area, unless the store made them the
// variable's own (a new block put where they stood, below the string floor).
void release_value_bytes(const ValueCell& value) {
  uint8_t* bytes = cell_string(value);
  if (bytes >= g_string_floor && bytes <= g_string_top) g_string_top = bytes;
}

// Rounds now what PRM NOROUND left unrounded while the value was computed.
void round_deferred(ValueCell* value) {
  if (!g_prm_noround || !g_rounding_deferred) return;
  g_rounding_deferred = 0;
  g_prm_noround = 0;
  round_to_precision(value);
  g_prm_noround = 1;
}

// The current value of the string (or string element) the reference names,
// pushed above `top` without its substring positions.
ValueCell* fetch_whole_string(ValueCell* ref, uint32_t subscripts, uint32_t positions) {
  for (uint32_t i = subscripts; i > 0; --i) push_cell(ref[positions + i]);
  const uint16_t flags = static_cast<uint16_t>(ref->ref_flags() & ~(kRefTarget | kRefSubstringMask));
  ValueCell* cell = push_cell(make_var_ref_cell(flags, ref->var_number()));
  return fetch_variable_value(cell);
}

// Every assignment but the plain numeric one that stmt_let stores itself,
// out of line: the common one then pays for none of its registers.
[[gnu::noinline]] ValueCell* let_other(ValueCell* top) {
  ValueCell value = *top;
  ValueCell* ref = top + 1;
  if (ref->kind() == kCellDataNameRef || ref->kind() == kCellFormatRef) return store_data_name_value(top);
  if (ref->kind() != kCellVarRef) {
    raise_error(kErrSyntax);
    return ref + 1;
  }
  const uint16_t flags = ref->ref_flags();
  const uint16_t number = ref->var_number();
  const uint32_t subscripts = (flags & kRefSubscriptMask) >> 7;
  const uint32_t positions = (flags & kRefSubstringMask) >> 5;
  const bool is_string = (flags & kRefString) != 0;
  ValueCell* result = ref + subscripts + positions + 1;
  g_eval_top = top;
  if (positions == 3 || is_string != value.is_string()) {
    raise_error(kErrSyntax);
    return result;
  }
  const uint8_t* value_bytes = is_string ? cell_string(value) : nullptr;
  const uint32_t value_length = is_string ? value.str_length() : 0;
  uint32_t index = 0;
  if (subscripts > 0) {
    const uint8_t* array = variable_block(number);
    if (array == nullptr) {
      raise_error(kErrSubscript);
      return result;
    }
    if (!array_element_index(array, ref + positions + subscripts, subscripts, &index)) return result;
  }
  if (!is_string) {
    round_deferred(&value);
    if (subscripts > 0) {
      assign_numeric_element(number, index, value);
    } else {
      assign_numeric(number, value);
    }
    g_eval_top = result;
    return result;
  }
  if (positions == 0) {
    if (subscripts > 0) {
      assign_string_element(number, index, value_bytes, value_length);
    } else {
      assign_string(number, value_bytes, value_length);
    }
    release_value_bytes(value);
    g_eval_top = result;
    return result;
  }
  // Substring: the region is overwritten, the string keeps its length.
  const ValueCell& start_cell = ref[positions];
  if (start_cell.kind() != kCellInteger || start_cell.int_value() < 1) {
    raise_error(kErrRange);
    return result;
  }
  const ValueCell* whole = fetch_whole_string(ref, subscripts, positions);
  if (g_deferred_error != 0 && g_deferred_error != kDeferArmed) return result;
  const uint32_t length = whole->str_length();
  const uint32_t start = static_cast<uint32_t>(start_cell.int_value());
  if (start > length + 1) {
    raise_error(kErrSubstring);
    return result;
  }
  uint32_t region = length + 1 - start;
  if (positions == 2) {
    const ValueCell& n = ref[1];
    if (n.kind() != kCellInteger || n.int_value() < 0) {
      raise_error(kErrRange);
      return result;
    }
    region = static_cast<uint32_t>(n.int_value());
    if (region > 0 && start + region - 1 > length) {
      raise_error(kErrSubstring);
      return result;
    }
  }
  if (region > 0) {
    std::vector<uint8_t> bytes(cell_string(*whole), cell_string(*whole) + length);
    const uint32_t copied = value_length < region ? value_length : region;
    std::memcpy(bytes.data() + start - 1, value_bytes, copied);
    std::memset(bytes.data() + start - 1 + copied, ' ', region - copied);
    if (subscripts > 0) {
      assign_string_element(number, index, bytes.data(), length);
    } else {
      assign_string(number, bytes.data(), length);
    }
  }
  release_value_bytes(value);
  g_eval_top = result;
  return result;
}

}  // namespace

ValueCell* stmt_let(ValueCell* top) {
  ValueCell* ref = top + 1;
  if (ref->kind() == kCellVarRef && (ref->ref_flags() & (kRefString | kRefSubscriptMask | kRefSubstringMask)) == 0 &&
      !top->is_string()) {
    // A plain numeric variable, the commonest assignment: stored here when
    // the variable is numeric, the value fits it and nothing is left to
    // round; otherwise let_other rounds and assign_numeric stores or raises.
    if (!(g_prm_noround && g_rounding_deferred) && store_numeric_inline(ref->var_number(), *top)) {
      // Plain only as the LET statement's own executor: the executors that
      // assign through this one leave more behind.
      g_plain_statement = g_stmt_code == kStmtLet ? 1 : 0;
      g_eval_top = ref + 1;
      return ref + 1;
    }
  }
  ValueCell* result = let_other(top);
  // Whatever an assignment it made on the way marked.
  g_plain_statement = 0;
  return result;
}
