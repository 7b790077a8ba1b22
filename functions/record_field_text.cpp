// PR3(: a field of a record as display text. The descriptor in the field
// item says where the bytes are and how they are stored (number types, the
// date kinds below); a layout of 4-byte entries {tag, u16 big-endian
// position, length} locates the field's display mask in a template.
// Date kinds: 1 "MMDDYY", 2 "YYMMDD" (a decade letter may replace the
// first digit: "A5" is the base year + 105), 3 "DDMMYY", 4 "YYDDD",
// 5 binary day number (four bytes: days after 31 December 1899, 0x80 0 0 0
// empty; longer: day number x 10000), 6 century and year bytes then "MMDD",
// 7 bytes year - 1900 + 1, month + 1, day + 1, 8 day number as text.
#include <cstring>
#include <string>

#include "engine/arithmetic.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "formats/field_display_width.h"
#include "functions/conversion_functions.h"
#include "functions/conversion_support.h"
#include "functions/date_functions.h"
#include "functions/field_codec.h"
#include "functions/record_field_values.h"
#include "functions/record_fields.h"
#include "functions/string_result.h"
#include "startup/ipl_lines.h"
#include "startup/prm_options.h"

namespace {

// pr3 compares this with g_stmt_code. A match makes it pad the text to the full width, format
// dates through their mask and treat blank dates differently.
constexpr uint8_t kStmtFprint = 91;

// Faults unwind as FieldFault to fn_pr3, which turns them into the error and an empty result.
[[noreturn]] void fault(int32_t n) { throw FieldFault{n}; }

std::string text_of(const ValueCell& c) {
  return std::string(reinterpret_cast<const char*>(cell_string(c)), c.str_length());
}

// Only the last two digits survive: 5 gives "05", 2024 gives "24". Four-digit years are therefore
// built from two calls, one with the year / 100 and one with the year % 100.
std::string two_digits(uint32_t v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + v / 10 % 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

std::string date_text_of(const ValueCell& day, const std::string& mask) {
  std::string text;
  const int r = date_text_string(day, mask, &text);
  if (r != 0) fault(r);
  return text;
}

// Date kinds to the text of their digits in the configured order.
std::string date_field_text(const FieldItem& x, uint32_t kind, const std::string& bytes) {
  const uint32_t dec = x.decimals_nibble();
  switch (kind) {
    case 1:
    case 2:
    case 3: {
      if (bytes.size() != 6) fault(kErrStringSize);
      std::string t = bytes;
      static const char kDecades[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
      if (kind == 2 && !(t[0] >= '0' && t[0] <= '9')) {
        const char* at = std::strchr(kDecades, t[0]);
        // strchr also matches the terminator of kDecades, so a zero byte has to be ruled out
        // separately. A character that is no digit or capital letter leaves the text as it is.
        if (at != nullptr && t[0] != 0) {
          const uint32_t year = g_prm_base_year + 10 * static_cast<uint32_t>(at - kDecades) +
                                static_cast<uint32_t>(t[1] - '0');
          // The year becomes four digits, so t grows from six to eight characters.
          // apply_date_order gets the new size, and pr3 later picks the mask by that length.
          t = two_digits(year / 100) + two_digits(year % 100) + t.substr(2);
        }
      }
      apply_date_order(reinterpret_cast<uint8_t*>(t.data()), static_cast<uint32_t>(t.size()), static_cast<int>(kind),
                       0);
      return t;
    }
    case 5:
    case 8: {
      ValueCell day;
      bool with_time;
      if (kind == 8) {
        day = number_of_text(bytes);
        with_time = dec > 1;
      } else {
        day = binary_number(bytes);
        if (bytes.size() == 4) {
          day = add_numbers(day, make_integer_cell(static_cast<int32_t>(kFourByteEpoch)));
        } else {
          // Longer values carry the time of day in their last four decimal digits, so dividing by
          // 10000 leaves whole days with the time as a fraction.
          day = scale_down(day, 4);
        }
        // A six-byte value shows a time only when scaling left something other than an integer
        // cell.
        with_time = bytes.size() == 6 && day.kind() != kCellInteger;
      }
      // The day-number kinds are formatted through the configured date mask. A kind 8 field whose
      // decimals nibble equals its length, and exceeds 1, is shown as a time alone.
      std::string mask = configured_date_mask(false);
      if (kind == 8 && dec > 1 && dec == x.field_length())
        mask = "HHMISS";
      else if (with_time)
        mask += "HHMISS";
      return date_text_of(day, mask);
    }
    case 6: {
      if (bytes.size() < 6) fault(kErrSubstring);
      const uint8_t century = static_cast<uint8_t>(bytes[0]), year = static_cast<uint8_t>(bytes[1]);
      std::string t = bytes.substr(2, 4);
      // The century is written only when it is not 19. Bytes 19, 99 and "1231" give "123199";
      // bytes 20, 5 and "0131" give "01312005".
      if (century != 19) t += two_digits(century);
      return t + two_digits(year);
    }
    case 7: {
      if (bytes.size() < 3) fault(kErrSubstring);
      const uint32_t y = static_cast<uint8_t>(bytes[0]);
      // Month and day are stored one higher than their value, so 4 and 16 mean March 15.
      const uint32_t m = static_cast<uint8_t>(bytes[1]) - 1u, d = static_cast<uint8_t>(bytes[2]) - 1u;
      std::string t = two_digits(m) + two_digits(d);
      // Years 1900 to 1999 take two digits, all others four. A year byte of 100 gives "99"; 125
      // gives 125 + 1899 = 2024, written "2024".
      if (y >= 1 && y - 1 < 100) return t + two_digits(y - 1);
      const uint32_t full = y + 1899;
      return t + two_digits(full / 100) + two_digits(full % 100);
    }
    default:
      return bytes;
  }
}

// Works in stages: cut the field's bytes out of the record, turn them into number or date text,
// find the mask, justify or mask the text, then fit it to the display width. The operands from the
// deepest up are item, record, layout and template.
ValueCell* pr3(ValueCell* top) {
  ValueCell* first = top + 3;
  uint8_t* base = consumed_strings_base(top, 4);
  if (!top[3].is_string() || !top[2].is_string() || !top[1].is_string() || !top[0].is_string())
    fault(kErrSubstring);
  const FieldItem x(cell_string(top[3]), top[3].str_length());
  // These are copies because the result is later written from base, where the consumed operand
  // strings lie.
  const std::string record = text_of(top[2]), layout = text_of(top[1]), templ = text_of(top[0]);
  const bool in_fprint = g_stmt_code == kStmtFprint;
  const uint32_t length = x.field_length(), offset = x.record_offset();
  // A field beyond the record has no text to show.
  if (static_cast<uint64_t>(offset) + length > record.size()) fault(kErrSubstring);
  std::string text = record.substr(offset, length);
  uint32_t kind = x.date_kind();
  const uint32_t type = x.type(), dec = x.decimals_nibble();
  const uint8_t tag = x.head(3);
  bool blank_in_fprint = false;
  // With this bit set the field's bytes skip conversion, mask and justification and go straight to
  // the width step at the end.
  if ((x.desc(4) & 0x80) == 0) {
    if (kind == 0 && !(type == 0 && dec == 0)) {
      ValueCell v = field_bytes_number(text, type);
      // The decimals nibble holds the number of places plus one. A nibble of 3 on these types
      // scales 12345 down by two places to 123.45.
      if ((type >= 3 && type <= 6) || type >= 10) v = scale_down(v, dec == 0 ? 0 : dec - 1);
      text = number_text(v);
    }
    if (kind != 0) {
      // A binary date is empty by its byte pattern rather than by blanks, so it is recognised
      // before date_field_text would convert it to a real day.
      const bool empty_binary = kind == 5 && ((text.size() == 4 && text == std::string("\x80\0\0\0", 4)) ||
                                              (text.size() == 6 && text == std::string(6, '\0')));
      if (all_blank(text) || empty_binary) {
        // Here the blank result must wait, because its length depends on the mask found further
        // down.
        if (in_fprint && kind != 4) {
          blank_in_fprint = true;
        } else {
          if (empty_binary) {
            text = text.size() == 4 ? std::string(6, ' ') : std::string();
          } else {
            // A blank field is widened from its stored length to that of its date text: four bytes
            // to 6 for kind 5, six to 8 for kind 6, three to 6 for kind 7.
            const uint32_t extra = kind == 5 && length == 4 ? 2 : kind == 6 ? 2 : kind == 7 ? 3 : 0;
            text += std::string(extra, ' ');
          }
          const size_t width = x.head(2);
          if (text.size() > width) text.resize(width);
          return conv_place_string(first, base, reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<uint32_t>(text.size()))
                     ? first
                     : first;
        }
      } else {
        text = date_field_text(x, kind, text);
      }
    }
    // The display mask of the field, from the layout.
    bool have_entry = false;
    std::string mask;
    if (layout.size() % 4 != 0) fault(kErrSubstring);
    // The first entry carrying the field's tag wins. Without one, have_entry stays false and no
    // mask applies.
    for (size_t e = 0; e + 4 <= layout.size(); e += 4) {
      if (static_cast<uint8_t>(layout[e]) != tag) continue;
      if (dec == 0 && kind == 0 && x.justification() != 4 && x.justification() != 5 && (x.desc(4) & 0x80) == 0)
        fault(kErrVariableUsage);
      const uint32_t pos = static_cast<uint8_t>(layout[e + 1]) << 8 | static_cast<uint8_t>(layout[e + 2]);
      const uint32_t len = static_cast<uint8_t>(layout[e + 3]);
      // Positions count from 1, so 0 is an error. Position 5 with length 8 takes template bytes 4
      // to 11, counted from 0.
      if (pos == 0 || pos - 1 + len > templ.size()) fault(kErrSubstring);
      mask = templ.substr(pos - 1, len);
      have_entry = true;
      break;
    }
    if (blank_in_fprint) {
      if (have_entry && mask.size() > text.size()) text = std::string(mask.size(), ' ');
    } else {
      if (have_entry && kind == 2) {
        if (text.size() == 6) {
          // Six digits have no century, so the first two mask characters go: "0000/00/00" becomes
          // "00/00/00".
          mask = mask.size() > 2 ? mask.substr(2, 8) : std::string();
        } else {
          mask = mask.substr(0, 10);
          if (g_date_format != 'Y' && mask.size() == 10) {
            // Unless the date format is 'Y', the four-digit year group moves to the end:
            // "0000/00/00" is cut to "00/00/00", gets "00" appended and ends as "00/00/0000".
            mask = mask.substr(2, 8) + "00";
            mask.replace(6, 4, "0000");
          }
        }
      } else if (have_entry && (kind == 6 || kind == 7)) {
        mask = mask.substr(0, text.size() == 6 ? 8 : 10);
      }
      // Without a mask a date is handled as plain text from here on, which also keeps the
      // delimiter replacement below from touching it.
      if (!have_entry) kind = 0;
      bool justified = false;
      // A number or decimal field that has a mask is not justified, since the mask lays it out.
      // Justifying first would also set justified and so skip the masking.
      if (x.justification() != 0 && !(kind == 0 && (type != 0 || dec != 0) && have_entry)) {
        text = justify_field_text(x, text);
        justified = true;
      }
      if ((dec != 0 && !justified) || (kind != 0 && have_entry && in_fprint)) {
        text = masked_number_text(number_of_text(text), have_entry ? mask : std::string());
        // Masks are written with '/', so the configured delimiter is put in only after formatting.
        // Kind 4 keeps its characters.
        if (g_date_delimiter != '/' && kind != 0 && kind != 4)
          for (char& c : text)
            if (c == '/') c = static_cast<char>(g_date_delimiter);
      }
    }
  }
  const size_t width = x.head(2);
  if (text.size() > width) text.resize(width);
  // Under this statement the field always fills its display width; elsewhere shorter text stays
  // short.
  if (in_fprint && text.size() < width) text.append(width - text.size(), ' ');
  if (!conv_place_string(first, base, reinterpret_cast<const uint8_t*>(text.data()),
                         static_cast<uint32_t>(text.size())))
    conv_empty_string(first, base);
  return first;
}

}  // namespace

ValueCell* fn_pr3(ValueCell* top) {
  ValueCell* first = top + 3;
  // Taken before pr3 runs, so that the fault path can still place the empty result where the
  // operands' strings began.
  uint8_t* base = consumed_strings_base(top, 4);
  try {
    return pr3(top);
  } catch (const FieldFault& f) {
    raise_error(f.number);
    conv_empty_string(first, base);
    return first;
  }
}
