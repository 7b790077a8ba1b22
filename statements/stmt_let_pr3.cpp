// LET PR3(item, record$) = value: the inverse of PR3(. The value is encoded
// as the field's descriptor requires (number types through the record-field
// conversions, the date kinds of PR3() and copied into the record string
// in place, the rest of the field blank-filled; the record keeps its length.
#include <cstring>
#include <string>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "functions/date_functions.h"
#include "functions/record_field_values.h"
#include "functions/record_fields.h"
#include "startup/ipl_lines.h"
#include "startup/prm_options.h"
#include "statements/stmt_dates.h"

namespace {

// Ends the encoding at once: stmt_let_pr3 catches the FieldFault and hands its number to
// raise_error, so the record variable stays as it was.
[[noreturn]] void fault(int32_t n) { throw FieldFault{n}; }

std::string text_of(const ValueCell& c) {
  return std::string(reinterpret_cast<const char*>(cell_string(c)), c.str_length());
}

// Makes no check of its own: the n characters at `at` must exist and be digits, which callers
// establish with all_digits first.
int32_t digits_value(const std::string& s, size_t at, size_t n) {
  int32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
  return v;
}

// The bytes of a date value for its kind.
std::string encode_date(const FieldItem& x, uint32_t kind, std::string text) {
  const uint32_t length = x.field_length(), dec = x.decimals_nibble();
  const size_t expected = kind == 4 ? 5 : kind == 6 ? 8 : 6;
  // A blank date followed by one printable character counts as blank: for kind 1, six blanks and a
  // "/" become six blanks, which the length test below then accepts.
  if (text.size() == expected + 1 && all_blank(text.substr(0, expected)) && text.back() >= 0x20 && text.back() <= 0x7E)
    text.resize(expected);
  switch (kind) {
    case 1:
    case 3:
      if (text.size() != 6) fault(kErrStringSize);
      apply_date_order(reinterpret_cast<uint8_t*>(text.data()), 6, static_cast<int>(kind), 1);
      return text;
    case 2: {
      if (text.size() != 6 && text.size() != 8) fault(kErrStringSize);
      apply_date_order(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), 2, 1);
      if (text.size() == 6) return text;
      if (!all_digits(text.substr(0, 4))) fault(kErrVariableUsage);
      static const char kDecades[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
      const int32_t year = digits_value(text, 0, 4);
      // The year's distance from the base year selects the decade character. With a base year of
      // 1900, 2024 gives 124, so decade 12 is "C", the last digit is "4", and "20241231" becomes
      // "C41231".
      const int32_t from_base = year - static_cast<int32_t>(g_prm_base_year);
      // The alphabet has decades for 360 years from the base year.
      if (from_base < 0 || from_base > 359) fault(kErrRange);
      return std::string(1, kDecades[from_base / 10]) + static_cast<char>('0' + year % 10) + text.substr(4);
    }
    case 6:
    case 7: {
      // Blank text passes through before the digit test; an empty value becomes a blank field of
      // the kind's own width.
      if (all_blank(text) && !text.empty()) return text;
      if (text.empty()) return std::string(kind == 6 ? 6 : 3, ' ');
      if ((text.size() != 6 && text.size() != 8) || !all_digits(text)) fault(kErrStringSize);
      const int32_t month = digits_value(text, 0, 2), day = digits_value(text, 2, 2);
      const bool four = text.size() == 8;
      const int32_t year = four ? digits_value(text, 4, 4) : digits_value(text, 4, 2);
      // Century and year go in as two binary bytes ahead of the first four digits: "12312024"
      // gives 20, 24, "1231". With six digits the century is taken as 19.
      if (kind == 6) {
        std::string out(2, '\0');
        out[0] = static_cast<char>(four ? year / 100 : 19);
        out[1] = static_cast<char>(year % 100);
        return out + text.substr(0, 4);
      }
      std::string out(3, '\0');
      // Each part is stored one higher than its value. The remainder makes 99 and 1999 the same
      // year byte, 100; 2024 gives 125, and December 31 gives 13 and 32.
      out[0] = static_cast<char>(year % 1900 + 1);
      out[1] = static_cast<char>(month + 1);
      out[2] = static_cast<char>(day + 1);
      return out;
    }
    case 5:
    case 8: {
      // Stays zero for a blank text, which the test after the parsing turns into the field's empty
      // form.
      ValueCell day = make_integer_cell(0);
      if (!all_blank(text)) {
        const bool with_time = (kind == 8 && dec > 1) || (kind == 5 && length == 6);
        std::string mask = configured_date_mask(false);
        // Eight digits carry the whole year.
        if (text.size() == 8 || text.size() == 14) mask.replace(mask.find("YY"), 2, "YYYY");
        // A field that is all decimals has no room for a day, so only a time is read and the date
        // mask is dropped.
        if (kind == 8 && dec > 1 && dec == length) {
          mask = "HHMISS";
        } else if (with_time) {
          mask += "HHMISS";
          if (text.size() == 6 || text.size() == 8) text += "000000";  // midnight
        }
        const int r = read_date_text(reinterpret_cast<const uint8_t*>(text.data()),
                                     static_cast<uint32_t>(text.size()),
                                     reinterpret_cast<const uint8_t*>(mask.data()),
                                     static_cast<uint32_t>(mask.size()), &day);
        if (r != 0) fault(r);
      }
      // Covers blank text and text that reads as day zero alike. The four-byte form has its own
      // empty pattern, because blanks there would be read as a binary number.
      if (day.kind() == kCellInteger && day.int_value() == 0) {
        if (kind == 5 && length == 4) return std::string("\x80\0\0\0", 4);
        return std::string(length, ' ');
      }
      if (kind == 5) {
        if (length == 4) {
          // The four-byte form holds the distance from kFourByteEpoch, so the day must be an
          // integer above it. Another value gets one conversion through scale_up before it is
          // refused.
          if (day.kind() != kCellInteger || day.int_value() <= kFourByteEpoch) {
            const ValueCell whole = scale_up(day, 0);
            if (whole.kind() != kCellInteger || whole.int_value() <= kFourByteEpoch) fault(kErrRange);
            day = whole;
          }
          return binary_bytes(make_integer_cell(day.int_value() - kFourByteEpoch), 4);
        }
        return binary_bytes(scale_up(day, 4), length);
      }
      // The point takes one of the field's own positions: length 8 with 2 decimals gives
      // "000000.0", length 6 with 6 decimals gives ".00000", and length 6 with none stays
      // "000000".
      std::string mask(length, '0');
      if (length - dec < 2)
        mask[0] = '.';
      else if (length >= 7)
        mask[6] = '.';
      return masked_number_text(day, mask);
    }
    default:
      return text;
  }
}

std::string encode_value(const FieldItem& x, const ValueCell& value) {
  const uint32_t kind = x.date_kind(), type = x.type(), dec = x.decimals_nibble();
  // A date kind takes precedence over the number type, and a numeric value is encoded from its
  // text.
  if (kind != 0) return encode_date(x, kind, value.is_string() ? text_of(value) : number_text(value));
  if (type == 0 && dec == 0) return value.is_string() ? text_of(value) : number_text(value);
  ValueCell number = value.is_string() ? number_of_text(text_of(value)) : value;
  // For these types the decimals nibble is one more than the scale: 3 scales by 2, while 0 and 1
  // both scale by 0. Other types go on unscaled.
  if (((type >= 3 && type <= 6) || type >= 10) && dec > 1) number = scale_up(number, dec - 1);
  else if ((type >= 3 && type <= 6) || type >= 10) number = scale_up(number, 0);
  return field_number_bytes(number, type, x.field_length());
}

}  // namespace

// Reads the whole record, replaces one field in a copy and assigns the copy back. From `top` the
// cells are the value, the reference, its subscripts and the item; the result lies behind them, on
// a field fault too.
ValueCell* stmt_let_pr3(ValueCell* top) {
  const ValueCell value = top[0];
  ValueCell* ref = top + 1;
  const uint16_t flags = ref->kind() == kCellVarRef ? ref->ref_flags() : 0;
  const uint32_t subscripts = (flags & kRefSubscriptMask) >> 7;
  ValueCell* item_cell = ref + subscripts + 1;
  ValueCell* result = item_cell + 1;
  try {
    if (ref->kind() != kCellVarRef || (flags & kRefSubstringMask) != 0 || ref->var_number() == 0)
      fault(kErrStringSize);
    if (!item_cell->is_string()) fault(kErrSubstring);
    const std::string item_bytes = text_of(*item_cell);
    const FieldItem x(reinterpret_cast<const uint8_t*>(item_bytes.data()), static_cast<uint32_t>(item_bytes.size()));
    const uint16_t number = ref->var_number();
    // The record's current text, read as a plain reference would be.
    uint8_t* const strings = g_string_top;
    g_eval_top = top;
    // Pushed last to first, so the copies lie in the same order as behind the original reference.
    for (uint32_t i = subscripts; i > 0; --i) push_cell(ref[i]);
    ValueCell* whole = fetch_variable_value(
        push_cell(make_var_ref_cell(static_cast<uint16_t>(flags & ~kRefTarget), number)));
    // Copied out before the two stack tops are put back, since the fetched bytes may lie in the
    // string area given up there.
    std::string record = whole->is_string() ? text_of(*whole) : std::string();
    g_eval_top = top;
    g_string_top = strings;
    const uint32_t length = x.field_length(), offset = x.record_offset();
    // Summed in 64 bits so that a large offset cannot wrap past the test. Offset 78 with length 4
    // needs 82 bytes and fails on a record of 80.
    if (static_cast<uint64_t>(offset) + length > record.size()) fault(kErrStringSize);
    std::string bytes = encode_value(x, value);
    // Cut or filled to exactly the field's length, so the replacement cannot shift the fields
    // behind it.
    if (bytes.size() > length) bytes.resize(length);
    bytes.append(length - bytes.size(), ' ');
    record.replace(offset, length, bytes);
    g_eval_top = top;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(record.data());
    if (subscripts == 0) {
      assign_string(number, data, static_cast<uint32_t>(record.size()));
    } else {
      uint32_t index = 0;
      const uint8_t* array = variable_block(number);
      if (array == nullptr) fault(kErrSubscript);
      // When no element index results, nothing is stored and the statement still drops its
      // operands.
      if (array_element_index(array, ref + subscripts, subscripts, &index))
        assign_string_element(number, index, data, static_cast<uint32_t>(record.size()));
    }
  } catch (const FieldFault& f) {
    raise_error(f.number);
  }
  g_eval_top = result;
  return result;
}
