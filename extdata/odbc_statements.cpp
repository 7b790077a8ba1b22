// The prepared statements of an ODBC channel: one handle a statement text
// (its values "?"), prepared the first time a request needs it and run
// again with new values after that, so that a request costs the data source
// an execution, not a parse (and, on a server, one round trip). A handle
// keeps its cursor kind, its bound result columns and the buffers its
// values are bound from; a new value is copied into its buffer and bound
// again only when its description or buffer changed.
#include <algorithm>
#include <cstring>

#include "channels/channel_layer.h"
#include "extdata/odbc_layer.h"

namespace {

// A channel's requests make a few dozen texts at most (kind, sort, key
// parts in use, lock clause); past this many they are all let go but the
// one in hand, which bounds what a program of unusual requests can hold.
constexpr size_t kMostPreparedStatements = 64;

void fail_foreign() { g_io_status |= kStatusFailed | kStatusForeignServer; }

void free_statement(OdbcPrepared& p) {
  if (p.stmt != SQL_NULL_HSTMT) g_odbc_api.FreeStmt(p.stmt, SQL_DROP);
  p.stmt = SQL_NULL_HSTMT;
}

// The cursor the statement needs: a locking one only where the driver
// locks a fetched row by position; otherwise the lock clause or the lock
// file holds the row, and every read goes forward once.
void choose_cursor(SQLHSTMT stmt, bool locking) {
  const bool by_position = locking && odbc_locks_by_position();
  g_odbc_api.SetStmtOption(stmt, SQL_CURSOR_TYPE, by_position ? SQL_CURSOR_STATIC : SQL_CURSOR_FORWARD_ONLY);
  g_odbc_api.SetStmtOption(stmt, SQL_CONCURRENCY, by_position ? SQL_CONCUR_LOCK : SQL_CONCUR_READ_ONLY);
  g_odbc_api.SetStmtOption(stmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF);
}

bool same_description(const SqlParam& a, const SqlParam& b) {
  return a.sql_type == b.sql_type && a.size == b.size && a.digits == b.digits;
}

}  // namespace

bool odbc_locks_by_position() {
  OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr) return false;
  if (slot->lock_types < 0) {
    SQLUINTEGER v = 0;
    const SQLRETURN rc = g_odbc_api.GetInfo(slot->dbc, SQL_LOCK_TYPES, &v, sizeof v, nullptr);
    slot->lock_types = SQL_SUCCEEDED(rc) ? v : 0;
  }
  return (slot->lock_types & SQL_LCK_EXCLUSIVE) != 0;
}

OdbcPrepared* odbc_prepared_statement(const std::string& sql, bool locking) {
  OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr) {
    fail_foreign();
    return nullptr;
  }
  for (auto& p : slot->prepared) {
    if (p->locking == locking && p->sql == sql) {
      slot->current = p.get();
      return p.get();
    }
  }
  if (slot->prepared.size() >= kMostPreparedStatements) {
    for (auto& p : slot->prepared)
      if (p.get() != slot->current) free_statement(*p);
    std::erase_if(slot->prepared, [](const std::unique_ptr<OdbcPrepared>& p) { return p->stmt == SQL_NULL_HSTMT; });
  }
  auto made = std::make_unique<OdbcPrepared>();
  made->sql = sql;
  made->locking = locking;
  if (g_odbc_api.AllocStmt(slot->dbc, &made->stmt) != SQL_SUCCESS) {
    made->stmt = SQL_NULL_HSTMT;
    fail_foreign();
    return nullptr;
  }
  choose_cursor(made->stmt, locking);
  OdbcPrepared* p = made.get();
  slot->prepared.push_back(std::move(made));
  slot->current = p;
  const SQLRETURN rc = g_odbc_api.Prepare(p->stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                                          static_cast<SQLINTEGER>(sql.size()));
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    odbc_error(p->stmt, rc);
    odbc_forget_statement(p);
    return nullptr;
  }
  if (rc == SQL_SUCCESS_WITH_INFO) odbc_error(p->stmt, rc);
  return p;
}

bool odbc_bind_values(OdbcPrepared& p, const std::vector<SqlParam>& values) {
  if (p.params.size() != values.size()) p.params.assign(values.size(), SqlParam{});
  for (size_t i = 0; i < values.size(); ++i) {
    const SqlParam& v = values[i];
    SqlParam& b = p.params[i];
    // Bound once: the buffer is read at each execution, so a value that
    // fits the buffer it was bound from needs only to be copied there.
    bool rebind = b.indicator == 0 || !same_description(b, v) || v.text.size() > b.text.capacity();
    const char* before = b.text.data();
    b.text.assign(v.text);
    if (b.text.data() != before) rebind = true;
    b.null = v.null;
    b.sql_type = v.sql_type;
    b.size = v.size;
    b.digits = v.digits;
    b.indicator = v.null ? SQL_NULL_DATA : static_cast<SQLLEN>(b.text.size());
    if (!rebind) continue;
    // An indicator of 0 marks a buffer never bound: an empty text binds
    // as length 0 all the same.
    const SQLRETURN rc =
        g_odbc_api.BindParameter(p.stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, b.sql_type,
                                 b.size, b.digits, b.text.data(), static_cast<SQLLEN>(b.text.capacity()), &b.indicator);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      odbc_error(p.stmt, rc);
      b.indicator = 0;
      return false;
    }
  }
  return true;
}

void odbc_forget_statement(OdbcPrepared* p) {
  OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr || p == nullptr) return;
  if (slot->current == p) slot->current = nullptr;
  free_statement(*p);
  std::erase_if(slot->prepared, [p](const std::unique_ptr<OdbcPrepared>& q) { return q.get() == p; });
}

void odbc_use_own_statement() {
  if (OdbcChannelSlot* slot = odbc_channel_slot()) slot->current = nullptr;
}

void odbc_free_statements(OdbcChannelSlot& slot) {
  slot.current = nullptr;
  for (auto& p : slot.prepared) free_statement(*p);
  slot.prepared.clear();
}
