// Records of an ODBC channel between their record form (the channel's
// format lays them out) and the row form the SQL text needs (every field
// stored in binary form written as its text at its display width, every
// date of any kind as "MMDDYYYYHHMISS", as the gateways' tables carry it), the
// channel's sort table, and the keys of a sort taken from a record and
// turned into text.
#include "extdata/odbc_records.h"

#include <cstring>
#include <string>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "extdata/ffs_tcp.h"
#include "extdata/sql_generator.h"
#include "formats/field_values.h"
#include "formats/format_table.h"

namespace {

// Text stored as text, and not a date, needs no conversion.
bool converted(const uint8_t* d) { return field_type(d) > 2 || sql_date_kind(d) != 0; }

// A date field as the gateways' tables carry it: the same column of
// "MMDDYYYYHHMISS", made and read back the same way.
FfsColumn date_column(const uint8_t* d) {
  FfsColumn c;
  c.length = field_length(d);
  c.date = true;
  std::memcpy(c.descriptor, d, kMinDescriptorSize);
  return c;
}

bool all_bytes(const uint8_t* p, uint32_t n, uint8_t b) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != b) return false;
  return true;
}

// A date field's column, "MMDDYYYYHHMISS" or blanks (a key's day-count
// date is kept within the days a date can name).
bool date_text(const uint8_t* d, const uint8_t* bytes, std::string* out, bool key) {
  uint8_t text[kSqlDateWidth];
  if (!gateway_date_to_column(date_column(d), bytes, key, text)) return false;
  out->append(reinterpret_cast<const char*>(text), kSqlDateWidth);
  return true;
}

// One occurrence's text at its width (a key's: a day-count date is kept
// within the days a date can name).
bool field_text(const uint8_t* d, const uint8_t* bytes, uint32_t width, std::string* out, bool key) {
  const uint32_t length = field_length(d);
  if (sql_date_kind(d) != 0) return width == kSqlDateWidth && date_text(d, bytes, out, key);
  std::string text;
  try {
    ScratchStrings scratch;
    const ValueCell* v = push_field_value(d, bytes, length);
    if (v == nullptr) return false;
    if (v->is_numeric()) {
      text = number_text_of(*v);
    } else if (v->is_string()) {
      text.assign(reinterpret_cast<const char*>(cell_string(*v)), v->str_length());
    }
  } catch (const BasicError&) {
    return false;
  }
  if (text.size() > width) return false;
  out->append(width - text.size(), ' ');
  *out += text;
  return true;
}

// One occurrence's text into its stored bytes.
bool store_field_text(const uint8_t* d, const char* text, uint32_t width, uint8_t* dest) {
  const uint32_t length = field_length(d);
  if (sql_date_kind(d) != 0) {
    if (width != kSqlDateWidth) return false;
    // No date (NULL) leaves the field blank, whatever its kind.
    if (all_bytes(reinterpret_cast<const uint8_t*>(text), width, ' ')) {
      std::memset(dest, ' ', length);
      return true;
    }
    return gateway_column_to_date(date_column(d), reinterpret_cast<const uint8_t*>(text), dest);
  }
  try {
    ScratchStrings scratch;
    ValueCell v{};
    uint32_t a = 0, b = width;
    while (a < b && text[a] == ' ') ++a;
    while (b > a && text[b - 1] == ' ') --b;
    if (a == b) {
      if (!text_to_number(reinterpret_cast<const uint8_t*>("0"), 1, &v)) return false;
    } else if (!text_to_number(reinterpret_cast<const uint8_t*>(text + a), b - a, &v)) {
      return false;
    }
    value_to_field_bytes(d, v, dest, length);
  } catch (const BasicError&) {
    return false;
  }
  return true;
}

// Calls fn(descriptor, record offset, row width) for every occurrence of
// every field in order; false when a field or its count is missing or fn
// refuses.
template <typename Fn>
bool each_occurrence(const FormatRecord& f, Fn fn) {
  for (uint32_t i = 1; i <= f.field_count; ++i) {
    const uint8_t* d = format_field(&f, i);
    const uint32_t n = d != nullptr ? field_occurrences(&f, i) : 0;
    if (n == 0) return false;
    const uint32_t len = field_length(d);
    const uint32_t width = sql_column_width(d);
    for (uint32_t k = 0; k < n; ++k)
      if (!fn(d, field_offset(d) + k * len, width)) return false;
  }
  return true;
}

}  // namespace

bool ffs_odbc_record_to_row(const FormatRecord& f, const uint8_t* record, uint32_t length, std::string* row) {
  row->clear();
  return each_occurrence(f, [&](const uint8_t* d, uint32_t at, uint32_t width) {
    const uint32_t len = field_length(d);
    uint8_t bytes[256];
    std::memset(bytes, ' ', sizeof bytes);
    if (at < length) std::memcpy(bytes, record + at, at + len <= length ? len : length - at);
    if (converted(d)) return field_text(d, bytes, width, row, false);
    row->append(reinterpret_cast<const char*>(bytes), len);
    return true;
  });
}

bool odbc_reply_to_record(const FormatRecord& f, const std::string& row, uint32_t record_length, std::string* record) {
  record->assign(record_length, ' ');
  size_t from = 0;
  return each_occurrence(f, [&](const uint8_t* d, uint32_t to, uint32_t width) {
    const uint32_t len = field_length(d);
    if (to + len > record_length || from + width > row.size()) return false;
    uint8_t* dest = reinterpret_cast<uint8_t*>(record->data()) + to;
    const char* text = row.data() + from;
    from += width;
    if (!converted(d)) {
      std::memcpy(dest, text, len);
      return true;
    }
    return store_field_text(d, text, width, dest);
  });
}

bool ffs_odbc_build_sorts(const FormatRecord& f, const SqlTableState& t, std::vector<OdbcSortEntry>* sorts,
                          uint32_t* count) {
  sorts->assign(kSqlMaxKeys, OdbcSortEntry{});
  *count = 0;
  // The field of each column (occurring fields give several).
  std::vector<uint32_t> field_of;
  for (uint32_t i = 1; i <= f.field_count; ++i) {
    const uint8_t* d = format_field(&f, i);
    const uint32_t n = d != nullptr && field_occurs(d) ? field_occurrences(&f, i) : 1;
    for (uint32_t k = 0; k < n; ++k) field_of.push_back(i);
  }
  for (uint32_t k = 0; k < kSqlMaxKeys && k < t.keys.size(); ++k) {
    if (t.keys[k].empty()) continue;
    OdbcSortEntry& e = (*sorts)[k];
    e.flags = k == 0 ? 0 : 1;
    const std::string name = std::to_string(k);
    std::memset(e.name, 0, sizeof e.name);
    std::memcpy(e.name, name.data(), name.size());
    for (const SqlKeyPart& p : t.keys[k]) {
      if (e.part_count >= 16 || p.column >= field_of.size()) return false;
      const uint32_t field = field_of[p.column];
      const uint8_t* d = format_field(&f, field);
      if (d == nullptr) return false;
      OdbcSortPart& part = e.parts[e.part_count++];
      const uint32_t whole = field_length(d) * (field_occurs(d) ? field_occurrences(&f, field) : 1);
      const uint32_t start = p.start > 0 ? p.start - 1 : 0;
      part.field = static_cast<uint16_t>(field);
      part.start = static_cast<uint16_t>(start);
      part.offset = static_cast<uint16_t>(field_offset(d) + start);
      part.length = static_cast<uint16_t>(p.length != 0 && p.length < whole ? p.length : whole - start);
      part.flags = p.descending ? kSortPartDescending : 0;
      const SqlColumn* column = p.column < t.columns.size() ? &t.columns[p.column] : nullptr;
      if (column != nullptr && column->varying && column->character && !converted(d) && !field_occurs(d) &&
          start + part.length == whole)
        part.flags |= kSortPartVaryingEnd;
      e.key_length = static_cast<uint16_t>(e.key_length + part.length);
      if (converted(d)) e.flags |= 0x8000;
    }
    ++*count;
  }
  return true;
}

bool ffs_odbc_pad_short_key(const OdbcSortEntry& sort, std::string* key) {
  if (key->size() >= sort.key_length) return true;
  size_t at = 0;
  for (uint16_t i = 0; i < sort.part_count; ++i) {
    const OdbcSortPart& p = sort.parts[i];
    at += p.length;
    if (at > key->size() && (p.flags & kSortPartVaryingEnd) == 0) return false;
  }
  key->resize(sort.key_length, ' ');
  return true;
}

std::string ffs_odbc_key_from_record(const OdbcSortEntry& sort, const uint8_t* record, uint32_t length) {
  std::string key;
  for (uint16_t i = 0; i < sort.part_count; ++i) {
    const OdbcSortPart& p = sort.parts[i];
    std::string piece(p.length, ' ');
    if (p.offset < length) std::memcpy(piece.data(), record + p.offset, p.offset + p.length <= length ? p.length : length - p.offset);
    key += piece;
  }
  return key;
}

bool ffs_odbc_key_to_text(const FormatRecord& f, const OdbcSortEntry& sort, const std::string& key, std::string* text) {
  text->clear();
  size_t at = 0;
  for (uint16_t i = 0; i < sort.part_count; ++i) {
    const OdbcSortPart& p = sort.parts[i];
    std::string piece = at < key.size() ? key.substr(at, p.length) : std::string();
    piece.resize(p.length, ' ');
    at += p.length;
    const uint8_t* d = format_field(&f, p.field);
    if (d == nullptr) return false;
    if ((sort.flags & 0x8000) && converted(d) && p.start == 0) {
      if (!field_text(d, reinterpret_cast<const uint8_t*>(piece.data()), sql_column_width(d), text, true)) return false;
      continue;
    }
    // The key's bytes as they are: a row is found by the very key it was
    // written under.
    *text += piece;
  }
  return true;
}
