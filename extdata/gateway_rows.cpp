// A gateway table's record and row forms (extdata/ffs_tcp.h): the columns a
// format gives, a record into its row and back, and the packing of a row's
// columns on the wire (text up to its last non-blank, then 0x8A when that
// is shorter than the column; an all-blank column is 0x8A alone).
#include <cstring>
#include <string>

#include "engine/errors.h"
#include "engine/value_stack.h"
#include "extdata/ffs_tcp.h"
#include "extdata/gateway_protocol.h"
#include "formats/field_display_width.h"
#include "formats/field_values.h"
#include "formats/format_table.h"
#include "startup/prm_options.h"

using namespace gateway;

namespace {

// Storage types from 3 up hold numbers; 0 to 2 are text.
constexpr uint32_t kFirstNumericType = 3;

bool all_blank(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

// A numeric field's column: its value's text, left in the column width.
bool number_to_column(const FfsColumn& col, const uint8_t* bytes, uint8_t* out) {
  // Blanks go in first so that a shorter text ends up left-aligned and padded: "12" in a column of
  // width 6 becomes "12" and four blanks.
  std::memset(out, ' ', col.width);
  ScratchStrings scratch;
  try {
    const ValueCell* v = push_field_value(col.descriptor, bytes, col.length);
    if (v == nullptr || !v->is_numeric()) return false;
    std::string text = number_text_of(*v);
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    // A number too wide for its column fails the conversion; cutting it would drop digits and
    // store another value.
    if (text.size() > col.width) return false;
    std::memcpy(out, text.data(), text.size());
  } catch (const BasicError&) {
    return false;
  }
  return true;
}

// The reverse of number_to_column: blanks on both sides are trimmed and the rest is parsed into
// the field's storage form. Text that is no number, or a BasicError on the way, gives false.
bool column_to_number(const FfsColumn& col, const uint8_t* text, uint8_t* out) {
  size_t from = 0, to = col.width;
  while (from < to && text[from] == ' ') ++from;
  while (to > from && text[to - 1] == ' ') --to;
  static const uint8_t kZero[] = {'0'};
  // An all-blank column reads as the number 0, since nothing is left to parse after trimming.
  const uint8_t* t = from == to ? kZero : text + from;
  const uint32_t n = from == to ? 1u : static_cast<uint32_t>(to - from);
  ScratchStrings scratch;
  try {
    ValueCell number{};
    if (!text_to_number(t, n, &number)) return false;
    value_to_field_bytes(col.descriptor, number, out, col.length);
  } catch (const BasicError&) {
    return false;
  }
  return true;
}

}  // namespace

// Builds the column list that the row functions below walk. Each occurrence of a field becomes a
// column of its own, and offsets and widths add up in field order. After a false return the list
// may be partly filled.
bool ffs_columns_of_format(const FormatRecord* f, FfsChannel* out) {
  out->columns.clear();
  out->record_length = 0;
  out->row_width = 0;
  if (f == nullptr) return false;
  const bool whole_rules = g_prm_switches[kPrmCreatWdbAttr] != 0;
  for (uint32_t n = 1; n <= f->field_count; ++n) {
    const uint8_t* d = format_field(f, n);
    if (d == nullptr) return false;
    const uint32_t occurrences = field_occurrences(f, n);
    if (occurrences == 0) return false;
    FfsColumn col;
    col.field = static_cast<uint16_t>(n);
    col.length = field_length(d);
    const uint32_t type = field_type(d);
    col.date = field_date_kind(d) != 0;
    // A date is never numeric, whatever its storage type. A field that is neither keeps its raw
    // bytes, so its width equals its length.
    col.numeric = !col.date && field_precision(d) != 0 && type >= kFirstNumericType;
    col.width = col.date      ? kFfsDateWidth
                : col.numeric ? static_cast<uint32_t>(field_display_width(col.length, type, field_date_kind(d),
                                                                        field_precision(d)))
                            : col.length;
    const uint32_t rule = field_rule(d);
    col.whole = whole_rules && (rule == 1 || rule == 3);
    std::memcpy(col.descriptor, d, std::min<uint32_t>(f->descriptor_size, sizeof col.descriptor));
    // A field of length 4 with 3 occurrences, starting at offset 10, gives columns at 10, 14 and
    // 18 and leaves record_length at 22.
    for (uint32_t k = 0; k < occurrences; ++k) {
      col.offset = out->record_length;
      out->columns.push_back(col);
      out->record_length += col.length;
      out->row_width += col.width;
    }
  }
  return true;
}

bool ffs_record_to_row(const FfsChannel& c, const uint8_t* record, std::vector<uint8_t>* row) {
  row->resize(c.row_width);
  uint8_t* at = row->data();
  for (const FfsColumn& col : c.columns) {
    if (col.date) {
      if (!gateway_date_to_column(col, record + col.offset, false, at)) return false;
    } else if (col.numeric) {
      if (!number_to_column(col, record + col.offset, at)) return false;
    } else {
      std::memcpy(at, record + col.offset, col.length);
    }
    at += col.width;
  }
  return true;
}

// The packed form never exceeds row_width, because the end byte is added only where at least one
// blank was dropped: "AB" and three blanks in a column of width 5 become 3 bytes.
size_t gateway_pack_row(const FfsChannel& c, const uint8_t* row, uint8_t* out) {
  size_t n = 0;
  for (const FfsColumn& col : c.columns) {
    size_t used = col.width;
    // A whole column keeps its trailing blanks and so goes out at full width without an end byte.
    if (!col.whole)
      while (used > 0 && row[used - 1] == ' ') --used;
    std::memcpy(out + n, row, used);
    n += used;
    if (used < col.width) out[n++] = kGwColumnEnd;
    row += col.width;
  }
  return n;
}

// Blanks fill the row beforehand, so columns cut short by an end byte, and those past the
// requested count, need no padding later.
bool gateway_unpack_row(const FfsChannel& c, const uint8_t* data, size_t n, size_t columns, std::vector<uint8_t>* row) {
  row->assign(c.row_width, ' ');
  uint8_t* at = row->data();
  size_t in = 0;
  for (size_t i = 0; i < columns && i < c.columns.size(); ++i) {
    const uint32_t width = c.columns[i].width;
    uint32_t got = 0;
    bool ended = false;
    // A column that reaches its full width carries no end byte; the next byte already belongs to
    // the next column.
    while (got < width && in < n) {
      const uint8_t b = data[in++];
      if (b == kGwColumnEnd) {
        ended = true;
        break;
      }
      at[got++] = b;
    }
    // The data ran out inside a column, with neither its end byte nor its full width seen.
    if (!ended && got < width) return false;
    at += width;
  }
  return true;
}

// The reverse of ffs_record_to_row. On false, the fields before the failing one are already
// written to the record.
bool gateway_read_row_to_record(const FfsChannel& c, const uint8_t* row, uint8_t* record) {
  for (const FfsColumn& col : c.columns) {
    if (col.date) {
      if (!gateway_column_to_date(col, row, record + col.offset)) return false;
    } else if (col.numeric) {
      if (!column_to_number(col, row, record + col.offset)) return false;
    } else {
      std::memcpy(record + col.offset, row, col.length);
    }
    row += col.width;
  }
  return true;
}

// Joins the sort's key parts in their stored form, without separators. The caller must provide
// room for the sum of the part lengths; an unknown sort gives 0.
uint32_t ffs_key_from_record(const FfsChannel& c, const uint8_t* record, uint32_t sort, uint8_t* out) {
  if (sort >= c.sorts.size()) return 0;
  const FfsSortEntry& s = c.sorts[sort];
  uint32_t n = 0;
  for (int16_t i = 0; i < s.part_count; ++i) {
    std::memcpy(out + n, record + s.parts[i].offset, s.parts[i].length);
    n += s.parts[i].length;
  }
  return n;
}

// Takes a key as ffs_key_from_record lays it out and returns the converted length, or 0 for an
// unknown sort, too little room or a failed conversion.
uint32_t ffs_row_convert(const FfsChannel& c, uint32_t sort, const uint8_t* key, uint8_t* out, uint32_t room) {
  if (sort >= c.sorts.size()) return 0;
  const FfsSortEntry& s = c.sorts[sort];
  uint32_t n = 0;
  for (int16_t i = 0; i < s.part_count; ++i) {
    const FfsSortPart& p = s.parts[i];
    const FfsColumn* col = nullptr;
    // Offset and length must both match, so a part covering only a piece of a field finds no
    // column and is copied unconverted.
    for (const FfsColumn& k : c.columns)
      if (k.offset == p.offset && k.length == p.length) col = &k;
    // A whole numeric or date field goes as its column text; anything else
    // as it is.
    if ((s.flags & kFfsSortConverts) && col != nullptr && (col->numeric || col->date)) {
      if (n + col->width > room) return 0;
      // Blank key bytes of a numeric field become a blank column instead of being decoded as a
      // number.
      const bool blank = all_blank(key, p.length);
      if (col->date) {
        if (!gateway_date_to_column(*col, key, true, out + n)) return 0;
      } else if (blank) {
        std::memset(out + n, ' ', col->width);
      } else if (!number_to_column(*col, key, out + n)) {
        return 0;
      }
      n += col->width;
    } else {
      if (n + p.length > room) return 0;
      std::memcpy(out + n, key, p.length);
      n += p.length;
    }
    // The input advances by the stored length, the output by the column width: a 4-byte number
    // shown in 9 characters moves key by 4 and n by 9.
    key += p.length;
  }
  return n;
}
