// FMD(, FMT( and ATR( over the record formats.
#include "functions/format_functions.h"

#include <cstring>
#include <vector>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "formats/data_names.h"
#include "formats/field_display_width.h"
#include "formats/field_values.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "functions/conversion_functions.h"
#include "startup/ipl_lines.h"

namespace {

constexpr uint32_t kMaxOccurrence = 32767;
// ATR( selectors run from 0 to 29; fn_atr refuses anything from this number up before
// format_attribute sees it.
constexpr int32_t kSelectors = 30;

// A field number or occurrence: an integer not above the limit. A negative
// one would wrap to another field or occurrence, so it is refused too.
uint32_t small_integer(const ValueCell& c, uint32_t limit) {
  // The kind is tested first, so int_value() is read from integer cells alone.
  if (c.kind() != kCellInteger || c.int_value() > static_cast<int32_t>(limit) || c.int_value() < 0)
    throw_error(kErrRange);
  return static_cast<uint32_t>(c.int_value());
}

std::string text_of(const ValueCell& c) {
  // The length is passed along, so NUL bytes inside the string are kept.
  return std::string(reinterpret_cast<const char*>(cell_string(c)), c.str_length());
}

std::string number(int64_t v) { return std::to_string(v); }

// The field's display mask or widened width (selectors 24-26).
std::string display_attribute(const uint8_t* d, int32_t selector, bool from_fmt) {
  uint32_t S = field_type(d), K = field_date_kind(d), C = field_class(d), L = field_length(d);
  uint32_t dec = field_precision(d);
  // The precision is one more than the decimal places: 3 means two places. A numeric type with 0
  // stored counts as 1, no places, so that dec - 1 below cannot wrap.
  if (S != 0 && dec == 0) dec = 1;
  const int32_t W = field_display_width(L, S, K, dec);
  const bool text = S == 0 && dec == 0;
  // Plain text has no mask, so selectors 25 and 26 give an empty string, which fn_fmt takes as
  // "show the value unformatted".
  if (selector != 24 && text && (K == 0 || K == 4) && C != 4 && C != 5) return "";
  if (selector == 24 && (text || K == 8)) return number(W);
  if (C == 4) return selector == 24 ? number(W) : "### 000-0000";
  if (C == 5) return selector == 24 ? number(W) : "000-00-0000";
  std::string mask;
  if (K == 2) {
    mask = (from_fmt && g_date_format != 'Y') ? "00/00/0000" : "0000/00/00";
    // The mask is cut from the right to the display width: with W = 8, "00/00/0000" becomes
    // "00/00/00".
    mask.resize(static_cast<size_t>(W) < mask.size() ? static_cast<size_t>(W) : mask.size());
  } else if ((K == 5 || K == 8) && from_fmt) {
    // Without from_fmt, kinds 5 and 8 leave the mask empty here and are described as plain numbers
    // further down.
    mask = (K == 8 && dec == L) ? "00:00:00" : "00/00/00 00:00:00";
    if (L == 4) mask.resize(8);
  } else if (K != 0 && K != 5 && K != 8) {
    mask = "00/00/0000";
    mask.resize(static_cast<size_t>(W) < mask.size() ? static_cast<size_t>(W) : mask.size());
  }
  if (!mask.empty()) {
    // The masks above are written with '/', which is exchanged here for the delimiter in force.
    // The colons of a time stay.
    if (g_date_delimiter != '/')
      for (char& ch : mask)
        if (ch == '/') ch = static_cast<char>(g_date_delimiter);
    return selector == 24 ? number(W) : mask;
  }
  // Kinds 5 and 8 that got no date mask are treated as numbers: 8 without a sign, 5 as an unsigned
  // whole number when four bytes long and otherwise as a signed number with four decimals.
  if (K == 8) S = 1;
  if (K == 5) {
    if (L == 4) S = 4, dec = 1;
    else S = 3, dec = 5;
  }
  const bool is_signed = !(S == 1 || S == 4 || S == 11 || S == 12);
  // The digits left of the point are what remains of the width after the decimals, the point and
  // the sign. A signed field with W = 10 and dec = 3 has 10 - 2 - 1 - 1 = 6, and so one separator.
  const int32_t n = W - static_cast<int32_t>(dec - 1) - (dec > 1 ? 1 : 0) - (is_signed ? 1 : 0);
  int32_t separators = (selector != 25 && n > 3) ? (n - 1) / 3 : 0;
  // The separators are not part of W and are added here, giving 11 in that example.
  if (selector == 24) return number(W + separators);
  std::string m;
  if (is_signed) m = "-";
  // The tail is built from the right: "-", then "00-", then ".00-".
  if (dec > 1) m = std::string(dec - 1, '0') + m, m = "." + m;
  std::string places;
  for (int32_t i = 0; i < n; ++i) {
    // Digits are put in front from right to left, with a comma before every third one. Six digits
    // give "###,###", and with the tail "###,###.00-"; selector 25 has no separators and gives
    // "######.00-".
    if (i > 0 && i % 3 == 0 && separators > 0) {
      places = "," + places;
      --separators;
    }
    // Class 3 uses "0" positions, which show leading zeros where "#" would leave them blank.
    places = (C == 3 ? "0" : "#") + places;
  }
  return places + m;
}

const int kListOfSelector[8] = {0, 7, 2, 3, 4, 5, 6, 1};  // selector 8 + i -> sublist

}  // namespace

NamedField resolve_named_field(const ValueCell& name_cell, uint32_t field_number, bool field_required) {
  if (!name_cell.is_string()) throw_error(kErrRange);
  // Works on a copy of the name, so the result stays valid when a caller later overwrites the
  // name's bytes on the string stack.
  std::string name = text_of(name_cell);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.empty() || (name[0] != '#' && name[0] != '%')) throw_error(kErrUndefinedFormat);
  // The name splits before the point, and both parts keep their lead character: "#CUST.NAME" gives
  // "#CUST" and ".NAME". The length limits below therefore count the '#' or '%' and the point.
  const size_t dot = name.find('.');
  const std::string format = name.substr(0, dot);
  const std::string data = dot == std::string::npos ? std::string() : name.substr(dot);
  if (format.size() < 4 || format.size() > 9) throw_error(kErrParameter);
  if (dot != std::string::npos && (data.size() < 2 || data.size() > 21)) throw_error(kErrParameter);
  // A field is chosen by data name or by number, not by both.
  if (!data.empty() && field_number != 0) throw_error(kErrParameter);
  if (field_required && data.empty() && field_number == 0) throw_error(kErrParameter);
  // The view flags stay set after return, and also when the lookup below fails; the functions of
  // this file clear them through ViewReset.
  g_view_percent = name[0] == '%' ? 1 : 0;
  g_view_ampersand = 0;
  NamedField r;
  r.format = find_format_named(reinterpret_cast<const uint8_t*>(format.data()), static_cast<uint32_t>(format.size()));
  if (r.format == nullptr) throw_error(kErrUndefinedFormat);
  if (!data.empty()) {
    r.data_name = true;
    const int n = find_format_field(r.format, reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<uint32_t>(data.size()));
    // Field numbers start at 1, so 0 from the search means that the data name is not in the
    // format.
    if (n == 0) throw_error(kErrUndefinedDataName);
    r.field = static_cast<uint32_t>(n);
  } else {
    // Number 0 passes and stands for the format as a whole; callers that need a field must test
    // for it.
    if (field_number > r.format->field_count) throw_error(kErrUndefinedDataName);
    r.field = field_number;
  }
  return r;
}

std::string format_attribute(FormatRecord* f, uint32_t field, int32_t selector, bool from_fmt) {
  const int view = current_view();
  // Image and text lists are stored per view, so the view flags must be set, as
  // resolve_named_field does, before this call.
  const std::vector<uint8_t>& image = f->lists[kListImage + view];
  if (field == 0) {
    switch (selector) {
      case 0: return number(f->field_count);
      case 4: {
        // One item per field; an occurring field marked "Y" is an item per
        // occurrence, as its link's position table counts its columns.
        std::string layout;
        auto put = [&layout](uint32_t off, uint32_t len) {
          // An item is four bytes, offset then length, high byte first: offset 258 and length 10
          // give 01 02 00 0A.
          const char e[4] = {static_cast<char>(off >> 8), static_cast<char>(off), static_cast<char>(len >> 8),
                             static_cast<char>(len)};
          layout.append(e, 4);
        };
        for (uint32_t n = 1; n <= f->field_count; ++n) {
          const uint8_t* d = format_field(f, n);
          // Offsets are counted from 1 at the start of the image, unlike selector 20, which counts
          // from 0.
          const uint32_t off = field_offset(d) - f->image_start + 1, count = field_occurrences(f, n);
          const uint8_t* occurs = field_occurs(d) ? occurs_entry(f, n) : nullptr;
          if (occurs != nullptr && occurs[2] == 'Y') {
            // Three occurrences of five bytes at offset 11 give the items 11/5, 16/5 and 21/5;
            // without the "Y" they give the single item 11/15.
            for (uint32_t k = 0; k < count; ++k) put(off + k * field_length(d), field_length(d));
          } else {
            put(off, field_length(d) * count);
          }
        }
        return layout;
      }
      case 21: return std::string(f->lists[kListNames].begin(), f->lists[kListNames].end());
      case 27: return std::string(f->lists[kListTexts + view].begin(), f->lists[kListTexts + view].end());
      case 28: return f->lists[kListTexts + view].empty() ? "" : std::string(1, static_cast<char>(f->language[view]));
      default:
        // For the whole format the sublist is returned as stored, with the entries of all its
        // fields; an absent list gives an empty string.
        if (selector >= 8 && selector <= 15) {
          uint32_t size = 0;
          const uint8_t* list = attribute_sublist(f, kListOfSelector[selector - 8], &size);
          return list == nullptr ? "" : std::string(reinterpret_cast<const char*>(list), size);
        }
        throw_error(kErrParameter);
    }
  }
  const uint8_t* d = format_field(f, field);
  if (d == nullptr) throw_error(kErrUndefinedDataName);
  // The field becomes the current one as a side effect, even when the selector fails afterwards.
  g_cur_field = d;
  g_cur_field_index = static_cast<int32_t>(field);
  const uint32_t occ = field_occurrences(f, field);
  switch (selector) {
    case 0: {
      if (occ == 0) throw_error(kErrFormatCorrupt);
      // The bytes of all occurrences are returned together. The offset here counts from the start
      // of the list, so image_start is not taken off.
      const uint32_t at = field_offset(d), len = field_length(d) * occ;
      if (at + len > image.size()) throw_error(kErrFormatCorrupt);
      return std::string(image.begin() + at, image.begin() + at + len);
    }
    case 1: return number(field_length(d));
    case 2: return number(d[1] >> 4);
    case 3: return number(field_type(d));
    case 4: return number(d[1] & 1);
    case 5: return number(d[2] >> 6);
    case 6: return number(field_class(d));
    case 7: return number(field_date_kind(d));
    // Selectors 16 and 17 read the two top bits of one byte: 0x40 gives 0 and 1.
    case 16: return number(d[4] >> 7);
    case 17: return number((d[4] >> 6) & 1);
    // An empty string tells a field that does not occur from one with a count.
    case 18: return field_occurs(d) ? number(occ) : "";
    case 19: return std::string(reinterpret_cast<const char*>(d + 5), 6);
    case 20: return number(static_cast<int64_t>(field_offset(d)) - f->image_start);
    case 21: return std::string(reinterpret_cast<const char*>(format_field_name(f, field)), kFieldNameBytes);
    case 22: {
      if (!field_occurs(d)) return "";
      const uint8_t* e = occurs_entry(f, field);
      if (e == nullptr) throw_error(kErrFormatCorrupt);
      return std::string(1, static_cast<char>(e[2]));
    }
    case 23: {
      uint32_t dec = field_precision(d);
      // The same adjustment as in display_attribute, so both pass equal arguments to the width
      // function. Selector 23 gives that width without the separators that 24 may add.
      if (field_type(d) != 0 && dec == 0) dec = 1;
      return number(field_display_width(field_length(d), field_type(d), field_date_kind(d), dec));
    }
    case 24:
    case 25:
    case 26: return display_attribute(d, selector, from_fmt);
    case 27: {
      const std::vector<uint8_t>& t = f->lists[kListTexts + view];
      // Texts are slots of equal size in field order: with text_size 30, field 3 starts at byte
      // 60. A list too short for the slot gives an empty string.
      const size_t at = static_cast<size_t>(field - 1) * f->text_size;
      return t.empty() || at + f->text_size > t.size() ? "" : std::string(t.begin() + at, t.begin() + at + f->text_size);
    }
    case 28: return f->lists[kListTexts + view].empty() ? "" : std::string(1, static_cast<char>(f->language[view]));
    case 29: return number(field);
    default: {
      // Selectors 8 to 15 arrive here, given a selector below 30. Each has one flag bit, from 0x80
      // for 8 down to 0x01 for 15; a clear bit means no such attribute, and the list is not
      // searched.
      const int bit = 0x80 >> (selector - 8);
      if (!(d[3] & bit)) return "";
      uint32_t size = 0, left = 0;
      const uint8_t* list = attribute_sublist(f, kListOfSelector[selector - 8], &size);
      const uint8_t* e = find_field_attribute(list, size, field, 1, &left);
      // An entry is a length byte followed by its text. The length must fit in the bytes left
      // after it, or the copy would run past the list.
      if (e == nullptr || left < 1 || e[0] > left - 1) throw_error(kErrFormatCorrupt);
      return std::string(reinterpret_cast<const char*>(e + 1), e[0]);
    }
  }
}

namespace {

// Pushes the value of the field (or the whole image) of a resolved name.
ValueCell* push_named_value(const NamedField& nf, uint32_t occurrence) {
  // The reference must be pushed first: the second call works on g_eval_top as the push leaves it.
  push_format_reference(g_eval_top, nf.format, nf.field, occurrence);
  return push_data_name_value(g_eval_top);
}

// Clears the view flags and the format state when the function returns or an exception unwinds it,
// so they cannot leak into the next reference.
struct ViewReset {
  ~ViewReset() {
    g_view_percent = g_view_ampersand = 0;
    g_format_state = kFormatStateNone;
  }
};

}  // namespace

ValueCell* fn_fmd(ValueCell* top) {
  ViewReset reset;
  ValueCell* result = top + 2;
  const uint32_t occurrence = small_integer(top[0], kMaxOccurrence) & 0xFFFF;
  const uint32_t field = small_integer(top[1], 255) & 0xFF;
  const NamedField nf = resolve_named_field(top[2], field);
  // An occurrence needs a field; the whole image has none.
  if (occurrence != 0 && nf.field == 0) throw_error(kErrParameter);
  // The start of the name's bytes is noted before the push, since the result is to replace them.
  uint8_t* base = cell_string(top[2]);
  g_eval_top = top;
  ValueCell* v = push_named_value(nf, occurrence);
  // The value's bytes move down to where the name stood.
  if (v->is_string()) {
    const uint32_t n = v->str_length();
    // The ranges can overlap when the value is longer than the gap, hence memmove.
    std::memmove(base, cell_string(*v), n);
    v->set_str_offset(partition_offset(base));
    g_string_top = base + n;
  } else {
    // A number needs no string bytes, so the name's space is released whole.
    g_string_top = base;
  }
  *result = *v;
  g_eval_top = result;
  return result;
}

ValueCell* fn_fmt(ValueCell* top) {
  ViewReset reset;
  ValueCell* result = top + 3;
  // A mask that is not a string counts as empty, and the value is then shown unformatted.
  std::string mask = top[0].is_string() ? text_of(top[0]) : std::string();
  const uint32_t occurrence = small_integer(top[1], kMaxOccurrence) & 0xFFFF;
  const uint32_t field = small_integer(top[2], 255) & 0xFF;
  const NamedField nf = resolve_named_field(top[3], field);
  if (nf.field == 0) throw_error(kErrParameter);
  if (occurrence != 0 && nf.field == 0) throw_error(kErrParameter);
  // These two words ask for the field's own mask: "DNM" without thousands separators (selector
  // 25), "DCM" with them (26).
  const bool display = mask == "DNM" || mask == "DCM";
  g_format_state = kFormatStateRecord;
  if (display) mask = format_attribute(nf.format, nf.field, mask == "DNM" ? 25 : 26, true);
  const uint8_t* d = format_field(nf.format, nf.field);
  uint8_t* base = cell_string(top[3]);
  g_eval_top = top;
  ValueCell* v = push_named_value(nf, occurrence);
  const uint32_t K = field_date_kind(d), C = field_class(d);
  // A mask is applied to numeric fields, dates and classes 4 and 5. Plain text ignores it and
  // comes out as it is.
  const bool applies = !mask.empty() && (field_type(d) != 0 || field_precision(d) != 0 || (K != 0 && K != 4) ||
                                         C == 4 || C == 5);
  std::string out;
  if (!applies) {
    out = v->is_string() ? text_of(*v) : number_text_of(*v);
  } else {
    ValueCell value = *v;
    if (value.is_string()) {
      ValueCell n = make_integer_cell(0);
      // The mask engine takes numbers, so a text value must read as one or the call fails.
      if (!text_to_number(cell_string(value), value.str_length(), &n)) throw_error(kErrDataNameMismatch);
      value = n;
    }
    // A six-digit date has a two-digit year, so two year positions go: the front ones of
    // "0000/00/00" in year-first order, else the last ones of "00/00/0000". Both leave "00/00/00".
    if (display && (K == 2 || K == 6 || K == 7) && v->is_string() && v->str_length() == 6 && mask.size() >= 2)
      mask = (K == 2 && g_date_format == 'Y') ? mask.substr(2) : mask.substr(0, mask.size() - 2);
    // A day count without its time shows the date part of the mask alone.
    const uint32_t dec = field_precision(d) == 0 && field_type(d) != 0 ? 1 : field_precision(d);
    const bool date_only = (K == 5 && field_length(d) == 6 && v->is_string() && v->str_length() == 6) ||
                           (K == 8 && dec == 1);
    // The nine characters cut are the blank and the time: "00/00/00 00:00:00" becomes "00/00/00".
    // A mask of eight characters is left alone.
    if (display && date_only && mask.size() > 9) mask.resize(mask.size() - 9);
    const uint8_t minus = g_mask_minus_literal;
    // In dates and classes 4 and 5 a "-" is punctuation, not a sign: "000-00-0000" shows 123456789
    // as 123-45-6789.
    g_mask_minus_literal = (K != 0 && K != 5 && K != 8) || C == 4 || C == 5 ? 1 : 0;
    // Puts the former setting back even if fn_str throws, so later masks treat "-" as before.
    struct Restore {
      uint8_t v;
      ~Restore() { g_mask_minus_literal = v; }
    } restore{minus};
    // The date delimiter may be a sign character of masks ("-"): the
    // separators are blanks while the digits are placed, then put back.
    std::vector<std::pair<size_t, char>> separators;
    if (display && K != 0 && K != 4)
      for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i] == static_cast<char>(g_date_delimiter) || mask[i] == ':') {
          separators.push_back({i, mask[i]});
          mask[i] = ' ';
        }
    // The value was copied to a local cell, so its stack place can be reused for the arguments of
    // fn_str.
    g_eval_top = top;
    push_cell(value);
    ValueCell* t = push_string(reinterpret_cast<const uint8_t*>(mask.data()), static_cast<uint32_t>(mask.size()));
    ValueCell* r = fn_str(t);
    // The text is copied out before the string stack is cut back below.
    out = text_of(*r);
    for (const auto& [at, separator] : separators)
      if (at < out.size()) out[at] = separator;
  }
  g_eval_top = top;
  // The result is written where the name began, freeing the strings of the arguments and of the
  // work above.
  g_string_top = base;
  ValueCell* s = push_string(reinterpret_cast<const uint8_t*>(out.data()), static_cast<uint32_t>(out.size()));
  *result = *s;
  g_eval_top = result;
  return result;
}

ValueCell* fn_atr(ValueCell* top) {
  ViewReset reset;
  ValueCell* result = top + 2;
  if (top[0].kind() != kCellInteger || top[1].kind() != kCellInteger) throw_error(kErrRange);
  const int32_t selector = top[0].int_value();
  if (selector < 0) throw_error(kErrRange);
  if (selector >= kSelectors) throw_error(kErrParameter);
  const int32_t field = top[1].int_value();
  if (field < 0) throw_error(kErrRange);
  // A field number above 255 is reported as an unknown data name here, while FMD( and FMT( report
  // a range error.
  if (field > 255) throw_error(kErrUndefinedDataName);
  const NamedField nf = resolve_named_field(top[2], static_cast<uint32_t>(field));
  // With from_fmt false, a mask is the field's stored form: kind 2 gives "0000/00/00" whatever the
  // date order in force.
  const std::string out = format_attribute(nf.format, nf.field, selector, false);
  g_string_top = cell_string(top[2]);
  g_eval_top = top;
  ValueCell* s = push_string(reinterpret_cast<const uint8_t*>(out.data()), static_cast<uint32_t>(out.size()));
  *result = *s;
  g_eval_top = result;
  return result;
}
