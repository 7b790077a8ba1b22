// The external date text of a field in the installation's date order.
#include "formats/field_date_text.h"

#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "formats/data_names.h"
#include "formats/field_values.h"
#include "formats/format_table.h"
#include "functions/date_functions.h"
#include "startup/ipl_lines.h"

namespace {

constexpr uint32_t kDateDayCount = 5;
constexpr uint32_t kDateDayNumber = 8;

[[noreturn]] void refuse() {
  raise_format_error(kErrInvalidDataValue);
  throw_error(kErrInvalidDataValue);
}

std::string text_of(const ValueCell& v) {
  if (v.is_string()) return std::string(reinterpret_cast<const char*>(cell_string(v)), v.str_length());
  return number_text_of(v);
}

bool has_fraction(const ValueCell& v) {
  if (v.kind() == kCellInteger) return false;
  if (v.kind() == kCellHundredths) return v.int_value() % 100 != 0;
  int64_t m = v.mantissa();
  for (int e = v.exponent(); e < 0; ++e) {
    if (m % 10 != 0) return true;
    m /= 10;
  }
  return false;
}

// The digits mask of a day-count field: a kind-8 field whose decimals fill
// it holds a time alone; a time is shown when the field carries one.
std::string day_count_mask(const uint8_t* d, uint32_t K, bool with_time) {
  const uint32_t P = field_precision(d), L = field_length(d);
  if (K == kDateDayNumber && P > 1 && P == L) return "HHMISS";
  std::string mask = configured_date_mask(false);
  if (with_time) mask += "HHMISS";
  return mask;
}

}  // namespace

bool convert_date_text(const uint8_t* d, const ValueCell& in, std::string* text, ValueCell* number) {
  const uint32_t K = field_date_kind(d);
  *number = in;
  text->clear();
  if (K >= 1 && K <= 3) {
    *text = text_of(in);
    if (text->size() == 6 || (K == 2 && text->size() == 8))
      apply_date_order(reinterpret_cast<uint8_t*>(text->data()), static_cast<uint32_t>(text->size()),
                       static_cast<int>(K), g_field_direction == 0 ? 0 : 1);
    return true;
  }
  if (K != kDateDayCount && K != kDateDayNumber) {
    *text = text_of(in);
    return in.is_string();
  }
  if (g_field_direction == 0) {
    // A day number becomes its digits; no date, six blanks.
    if (!in.is_numeric()) {
      *text = text_of(in);
      return true;
    }
    if (value_sign(&in) == 0) {
      text->assign(6, ' ');
      return true;
    }
    const uint32_t P = field_precision(d);
    const bool with_time = K == kDateDayNumber ? P > 1 : has_fraction(in);
    const std::string mask = day_count_mask(d, K, with_time);
    if (date_text_string(in, mask, text) != 0) refuse();
    return true;
  }
  if (!in.is_string()) return false;  // a day number as it stands
  std::string t = text_of(in);
  size_t from = t.find_first_not_of(' '), to = t.find_last_not_of(' ');
  t = from == std::string::npos ? std::string() : t.substr(from, to - from + 1);
  if (t.empty()) {
    *number = make_integer_cell(0);
    return false;
  }
  // Four-digit years are read in the installation's order as well, so
  // that the text FMT( or XML shows with option C reads back.
  std::string mask;
  if (t.size() == 8 || t.size() == 14) mask = std::string(configured_date_mask(true)) + (t.size() == 14 ? "HHMISS" : "");
  else mask = day_count_mask(d, K, t.size() == 12);
  ValueCell day = make_integer_cell(0);
  if (read_date_text(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()),
                     reinterpret_cast<const uint8_t*>(mask.data()), static_cast<uint32_t>(mask.size()), &day) != 0)
    refuse();
  *number = day;
  return false;
}

void store_date_field_text(const uint8_t* d, const std::string& text, uint8_t* dest, uint32_t length) {
  struct Storing {
    Storing() { g_field_direction = 1; }
    ~Storing() { g_field_direction = 0; }
    Storing(const Storing&) = delete;
    Storing& operator=(const Storing&) = delete;
  } storing;
  ScratchStrings scratch;
  const ValueCell* in = push_string(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  std::string shown;
  ValueCell number{};
  const ValueCell* stored =
      convert_date_text(d, *in, &shown, &number)
          ? push_string(reinterpret_cast<const uint8_t*>(shown.data()), static_cast<uint32_t>(shown.size()))
          : push_cell(number);
  value_to_field_bytes(d, *stored, dest, length);
}
