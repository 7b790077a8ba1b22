// The text of the SQL statements the generator runs. Keywords, spacing and
// literal forms are fixed; the table name is quoted with the data source's
// identifier quote character in every statement. Values come from the
// request's row or key text and are written as literals: text between
// apostrophes with every apostrophe doubled, numbers only after they
// passed the number check, so that no value can change what a statement
// does. A value that fails its check refuses the request (error 17)
// before anything runs.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "channels/channel_layer.h"
#include "extdata/odbc_layer.h"
#include "extdata/sql_generator.h"
#include "formats/field_display_width.h"
#include "formats/format_table.h"

namespace {

constexpr uint8_t kFieldSeparator = 0x8A;
constexpr uint32_t kRefused = kStatusFailed | kStatusInvalidParameter;

std::string quoted_name(const std::string& name, char quote) {
  if (quote == 0 || quote == ' ') return name;
  return std::string(1, quote) + name + quote;
}

bool all_blank(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

// Blanks, an optional sign, digits and at most one decimal point, with a
// digit somewhere.
bool is_number_text(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  if (i < n && (p[i] == '-' || p[i] == '+')) ++i;
  bool digit = false, point = false;
  for (; i < n && p[i] != ' '; ++i) {
    if (p[i] >= '0' && p[i] <= '9') {
      digit = true;
    } else if (p[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  while (i < n && p[i] == ' ') ++i;
  return digit && i == n;
}

void append_text_literal(std::string* s, const char* p, size_t n) {
  *s += '\'';
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\'') *s += '\'';
    *s += p[i];
  }
  *s += '\'';
}

uint32_t date_kind(const uint8_t* d) { return field_date_kind(d); }

int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

bool all_digits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

bool leap(int year) { return year % 4 == 0; }

// Month and day of a day of the year (years divisible by four are leap
// years).
void month_day(int year, int yday, int* month, int* day) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int m = 0;
  while (m < 11) {
    const int n = kDays[m] + (m == 1 && leap(year) ? 1 : 0);
    if (yday <= n) break;
    yday -= n;
    ++m;
  }
  *month = m + 1;
  *day = yday;
}

int current_two_digit_year() {
  const time_t now = time(nullptr);
  struct tm t{};
  localtime_r(&now, &t);
  return (t.tm_year + 1900) % 100;
}

// The century of a stored two-digit year.
int century_year(int yy) {
  const int cur = current_two_digit_year();
  bool twenty_first = false;
  if (yy < cur) twenty_first = cur < 50 || cur - yy > 49;
  else twenty_first = cur < 50 && yy - cur <= 50;
  return (twenty_first ? 2000 : 1900) + yy;
}

}  // namespace

bool sql_name_is_plain(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '$' || c == '#';
    if (!ok) return false;
  }
  return true;
}

std::string sql_text_table_name(const std::string& name) {
  std::string n = name.substr(0, name.find(' '));
  const size_t txt = n.find(".TXT");
  if (txt != std::string::npos) n[txt] = '_';
  return n;
}

uint32_t sql_column_width(const uint8_t* d) {
  const uint32_t kind = date_kind(d);
  if (kind == 6 || kind == 7) return kKeptCenturyWidth;
  if (kind > 4) return kind == 5 && field_length(d) == 6 ? 12 : 6;
  const uint32_t type = field_type(d);
  if (type <= 2) return field_length(d);
  const int32_t w = field_display_width(field_length(d), type, kind, field_precision(d));
  return w > 0 ? static_cast<uint32_t>(w) : field_length(d);
}

std::string sql_column_name(const std::string& name, uint32_t position) {
  std::string n = name.substr(0, name.find(' '));
  const uint32_t max = odbc_max_column_name();
  if (max >= 2 && n.size() > max) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", position & 0xFF);
    n = n.substr(0, max - 2) + hex;
  }
  return n;
}

// The date text of a record's date field: false when a stored character is
// not a digit.
bool sql_date_literal_text(const char* p, uint32_t kind, uint32_t length, bool with_time, std::string* out) {
  char buf[40];
  switch (kind) {
    case 2:
      if (length < 6 || !all_digits(p, 6)) return false;
      std::snprintf(buf, sizeof buf, "%.2s/%.2s/%.2s", p + 2, p + 4, p);
      break;
    case 4: {
      if (length < 5 || !all_digits(p, 5)) return false;
      int m = 0, d = 0;
      const int yy = two(p);
      month_day(yy, (p[2] - '0') * 100 + two(p + 3), &m, &d);
      std::snprintf(buf, sizeof buf, "%02d/%02d/%.2s", m, d, p);
      break;
    }
    case 5: {
      const uint32_t n = length >= 12 ? 12 : 6;
      if (length < 6 || !all_digits(p, n)) return false;
      std::snprintf(buf, sizeof buf, "%04d-%.2s-%.2s", century_year(two(p + 4)), p, p + 2);
      if (with_time && n == 12) {
        const size_t at = std::strlen(buf);
        std::snprintf(buf + at, sizeof buf - at, " %.2s:%.2s:%.2s", p + 6, p + 8, p + 10);
      }
      break;
    }
    case 6:
    case 7:
      // "MMDDYYYY": the century the field stores goes with the date.
      if (length < kKeptCenturyWidth || !all_digits(p, kKeptCenturyWidth)) return false;
      std::snprintf(buf, sizeof buf, "%.4s-%.2s-%.2s", p + 4, p, p + 2);
      break;
    case 1:
    case 3:
      if (length < 6 || !all_digits(p, 6)) return false;
      std::snprintf(buf, sizeof buf, "%.2s/%.2s/%.2s", p, p + 2, p + 4);
      break;
    default:
      buf[0] = 0;
  }
  *out = buf;
  return true;
}

namespace {

struct Writer {
  const SqlTableState& t;
  char quote;
  SqlBuild* out;

  bool refuse() {
    out->pending_error = kRefused;
    return false;
  }

  std::string date_prefix(std::string* suffix) {
    std::string prefix;
    if (odbc_type_name(SQL_TIMESTAMP, &prefix, suffix).empty() && odbc_type_name(SQL_DATE, &prefix, suffix).empty()) {
      prefix = "{ts '";
      *suffix = "'}";
    }
    return prefix;
  }

  // A value of a row or key: n bytes at p for the column.
  bool value(std::string* s, const SqlColumn& c, const char* p, size_t n, bool in_key) {
    if (date_kind(c.d) != 0) {
      const uint32_t kind = date_kind(c.d);
      const size_t blank_width = kind == 4 ? 5 : kind == 6 || kind == 7 ? kKeptCenturyWidth
                                 : (kind == 5 && field_length(c.d) == 6 ? 12 : 6);
      std::string suffix;
      const std::string prefix = date_prefix(&suffix);
      if (all_blank(p, n < blank_width ? n : blank_width)) {
        if (!in_key) {
          *s += "NULL";
        } else {
          *s += prefix + "0100-01-01 00:00:00" + suffix;
        }
        return true;
      }
      std::string text;
      if (!sql_date_literal_text(p, kind, static_cast<uint32_t>(n), true, &text)) return refuse();
      *s += prefix + text + suffix;
      return true;
    }
    if (c.character) {
      if (n == 0 && !in_key) {
        *s += "NULL";
        return true;
      }
      append_text_literal(s, p, n);
      return true;
    }
    // High values of a key: the largest number of the width.
    if (in_key && n > 0 && static_cast<uint8_t>(p[0]) > '}') {
      std::string nines(n > 1 ? n - 1 : 1, '9');
      const uint32_t scale = field_precision(c.d);
      if (scale > 1 && nines.size() >= scale) nines.insert(nines.size() - (scale - 1), ".");
      *s += nines;
      return true;
    }
    if (all_blank(p, n)) {
      *s += '0';
      return true;
    }
    if (!is_number_text(p, n)) return refuse();
    size_t a = 0, b = n;
    while (a < b && p[a] == ' ') ++a;
    while (b > a && p[b - 1] == ' ') --b;
    s->append(p + a, b - a);
    return true;
  }

  // The first type of the list the data source has, else the fallback.
  static std::string type_of(std::initializer_list<int16_t> types, const char* fallback) {
    for (int16_t type : types) {
      std::string name = odbc_type_name(type);
      if (!name.empty()) return name;
    }
    return fallback;
  }

  // A text table: its five columns and the unique index of its key.
  bool create_text_table(const std::string& table) {
    const std::string stamp = type_of({SQL_TIMESTAMP, SQL_DATE}, "CHAR (12)");
    out->statements.push_back("CREATE TABLE " + table + " (KEY_FIELD CHAR(" + std::to_string(t.key_width) +
                              "), CREATE_DATE " + stamp + ", CHANGE_DATE " + stamp + ", TEXT_WIDTH " +
                              type_of({SQL_DECIMAL, SQL_DOUBLE, SQL_FLOAT}, "CHAR (4)") + ", TEXT_FIELD " +
                              type_of({SQL_LONGVARCHAR, SQL_LONGVARBINARY, SQL_VARCHAR, SQL_BINARY}, "CHAR (255)") +
                              ")");
    out->statements.push_back("CREATE UNIQUE INDEX U_" + t.table + " ON " + table + " ( KEY_FIELD )");
    return true;
  }

  // The column text for a key part (the SUBSTRING form for a substring).
  std::string part_column(const SqlKeyPart& part) {
    const std::string name = sql_column_name(t.columns[part.column].name, part.column);
    if (part.start == 0) return name;
    std::string s = "{ fn SUBSTRING(" + name + "," + std::to_string(part.start);
    if (part.length != 0) s += "," + std::to_string(part.length);
    return s + ") }";
  }

  // The value of one row column at *at, moving on by its width (and a
  // separator). A text table's text is the rest of the row, its trailing
  // blanks dropped.
  bool row_value(std::string* s, const SqlColumn& c, const std::string& row, size_t* at) {
    if (t.text && c.width == 0) {
      size_t end = row.size();
      while (end > *at && row[end - 1] == ' ') --end;
      const size_t from = *at < end ? *at : end;
      *at = row.size();
      return value(s, c, row.data() + from, end - from, false);
    }
    size_t n = c.width;
    if (*at + n > row.size()) n = *at < row.size() ? row.size() - *at : 0;
    const char* p = row.data() + *at;
    const void* sep = std::memchr(p, kFieldSeparator, n);
    size_t used = n;
    if (sep != nullptr) {
      n = static_cast<size_t>(static_cast<const char*>(sep) - p);
      used = n + 1;
    }
    *at += used;
    return value(s, c, p, n, false);
  }
};

}  // namespace

bool build_sql_statement(const SqlRequest& rq, uint32_t code, bool lock, char quote, SqlBuild* out) {
  const SqlTableState& t = *g_sql_cur_table;
  Writer w{t, quote, out};
  const std::string table = quoted_name(t.table, quote);
  out->statements.clear();
  out->lock_of_list.clear();
  out->locking = false;
  std::string s;
  s.reserve(256);
  switch (code) {
    case kSqlInsert: {
      s = "INSERT INTO " + table + " VALUES (";
      size_t at = 0;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i != 0) s += ',';
        if (!w.row_value(&s, t.columns[i], rq.row, &at)) return false;
      }
      s += ')';
      break;
    }
    case kSqlUpdate: {
      s = "UPDATE " + table + " SET ";
      size_t at = 0;
      std::vector<std::string> key_values(t.columns.size());
      // A text table's key and creation date stay as they are.
      const size_t first_set = t.text ? 2 : 0;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        std::string v;
        if (!w.row_value(&v, t.columns[i], rq.row, &at)) return false;
        key_values[i] = v;
        if (i < first_set) continue;
        if (i != first_set) s += ',';
        s += sql_column_name(t.columns[i].name, static_cast<uint32_t>(i)) + "=" + v;
      }
      s += " WHERE ";
      const std::vector<SqlKeyPart>& key0 = t.keys[0];
      const size_t n = std::min<size_t>(g_sql_key_parts == 0 ? key0.size() : g_sql_key_parts, key0.size());
      for (size_t i = 0; i < n; ++i) {
        if (i != 0) s += " AND ";
        const uint32_t col = key0[i].column;
        s += sql_column_name(t.columns[col].name, col);
        if (key_values[col] == "NULL") s += " IS NULL";
        else s += "=" + key_values[col];
      }
      break;
    }
    case kSqlDelete: {
      s = "DELETE FROM " + table + " WHERE ";
      const std::vector<SqlKeyPart>& key0 = t.keys[0];
      const size_t n = std::min<size_t>(g_sql_key_parts == 0 ? key0.size() : g_sql_key_parts, key0.size());
      size_t at = 0;
      for (size_t i = 0; i < n; ++i) {
        if (i != 0) s += " AND ";
        const SqlKeyPart& part = key0[i];
        s += w.part_column(part) + "=";
        const size_t len = at + part.width <= rq.key.size() ? part.width : (at < rq.key.size() ? rq.key.size() - at : 0);
        if (!w.value(&s, t.columns[part.column], rq.key.data() + at, len, true)) return false;
        at += part.width;
      }
      break;
    }
    case kSqlReadKey:
    case kSqlAfter:
    case kSqlAtOrAfter:
    case kSqlBefore:
    case kSqlAtOrBefore:
    case kSqlFirst:
    case kSqlLast:
    case kSqlExists: {
      if (rq.key_number >= kSqlMaxKeys || t.keys[rq.key_number].empty()) return w.refuse();
      const std::vector<SqlKeyPart>& key = t.keys[rq.key_number];
      s = "SELECT ";
      std::string columns;
      const size_t ncols = code == kSqlExists ? 1 : t.columns.size();
      for (size_t i = 0; i < ncols; ++i) {
        if (i != 0) columns += ',';
        columns += sql_column_name(t.columns[i].name, static_cast<uint32_t>(i));
      }
      s += columns + " FROM " + table;
      const bool where = code != kSqlLast && !(code == kSqlFirst && rq.key_number != 0);
      if (where) {
        const size_t parts = g_sql_key_parts_in_use < 0 ? key.size()
                                                         : std::min<size_t>(static_cast<size_t>(g_sql_key_parts_in_use), key.size());
        s += " WHERE ";
        size_t at = 0;
        for (size_t i = 0; i < parts; ++i) {
          const SqlKeyPart& part = key[i];
          const SqlColumn& c = t.columns[part.column];
          if (i != 0) s += " AND ";
          s += w.part_column(part);
          if (code == kSqlFirst) {
            s += c.character && date_kind(c.d) == 0 ? " > ''" : " > 0";
            continue;
          }
          const bool last = i + 1 == parts;
          const char* op = " = ";
          if (last) {
            const bool d = part.descending;
            switch (code) {
              case kSqlAfter: op = d ? " < " : " > "; break;
              case kSqlAtOrAfter: op = d ? " <= " : " >= "; break;
              case kSqlBefore: op = d ? " > " : " < "; break;
              case kSqlAtOrBefore: op = d ? " >= " : " <= "; break;
              default: break;
            }
          }
          s += op;
          const size_t len = at + part.width <= rq.key.size() ? part.width : (at < rq.key.size() ? rq.key.size() - at : 0);
          if (!w.value(&s, c, rq.key.data() + at, len, true)) return false;
          at += part.width;
        }
      }
      if (!(code == kSqlReadKey && rq.key_number == 0 && key.size() <= 1)) {
        const bool backward = code == kSqlBefore || code == kSqlAtOrBefore || code == kSqlLast;
        s += " ORDER BY ";
        for (size_t i = 0; i < key.size(); ++i) {
          if (i != 0) s += ',';
          s += w.part_column(key[i]);
          if (key[i].descending != backward) s += " DESC";
        }
      }
      if (lock && (code == kSqlReadKey || code == kSqlExists)) {
        out->locking = true;
        out->lock_of_list = " OF " + columns;
      }
      break;
    }
    case kSqlCreate: {
      if (t.text) return w.create_text_table(table);
      s = "CREATE TABLE " + table + " (";
      const bool non_null = odbc_non_nullable();
      std::string numeric = odbc_type_name(SQL_DECIMAL);
      if (numeric.empty()) numeric = odbc_type_name(SQL_DOUBLE);
      if (numeric.empty()) numeric = odbc_type_name(SQL_FLOAT);
      if (numeric.empty()) numeric = "CHAR";
      std::string date = odbc_type_name(SQL_TIMESTAMP);
      if (date.empty()) date = odbc_type_name(SQL_DATE);
      if (date.empty()) date = "CHAR (12)";
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const SqlColumn& c = t.columns[i];
        if (i != 0) s += ',';
        s += sql_column_name(c.name, static_cast<uint32_t>(i)) + " ";
        if (date_kind(c.d) != 0) s += date;
        else if (c.character) s += "CHAR(" + std::to_string(c.width) + ")";
        else s += numeric;
        if ((c.d[2] & 0x80) && non_null) s += " NOT NULL ";
      }
      s += ')';
      out->statements.push_back(s);
      for (uint32_t k = 0; k < kSqlMaxKeys; ++k) {
        const std::vector<SqlKeyPart>& key = t.keys[k];
        if (key.empty()) continue;
        std::string index = k == 0 ? "CREATE UNIQUE INDEX U_" + t.table
                                   : "CREATE INDEX I_" + t.table + "_" + std::to_string(k);
        index += " ON " + table + " (";
        for (size_t i = 0; i < key.size(); ++i) {
          if (i != 0) index += ',';
          index += sql_column_name(t.columns[key[i].column].name, key[i].column);
        }
        out->statements.push_back(index + ")");
      }
      return true;
    }
    case kSqlDropTable:
    case kSqlDeleteAll: {
      const char* verb = code == kSqlDropTable ? "DROP TABLE " : "DELETE FROM ";
      out->statements.push_back(verb + table);
      if (!t.companion.empty()) out->statements.push_back(verb + quoted_name(t.companion, quote));
      return true;
    }
    default:
      return false;
  }
  out->statements.push_back(s);
  return true;
}

std::string sql_key_from_row(const SqlTableState& t, const std::string& row) {
  std::string key;
  if (t.current_key >= t.keys.size()) return key;
  for (const SqlKeyPart& part : t.keys[t.current_key]) {
    const SqlColumn& c = t.columns[part.column];
    const size_t from = c.row_offset + (part.start > 0 ? part.start - 1 : 0);
    std::string piece = from < row.size() ? row.substr(from, part.width) : std::string();
    piece.resize(part.width, ' ');
    key += piece;
  }
  return key;
}
