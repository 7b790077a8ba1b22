// Fetching the rows of a channel's statement and writing each column as the
// fixed-width text of a row; the data source's type names, literal forms
// and limits for the statement text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "extdata/odbc_layer.h"
#include "extdata/sql_generator.h"
#include "formats/format_table.h"

namespace {

// Turns the result of the statement in hand into fixed-width row text and answers questions about
// the data source's types and limits. A fetch binds the result columns on first use, reads one
// row, then writes each value at its column's offset in t.row by way of the number, date and
// blank-padding helpers. Long columns are left unbound and read in pieces after the fetch. The
// bindings belong to the prepared statement when one is in hand, otherwise to the table state.
// Type names and limits are asked of the driver once and kept in the channel's slot.
constexpr SQLLEN kLongPiece = 64000;
// With 64000 characters a piece, a long text is gathered up to 6,400,000 characters; the rest is
// left unread.
constexpr int kLongPieces = 100;
constexpr SQLLEN kMostBound = 65536;

// Chooses the form in which the driver delivers a column. Types without a case, such as
// SQL_DECIMAL, SQL_NUMERIC or SQL_BIGINT, come as characters, and the fetch converts them if the
// column is a number. Date types appear under both their ODBC 2 and ODBC 3 codes because a driver
// may report either.
SQLSMALLINT odbc_c_type(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_INTEGER: return SQL_C_LONG;
    case SQL_SMALLINT:
    case SQL_TINYINT: return SQL_C_SHORT;
    case SQL_FLOAT:
    case SQL_DOUBLE: return SQL_C_DOUBLE;
    case SQL_REAL: return SQL_C_FLOAT;
    case SQL_DATE:
    case SQL_TYPE_DATE: return SQL_C_DATE;
    case SQL_TIME:
    case SQL_TYPE_TIME: return SQL_C_TIME;
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP: return SQL_C_TIMESTAMP;
    case SQL_BIT: return SQL_C_BIT;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return SQL_C_BINARY;
    default: return SQL_C_CHAR;
  }
}

// Writes exactly width bytes and no terminating zero: longer text is cut on the right, shorter
// text is filled with blanks. The caller must have width bytes at out.
void pad_blanks(char* out, const char* text, size_t n, uint32_t width) {
  const size_t take = n < width ? n : width;
  std::memcpy(out, text, take);
  std::memset(out + take, ' ', width - take);
}

// A number at the column's width: the field's decimals, right-aligned,
// zero-filled in front for binary storage (the sign first) and blank-filled
// otherwise.
void odbc_number_text(double value, bool integral, const SqlColumn& c, char* out) {
  const uint32_t width = c.width;
  const uint32_t p = field_precision(c.d);
  // The stored precision is one more than the number of decimals: 3 gives two decimals, while 0
  // and 1 both give none.
  const int decimals = p > 0 ? static_cast<int>(p) - 1 : 0;
  char text[64];
  // An integer for a field with decimals takes the other branch, so 7 with two decimals becomes
  // "7.00".
  if (integral && decimals == 0) std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  else std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string t = text;
  const bool binary = field_type(c.d) > 2;
  if (t.size() < width) {
    const bool negative = !t.empty() && t[0] == '-';
    // The sign is taken off, zeros fill up to one less than the width, and the sign goes back in
    // front. At width 6, -42 becomes "42", "00042", then "-00042"; without this the zeros would
    // land before the minus.
    if (binary && negative) {
      t.erase(0, 1);
      t.insert(0, width - 1 - t.size(), '0');
      t.insert(0, 1, '-');
    } else {
      t.insert(0, width - t.size(), binary ? '0' : ' ');
    }
  }
  // The text has at least width characters by now, so the copy stays inside the string.
  std::memcpy(out, t.data(), width);
}

// A date or timestamp as a date column of a row: "MMDDYYYYHHMISS"; no
// date (all zero) gives blanks.
void odbc_date_text(const SQL_TIMESTAMP_STRUCT& ts, char* out) {
  if (ts.year == 0 && ts.month == 0 && ts.day == 0) {
    std::memset(out, ' ', kSqlDateWidth);
    return;
  }
  char b[32];
  // The remainders hold each part to its two or four digits, which keeps the text at 14
  // characters. 5 March 2024, 07:08:09 gives "03052024070809".
  std::snprintf(b, sizeof b, "%02u%02u%04u%02u%02u%02u", ts.month % 100u, ts.day % 100u, ts.year % 10000u,
                ts.hour % 100u, ts.minute % 100u, ts.second % 100u);
  std::memcpy(out, b, kSqlDateWidth);
}

// A date kept as text by the data source ("YYYY-MM-DD", a time after it
// optional) as a date column of a row; anything else gives blanks.
void odbc_date_from_text(const char* v, size_t n, char* out) {
  SQL_TIMESTAMP_STRUCT ts{};
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The value is copied because sscanf needs a terminating zero at its end, and n may stop short
  // of one.
  const std::string text(v, n);
  // The separator, blanks or a "T", is skipped and not counted. A plain date therefore gives 3 and
  // a date with a full time gives 6.
  const int got = std::sscanf(text.c_str(), "%4u-%2u-%2u%*[ T]%2u:%2u:%2u", &y, &mo, &d, &h, &mi, &sec);
  if (got < 3 || mo < 1 || mo > 12 || d < 1 || d > 31) {
    std::memset(out, ' ', kSqlDateWidth);
    return;
  }
  ts.year = static_cast<SQLSMALLINT>(y);
  ts.month = static_cast<SQLUSMALLINT>(mo);
  ts.day = static_cast<SQLUSMALLINT>(d);
  // A partial time is dropped whole: "2024-03-05 07:08" gives 5, so the time stays 000000.
  if (got == 6) {
    ts.hour = static_cast<SQLUSMALLINT>(h);
    ts.minute = static_cast<SQLUSMALLINT>(mi);
    ts.second = static_cast<SQLUSMALLINT>(sec);
  }
  odbc_date_text(ts, out);
}

// A date value into its column: a date field's "MMDDYYYYHHMISS", any other
// field the date as "YYYY-MM-DD HH:MI:SS" as far as it has room.
void date_column_text(const SQL_TIMESTAMP_STRUCT& ts, const SqlColumn& c, char* out) {
  if (sql_date_kind(c.d) != 0) {
    odbc_date_text(ts, out);
    return;
  }
  char b[32];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", ts.year % 10000u, ts.month % 100u, ts.day % 100u,
                ts.hour % 100u, ts.minute % 100u, ts.second % 100u);
  // A width of 10 keeps just the "YYYY-MM-DD" part.
  pad_blanks(out, b, std::strlen(b), c.width);
}

// Describes and binds every result column, false as soon as a driver call fails. The driver keeps
// the addresses of each buffer and indicator, so the vector gets its full size before the first
// bind and must not be resized while the columns are bound.
bool bind_columns(std::vector<SqlBoundColumn>& bindings, SQLHSTMT stmt) {
  SQLLEN count = 0;
  SQLRETURN rc = g_odbc_api.ColAttributes(stmt, 0, SQL_COLUMN_COUNT, nullptr, 0, nullptr, &count);
  if (odbc_error(stmt, rc)) return false;
  bindings.assign(static_cast<size_t>(count < 0 ? 0 : count), SqlBoundColumn{});
  // ODBC numbers columns from 1, the vector from 0.
  for (SQLUSMALLINT i = 1; i <= bindings.size(); ++i) {
    SqlBoundColumn& b = bindings[i - 1];
    SQLLEN length = 0, type = 0;
    rc = g_odbc_api.ColAttributes(stmt, i, SQL_COLUMN_LENGTH, nullptr, 0, nullptr, &length);
    if (odbc_error(stmt, rc)) return false;
    rc = g_odbc_api.ColAttributes(stmt, i, SQL_COLUMN_TYPE, nullptr, 0, nullptr, &type);
    if (odbc_error(stmt, rc)) return false;
    b.sql_type = static_cast<SQLSMALLINT>(type);
    b.c_type = odbc_c_type(b.sql_type);
    b.long_column = b.sql_type == SQL_LONGVARCHAR || b.sql_type == SQL_LONGVARBINARY;
    // No buffer is bound here, so the indicator of a long column is never filled; the fetch must
    // test long_column before it looks at the indicator.
    if (b.long_column) continue;
    // A column of unknown length gets 256 bytes, and a very long one is held to kMostBound.
    SQLLEN size = length <= 0 ? 256 : length > kMostBound ? kMostBound : length;
    // Eight bytes hold the widest of these, a double.
    if (b.c_type == SQL_C_DOUBLE || b.c_type == SQL_C_LONG || b.c_type == SQL_C_SHORT || b.c_type == SQL_C_FLOAT)
      size = 8;
    // The timestamp structure is the largest of the three, so one size serves them all.
    if (b.c_type == SQL_C_DATE || b.c_type == SQL_C_TIME || b.c_type == SQL_C_TIMESTAMP) size = sizeof(SQL_TIMESTAMP_STRUCT);
    // The extra byte is for the terminating zero the driver writes after character data.
    b.buffer.assign(static_cast<size_t>(size) + 1, 0);
    rc = g_odbc_api.BindCol(stmt, i, b.c_type, b.buffer.data(), static_cast<SQLLEN>(b.buffer.size()), &b.indicator);
    if (odbc_error(stmt, rc)) return false;
  }
  return true;
}

// A long column gathered in pieces.
std::string long_column(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type) {
  std::string all;
  std::vector<char> piece(kLongPiece + 1);
  for (int n = 0; n < kLongPieces; ++n) {
    SQLLEN got = 0;
    const SQLRETURN rc = g_odbc_api.GetData(stmt, column, c_type, piece.data(), kLongPiece + 1, &got);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    if (got == SQL_NULL_DATA) break;
    // For characters the driver spends the last byte of the buffer on a terminating zero, which
    // must not get into the text.
    const SQLLEN avail = c_type == SQL_C_CHAR ? kLongPiece : kLongPiece + 1;
    // The driver reports what was left before this piece, not what it delivered. For 150000
    // characters it says 150000, 86000 and 22000, and 64000, 64000 and 22000 are taken.
    all.append(piece.data(), static_cast<size_t>(got == SQL_NO_TOTAL || got > avail ? avail : got));
    if (rc == SQL_SUCCESS) break;
  }
  return all;
}

// Returns the kept answer for a type, asking the driver the first time. The reference stays valid
// as others are added, since map entries do not move.
OdbcTypeInfo& type_info(int16_t sql_type) {
  static OdbcTypeInfo none;
  OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr) return none;
  auto it = slot->types.find(sql_type);
  if (it != slot->types.end()) return it->second;
  // The entry is made before the driver is asked, so a type that is not found is remembered as
  // unknown and not asked for again.
  OdbcTypeInfo& info = slot->types[sql_type];
  // A statement of its own keeps the question from disturbing a result the channel is still
  // reading.
  SQLHSTMT q = SQL_NULL_HSTMT;
  if (g_odbc_api.AllocStmt(slot->dbc, &q) != SQL_SUCCESS) return info;
  char name[129] = {}, prefix[129] = {}, suffix[129] = {}, params[129] = {};
  SQLLEN nl = 0, pl = 0, sl = 0, cl = 0, precl = 0;
  SQLINTEGER precision = 0;
  if (SQL_SUCCEEDED(g_odbc_api.GetTypeInfo(q, sql_type))) {
    // SQLGetTypeInfo fixes these positions: 1 type name, 3 column size, 4 and 5 literal prefix and
    // suffix, 6 creation parameters.
    g_odbc_api.BindCol(q, 1, SQL_C_CHAR, name, sizeof name, &nl);
    g_odbc_api.BindCol(q, 3, SQL_C_LONG, &precision, 0, &precl);
    g_odbc_api.BindCol(q, 4, SQL_C_CHAR, prefix, sizeof prefix, &pl);
    g_odbc_api.BindCol(q, 5, SQL_C_CHAR, suffix, sizeof suffix, &sl);
    g_odbc_api.BindCol(q, 6, SQL_C_CHAR, params, sizeof params, &cl);
    if (SQL_SUCCEEDED(g_odbc_api.Fetch(q))) {
      info.known = true;
      info.name = nl == SQL_NULL_DATA ? "" : name;
      // A prefix from the driver wins. Without one, timestamps and dates get the ODBC escape
      // forms, as in {d '2024-03-05'}, and other types plain quotes.
      if (pl != SQL_NULL_DATA && prefix[0] != 0) {
        info.prefix = prefix;
        info.suffix = sl == SQL_NULL_DATA ? "" : suffix;
      } else if (sql_type == SQL_TIMESTAMP || sql_type == SQL_TYPE_TIMESTAMP) {
        info.prefix = "{ts '";
        info.suffix = "'}";
      } else if (sql_type == SQL_DATE || sql_type == SQL_TYPE_DATE) {
        info.prefix = "{d '";
        info.suffix = "'}";
      } else {
        info.prefix = info.suffix = "'";
      }
      // A VARCHAR that takes a length is named with its largest one: "varchar" with size 8000
      // becomes "varchar(8000)".
      if (cl != SQL_NULL_DATA && params[0] != 0 && sql_type == SQL_VARCHAR)
        info.name += "(" + std::to_string(precision) + ")";
    }
  }
  g_odbc_api.FreeStmt(q, SQL_DROP);
  return info;
}

}  // namespace

void odbc_lock_row(SQLHSTMT stmt) {
  if (!odbc_locks_by_position()) return;
  // Row 1 is counted within the rowset just fetched, not within the whole result.
  const SQLRETURN rc = g_odbc_api.SetPos(stmt, 1, SQL_POSITION, SQL_LOCK_EXCLUSIVE);
  if (rc != SQL_SUCCESS) odbc_error(stmt, rc);
}

int odbc_fetch_row(SqlTableState& t, bool lock) {
  SQLHSTMT stmt = odbc_statement();
  // A prepared statement keeps its own bound columns; the channel's own
  // statement binds into the table's.
  OdbcChannelSlot* slot = odbc_channel_slot();
  OdbcPrepared* prepared = slot != nullptr ? slot->current : nullptr;
  std::vector<SqlBoundColumn>& bindings = prepared != nullptr ? prepared->bindings : t.bindings;
  bool& bound = prepared != nullptr ? prepared->bound : t.bound;
  // The flag is set after every column is bound, so a failed attempt is made again at the next
  // fetch.
  if (!bound) {
    if (!bind_columns(bindings, stmt)) return 0;
    bound = true;
    if (prepared == nullptr) t.bound_columns = static_cast<uint32_t>(bindings.size());
  }
  const SQLRETURN rc = g_odbc_api.Fetch(stmt);
  if (rc == SQL_NO_DATA) {
    odbc_error(stmt, rc);
    return 0;
  }
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    odbc_error(stmt, rc);
    return 0;
  }
  // A warning still comes with a row: it is reported and the row is used.
  if (rc == SQL_SUCCESS_WITH_INFO) odbc_error(stmt, rc);
  if (lock) odbc_lock_row(stmt);
  // A text table's last row may have left t.row at another length; the offsets below need the full
  // width again.
  if (t.row.size() != t.row_width) t.row.assign(t.row_width, ' ');
  // Table and result may differ in column count; just the columns both have are written.
  const size_t n = t.columns.size() < bindings.size() ? t.columns.size() : bindings.size();
  for (size_t i = 0; i < n; ++i) {
    const SqlColumn& c = t.columns[i];
    SqlBoundColumn& b = bindings[i];
    char* out = t.row.data() + c.row_offset;
    if (t.text && c.width == 0) {
      // A text table's text, as long as it is, ends the row.
      std::string v;
      if (b.long_column) {
        v = long_column(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR);
      } else if (b.indicator != SQL_NULL_DATA && b.c_type == SQL_C_CHAR) {
        const size_t len = b.indicator == SQL_NO_TOTAL || b.indicator < 0 ? std::strlen(b.buffer.data())
                                                                           : static_cast<size_t>(b.indicator);
        v.assign(b.buffer.data(), len < b.buffer.size() - 1 ? len : b.buffer.size() - 1);
      }
      // The row is cut at the column's start and the text appended, so offset 8 and "abc" give 11
      // characters. This can move the row's storage, which is why out is worked out anew for each
      // column.
      t.row.resize(c.row_offset);
      t.row += v;
      continue;
    }
    // A null long column arrives as an empty string and so becomes blanks.
    if (b.long_column) {
      const std::string v = long_column(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR);
      pad_blanks(out, v.data(), v.size(), c.width);
      continue;
    }
    // A null number is written as zero in the column's own form: "00.00" for a binary field of
    // width 5 with two decimals.
    if (b.indicator == SQL_NULL_DATA) {
      if (c.character || sql_date_kind(c.d) != 0) std::memset(out, ' ', c.width);
      else odbc_number_text(0, true, c, out);
      continue;
    }
    const char* v = b.buffer.data();
    switch (b.c_type) {
      case SQL_C_CHAR: {
        size_t len = b.indicator == SQL_NO_TOTAL || b.indicator < 0 ? std::strlen(v) : static_cast<size_t>(b.indicator);
        // The indicator gives the full length even when the driver cut the value to fit, so it is
        // held to what the buffer has.
        if (len > b.buffer.size() - 1) len = b.buffer.size() - 1;
        if (sql_date_kind(c.d) != 0) {
          odbc_date_from_text(v, len, out);
          break;
        }
        if (!c.character) {
          // A decimal column comes as text: written like any number.
          odbc_number_text(std::strtod(std::string(v, len).c_str(), nullptr), false, c, out);
          break;
        }
        pad_blanks(out, v, len, c.width);
        break;
      }
      case SQL_C_LONG: {
        // SQL_C_LONG is 32 bits even where the C long has 64. The copy avoids reading a number
        // through a character buffer's address.
        int32_t x;
        std::memcpy(&x, v, sizeof x);
        odbc_number_text(x, true, c, out);
        break;
      }
      case SQL_C_SHORT: {
        int16_t x;
        std::memcpy(&x, v, sizeof x);
        odbc_number_text(x, true, c, out);
        break;
      }
      case SQL_C_FLOAT: {
        float x;
        std::memcpy(&x, v, sizeof x);
        odbc_number_text(x, false, c, out);
        break;
      }
      case SQL_C_DOUBLE: {
        double x;
        std::memcpy(&x, v, sizeof x);
        odbc_number_text(x, false, c, out);
        break;
      }
      case SQL_C_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT ts;
        std::memcpy(&ts, v, sizeof ts);
        date_column_text(ts, c, out);
        break;
      }
      case SQL_C_DATE: {
        SQL_DATE_STRUCT d;
        std::memcpy(&d, v, sizeof d);
        // The time parts start at zero, so a date alone is written with midnight as its time.
        SQL_TIMESTAMP_STRUCT ts{};
        ts.year = d.year, ts.month = d.month, ts.day = d.day;
        date_column_text(ts, c, out);
        break;
      }
      default: {
        // Binary bytes are copied as they are. A negative indicator copies nothing and leaves
        // blanks.
        const size_t len = b.indicator < 0 ? 0 : static_cast<size_t>(b.indicator);
        pad_blanks(out, v, len < b.buffer.size() ? len : b.buffer.size(), c.width);
      }
    }
  }
  return 1;
}

std::string odbc_type_name(int16_t sql_type, std::string* prefix, std::string* suffix) {
  const OdbcTypeInfo& info = type_info(sql_type);
  // For an unknown type the caller's prefix and suffix are left untouched.
  if (!info.known) return "";
  if (prefix != nullptr) *prefix = info.prefix;
  if (suffix != nullptr) *suffix = info.suffix;
  return info.name;
}

bool odbc_non_nullable() {
  OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr) return false;
  // -1 means not yet asked. A failed question is kept as 0, so the driver is asked once per
  // connection.
  if (slot->non_nullable < 0) {
    SQLUSMALLINT v = 0;
    const SQLRETURN rc = g_odbc_api.GetInfo(slot->dbc, SQL_NON_NULLABLE_COLUMNS, &v, sizeof v, nullptr);
    slot->non_nullable = SQL_SUCCEEDED(rc) && (v & 1) ? 1 : 0;
  }
  return slot->non_nullable == 1;
}

uint32_t odbc_max_column_name() {
  OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr) return 32;
  if (slot->max_column_name < 0) {
    SQLUSMALLINT v = 0;
    const SQLRETURN rc = g_odbc_api.GetInfo(slot->dbc, SQL_MAX_COLUMN_NAME_LEN, &v, sizeof v, nullptr);
    // Zero is the driver's answer for no limit or an unknown one; that and a failed question both
    // settle on 32, the same value used without a slot.
    slot->max_column_name = SQL_SUCCEEDED(rc) && v != 0 ? v : 32;
  }
  return static_cast<uint32_t>(slot->max_column_name);
}
