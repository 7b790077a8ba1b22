// The text of the SQL statements the generator runs. Keywords, spacing and
// literal forms are fixed; table names go as they stand (they are plain
// identifiers, checked at open), so that the data source folds them as it
// folds any name. Values never enter a statement: each is a "?" bound to
// its text, and only the statement as shown carries it as a literal (text
// between apostrophes with every apostrophe doubled, numbers as they
// stand, dates in the data source's literal form). A value that fails its
// check refuses the request (error 17) before anything runs.
#include <algorithm>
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
constexpr uint32_t kLastDateKind = 8;
// A number's parameter: as wide as any column's text.
constexpr uint32_t kNumberDigits = 40;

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

std::string text_literal(const std::string& v) {
  std::string s = "'";
  for (char c : v) {
    if (c == '\'') s += '\'';
    s += c;
  }
  return s + '\'';
}

bool all_digits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

bool is_date_type(int16_t t) { return t == SQL_DATE || t == SQL_TYPE_DATE; }
bool is_timestamp_type(int16_t t) { return t == SQL_TIMESTAMP || t == SQL_TYPE_TIMESTAMP; }

// Whether a field's date carries a time of day.
bool date_has_time(const uint8_t* d) {
  const uint32_t kind = sql_date_kind(d);
  return kind == 8 || (kind == 5 && field_length(d) == 6);
}

// One value as it is bound and as it is shown.
struct SqlValue {
  SqlParam param;
  std::string shown;
};

void put(SqlText* s, const SqlValue& v) {
  s->sql += '?';
  s->shown += v.shown;
  s->params.push_back(v.param);
}

}  // namespace

uint32_t sql_date_kind(const uint8_t* d) {
  const uint32_t kind = field_date_kind(d);
  return kind <= kLastDateKind ? kind : 0;
}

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
  if (sql_date_kind(d) != 0) return kSqlDateWidth;
  const uint32_t type = field_type(d);
  if (type <= 2) return field_length(d);
  const int32_t w = field_display_width(field_length(d), type, field_date_kind(d), field_precision(d));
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

namespace {

struct Writer {
  const SqlTableState& t;
  SqlBuild* out;

  bool refuse() {
    out->pending_error = kRefused;
    return false;
  }

  // The literal form of a date for the statement as shown: the data
  // source's prefix and suffix of the column's type.
  static std::string date_shown(const std::string& text, bool timestamp) {
    std::string prefix, suffix;
    const int16_t type = timestamp ? SQL_TIMESTAMP : SQL_DATE;
    if (odbc_type_name(type, &prefix, &suffix).empty()) {
      prefix = timestamp ? "{ts '" : "{d '";
      suffix = "'}";
    }
    return prefix + text + suffix;
  }

  // A date column's value: the row's "MMDDYYYYHHMISS" as the ISO date (and
  // time) the data source reads, typed as its column.
  bool date_value(SqlValue* v, const SqlColumn& c, const char* p, size_t n, bool in_key) {
    const bool timestamp = is_timestamp_type(c.sql_type) || (!is_date_type(c.sql_type) && date_has_time(c.d));
    v->param.sql_type = c.sql_type != 0 ? c.sql_type : timestamp ? SQL_TIMESTAMP : SQL_DATE;
    std::string text;
    if (all_blank(p, n)) {
      if (!in_key) {
        v->param.null = true;
        v->shown = "NULL";
        v->param.size = timestamp ? 19 : 10;
        return true;
      }
      text = timestamp ? "0100-01-01 00:00:00" : "0100-01-01";
    } else {
      if (n < kSqlDateWidth || !all_digits(p, kSqlDateWidth)) return refuse();
      char b[24];
      if (timestamp) {
        std::snprintf(b, sizeof b, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s", p + 4, p, p + 2, p + 8, p + 10, p + 12);
      } else {
        std::snprintf(b, sizeof b, "%.4s-%.2s-%.2s", p + 4, p, p + 2);
      }
      text = b;
    }
    v->param.text = text;
    v->param.size = static_cast<uint32_t>(text.size());
    v->shown = date_shown(text, timestamp);
    return true;
  }

  // A value of a row or key: n bytes at p for the column (part: a key
  // part's substring, compared as text).
  bool value(SqlValue* v, const SqlColumn& c, const char* p, size_t n, bool in_key, bool part = false) {
    if (sql_date_kind(c.d) != 0 && !part) return date_value(v, c, p, n, in_key);
    if (c.character || part) {
      v->param.sql_type = part ? SQL_VARCHAR : c.sql_type != 0 ? c.sql_type : SQL_CHAR;
      if (n == 0 && !in_key) {
        v->param.null = true;
        v->shown = "NULL";
        return true;
      }
      // A NUL ends a text at some drivers: a value holding one could be
      // stored as another and never found again.
      if (std::memchr(p, 0, n) != nullptr) return refuse();
      // A column of varying length holds the value without the field's
      // trailing blanks; they come back as the field's padding.
      if (c.varying)
        while (n > 0 && p[n - 1] == ' ') --n;
      v->param.text.assign(p, n);
      v->param.size = n > 0 ? static_cast<uint32_t>(n) : 1;
      v->shown = text_literal(v->param.text);
      return true;
    }
    v->param.sql_type = c.sql_type != 0 ? c.sql_type : SQL_DOUBLE;
    v->param.size = kNumberDigits;
    v->param.digits = static_cast<int16_t>(field_precision(c.d) > 1 ? field_precision(c.d) - 1 : 0);
    if (in_key && n > 0 && static_cast<uint8_t>(p[0]) > '}') {
      // High values of a key: the largest number of the width.
      std::string nines(n > 1 ? n - 1 : 1, '9');
      const uint32_t scale = field_precision(c.d);
      if (scale > 1 && nines.size() >= scale) nines.insert(nines.size() - (scale - 1), ".");
      v->param.text = nines;
    } else if (all_blank(p, n)) {
      v->param.text = "0";
    } else {
      if (!is_number_text(p, n)) return refuse();
      // The characters as they are, blanks included.
      v->param.text.assign(p, n);
    }
    v->shown = v->param.text;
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

  void statement(const std::string& text) {
    SqlText s;
    s.add(text);
    out->statements.push_back(s);
  }

  // A text table: its five columns and the unique index of its key.
  bool create_text_table(const std::string& table) {
    const std::string stamp = type_of({SQL_TIMESTAMP, SQL_DATE}, "CHAR (12)");
    statement("CREATE TABLE " + table + " (KEY_FIELD CHAR(" + std::to_string(t.key_width) + "), CREATE_DATE " + stamp +
              ", CHANGE_DATE " + stamp + ", TEXT_WIDTH " + type_of({SQL_DECIMAL, SQL_DOUBLE, SQL_FLOAT}, "CHAR (4)") +
              ", TEXT_FIELD " + type_of({SQL_LONGVARCHAR, SQL_LONGVARBINARY, SQL_VARCHAR, SQL_BINARY}, "CHAR (255)") +
              ")");
    statement("CREATE UNIQUE INDEX U_" + t.table + " ON " + table + " ( KEY_FIELD )");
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
  bool row_value(SqlValue* v, const SqlColumn& c, const std::string& row, size_t* at) {
    if (t.text && c.width == 0) {
      size_t end = row.size();
      while (end > *at && row[end - 1] == ' ') --end;
      const size_t from = *at < end ? *at : end;
      *at = row.size();
      return value(v, c, row.data() + from, end - from, false);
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
    return value(v, c, p, n, false);
  }

  // The key's value of a part at *at of the request's key text.
  bool key_value(SqlValue* v, const SqlKeyPart& part, const std::string& key, size_t* at) {
    const size_t len = *at + part.width <= key.size() ? part.width : (*at < key.size() ? key.size() - *at : 0);
    const bool ok = value(v, t.columns[part.column], key.data() + *at, len, true, part.start != 0);
    *at += part.width;
    return ok;
  }
};

}  // namespace

bool build_sql_statement(const SqlRequest& rq, uint32_t code, bool lock, SqlBuild* out) {
  const SqlTableState& t = *g_sql_cur_table;
  Writer w{t, out};
  const std::string& table = t.table;
  out->statements.clear();
  out->lock_of_list.clear();
  out->locking = false;
  SqlText s;
  switch (code) {
    case kSqlInsert: {
      s.add("INSERT INTO " + table + " VALUES (");
      size_t at = 0;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i != 0) s.add(",");
        SqlValue v;
        if (!w.row_value(&v, t.columns[i], rq.row, &at)) return false;
        put(&s, v);
      }
      s.add(")");
      break;
    }
    case kSqlUpdate: {
      s.add("UPDATE " + table + " SET ");
      size_t at = 0;
      std::vector<SqlValue> values(t.columns.size());
      const std::vector<SqlKeyPart>& key0 = t.keys[0];
      const size_t n = std::min<size_t>(g_sql_key_parts == 0 ? key0.size() : g_sql_key_parts, key0.size());
      // The columns the WHERE compares whole already hold their values:
      // they stay out of the SET list (a table of key columns alone keeps
      // them in, so that the SET list is not empty). A text table's key
      // and creation date stay as they are.
      std::vector<bool> kept(t.columns.size(), false);
      for (size_t i = 0; i < n; ++i)
        if (key0[i].start == 0 && key0[i].width >= t.columns[key0[i].column].width) kept[key0[i].column] = true;
      if (t.text) kept[0] = kept[1] = true;
      if (std::find(kept.begin(), kept.end(), false) == kept.end()) kept.assign(t.columns.size(), false);
      bool first = true;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (!w.row_value(&values[i], t.columns[i], rq.row, &at)) return false;
        if (kept[i]) continue;
        if (!first) s.add(",");
        first = false;
        s.add(sql_column_name(t.columns[i].name, static_cast<uint32_t>(i)) + "=");
        put(&s, values[i]);
      }
      s.add(" WHERE ");
      for (size_t i = 0; i < n; ++i) {
        if (i != 0) s.add(" AND ");
        const uint32_t col = key0[i].column;
        s.add(sql_column_name(t.columns[col].name, col));
        if (values[col].param.null) {
          s.add(" IS NULL");
        } else {
          s.add("=");
          put(&s, values[col]);
        }
      }
      break;
    }
    case kSqlDelete: {
      s.add("DELETE FROM " + table + " WHERE ");
      const std::vector<SqlKeyPart>& key0 = t.keys[0];
      const size_t n = std::min<size_t>(g_sql_key_parts == 0 ? key0.size() : g_sql_key_parts, key0.size());
      size_t at = 0;
      for (size_t i = 0; i < n; ++i) {
        if (i != 0) s.add(" AND ");
        s.add(w.part_column(key0[i]) + "=");
        SqlValue v;
        if (!w.key_value(&v, key0[i], rq.key, &at)) return false;
        put(&s, v);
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
      std::string columns;
      const size_t ncols = code == kSqlExists ? 1 : t.columns.size();
      for (size_t i = 0; i < ncols; ++i) {
        if (i != 0) columns += ',';
        columns += sql_column_name(t.columns[i].name, static_cast<uint32_t>(i));
      }
      s.add("SELECT " + columns + " FROM " + table);
      const bool where = code != kSqlLast && !(code == kSqlFirst && rq.key_number != 0);
      if (where) {
        const size_t parts = g_sql_key_parts_in_use < 0 ? key.size()
                                                         : std::min<size_t>(static_cast<size_t>(g_sql_key_parts_in_use), key.size());
        s.add(" WHERE ");
        size_t at = 0;
        for (size_t i = 0; i < parts; ++i) {
          const SqlKeyPart& part = key[i];
          const SqlColumn& c = t.columns[part.column];
          if (i != 0) s.add(" AND ");
          s.add(w.part_column(part));
          if (code == kSqlFirst) {
            s.add(c.character && sql_date_kind(c.d) == 0 ? " > ''" : " > 0");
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
          s.add(op);
          SqlValue v;
          if (!w.key_value(&v, part, rq.key, &at)) return false;
          put(&s, v);
        }
      }
      if (!(code == kSqlReadKey && rq.key_number == 0 && key.size() <= 1)) {
        const bool backward = code == kSqlBefore || code == kSqlAtOrBefore || code == kSqlLast;
        s.add(" ORDER BY ");
        for (size_t i = 0; i < key.size(); ++i) {
          if (i != 0) s.add(",");
          s.add(w.part_column(key[i]));
          if (key[i].descending != backward) s.add(" DESC");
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
      std::string c_text = "CREATE TABLE " + table + " (";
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
        if (i != 0) c_text += ',';
        c_text += sql_column_name(c.name, static_cast<uint32_t>(i)) + " ";
        if (sql_date_kind(c.d) != 0) c_text += date;
        else if (c.character) c_text += "CHAR(" + std::to_string(c.width) + ")";
        else c_text += numeric;
        if ((c.d[2] & 0x80) && non_null) c_text += " NOT NULL ";
      }
      w.statement(c_text + ")");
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
        w.statement(index + ")");
      }
      return true;
    }
    case kSqlDropTable:
    case kSqlDeleteAll: {
      const std::string verb = code == kSqlDropTable ? "DROP TABLE " : "DELETE FROM ";
      w.statement(verb + table);
      if (!t.companion.empty()) w.statement(verb + t.companion);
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
