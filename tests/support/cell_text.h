// Numeric cells written as text in the generated fixtures: "I v" integer,
// "H v" hundredths, "D mantissa exponent" decimal.
#pragma once
#include <sstream>
#include <string>

#include "engine/value_cell.h"

inline ValueCell cell_from(const std::string& text) {
  std::istringstream in(text);
  std::string k;
  long long a = 0, b = 0;
  in >> k >> a;
  if (k == "I") return make_integer_cell(static_cast<int32_t>(a));
  if (k == "H") return make_hundredths_cell(static_cast<int32_t>(a));
  in >> b;
  return make_decimal_cell(a, static_cast<int>(b));
}
