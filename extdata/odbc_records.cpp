// Records of an ODBC channel between their record form (the channel's
// format lays them out) and the row form the SQL text needs (every field
// stored in binary form written as its text at its display width), the
// channel's sort table, and the keys of a sort taken from a record and
// turned into text.
#include "extdata/odbc_records.h"

#include <cstring>
#include <string>

#include "engine/errors.h"
#include "engine/value_stack.h"
#include "extdata/sql_generator.h"
#include "formats/field_date_text.h"
#include "formats/field_values.h"
#include "formats/format_table.h"

namespace {

// Text stored as text needs no conversion.
bool converted(const uint8_t* d) { return field_type(d) > 2 || field_date_kind(d) > 4; }

// Sets the direction the date conversion runs in, and puts the reading
// direction back whatever happens.
struct FieldDirection {
  explicit FieldDirection(uint8_t d) { g_field_direction = d; }
  ~FieldDirection() { g_field_direction = 0; }
  FieldDirection(const FieldDirection&) = delete;
  FieldDirection& operator=(const FieldDirection&) = delete;
};

bool all_blank(const std::string& t) { return t.find_first_not_of(' ') == std::string::npos; }

// A date stored in binary form as the digits FMT( shows, in the
// installation's date order; a date-and-time column of 12 gets a zero time
// when the value carries none, and a field holding no date gives blanks.
// Kinds 6 and 7 keep their century: their column is "MMDDYYYY" whatever
// the year (the value form drops the century of the 1900s).
bool date_field_text(const uint8_t* d, const ValueCell& v, uint32_t width, std::string* text) {
  const uint32_t kind = field_date_kind(d);
  if (kind == 6 || kind == 7) {
    if (v.is_string()) text->assign(reinterpret_cast<const char*>(cell_string(v)), v.str_length());
    if (all_blank(*text)) text->assign(width, ' ');
    else if (text->size() == 6) text->insert(4, "19");
    return text->size() == width;
  }
  if (kind != 5 && kind != 8) {
    // Kinds past 8 carry no date: blanks.
    text->assign(width, ' ');
    return true;
  }
  FieldDirection direction(0);
  ValueCell number{};
  (void)convert_date_text(d, v, text, &number);
  if (all_blank(*text)) text->assign(width, ' ');
  else if (text->size() == 6 && width == 12) text->append(6, '0');
  return true;
}

// The column text back to the date's stored form: blanks leave the field
// blank, as the data source's NULL means no date.
bool store_date_text(const uint8_t* d, const char* text, uint32_t width, uint8_t* dest) {
  const uint32_t length = field_length(d);
  const std::string t(text, width);
  const uint32_t kind = field_date_kind(d);
  if (all_blank(t) || kind > 8) {
    std::memset(dest, ' ', length);
    return true;
  }
  store_date_field_text(d, t, dest, length);
  return true;
}

// One occurrence's text at its width.
bool field_text(const uint8_t* d, const uint8_t* bytes, uint32_t width, std::string* out) {
  const uint32_t length = field_length(d);
  std::string text;
  try {
    ScratchStrings scratch;
    const ValueCell* v = push_field_value(d, bytes, length);
    if (v == nullptr) return false;
    if (field_date_kind(d) > 4) {
      if (!date_field_text(d, *v, width, &text)) return false;
    } else if (v->is_numeric()) {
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
  try {
    if (field_date_kind(d) > 4) return store_date_text(d, text, width, dest);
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
    if (converted(d)) return field_text(d, bytes, width, row);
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
      part.flags = p.descending ? 1 : 0;
      e.key_length = static_cast<uint16_t>(e.key_length + part.length);
      if (converted(d)) e.flags |= 0x8000;
    }
    ++*count;
  }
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
      if (!field_text(d, reinterpret_cast<const uint8_t*>(piece.data()), sql_column_width(d), text)) return false;
      continue;
    }
    for (char& c : piece)
      if (static_cast<uint8_t>(c) < 32 && c != 10) c = ' ';
    *text += piece;
  }
  return true;
}
