// The ODBC layer: one environment for the process, one connection and one
// statement of its own per open ODBC channel (the open's questions, CREATE,
// DROP TABLE, DELETE FROM) besides a prepared statement for each text its
// requests make, the data sources named by SERVER.MAP,
// the diagnostics (message boxes, "odbcerr.log", the status word) and the
// FIN( record of an ODBC channel.
//
// A channel's ODBC state lives in a slot table; the channel block's first
// ODBC word holds the slot number plus one (0: none), the second the FOR
// UPDATE state, the third the data source's longest statement.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extdata/odbc_api.h"
#include "extdata/sql_generator.h"

struct DeviceRecord;
struct FileDescriptor;

// The FOR UPDATE state of a channel: untried, plain FOR UPDATE works, its
// OF list is needed, or the data source takes no lock clause at all (the
// SELECT then runs without one, and its rows are held between tasks in the
// data source's lock file). The open finds out which.
enum OdbcForUpdate : uint32_t { kForUpdatePlain = 0, kForUpdateUntried = 1, kForUpdateOf = 2, kForUpdateNone = 3 };

// A sort part's flags: descending; a part that runs to the end of a column
// of varying length (its values go without the field's trailing blanks).
constexpr uint16_t kSortPartDescending = 1;
constexpr uint16_t kSortPartVaryingEnd = 2;

struct OdbcSortPart {
  uint16_t offset = 0, length = 0, flags = 0, segment = 0, field = 0, start = 0;
};
struct OdbcSortEntry {
  uint16_t flags = 0;  // 1 every sort but 0; 0x8000 a part needs conversion
  uint16_t part_count = 0;
  uint8_t name[20] = {};
  OdbcSortPart parts[16];
  uint16_t key_length = 0;
};

// A data-source type as SQLGetTypeInfo names it; known false: none.
struct OdbcTypeInfo {
  bool known = false;
  std::string name, prefix, suffix;
};

// A statement of a channel's requests, prepared once on a handle of its
// own: its cursor kind chosen for it, its result columns bound once, its
// values bound from buffers it keeps.
struct OdbcPrepared {
  std::string sql;
  bool locking = false;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool bound = false;
  std::vector<SqlBoundColumn> bindings;
  std::vector<SqlParam> params;  // the values as bound
};

struct OdbcChannelSlot {
  bool in_use = false;
  uint16_t channel = 0;  // the channel it serves
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  std::string dbms;  // SQL_DBMS_NAME
  bool autocommit_off = false;
  std::vector<OdbcSortEntry> sorts;  // 16 entries, or none (text channels)
  // The keys of the access method (record form): the current key, the
  // last key read, a saved one, and key 0 of the row held for update.
  std::string current_key, last_key, saved_key, held_key0;
  // Where the data source takes no FOR UPDATE: its lock file (opened at
  // the first lock) and the row whose lock this channel holds.
  std::string lock_path;
  int lock_fd = -1;
  bool task_lock_held = false;
  std::string task_lock_key0;
  // The data source's answers, asked once per connection.
  std::map<int, OdbcTypeInfo> types;
  int32_t max_column_name = -1;
  int32_t non_nullable = -1;
  int64_t lock_types = -1;  // SQL_LOCK_TYPES
  // The prepared statements of the channel's requests, and the one whose
  // result is in hand (none: the channel's own statement).
  std::vector<std::unique_ptr<OdbcPrepared>> prepared;
  OdbcPrepared* current = nullptr;
};

extern SQLHENV g_odbc_env;
// The request code in hand (odbc_error chooses its no-data condition by it).
extern uint32_t g_odbc_request_code;

// The current channel's slot, or null.
OdbcChannelSlot* odbc_channel_slot();
// The statement in hand: the prepared one last run, else the channel's own.
SQLHSTMT odbc_statement();
uint32_t odbc_max_statement_length();
uint32_t& odbc_for_update_state();

// At the DEV line and at a re-open without an environment: the device's
// server looked up in SERVER.MAP and its data source tried. 0 on success,
// 1 on failure (reported by itself).
int odbc_connect_server(DeviceRecord* device);
// Opens (mode 2) or creates (mode 3) the table of the current channel; 1 on
// success, else 0 with the status word set.
int odbc_open_table(FileDescriptor* fdt, int mode);
// CLOSE: the connection ended and the table state released; true when the
// status word is 0.
bool odbc_close();
// Every channel's connection freed and the environment with them (RELEASE).
void odbc_free_env();
// FIN( and XFD( of an ODBC channel: the record's length.
uint32_t odbc_build_fin(FileDescriptor& fdt, uint8_t* out);

// Interprets an ODBC return code: diagnostics read, shown and logged, the
// status word set. True when the call failed.
bool odbc_error(SQLHSTMT stmt, SQLRETURN rc);
bool odbc_error_on(SQLHDBC dbc, SQLHSTMT stmt, SQLRETURN rc);
// Appends a text to "odbcerr.log" in the current directory.
void odbc_log_error(const std::string& text);
// A statement is about to run: shown (diagnostics switch 2) and logged
// (switch 4).
void odbc_trace_statement(const std::string& text);
// The statement closed and its columns unbound.
void odbc_close_cursor(SQLHSTMT stmt);
// The statement's result closed, its columns left bound: the next
// statement of the same columns fetches into the same buffers (drivers
// keep bindings across SQLPrepare).
void odbc_close_result(SQLHSTMT stmt);
// Commits the channel's work when it holds a row for update (autocommit
// then on again).
void odbc_end_hold();
// Turns autocommit off while a locked row is held.
void odbc_begin_hold();

// The prepared statements (odbc_statements.cpp). The statement of a
// request's text (values as "?"), prepared on first use and made the one
// in hand, its values bound; null on failure (the status word set).
// Locking statements ask for a cursor that locks only where the driver
// locks by position; every other is forward-only and read-only.
OdbcPrepared* odbc_prepared_statement(const std::string& sql, bool locking);
bool odbc_bind_values(OdbcPrepared& p, const std::vector<SqlParam>& values);
// A statement whose prepare failed is not kept.
void odbc_forget_statement(OdbcPrepared* p);
// The channel's own statement made the one in hand.
void odbc_use_own_statement();
// Every prepared statement of the slot freed.
void odbc_free_statements(OdbcChannelSlot& slot);
// Whether the driver locks a fetched row by SQLSetPos (asked once).
bool odbc_locks_by_position();

// A field name as a column name: every "-" a "_".
std::string column_name_form(const std::string& name);

// Fetching and type information (odbc_fetch.cpp).
struct SqlTableState;
// The next row of the statement as row text into t.row; a locking read's
// row is locked in the cursor as well (odbc_lock_row). 1 with a row, 0
// otherwise (the status word then tells why).
int odbc_fetch_row(SqlTableState& t, bool lock);
// Where the driver says it can (SQL_LOCK_TYPES has SQL_LCK_EXCLUSIVE), the
// row just fetched is locked by SQLSetPos; elsewhere the locking SELECT
// alone holds it.
void odbc_lock_row(SQLHSTMT stmt);
// The data source's type name for an SQL type ("" when it has none) and,
// for date types, its literal prefix and suffix.
std::string odbc_type_name(int16_t sql_type, std::string* prefix = nullptr, std::string* suffix = nullptr);
bool odbc_non_nullable();
uint32_t odbc_max_column_name();
