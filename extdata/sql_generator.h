// The SQL generator: the requests of a foreign-file channel (the codes the
// database gateways serve) carried out inside the process on the channel's
// ODBC statement. Each open table has a SqlTableState keyed by its handle
// (the channel number); a request names the handle, its code and its data,
// and the answer is the status word and, for a read, the row.
//
// Request codes (200 added: a locking read, 50 added: keep the row fetched
// for the next request): 0 open, 1 close, 2 insert, 3 update, 4 delete,
// 5 read by key, 6 next, 7 previous, 8 after the key, 9 at or after,
// 10 before, 11 at or before, 12 first, 13 last, 14 create, 22 exists (first
// column only), 27 unlock, 36 drop table, 37 lock, 40 delete all rows,
// 41 rename, 43 text open, 44 and 45 text batches.
//
// A text table (43) has five fixed columns: KEY_FIELD (the key, as wide as
// the key fields of the link's format), CREATE_DATE and CHANGE_DATE
// (dates with times, 14 characters "MMDDYYYYHHMISS" in a row), TEXT_WIDTH
// (3 digits) and TEXT_FIELD, the text, as long as it is: a text table's
// row ends with it.
//
// Rows are text: every column at its width, columns in the table's order
// (occurring fields expanded to one column per occurrence). A key is its
// parts' texts one after the other, each at its width.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "extdata/odbc_api.h"

constexpr uint32_t kSqlStatementBytes = 30000;
constexpr uint32_t kSqlMaxKeys = 16;
// A date field of any kind is a column of "MMDDYYYYHHMISS" in a row (14
// blanks: no date), whatever its stored form, so that the day and the
// century it names travel whole both ways.
constexpr uint32_t kSqlDateWidth = 14;

enum SqlCode : uint32_t {
  kSqlOpen = 0, kSqlClose = 1, kSqlInsert = 2, kSqlUpdate = 3, kSqlDelete = 4, kSqlReadKey = 5,
  kSqlNext = 6, kSqlPrevious = 7, kSqlAfter = 8, kSqlAtOrAfter = 9, kSqlBefore = 10, kSqlAtOrBefore = 11,
  kSqlFirst = 12, kSqlLast = 13, kSqlCreate = 14, kSqlExists = 22, kSqlUnlock = 27, kSqlDropTable = 36,
  kSqlLock = 37, kSqlDeleteAll = 40, kSqlRename = 41, kSqlTextOpen = 43, kSqlTextMore = 44, kSqlTextBatch = 45,
};
constexpr uint32_t kSqlLockOffset = 200;
constexpr uint32_t kSqlKeepOffset = 50;

// One column: its name, the field descriptor it comes from (13 bytes) and
// its width in a row; the SQL type the data source gives it (0 not known)
// and whether its values are of varying length (VARCHAR: sent without the
// field's trailing blanks).
struct SqlColumn {
  std::string name;
  uint8_t d[13] = {};
  uint32_t width = 0;
  uint32_t row_offset = 0;
  bool character = true;  // no precision: a text column
  int16_t sql_type = 0;
  bool varying = false;
};

// The date kind of a field as rows carry it: kinds past 8 name no date and
// pass as the field's bytes.
uint32_t sql_date_kind(const uint8_t* d);

struct SqlKeyPart {
  uint32_t column = 0;  // index into the columns
  bool descending = false;
  uint32_t start = 0;   // substring start from 1, 0 the whole column
  uint32_t length = 0;  // substring length, 0 the rest
  uint32_t width = 0;   // the part's width in a key
};

// The key description of one key as the format numbers its fields
// (kept for the channel's sort table).
struct SqlFormatKeyPart {
  uint32_t field = 0;  // from 1
  uint8_t flags = 0;   // bit 0 descending
  uint32_t start = 0;  // from 1, 0 whole field
  uint32_t length = 0; // 0 the rest
};

// What an open request describes: the table, the columns of the format
// (occurring fields not yet expanded) and the key descriptions.
struct SqlOpenField {
  std::string name;
  uint8_t d[13] = {};
  uint32_t occurrences = 1;
};
struct SqlOpenData {
  bool bare = false;  // the table alone, for DROP TABLE, DELETE FROM and RENAME
  bool text = false;  // a text table of key width text_key_width
  uint32_t text_key_width = 0;
  std::string table;
  std::string companion;
  std::vector<SqlOpenField> fields;
  std::vector<std::vector<SqlFormatKeyPart>> keys;  // by key number, empty: none
};

// A result column as the fetch binds it.
struct SqlBoundColumn {
  SQLSMALLINT sql_type = 0;
  SQLSMALLINT c_type = SQL_C_CHAR;
  bool long_column = false;
  std::vector<char> buffer;
  SQLLEN indicator = 0;
};

struct SqlTableState {
  uint16_t handle = 0;
  std::string table, companion;
  std::vector<SqlColumn> columns;
  std::vector<uint32_t> key_columns;
  std::vector<std::vector<SqlKeyPart>> keys;                // kSqlMaxKeys entries
  std::vector<std::vector<SqlFormatKeyPart>> format_keys;   // as received
  uint32_t key_count = 0;
  uint32_t row_width = 0, key_width = 0;
  uint32_t current_key = 0;
  std::string row, saved_row;
  bool forward_open = false, backward_open = false, row_kept = false, locked_open = false;
  bool row_current = false;
  bool text = false;  // a text table: the last column is the text, of any length
  // The result columns of the channel's statement, bound for as long as
  // its statements return the same columns (bound_columns of them).
  bool bound = false;
  uint32_t bound_columns = 0;
  std::vector<SqlBoundColumn> bindings;
};

struct SqlRequest {
  uint32_t code = 0;     // as sent, additions included
  uint16_t handle = 0;
  uint32_t key_number = 0;
  std::string key;       // the key text (reads, delete)
  std::string row;       // the row text (insert, update)
  SqlOpenData open;      // open and create
};

// Carries out a request. The status word (g_io_status) tells the outcome;
// *reply receives the row of a read.
void sql_request(SqlRequest& request, std::string* reply);
// The table state of a handle, or null.
SqlTableState* find_sql_table(uint16_t handle);
// Drops the state of a handle (a failed open, a close).
void sql_drop_table_state(uint16_t handle);
// The table state of the request in hand.
extern SqlTableState* g_sql_cur_table;
// Part count of the key the last SELECT used (the WHERE of UPDATE and
// DELETE compares as many key columns).
extern uint32_t g_sql_key_parts;
// The leading key parts compared by the SELECT being built; -1 all.
extern int32_t g_sql_key_parts_in_use;
// The rows the last INSERT, UPDATE or DELETE changed as the data source
// counts them; -1 when it does not say.
extern int64_t g_sql_rows_changed;

// The statement text (sql_statement_text.cpp). build_sql_statement writes
// the statements of the request (several for CREATE, DROP TABLE and DELETE
// FROM) into *out; false when nothing is to run or the request is refused
// (the pending error then holds the status).
//
// A value goes to the data source as a bound parameter (text, typed as its
// column), never inside the statement: the statement carries a "?" in its
// place, and the statement as shown (the "Debug SQL" box, "odbcerr.log")
// carries the value written as a literal.
struct SqlParam {
  bool null = false;
  std::string text;
  int16_t sql_type = SQL_CHAR;
  uint32_t size = 1;
  int16_t digits = 0;
  SQLLEN indicator = 0;  // the length, or SQL_NULL_DATA, when bound
};
struct SqlText {
  std::string sql;    // what is prepared
  std::string shown;  // the same with the values written in
  std::vector<SqlParam> params;
  void add(const std::string& s) {
    sql += s;
    shown += s;
  }
};
struct SqlBuild {
  std::vector<SqlText> statements;
  std::string lock_of_list;  // " OF " and the columns, for a SELECT FOR UPDATE that needs it
  bool locking = false;      // the SELECT ends in FOR UPDATE
  uint32_t pending_error = 0;
};
bool build_sql_statement(const SqlRequest& request, uint32_t code, bool lock, SqlBuild* out);
// A column's width in a row: the field's length for text-stored fields
// without a date, the display width for numbers stored in binary,
// kSqlDateWidth for a date.
uint32_t sql_column_width(const uint8_t* d);
// A column name as written: up to its first blank, cut to the data
// source's maximum with the column position in two hex digits at its end.
std::string sql_column_name(const std::string& name, uint32_t position);
// A name a statement may carry: letters, digits, "_", "$" and "#".
bool sql_name_is_plain(const std::string& name);
// A companion (text) table's name as statements carry it: up to its first
// blank, the "." before "TXT" a "_".
std::string sql_text_table_name(const std::string& name);
// A text table's row: the key (text_key_width), the creation date (blank
// in an update: kept as it is), the change date, the width and the text.
constexpr uint32_t kSqlTextDateWidth = kSqlDateWidth;
constexpr uint32_t kSqlTextWidthDigits = 3;
constexpr uint32_t kSqlTextRowHead = 2 * kSqlTextDateWidth + kSqlTextWidthDigits;
// The key of the current key number taken out of a row.
std::string sql_key_from_row(const SqlTableState& t, const std::string& row);
