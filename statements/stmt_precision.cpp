// PRECISION and FLOATING POINT: the decimal places numeric results are
// rounded to (127: not rounded). The working and the declared precision both
// take it; an error puts the working precision back to the declared one.
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_cell.h"
#include "statements/statement_table.h"

namespace {

constexpr int32_t kMostPlaces = 14;
constexpr int32_t kNoRounding = 127;

}  // namespace

ValueCell* stmt_precision(ValueCell* top) {
  const int32_t places = top->int_value();
  if (top->kind() != kCellInteger || ((places < 0 || places > kMostPlaces) && places != kNoRounding)) {
    raise_error(kErrRange);
    return top + 1;
  }
  g_precision = g_declared_precision = static_cast<int8_t>(places);
  return top + 1;
}

ValueCell* stmt_floating_point(ValueCell* top) {
  g_precision = g_declared_precision = kNoRounding;
  return top;
}
