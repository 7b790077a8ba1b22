// ODBC diagnostics: every return code interpreted into the status word,
// the driver's records shown (diagnostics switch 1) and appended to
// "odbcerr.log" in the current directory (switch 4). The switches are the
// "&ODBC" menu's, kept in the settings store's "Window Flags" ODBCErrors.
// Only states, native codes and the drivers' messages and statement texts
// are shown or logged, each with any connection-string password masked.
#include <cstdio>
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "extdata/connection_secrets.h"
#include "extdata/odbc_layer.h"
#include "extdata/server_errors.h"
#include "extdata/sql_generator.h"
#include "frontend/gui_settings.h"
#include "platform/host_window.h"

namespace {

constexpr int kMostRecords = 11;
// SQLite's own codes of a database locked by another connection.
constexpr SQLINTEGER kSqliteBusy = 5;
constexpr SQLINTEGER kSqliteLocked = 6;
constexpr uint32_t kBoxInformation = 0x40;

void add(uint32_t bits) { g_io_status |= kStatusFailed | bits; }

std::string program_name() {
  return std::string(reinterpret_cast<const char*>(g_program_name), g_program_name_len);
}

}  // namespace

void odbc_log_error(const std::string& given) {
  FILE* f = std::fopen("odbcerr.log", "ab");
  if (f == nullptr) return;
  const std::string text = mask_connection_passwords(given);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void odbc_trace_statement(const std::string& text) {
  if (g_odbc_debug & 2) host_message_box(text, "Debug SQL", kBoxInformation);
  if (g_odbc_debug & 4) odbc_log_error(text);
}

void odbc_close_cursor(SQLHSTMT stmt) {
  if (stmt == SQL_NULL_HSTMT) return;
  g_odbc_api.FreeStmt(stmt, SQL_CLOSE);
  g_odbc_api.FreeStmt(stmt, SQL_UNBIND);
  // The result columns are bound again for the statement's next cursor.
  if (SqlTableState* t = find_sql_table(g_channel_number)) t->bound = false;
  if (OdbcChannelSlot* slot = odbc_channel_slot(); slot != nullptr && slot->current != nullptr && slot->current->stmt == stmt)
    slot->current->bound = false;
}

void odbc_close_result(SQLHSTMT stmt) {
  if (stmt != SQL_NULL_HSTMT) g_odbc_api.FreeStmt(stmt, SQL_CLOSE);
}

bool odbc_error(SQLHSTMT stmt, SQLRETURN rc) {
  const OdbcChannelSlot* slot = odbc_channel_slot();
  return odbc_error_on(slot != nullptr ? slot->dbc : SQL_NULL_HDBC, stmt, rc);
}

bool odbc_error_on(SQLHDBC dbc, SQLHSTMT stmt, SQLRETURN rc) {
  const uint32_t code = g_odbc_request_code % kSqlLockOffset % kSqlKeepOffset;
  switch (rc) {
    case SQL_SUCCESS:
      return false;
    case SQL_NO_DATA:
      add(code == kSqlOpen || code == kSqlCreate ? kStatusNotFound
          : code >= kSqlNext && code <= kSqlLast  ? kStatusEndOfFile
                                                  : kStatusMissingKey);
      return false;
    case SQL_STILL_EXECUTING:
      g_io_status |= kStatusHeld;
      return false;
    default:
      break;
  }
  const bool info = rc == SQL_SUCCESS_WITH_INFO;
  const OdbcChannelSlot* slot = odbc_channel_slot();
  const bool sqlite = slot != nullptr && slot->dbms == "SQLite";
  int records = 0;
  for (; records < kMostRecords; ++records) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[512] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN r =
        g_odbc_api.Error(g_odbc_env, dbc, stmt, state, &native, message, sizeof message - 1, &length);
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) break;
    g_server_error = native;
    const std::string st(reinterpret_cast<const char*>(state), 5);
    if (st == "00000") continue;
    bool silent = false;
    if (!info) {
      if ((st == "S0002" || st == "42S02" || st == "42P01") && code == kSqlDropTable) {
        add(kStatusNotFound);
        silent = true;
      } else if (st == "55P03" ||
                 (sqlite && (native == kSqliteBusy || native == kSqliteLocked ||
                             std::strstr(reinterpret_cast<const char*>(message), "database is locked") != nullptr))) {
        // A row another task holds, or a database another program is
        // writing, past the lock wait: busy, error 0.
        add(kStatusBusy);
      } else if (st != "01004") {
        add(kStatusForeignServer);
      }
    }
    if (silent) continue;
    char text[700];
    std::snprintf(text, sizeof text, "SQL State: %s\nNative: %ld\nMessage: %s\n", st.c_str(), static_cast<long>(native),
                  reinterpret_cast<const char*>(message));
    // A driver's message may quote the connection string.
    if (g_odbc_debug & 1)
      host_message_box(mask_connection_passwords(text), "ODBC Error",
                       st.compare(0, 2, "01") == 0 ? kBoxInformation : kBoxError);
    if (g_odbc_debug & 4) {
      char line[900];
      std::snprintf(line, sizeof line, "Program: %s Line:%d %s", program_name().c_str(), g_line_number, text);
      odbc_log_error(line);
    }
  }
  if (records == 0 && !info) {
    if (code == kSqlOpen) add(kStatusNotFound);
    else add(kStatusForeignServer);
  }
  if (!info && stmt != SQL_NULL_HSTMT) odbc_close_cursor(stmt);
  return !info;
}
