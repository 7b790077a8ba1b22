// RTD( and DTR(: separated text to a fixed-field record and back, under a
// layout of 4-byte entries (16-bit big-endian offset and width).
#include <cstring>

#include "engine/big_endian.h"
#include "engine/byte_primitives.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "functions/string_functions.h"
#include "functions/string_result.h"

namespace {

constexpr uint32_t kEntryBytes = 4;

bool layout_length_valid(uint32_t n) { return n >= kEntryBytes && n % kEntryBytes == 0; }

// Both functions leave the first operand unchanged when they fail, so an
// error under deferral keeps the text it was given.
ValueCell* keep_first(ValueCell* first, int32_t error) {
  raise_error(error);
  return leave_string(first, cell_string(*first), first->str_length());
}

}  // namespace

ValueCell* fn_rtd(ValueCell* top) {
  ValueCell* text_cell = top + 1;
  const ValueCell* layout_cell = top;
  const uint8_t sep = take_field_separator();
  if (!text_cell->is_string() || !layout_cell->is_string()) {
    raise_error(kErrSyntax);
    return leave_string(text_cell, consumed_strings_base(top, 2), 0);
  }
  const uint8_t* layout = cell_string(*layout_cell);
  const uint32_t layout_length = layout_cell->str_length();
  if (!layout_length_valid(layout_length)) return keep_first(text_cell, 41);

  uint8_t* text = cell_string(*text_cell);
  const uint32_t text_length = text_cell->str_length();
  uint32_t first_entry = 0;
  const bool lenient = load_be32(layout) == 0;
  if (lenient) first_entry = kEntryBytes;

  // The record is built above the layout and then moved down over the
  // text, which it may outgrow while the text is still being read.
  uint8_t* out = cell_string(*layout_cell) + layout_length;
  uint32_t built = 0;
  uint32_t pos = 0;
  bool text_done = text_length == 0;
  for (uint32_t e = first_entry; e < layout_length; e += kEntryBytes) {
    const uint32_t width = load_be16(layout + e + 2);
    if (built + width > kMaxStringLength) return keep_first(text_cell, 46);
    if (width > static_cast<uint32_t>(g_string_end - out) - built) return keep_first(text_cell, 33);
    uint8_t* field = out + built;
    fill_bytes(' ', field, width);
    built += width;
    if (text_done) continue;
    const uint8_t* rest = text + pos;
    const uint32_t rest_length = text_length - pos;
    const uint8_t* after_sep = find_byte(sep, rest, rest_length);
    uint32_t value_length;
    if (after_sep) {
      value_length = static_cast<uint32_t>(after_sep - rest) - 1;
    } else {
      if (!lenient) return keep_first(text_cell, 1);
      value_length = rest_length;
    }
    if (value_length > width) {
      if (!lenient) return keep_first(text_cell, 1);
      value_length = width;
    }
    copy_bytes(rest, field, value_length);
    if (after_sep) {
      pos = static_cast<uint32_t>(after_sep - text);
      text_done = pos >= text_length;
    } else {
      text_done = true;
    }
  }
  if (!text_done && !lenient) return keep_first(text_cell, 1);
  std::memmove(text, out, built);
  return leave_string(text_cell, text, built);
}

ValueCell* fn_dtr(ValueCell* top) {
  ValueCell* record_cell = top + 1;
  const ValueCell* layout_cell = top;
  const uint8_t sep = take_field_separator();
  if (!record_cell->is_string() || !layout_cell->is_string()) {
    raise_error(kErrSyntax);
    return leave_string(record_cell, consumed_strings_base(top, 2), 0);
  }
  const uint8_t* layout = cell_string(*layout_cell);
  const uint32_t layout_length = layout_cell->str_length();
  if (!layout_length_valid(layout_length)) return keep_first(record_cell, 41);

  uint8_t* record = cell_string(*record_cell);
  const uint32_t record_length = record_cell->str_length();
  uint32_t total = 0;
  uint32_t last_end = 0;
  for (uint32_t e = 0; e < layout_length; e += kEntryBytes) {
    const uint32_t offset = load_be16(layout + e);
    const uint32_t width = load_be16(layout + e + 2);
    // Offsets are 1-based: a field at offset 0 would start before the record.
    if ((offset == 0 && width > 0) || offset + width > record_length + 1) return keep_first(record_cell, 47);
    last_end = offset + width;
    total += width + 1;
  }
  if (last_end != record_length + 1) return keep_first(record_cell, 1);
  if (total > kMaxStringLength) return keep_first(record_cell, 46);

  // The text is built above the layout and then moved down over the record.
  uint8_t* out = cell_string(*layout_cell) + layout_length;
  if (total > static_cast<uint32_t>(g_string_end - out)) return keep_first(record_cell, 33);
  uint8_t* w = out;
  for (uint32_t e = 0; e < layout_length; e += kEntryBytes) {
    const uint32_t offset = load_be16(layout + e);
    const uint32_t width = load_be16(layout + e + 2);
    if (width) copy_bytes(record + offset - 1, w, width);
    w += width;
    *w++ = sep;
  }
  std::memmove(record, out, total);
  return leave_string(record_cell, record, total);
}
