#include "functions/record_field_values.h"

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/decimal_series.h"
#include "engine/value_stack.h"
#include "functions/conversion_functions.h"
#include "functions/field_codec.h"

namespace {

// Cells pushed for one call, and the string area, put back on both paths.
class Scratch {
 public:
  Scratch() : top_(g_eval_top), strings_(g_string_top) {}
  ~Scratch() {
    g_eval_top = top_;
    g_string_top = strings_;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  ValueCell* text(const std::string& s) {
    return push_string(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  }
  ValueCell* cell(const ValueCell& c) { return push_cell(c); }

 private:
  ValueCell* top_;
  uint8_t* strings_;
};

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
  Scratch s;
  s.text(text);
  return *fn_num(g_eval_top);
}

ValueCell binary_number(const std::string& bytes) {
  Scratch s;
  s.text(bytes);
  return *fn_dec(g_eval_top);
}

std::string binary_bytes(const ValueCell& v, uint32_t size) {
  Scratch s;
  s.cell(v);
  s.cell(make_integer_cell(static_cast<int32_t>(size)));
  return text_of(*fn_bin(g_eval_top));
}

std::string number_text(const ValueCell& v) {
  Scratch s;
  s.cell(v);
  return text_of(*fn_str(g_eval_top));
}

std::string masked_number_text(const ValueCell& v, const std::string& mask) {
  Scratch s;
  s.cell(v);
  s.text(mask);
  return text_of(*fn_str(g_eval_top));
}

ValueCell field_bytes_number(const std::string& bytes, uint32_t type) {
  Scratch s;
  s.text(bytes);
  s.cell(make_integer_cell(static_cast<int32_t>(type)));
  return *op_field_to_number(g_eval_top);
}

std::string field_number_bytes(const ValueCell& v, uint32_t type, uint32_t size) {
  Scratch s;
  s.cell(v);
  s.cell(make_integer_cell(static_cast<int32_t>(type)));
  s.cell(make_integer_cell(static_cast<int32_t>(size)));
  return text_of(*op_number_to_field(g_eval_top));
}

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
  integer_part_in_place(&pair[1]);
  return pair[1];
}
