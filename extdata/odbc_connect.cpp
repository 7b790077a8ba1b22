// The ODBC environment, the data sources of SERVER.MAP, and the connection
// and statement of each open channel: the open of a table (its format and
// keys described to the SQL generator, the table looked for, created when
// asked), its close, and the release of everything at RELEASE.
//
// A device's name is the server's SERVER.MAP name, optionally followed by
// ":" and the user, "/" and the password; the entry's host field is the
// data source name. The user and password go into the connection string
// only; the completed string the driver gives back is kept with the
// device, never in the server map, so DUMP and the log never show it.
//
// SQLite's driver waits for a database another program holds as long as
// its connection's "Timeout" says, 100 s unless told; every connection to
// it, the DEV line's among them, is told WAITLOCK's share, and only to it:
// its driver is learnt from the driver manager before the connection.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/io_status.h"
#include "channels/os_file_host.h"
#include "engine/main_loop.h"
#include "extdata/connection_secrets.h"
#include "extdata/foreign_row_locks.h"
#include "extdata/odbc_api.h"
#include "extdata/odbc_layer.h"
#include "extdata/server_map.h"
#include "extdata/sql_generator.h"
#include "extdata/text_tables.h"
#include "formats/file_links.h"
#include "formats/format_table.h"
#include "formats/link_keys.h"
#include "frontend/gui_settings.h"
#include "platform/host_window.h"
#include "platform/ini_file.h"
#include "startup/device_table.h"
#include "startup/window_settings.h"
#include "statements/stmt_open.h"

SQLHENV g_odbc_env = SQL_NULL_HENV;
uint32_t g_odbc_request_code = 0;

namespace {

constexpr uint32_t kDefaultStatementLength = 30000;
constexpr SQLSMALLINT kConnectOut = 512;

// What the DEV line learnt of a device's data source.
struct DataSourceLink {
  std::string connection;  // the completed connection string
  bool sqlite = false;     // reached through SQLite's driver
};

std::vector<OdbcChannelSlot> s_slots;
std::map<const DeviceRecord*, DataSourceLink> s_data_sources;

void fail(uint32_t bits) { g_io_status |= kStatusFailed | bits; }

// "Window Flags" ODBCErrors, when the front end has not read the settings.
void read_debug_switches() {
  static bool read = false;
  if (read || g_window_settings_hook != nullptr) return;
  read = true;
  const std::string v = ini_read_string(window_settings_path(), "Window Flags", "ODBCErrors", "");
  if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v.size() < 4)
    g_odbc_debug = static_cast<uint8_t>(std::stoi(v) & 0xFF);
}

// A connection-string value: braced when it holds a character the string's
// syntax gives a meaning to.
std::string attribute_value(const std::string& v) {
  if (v.find_first_of(";{}=") == std::string::npos) return v;
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

std::string device_text(const DeviceRecord* d) { return std::string(d->argument, d->argument_length); }
std::string server_name(const DeviceRecord* d) {
  const std::string t = device_text(d);
  return t.substr(0, t.find(':'));
}

// A connection string with one attribute set (any it had of that name
// taken out).
std::string with_attribute(const std::string& connection, const std::string& name, const std::string& value) {
  std::string out;
  size_t at = 0;
  while (at <= connection.size()) {
    size_t end = connection.find(';', at);
    if (end == std::string::npos) end = connection.size();
    const std::string item = connection.substr(at, end - at);
    const bool same = item.size() > name.size() && item[name.size()] == '=' &&
                      strncasecmp(item.c_str(), name.c_str(), name.size()) == 0;
    if (!item.empty() && !same) out += (out.empty() ? "" : ";") + item;
    at = end + 1;
  }
  return out + ";" + name + "=" + value;
}

std::string folded(std::string s, int (*fold)(int)) {
  for (char& c : s) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  return s;
}

// SQLite's driver by its library's file name (or, where the driver
// manager tells no library, by the name the driver is known by).
bool names_sqlite(const std::string& driver) {
  const std::string file = driver.substr(driver.rfind('/') + 1);
  return folded(file, tolower).find("sqlite") != std::string::npos;
}

// Whether the data source is reached through SQLite's driver, asked of the
// driver manager without connecting: the data source's driver, and that
// driver's library among the installed drivers' attributes.
bool sqlite_data_source(const std::string& dsn) {
  if (g_odbc_api.DataSources == nullptr) return false;
  std::string driver;
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
  SQLCHAR text[1024];
  for (SQLUSMALLINT direction = SQL_FETCH_FIRST;; direction = SQL_FETCH_NEXT) {
    SQLSMALLINT name_length = 0, text_length = 0;
    name[0] = text[0] = 0;
    if (!SQL_SUCCEEDED(g_odbc_api.DataSources(g_odbc_env, direction, name, sizeof name, &name_length, text,
                                              sizeof text, &text_length)))
      return false;
    if (strcasecmp(reinterpret_cast<const char*>(name), dsn.c_str()) == 0) {
      driver = reinterpret_cast<const char*>(text);
      break;
    }
  }
  if (driver.empty()) return false;
  if (g_odbc_api.Drivers == nullptr) return names_sqlite(driver);
  SQLCHAR attributes[2048];
  for (SQLUSMALLINT direction = SQL_FETCH_FIRST;; direction = SQL_FETCH_NEXT) {
    SQLSMALLINT text_length = 0, attributes_length = 0;
    text[0] = 0;
    if (!SQL_SUCCEEDED(g_odbc_api.Drivers(g_odbc_env, direction, text, sizeof text, &text_length, attributes,
                                          sizeof attributes, &attributes_length)))
      break;
    if (strcasecmp(reinterpret_cast<const char*>(text), driver.c_str()) != 0) continue;
    // "key=value" pairs, each ended by a NUL.
    const size_t end = attributes_length > 0 ? std::min<size_t>(static_cast<size_t>(attributes_length), sizeof attributes)
                                             : 0;
    for (size_t at = 0; at < end;) {
      const char* pair = reinterpret_cast<const char*>(attributes) + at;
      const size_t length = strnlen(pair, end - at);
      if (length == 0) break;
      if (length > 7 && strncasecmp(pair, "Driver=", 7) == 0) return names_sqlite(std::string(pair + 7, length - 7));
      at += length + 1;
    }
    break;
  }
  // A data source may name its driver's library itself.
  return names_sqlite(driver);
}

// The connection string of a connection to SQLite: the driver waits for a
// database another program holds at the prepare and again at the run of a
// statement, so each is told half of WAITLOCK.
std::string sqlite_connection(const std::string& connection) {
  return with_attribute(connection, "Timeout", std::to_string(g_prm_waitlock * 500));
}

// The data source tried: its completed connection string, or "" after the
// failure was shown; *sqlite tells whether SQLite's driver serves it.
std::string odbc_connect_dsn(const std::string& dsn, const DeviceRecord* device, bool* sqlite) {
  *sqlite = sqlite_data_source(dsn);
  std::string in = "DSN=" + attribute_value(dsn);
  const std::string text = device_text(device);
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    const std::string login = text.substr(colon + 1);
    const size_t slash = login.find('/');
    in += ";UID=" + attribute_value(login.substr(0, slash));
    if (slash != std::string::npos) in += ";PWD=" + attribute_value(login.substr(slash + 1));
  }
  if (*sqlite) in = sqlite_connection(in);
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (g_odbc_api.AllocConnect(g_odbc_env, &dbc) != SQL_SUCCESS) return "";
  SQLCHAR out[kConnectOut] = {};
  SQLSMALLINT out_length = 0;
  const SQLRETURN rc = g_odbc_api.DriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                                                static_cast<SQLSMALLINT>(in.size()), out, kConnectOut, &out_length,
                                                SQL_DRIVER_NOPROMPT);
  std::string completed;
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    completed.assign(reinterpret_cast<const char*>(out), out_length > 0 && out_length < kConnectOut ? out_length : 0);
    if (completed.empty()) completed = in;
    char dbms[64] = {};
    SQLSMALLINT dlen = 0;
    if (SQL_SUCCEEDED(g_odbc_api.GetInfo(dbc, SQL_DBMS_NAME, dbms, sizeof dbms, &dlen)) && std::strcmp(dbms, "SQLite") == 0)
      *sqlite = true;
    g_odbc_api.Disconnect(dbc);
  } else if (rc == SQL_ERROR) {
    host_message_box("Data source " + mask_connection_passwords(dsn) + ", Not Defined!", "ODBC Error", kBoxError);
  } else {
    odbc_error_on(dbc, SQL_NULL_HSTMT, rc);
  }
  g_odbc_api.FreeConnect(dbc);
  return completed;
}

bool allocate_environment() {
  if (g_odbc_env != SQL_NULL_HENV) return true;
  if (!odbc_loaded() || g_odbc_api.AllocEnv(&g_odbc_env) != SQL_SUCCESS) {
    g_odbc_env = SQL_NULL_HENV;
    return false;
  }
  return true;
}

OdbcChannelSlot* take_slot() {
  for (size_t i = 0; i < s_slots.size(); ++i) {
    if (s_slots[i].in_use) continue;
    s_slots[i] = OdbcChannelSlot{};
    s_slots[i].in_use = true;
    s_slots[i].channel = g_channel_number;
    g_cur_channel.odbc_words[0] = static_cast<uint32_t>(i + 1);
    return &s_slots[i];
  }
  s_slots.emplace_back();
  s_slots.back().in_use = true;
  s_slots.back().channel = g_channel_number;
  g_cur_channel.odbc_words[0] = static_cast<uint32_t>(s_slots.size());
  return &s_slots.back();
}

void release_slot(OdbcChannelSlot* slot) {
  odbc_free_statements(*slot);
  if (slot->stmt != SQL_NULL_HSTMT) g_odbc_api.FreeStmt(slot->stmt, SQL_DROP);
  if (slot->dbc != SQL_NULL_HDBC) {
    if (slot->autocommit_off) g_odbc_api.Transact(g_odbc_env, slot->dbc, SQL_COMMIT);
    if (g_odbc_api.Disconnect(slot->dbc) != SQL_SUCCESS) g_io_status |= kStatusFailed;
    if (g_odbc_api.FreeConnect(slot->dbc) != SQL_SUCCESS) g_io_status |= kStatusFailed;
  }
  // The rows it held for other tasks go with the descriptor.
  if (slot->lock_fd >= 0) close(slot->lock_fd);
  *slot = OdbcChannelSlot{};
}

// Used when an open fails: statement and connection freed.
void odbc_drop_connection();

// The channel's connection made with the connection string; false (the
// connection dropped, the diagnostics shown) when it fails.
bool connect_channel(OdbcChannelSlot& slot, const std::string& connection) {
  SQLCHAR out[kConnectOut] = {};
  SQLSMALLINT out_length = 0;
  std::string in = connection;
  const SQLRETURN rc = g_odbc_api.DriverConnect(slot.dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                                                static_cast<SQLSMALLINT>(in.size()), out, kConnectOut, &out_length,
                                                SQL_DRIVER_NOPROMPT);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return true;
  odbc_error_on(slot.dbc, SQL_NULL_HSTMT, rc);
  g_odbc_api.FreeConnect(slot.dbc);
  slot.dbc = SQL_NULL_HDBC;
  odbc_drop_connection();
  return false;
}

// Used when an open fails: statement and connection freed.
void odbc_drop_connection() {
  const uint32_t saved = g_io_status;
  if (OdbcChannelSlot* slot = odbc_channel_slot()) release_slot(slot);
  g_cur_channel.odbc_words[0] = 0;
  g_io_status = saved;
}

std::string trimmed(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

bool same_name_any_case(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The table is there: SQLTables on the name, the pattern characters
// escaped, every row compared with the name as the data source keeps an
// unquoted name (folded to its case, or of any case where it keeps names
// as written but finds them in any case).
bool table_exists(OdbcChannelSlot& slot, const std::string& given, bool* failed) {
  char escape[8] = {};
  SQLSMALLINT elen = 0;
  g_odbc_api.GetInfo(slot.dbc, SQL_SEARCH_PATTERN_ESCAPE, escape, sizeof escape, &elen);
  SQLUSMALLINT identifier_case = SQL_IC_SENSITIVE;
  if (!SQL_SUCCEEDED(g_odbc_api.GetInfo(slot.dbc, SQL_IDENTIFIER_CASE, &identifier_case, sizeof identifier_case, nullptr)))
    identifier_case = SQL_IC_SENSITIVE;
  const std::string table = identifier_case == SQL_IC_LOWER   ? folded(given, tolower)
                            : identifier_case == SQL_IC_UPPER ? folded(given, toupper)
                                                              : given;
  // SQLite finds a name in any case, whatever its driver answers.
  const bool any_case = identifier_case == SQL_IC_MIXED || slot.dbms == "SQLite";
  std::string pattern;
  for (char c : table) {
    if ((c == '_' || c == '%') && escape[0] != 0) pattern += escape[0];
    pattern += c;
  }
  SQLRETURN rc = g_odbc_api.Tables(slot.stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(pattern.data()),
                                   static_cast<SQLSMALLINT>(pattern.size()), nullptr, 0);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    odbc_error(slot.stmt, rc);
    *failed = true;
    return false;
  }
  char name[129] = {};
  SQLLEN length = 0;
  g_odbc_api.BindCol(slot.stmt, 3, SQL_C_CHAR, name, sizeof name, &length);
  bool found = false;
  while (!found && SQL_SUCCEEDED(g_odbc_api.Fetch(slot.stmt)))
    found = length != SQL_NULL_DATA && (any_case ? same_name_any_case(table, name) : table == name);
  odbc_close_cursor(slot.stmt);
  return found;
}

// Whether SQLite's database is held by another program past the wait its
// connection was told: a statement that reads it failing on the lock (the
// status word then busy, error 0). Any other failure is left to the
// lookup of the table that follows, as before.
bool sqlite_busy(OdbcChannelSlot& slot) {
  static const char kProbe[] = "SELECT count(*) FROM sqlite_master";
  odbc_close_cursor(slot.stmt);
  SQLRETURN rc = g_odbc_api.Prepare(slot.stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kProbe)),
                                    static_cast<SQLINTEGER>(sizeof kProbe - 1));
  if (SQL_SUCCEEDED(rc)) rc = g_odbc_api.Execute(slot.stmt);
  if (SQL_SUCCEEDED(rc)) {
    odbc_close_cursor(slot.stmt);
    return false;
  }
  const uint32_t saved = g_io_status;
  g_io_status = 0;
  odbc_error(slot.stmt, rc);
  odbc_close_cursor(slot.stmt);
  if ((g_io_status & kStatusBusy) != 0) return true;
  g_io_status = saved;
  return false;
}

// The open request of the channel's format and link keys.
bool describe_open(const FileLink& link, const FormatRecord& f, SqlRequest* rq, uint32_t* record_length,
                   uint32_t* key_length) {
  *record_length = 0;
  *key_length = 0;
  for (uint32_t i = 1; i <= f.field_count; ++i) {
    const uint8_t* d = format_field(&f, i);
    if (d == nullptr) return false;
    SqlOpenField field;
    field.name = trimmed(format_field_name(&f, i), kFieldNameBytes);
    if (!sql_name_is_plain(column_name_form(field.name))) return false;
    std::memcpy(field.d, d, sizeof field.d);
    field.occurrences = field_occurrences(&f, i);
    if (field.occurrences == 0) return false;
    *record_length += field_length(d) * field.occurrences;
    if (field_is_key(d)) *key_length += field_length(d);
    rq->open.fields.push_back(field);
  }
  if (!link.key_parts.empty()) {
    for (const LinkKey& key : link_key_parts(link.key_parts)) {
      if (key.number >= kSqlMaxKeys) continue;
      if (rq->open.keys.size() <= key.number) rq->open.keys.resize(key.number + 1u);
      for (const LinkKeyPart& p : key.parts) {
        if (p.literal || p.field == 0) continue;
        rq->open.keys[key.number].push_back(
            SqlFormatKeyPart{p.field, static_cast<uint8_t>(p.options & kKeyOptionDescending), p.start, p.length});
      }
    }
  }
  return true;
}

// Prepared and run, its diagnostics passed over: a question of the open.
bool run_quietly(SQLHSTMT stmt, const std::string& text) {
  odbc_close_cursor(stmt);
  const SQLRETURN rc = g_odbc_api.Prepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())),
                                          static_cast<SQLINTEGER>(text.size()));
  return SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(g_odbc_api.Execute(stmt));
}

// A column of varying length: by its type, unless its declared name is
// that of a fixed-length one (SQLite reports every CHAR(n) as VARCHAR).
bool varying_type(SQLLEN type, std::string name) {
  if (type != SQL_VARCHAR && type != SQL_LONGVARCHAR && type != SQL_WVARCHAR && type != SQL_WLONGVARCHAR) return false;
  name = folded(name, toupper);
  const bool fixed = name == "CHAR" || name == "NCHAR" || name == "BPCHAR" || name.rfind("CHAR(", 0) == 0 ||
                     name.rfind("CHAR (", 0) == 0 || name.rfind("NCHAR(", 0) == 0 || name == "CHARACTER" ||
                     name.rfind("CHARACTER(", 0) == 0 || name.rfind("CHARACTER (", 0) == 0;
  return !fixed;
}

// What the open asks the data source of its table, with statements that
// find no row: whether a SELECT takes FOR UPDATE (plain or with its OF
// list), and the SQL type of every column (values are bound as their
// column's type; a VARCHAR column takes its values without the field's
// trailing blanks). The FOR UPDATE state is the result.
uint32_t ask_table(SQLHSTMT stmt, SqlTableState& t) {
  std::string columns;
  for (size_t i = 0; i < t.columns.size(); ++i)
    columns += (i != 0 ? "," : "") + sql_column_name(t.columns[i].name, static_cast<uint32_t>(i));
  const std::string select = "SELECT " + columns + " FROM " + t.table + " WHERE 1=0";
  uint32_t state = kForUpdateUntried;
  if (run_quietly(stmt, select + " FOR UPDATE")) state = kForUpdatePlain;
  else if (run_quietly(stmt, select + " FOR UPDATE OF " + columns)) state = kForUpdateOf;
  else if (run_quietly(stmt, select)) state = kForUpdateNone;
  if (state != kForUpdateUntried) {
    for (size_t i = 0; i < t.columns.size(); ++i) {
      SQLLEN type = 0;
      if (!SQL_SUCCEEDED(g_odbc_api.ColAttributes(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_COLUMN_TYPE, nullptr, 0,
                                                  nullptr, &type)))
        break;
      char name[129] = {};
      SQLSMALLINT name_length = 0;
      if (!SQL_SUCCEEDED(g_odbc_api.ColAttributes(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_COLUMN_TYPE_NAME, name,
                                                  sizeof name - 1, &name_length, nullptr)))
        name[0] = 0;
      t.columns[i].sql_type = static_cast<int16_t>(type);
      t.columns[i].varying = varying_type(type, name);
    }
  }
  odbc_close_cursor(stmt);
  g_io_status = 0;
  return state;
}

}  // namespace

std::string column_name_form(const std::string& name) {
  std::string n = name;
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
}

OdbcChannelSlot* odbc_channel_slot() {
  const uint32_t n = g_cur_channel.odbc_words[0];
  // A word left in a reused channel block never reaches another channel's
  // connection.
  if (n == 0 || n > s_slots.size() || !s_slots[n - 1].in_use || s_slots[n - 1].channel != g_channel_number)
    return nullptr;
  return &s_slots[n - 1];
}

SQLHSTMT odbc_statement() {
  const OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr) return SQL_NULL_HSTMT;
  return slot->current != nullptr ? slot->current->stmt : slot->stmt;
}

uint32_t odbc_max_statement_length() { return g_cur_channel.odbc_words[2]; }
uint32_t& odbc_for_update_state() { return g_cur_channel.odbc_words[1]; }

int odbc_connect_server(DeviceRecord* device) {
  read_debug_switches();
  if (!allocate_environment()) {
    g_io_status |= kStatusFailed;
    return 1;
  }
  if (load_server_map() == 0) return 1;
  const std::string name = server_name(device);
  const ServerMapEntry* entry = find_server_map_entry(name);
  if (entry == nullptr) {
    host_message_box("Server " + name + ", not found in SERVER.MAP!", "Error", kBoxError);
    return 1;
  }
  bool sqlite = false;
  const std::string completed = odbc_connect_dsn(entry->host, device, &sqlite);
  if (completed.empty()) return 1;
  s_data_sources[device] = DataSourceLink{completed, sqlite};
  return 0;
}

int odbc_open_table(FileDescriptor* fdt, int mode) {
  LinkChannelNode* node = nullptr;
  const FileLink* link = link_of_channel(g_channel_number, &node);
  const FormatRecord* f = node != nullptr ? format_by_number(node->format_number) : nullptr;
  const bool bare = mode == 4;
  if (!bare && (link == nullptr || f == nullptr)) {
    // A foreign table is reached only through a dictionary link.
    fail(kStatusInvalidParameter);
    return 0;
  }
  // OPEN with LINK and TEXT opened the link's text file: its text table.
  const bool text = g_open_text != 0 && !bare;
  const uint32_t open_code = text ? kSqlTextOpen : kSqlOpen;
  SqlRequest rq;
  rq.code = mode == 3 ? kSqlCreate : open_code;
  rq.handle = g_channel_number;
  rq.open.bare = bare;
  rq.open.text = text;
  const std::string file(fdt->name, fdt->name_length);
  const size_t colon = file.find(':');
  rq.open.table = colon == std::string::npos ? file : file.substr(colon + 1);
  if (text) rq.open.table = sql_text_table_name(rq.open.table);
  rq.open.companion = node != nullptr ? foreign_companion_name(*node) : std::string();
  // A name goes into every statement: only plain identifiers pass.
  if (!sql_name_is_plain(rq.open.table) ||
      (!rq.open.companion.empty() && !sql_name_is_plain(sql_text_table_name(rq.open.companion)))) {
    fail(kStatusInvalidParameter);
    return 0;
  }
  uint32_t record_length = 0, key_length = 0;
  if (!bare && !describe_open(*link, *f, &rq, &record_length, &key_length)) {
    fail(kStatusInvalidParameter);
    return 0;
  }
  if (text) {
    // The key fields make the key; the records are the text's lines.
    rq.open.text_key_width = key_length;
    rq.open.fields.clear();
    rq.open.keys.clear();
    record_length = 0;
    key_length += kTextKeyExtra;
  }
  DeviceRecord* device = fdt->device != nullptr ? fdt->device : g_cur_device;
  auto source = s_data_sources.find(device);
  if (device == nullptr || source == s_data_sources.end() || g_odbc_env == SQL_NULL_HENV) {
    fail(kStatusNotFound);
    return 0;
  }
  fdt->record_length = record_length;
  fdt->key_length = static_cast<uint8_t>(key_length);
  g_cur_channel.record_length = record_length;
  g_cur_channel.key_length = key_length & 0xFF;

  OdbcChannelSlot& slot = *take_slot();
  g_odbc_request_code = rq.code;
  SQLRETURN rc = g_odbc_api.AllocConnect(g_odbc_env, &slot.dbc);
  if (rc != SQL_SUCCESS) {
    slot.dbc = SQL_NULL_HDBC;
    odbc_drop_connection();
    fail(kStatusForeignServer);
    return 0;
  }
  // Known before the connection, so that a failure of it on a database
  // another program holds reads as busy.
  const bool sqlite = source->second.sqlite;
  if (sqlite) slot.dbms = "SQLite";
  if (!connect_channel(slot, sqlite ? sqlite_connection(source->second.connection) : source->second.connection))
    return 0;
  char dbms[64] = {};
  SQLSMALLINT dlen = 0;
  if (SQL_SUCCEEDED(g_odbc_api.GetInfo(slot.dbc, SQL_DBMS_NAME, dbms, sizeof dbms, &dlen))) slot.dbms = dbms;
  SQLUINTEGER max_statement = 0;
  rc = g_odbc_api.GetInfo(slot.dbc, SQL_MAX_STATEMENT_LEN, &max_statement, sizeof max_statement, nullptr);
  g_cur_channel.odbc_words[2] = SQL_SUCCEEDED(rc) ? max_statement : kDefaultStatementLength;
  if (g_odbc_api.AllocStmt(slot.dbc, &slot.stmt) != SQL_SUCCESS) {
    slot.stmt = SQL_NULL_HSTMT;
    odbc_drop_connection();
    fail(kStatusForeignServer);
    return 0;
  }
  for (int t = 0; t < 2 && !SQL_SUCCEEDED(g_odbc_api.SetStmtOption(slot.stmt, SQL_CURSOR_TYPE, SQL_CURSOR_STATIC)); ++t) {
  }
  for (int t = 0; t < 2 && !SQL_SUCCEEDED(g_odbc_api.SetStmtOption(slot.stmt, SQL_CONCURRENCY, SQL_CONCUR_LOCK)); ++t) {
  }
  g_odbc_api.SetStmtOption(slot.stmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF);
  // A row held for update is waited for WAITLOCK seconds at most.
  if (slot.dbms == "PostgreSQL") {
    std::string set = "SET lock_timeout = '" + std::to_string(g_prm_waitlock) + "s'";
    g_odbc_api.ExecDirect(slot.stmt, reinterpret_cast<SQLCHAR*>(set.data()), SQL_NTS);
    odbc_close_cursor(slot.stmt);
  }
  // SQLite's driver connects to a database another program holds, and
  // answers a lookup of its tables with none: it is asked first whether
  // the database can be read (the wait for it is the one of the open), and
  // again when the table is not found, in case it was taken in between.
  if (slot.dbms == "SQLite" && sqlite_busy(slot)) {
    odbc_drop_connection();
    return 0;
  }
  bool tables_failed = false;
  const bool exists = table_exists(slot, rq.open.table, &tables_failed);
  if (tables_failed || (!exists && slot.dbms == "SQLite" && sqlite_busy(slot))) {
    odbc_drop_connection();
    return 0;
  }
  if (!exists && mode != 3) {
    fail(kStatusNotFound);
    odbc_drop_connection();
    return 0;
  }
  if (exists && mode == 3) rq.code = open_code;
  g_io_status = 0;
  std::string reply;
  sql_request(rq, &reply);
  g_cur_channel.odbc_words[1] = kForUpdateUntried;
  if (g_io_status != 0) {
    odbc_drop_connection();
    return 0;
  }
  if (SqlTableState* t = find_sql_table(g_channel_number); t != nullptr && !bare)
    g_cur_channel.odbc_words[1] = ask_table(slot.stmt, *t);
  if (g_cur_channel.odbc_words[1] == kForUpdateNone) {
    // Its rows are held between tasks in its lock file.
    char database[512] = {};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(g_odbc_api.GetInfo(slot.dbc, SQL_DATABASE_NAME, database, sizeof database - 1, &length)))
      database[0] = 0;
    slot.lock_path = foreign_lock_file_name(database[0] != 0 ? database : rq.open.table);
  }
  return 1;
}

bool odbc_close() {
  SqlRequest rq;
  rq.code = kSqlClose;
  rq.handle = g_channel_number;
  g_io_status = 0;
  if (OdbcChannelSlot* slot = odbc_channel_slot()) {
    sql_request(rq, nullptr);
    g_io_status = 0;
    release_slot(slot);
  } else {
    sql_drop_table_state(g_channel_number);
  }
  g_cur_channel.odbc_words[0] = 0;
  return g_io_status == 0;
}

void odbc_begin_hold() {
  OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr || slot->autocommit_off || odbc_for_update_state() == kForUpdateNone) return;
  if (SQL_SUCCEEDED(g_odbc_api.SetConnectOption(slot->dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF))) slot->autocommit_off = true;
}

void odbc_end_hold() {
  OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr) return;
  g_odbc_api.Transact(g_odbc_env, slot->dbc, SQL_COMMIT);
  if (!slot->autocommit_off) return;
  g_odbc_api.SetConnectOption(slot->dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
  slot->autocommit_off = false;
}

void odbc_free_env() {
  for (OdbcChannelSlot& slot : s_slots)
    if (slot.in_use) release_slot(&slot);
  s_data_sources.clear();
  if (g_odbc_env != SQL_NULL_HENV) g_odbc_api.FreeEnv(g_odbc_env);
  g_odbc_env = SQL_NULL_HENV;
}
