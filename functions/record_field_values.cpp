/*
 * Runs conversions and decimal arithmetic on values held in C++ variables by putting them where
 * the engine's operators expect operands. The text and byte conversions push their arguments in
 * BASIC order, last on top, call the function on g_eval_top and copy the result out while a
 * ScratchStrings object is in scope. The arithmetic helpers use a local two-cell array instead,
 * right operand first, and read the result from the second cell. Addition and multiplication
 * borrow the shared g_precision and put it back afterwards.
 */
#include "functions/record_field_values.h"

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/decimal_series.h"
#include "engine/value_stack.h"
#include "functions/conversion_functions.h"
#include "functions/field_codec.h"

namespace {

ValueCell* push_text(const std::string& s) {
  return push_string(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

// A result that is not a string reads as empty text.
std::string text_of(const ValueCell& c) {
  if (!c.is_string()) return std::string();
  return std::string(reinterpret_cast<const char*>(cell_string(c)), c.str_length());
}

ValueCell power_of_ten(uint32_t places) {
  ValueCell p = make_decimal_cell(1, static_cast<int>(places));
  normalise_number(&p);
  return p;
}

}  // namespace

ValueCell number_of_text(const std::string& text) {
  ScratchStrings scratch;
  push_text(text);
  // The cell is copied into the return value before scratch is destroyed.
  return *fn_num(g_eval_top);
}

ValueCell binary_number(const std::string& bytes) {
  ScratchStrings scratch;
  push_text(bytes);
  return *fn_dec(g_eval_top);
}

std::string binary_bytes(const ValueCell& v, uint32_t size) {
  ScratchStrings scratch;
  push_cell(v);
  push_cell(make_integer_cell(static_cast<int32_t>(size)));
  return text_of(*fn_bin(g_eval_top));
}

std::string number_text(const ValueCell& v) {
  ScratchStrings scratch;
  push_cell(v);
  return text_of(*fn_str(g_eval_top));
}

std::string masked_number_text(const ValueCell& v, const std::string& mask) {
  ScratchStrings scratch;
  push_cell(v);
  push_text(mask);
  return text_of(*fn_str(g_eval_top));
}

ValueCell field_bytes_number(const std::string& bytes, uint32_t type) {
  ScratchStrings scratch;
  push_text(bytes);
  push_cell(make_integer_cell(static_cast<int32_t>(type)));
  return *op_field_to_number(g_eval_top);
}

std::string field_number_bytes(const ValueCell& v, uint32_t type, uint32_t size) {
  ScratchStrings scratch;
  push_cell(v);
  push_cell(make_integer_cell(static_cast<int32_t>(type)));
  push_cell(make_integer_cell(static_cast<int32_t>(size)));
  return text_of(*op_number_to_field(g_eval_top));
}

// The sum is formed at precision 127, so the program's own precision setting does not round it.
ValueCell add_numbers(const ValueCell& a, const ValueCell& b) {
  ValueCell pair[2] = {b, a};
  const int8_t saved = g_precision;
  g_precision = 127;
  op_add(pair);
  g_precision = saved;
  return pair[1];
}

ValueCell scale_down(const ValueCell& v, uint32_t places) {
  if (places == 0) return v;
  ValueCell pair[2] = {power_of_ten(places), v};
  // If the division fails, the value comes back unscaled. Normally 12345 with 2 places gives
  // 123.45.
  if (divide_numbers(pair, 127) != 0) return v;
  normalise_number(&pair[1]);
  return pair[1];
}

ValueCell scale_up(const ValueCell& v, uint32_t places) {
  ValueCell pair[2] = {power_of_ten(places), v};
  const int8_t saved = g_precision;
  g_precision = 127;
  op_mul(pair);
  g_precision = saved;
  // Surplus decimals are cut off, not rounded: 1.239 with 2 places gives 123.
  integer_part_in_place(&pair[1]);
  return pair[1];
}
