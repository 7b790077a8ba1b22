// DIM: string lengths and array dimensions.
#include <vector>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "statements/statement_table.h"

namespace {

constexpr uint32_t kDimLimit[3] = {64999, 32500, 16250};
constexpr uint32_t kBoundSizeLimit[3] = {65000, 32500, 16250};
constexpr uint64_t kNumericArrayBytes = 524288;
constexpr uint64_t kStringArrayElements = 65000;

bool is_integer(const ValueCell& c) { return c.kind() == kCellInteger; }

// The length and fill of DIM A$(n) or DIM A$(n, F$), and of a string
// array's elements: n fill characters, a blank or the first character of
// F$ (the zero byte for an empty F$). False when n is out of range.
bool string_fill(const ValueCell* ref, uint32_t positions, std::vector<uint8_t>* bytes) {
  const ValueCell& n = ref[positions];
  if (!is_integer(n) || n.int_value() < 0 || n.int_value() > 65000) {
    raise_error(kErrRange);
    return false;
  }
  uint8_t fill = ' ';
  if (positions == 2) {
    const ValueCell& f = ref[1];
    if (f.is_string()) fill = f.str_length() ? cell_string(f)[0] : 0;
  }
  bytes->assign(static_cast<size_t>(n.int_value()), fill);
  return true;
}

bool dim_string(const ValueCell* ref, uint32_t positions) {
  std::vector<uint8_t> bytes;
  if (!string_fill(ref, positions, &bytes)) return false;
  return assign_string(ref->var_number(), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Checks the total size of the dimensions against the array limits.
bool total_fits(const uint32_t size[3], uint32_t dims, bool is_string) {
  uint64_t elements = 1;
  for (uint32_t i = 0; i < dims; ++i) {
    elements *= size[i];
    if (is_string ? elements > kStringArrayElements : elements * 8 > kNumericArrayBytes) return false;
  }
  return true;
}

ValueCell* dimension(ValueCell* top, bool bounds) {
  ValueCell* ref = top;
  const uint16_t flags = ref->ref_flags();
  const uint32_t dims = (flags & kRefSubscriptMask) >> 7;
  const uint32_t positions = (flags & kRefSubstringMask) >> 5;
  const bool is_string = (flags & kRefString) != 0;
  const uint32_t per_dim = bounds ? 2 : 1;
  ValueCell* result = ref + 1 + positions + dims * per_dim;
  if (dims == 0) {
    if (is_string && positions > 0) dim_string(ref, positions);
    return result;
  }
  int32_t lower[3] = {0, 0, 0};
  uint32_t highest[3] = {0, 0, 0}, size[3] = {0, 0, 0};
  // The dimension values lie below the length and fill, the last one first;
  // a bounded dimension is its upper bound with the lower one below it.
  for (uint32_t k = dims; k > 0; --k) {
    const uint32_t i = k - 1;
    const ValueCell* cell = ref + positions + (dims - i) * per_dim - (per_dim - 1);
    if (bounds) {
      const ValueCell& lo = cell[1];
      const ValueCell& hi = cell[0];
      if (!is_integer(lo) || !is_integer(hi) || lo.int_value() > hi.int_value() ||
          static_cast<int64_t>(hi.int_value()) - lo.int_value() + 1 > kBoundSizeLimit[i]) {
        raise_error(kErrRange);
        return result;
      }
      lower[i] = lo.int_value();
      size[i] = static_cast<uint32_t>(hi.int_value() - lo.int_value() + 1);
      highest[i] = size[i] - 1;
    } else {
      if (!is_integer(*cell) || cell->int_value() < 0 || static_cast<uint32_t>(cell->int_value()) > kDimLimit[i]) {
        raise_error(kErrRange);
        return result;
      }
      highest[i] = static_cast<uint32_t>(cell->int_value());
      size[i] = highest[i] + 1;
    }
  }
  if (!total_fits(size, dims, is_string)) {
    raise_error(kErrRange);
    return result;
  }
  std::vector<uint8_t> element;
  const bool filled = is_string && positions > 0;
  if (filled && !string_fill(ref, positions, &element)) return result;
  const uint16_t number = ref->var_number();
  if (!bounds && dims == 1 && highest[0] == 0 && variable_block(number) == nullptr) return result;
  if (!dimension_array(number, is_string, dims, lower, highest, ref->b[1] != 0) || !filled) return result;
  // With an element length every element is made at once.
  uint64_t count = 1;
  for (uint32_t i = 0; i < dims; ++i) count *= size[i];
  for (uint32_t i = 0; i < count; ++i) {
    if (!assign_string_element(number, i, element.data(), static_cast<uint32_t>(element.size()))) break;
  }
  return result;
}

}  // namespace

ValueCell* stmt_dim(ValueCell* top) { return dimension(top, false); }

// The next item of the list runs as plain DIM unless its own colon makes
// it bounded again.
ValueCell* stmt_dim_bounds(ValueCell* top) {
  g_stmt_code = kStmtDim;
  return dimension(top, true);
}
