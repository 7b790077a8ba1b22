// Carrying out one request of a foreign-file channel: the table state of
// its handle, the reads served from the open cursor or a kept row where
// possible, the statements built and run, the retries of a read after a
// key on fewer key parts, and the row of the reply.
#include "extdata/sql_generator.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "channels/channel_layer.h"
#include "extdata/odbc_layer.h"
#include "extdata/text_tables.h"
#include "formats/format_table.h"
#include "platform/host_window.h"

SqlTableState* g_sql_cur_table = nullptr;
uint32_t g_sql_key_parts = 0;
int32_t g_sql_key_parts_in_use = -1;
int64_t g_sql_rows_changed = -1;

namespace {

std::vector<std::unique_ptr<SqlTableState>> s_tables;  // in handle order

void fail(uint32_t bits) { g_io_status |= kStatusFailed | bits; }

SqlTableState* new_table(uint16_t handle) {
  auto at = std::lower_bound(s_tables.begin(), s_tables.end(), handle,
                             [](const std::unique_ptr<SqlTableState>& t, uint16_t h) { return t->handle < h; });
  if (at != s_tables.end() && (*at)->handle == handle) return nullptr;
  auto t = std::make_unique<SqlTableState>();
  t->handle = handle;
  return s_tables.insert(at, std::move(t))->get();
}

SqlColumn text_column(const char* name, uint8_t length, uint8_t precision, uint8_t date, bool key,
                      uint32_t* offset) {
  SqlColumn c;
  c.name = name;
  c.d[0] = length;
  c.d[1] = static_cast<uint8_t>(precision << 4);
  c.d[2] = date;
  c.d[4] = key ? 0x40 : 0;
  c.width = sql_column_width(c.d);
  c.row_offset = *offset;
  c.character = precision == 0;
  *offset += c.width;
  return c;
}

// A text table's five columns; its key is KEY_FIELD.
void describe_text_table(SqlTableState& t, uint32_t key_width) {
  constexpr uint8_t kDayCount = 5;
  uint32_t offset = 0;
  t.columns.push_back(text_column("KEY_FIELD", static_cast<uint8_t>(key_width), 0, 0, true, &offset));
  t.columns.push_back(text_column("CREATE_DATE", 6, 0, kDayCount, false, &offset));
  t.columns.push_back(text_column("CHANGE_DATE", 6, 0, kDayCount, false, &offset));
  t.columns.push_back(text_column("TEXT_WIDTH", kSqlTextWidthDigits, 1, 0, false, &offset));
  SqlColumn text = text_column("TEXT_FIELD", 255, 0, 0, false, &offset);
  offset -= text.width;
  text.width = 0;
  t.columns.push_back(text);
  t.key_columns = {0};
  t.key_width = key_width;
  SqlKeyPart part;
  part.width = key_width;
  t.keys[0] = {part};
  t.key_count = 1;
  t.row_width = offset;
  t.text = true;
  t.row.assign(t.row_width, ' ');
}

// The table state from an open request: columns (occurring fields
// expanded), key columns, keys renumbered to the columns.
bool describe_sql_table(SqlTableState& t, const SqlOpenData& open) {
  t.table = open.table;
  t.companion = sql_text_table_name(open.companion);
  t.keys.assign(kSqlMaxKeys, {});
  t.format_keys.assign(kSqlMaxKeys, {});
  if (open.bare) return true;
  if (open.text) {
    if (open.text_key_width == 0 || open.text_key_width + kTextKeyExtra > kKeyAreaBytes) {
      fail(kStatusMissingKey);
      return false;
    }
    describe_text_table(t, open.text_key_width);
    return true;
  }
  std::vector<uint32_t> first_column;
  uint32_t offset = 0;
  for (const SqlOpenField& f : open.fields) {
    first_column.push_back(static_cast<uint32_t>(t.columns.size()));
    const std::string base = column_name_form(f.name.substr(0, f.name.find(' ')));
    const uint32_t n = field_occurs(f.d) ? f.occurrences : 1;
    for (uint32_t k = 1; k <= n; ++k) {
      SqlColumn c;
      c.name = field_occurs(f.d) ? base + "_" + std::to_string(k) : base;
      std::memcpy(c.d, f.d, sizeof c.d);
      c.width = sql_column_width(f.d);
      c.row_offset = offset;
      c.character = field_precision(f.d) == 0;
      offset += c.width;
      if (field_is_key(f.d)) {
        t.key_columns.push_back(static_cast<uint32_t>(t.columns.size()));
        t.key_width += c.width;
      }
      t.columns.push_back(c);
    }
  }
  t.row_width = offset;
  if (t.key_columns.empty()) {
    fail(kStatusMissingKey);
    return false;
  }
  for (size_t k = 0; k < open.keys.size() && k < kSqlMaxKeys; ++k) {
    t.format_keys[k] = open.keys[k];
    for (const SqlFormatKeyPart& p : open.keys[k]) {
      if (p.field == 0 || p.field > first_column.size()) {
        fail(kStatusForeignServer);
        return false;
      }
      SqlKeyPart part;
      part.column = first_column[p.field - 1];
      part.descending = (p.flags & 1) != 0;
      part.start = p.start;
      part.length = p.length;
      const uint32_t w = t.columns[part.column].width;
      const uint32_t from = p.start > 0 ? p.start - 1 : 0;
      part.width = p.length != 0 ? p.length : (w > from ? w - from : 0);
      t.keys[k].push_back(part);
    }
  }
  if (t.keys[0].empty()) {
    for (uint32_t c : t.key_columns) {
      SqlKeyPart part;
      part.column = c;
      part.width = t.columns[c].width;
      t.keys[0].push_back(part);
    }
  }
  for (const auto& k : t.keys)
    if (!k.empty()) ++t.key_count;
  t.row.assign(t.row_width, ' ');
  return true;
}

// Prepares a statement and binds its values; false with the status set.
// The limits are those of the statement as shown, values written in. A
// request's statement is prepared once on a handle of its own and run
// again with new values (a locking one asks for the cursor a lock needs);
// the rest (CREATE, DROP TABLE, DELETE FROM) run on the channel's own.
bool prepare(SqlText& text, bool reused, bool locking) {
  if (text.shown.size() >= kSqlStatementBytes) {
    fail(kStatusForeignServer);
    return false;
  }
  const uint32_t max = odbc_max_statement_length();
  if (max != 0 && text.shown.size() > max) host_message_box("Generated SQL Statement Too Long!", "SQL Error", kBoxError);
  odbc_trace_statement(text.shown);
  if (reused) {
    OdbcPrepared* p = odbc_prepared_statement(text.sql, locking);
    return p != nullptr && odbc_bind_values(*p, text.params);
  }
  odbc_use_own_statement();
  SQLHSTMT stmt = odbc_statement();
  g_odbc_api.FreeStmt(stmt, SQL_RESET_PARAMS);
  SQLRETURN rc = g_odbc_api.Prepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.sql.c_str())),
                                    static_cast<SQLINTEGER>(text.sql.size()));
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    odbc_error(stmt, rc);
    return false;
  }
  if (rc == SQL_SUCCESS_WITH_INFO) odbc_error(stmt, rc);
  for (size_t i = 0; i < text.params.size(); ++i) {
    SqlParam& p = text.params[i];
    p.indicator = p.null ? SQL_NULL_DATA : static_cast<SQLLEN>(p.text.size());
    rc = g_odbc_api.BindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, p.sql_type,
                                  p.size, p.digits, p.text.data(), static_cast<SQLLEN>(p.text.size()), &p.indicator);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      odbc_error(stmt, rc);
      return false;
    }
  }
  return true;
}

// A locking SELECT: plain FOR UPDATE, its OF list, or no lock clause, by
// what the data source took before. The clause goes onto the statement
// itself, whose values stay bound where they are.
bool prepare_locking(SqlText& select, const SqlBuild& b) {
  uint32_t& state = odbc_for_update_state();
  const auto try_prepare = [](SqlText& text) { return prepare(text, true, true); };
  if (state == kForUpdateNone) return try_prepare(select);
  const SqlText bare = select;
  if (state == kForUpdateOf) {
    select.add(" FOR UPDATE" + b.lock_of_list);
    return try_prepare(select);
  }
  select.add(" FOR UPDATE");
  if (try_prepare(select)) {
    state = kForUpdatePlain;
    return true;
  }
  if (state == kForUpdatePlain) return false;
  g_io_status = 0;
  select = bare;
  select.add(" FOR UPDATE" + b.lock_of_list);
  if (try_prepare(select)) {
    state = kForUpdateOf;
    return true;
  }
  g_io_status = 0;
  select = bare;
  if (!try_prepare(select)) return false;
  state = kForUpdateNone;
  return true;
}

bool execute(uint32_t code) {
  SQLHSTMT stmt = odbc_statement();
  const SQLRETURN rc = g_odbc_api.Execute(stmt);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA) {
    odbc_error(stmt, rc);
    return false;
  }
  if (rc == SQL_SUCCESS_WITH_INFO) odbc_error(stmt, rc);
  if (code == kSqlInsert || code == kSqlUpdate || code == kSqlDelete) {
    SQLLEN rows = -1;
    g_sql_rows_changed = rc != SQL_NO_DATA && SQL_SUCCEEDED(g_odbc_api.RowCount(stmt, &rows)) ? rows : rc == SQL_NO_DATA ? 0 : -1;
    odbc_end_hold();
  }
  return true;
}

// The next row of the cursor; with skip_equal the rows up to the one equal
// to the saved row are passed over.
bool sql_fetch_matching(SqlTableState& t, bool skip_equal, bool lock) {
  if (!skip_equal) return odbc_fetch_row(t, lock) == 1;
  while (odbc_fetch_row(t, false) == 1) {
    if (t.row == t.saved_row) return odbc_fetch_row(t, lock) == 1;
  }
  return false;
}

void reply_row(SqlTableState& t, std::string* reply, uint32_t code, bool keep, bool lock, bool skip_equal) {
  if (reply != nullptr) *reply = t.row;
  t.row_current = true;
  if (!skip_equal) {
    if (code == kSqlAfter || code == kSqlAtOrAfter) t.forward_open = true;
    if (code == kSqlBefore || code == kSqlAtOrBefore) t.backward_open = true;
  }
  if (lock && (code == kSqlReadKey || code == kSqlExists)) t.locked_open = true;
  t.row_kept = keep;
}

bool no_data() { return (g_io_status & (kStatusEndOfFile | kStatusMissingKey | kStatusNotFound)) != 0; }

}  // namespace

SqlTableState* find_sql_table(uint16_t handle) {
  for (auto& t : s_tables)
    if (t->handle == handle) return t.get();
  return nullptr;
}

void sql_drop_table_state(uint16_t handle) {
  for (auto it = s_tables.begin(); it != s_tables.end(); ++it) {
    if ((*it)->handle != handle) continue;
    if (g_sql_cur_table == it->get()) g_sql_cur_table = nullptr;
    s_tables.erase(it);
    return;
  }
}

void sql_request(SqlRequest& rq, std::string* reply) {
  uint32_t code = rq.code;
  const bool lock = code >= kSqlLockOffset;
  code %= kSqlLockOffset;
  const bool keep = code >= kSqlKeepOffset;
  if (keep) code -= kSqlKeepOffset;
  g_sql_key_parts_in_use = -1;
  g_odbc_request_code = code;

  if (code == kSqlOpen || code == kSqlCreate || code == kSqlTextOpen) {
    SqlTableState* t = new_table(rq.handle);
    if (t == nullptr) {
      fail(kStatusForeignServer);
      return;
    }
    g_sql_cur_table = t;
    if (!describe_sql_table(*t, rq.open)) {
      sql_drop_table_state(rq.handle);
      return;
    }
    if (code == kSqlOpen || code == kSqlTextOpen) return;
  } else {
    g_sql_cur_table = find_sql_table(rq.handle);
    if (g_sql_cur_table == nullptr) {
      fail(kStatusNotFound);
      return;
    }
  }
  SqlTableState& t = *g_sql_cur_table;

  switch (code) {
    case kSqlClose:
      odbc_close_cursor(odbc_statement());
      sql_drop_table_state(rq.handle);
      return;
    case kSqlUnlock:
    case kSqlLock:
    case kSqlTextMore:
    case kSqlTextBatch:
      return;
    case kSqlRename:
      fail(kStatusForeignServer);
      return;
    default:
      break;
  }

  // Reads served from the open cursor or the kept row.
  if (code == kSqlFirst && keep) {
    code = kSqlAfter;
    t.row_current = false;
  }
  if (code == kSqlNext || code == kSqlPrevious) {
    const bool forward = code == kSqlNext;
    const bool open = forward ? t.forward_open : t.backward_open;
    if (open) {
      if (t.row_kept) {
        if (reply != nullptr) *reply = t.row;
        if (!keep) t.row_kept = false;
        return;
      }
      if (sql_fetch_matching(t, false, lock)) {
        reply_row(t, reply, code, keep, lock, true);
        return;
      }
      if (!no_data()) return;
      g_io_status = 0;
    }
    // The cursor is used up or was never opened: a new SELECT after (or
    // before) the key of the last row.
    // The channel's own key says where it stands: after a write or a
    // check of a row, the row buffer holds another row (or only its first
    // column).
    t.forward_open = t.backward_open = false;
    if (rq.key.empty()) {
      rq.key_number = t.current_key;
      rq.key = sql_key_from_row(t, t.row);
    }
    code = forward ? kSqlAfter : kSqlBefore;
  }
  if (code == kSqlReadKey && t.row_current) {
    const bool kept_here = (keep && t.locked_open) ||
                           (t.forward_open && !lock && t.row_kept && rq.key_number == t.current_key &&
                            rq.key == sql_key_from_row(t, t.row));
    if (kept_here) {
      if (reply != nullptr) *reply = t.row;
      t.row_kept = keep;
      return;
    }
  }
  if (t.row_kept && (((code == kSqlAfter || code == kSqlAtOrAfter) && t.forward_open) ||
                     ((code == kSqlBefore || code == kSqlAtOrBefore) && t.backward_open))) {
    if (reply != nullptr) *reply = t.row;
    t.row_kept = keep;
    return;
  }
  bool skip_equal = false;
  if ((code == kSqlAfter || code == kSqlBefore) && rq.key_number != 0 && t.row_current &&
      (keep || !t.forward_open)) {
    t.saved_row = t.row;
    code = code == kSqlAfter ? kSqlAtOrAfter : kSqlAtOrBefore;
    skip_equal = true;
  }
  if (rq.key_number < kSqlMaxKeys && code != kSqlInsert && code != kSqlUpdate && code != kSqlDelete &&
      code != kSqlCreate && code != kSqlDropTable && code != kSqlDeleteAll)
    t.current_key = rq.key_number;

  for (;;) {
    SqlBuild b;
    if (!build_sql_statement(rq, code, lock, &b)) {
      if (b.pending_error != 0) g_io_status |= b.pending_error;
      else fail(kStatusForeignServer);
      if (code == kSqlCreate) sql_drop_table_state(rq.handle);
      t.row_current = t.row_current && keep;
      return;
    }
    const bool select = code == kSqlReadKey || (code >= kSqlAfter && code <= kSqlLast) || code == kSqlExists;
    // Every statement runs on the channel's one statement: whatever cursor
    // or kept row there was is gone.
    t.forward_open = t.backward_open = t.locked_open = t.row_kept = false;
    if (select) {
      if (code == kSqlReadKey || code == kSqlExists) {
        const auto& key = t.keys[rq.key_number];
        g_sql_key_parts = static_cast<uint32_t>(key.size());
      }
    }
    // A request's statement is prepared once and keeps its bound columns;
    // on the channel's own statement a SELECT of the columns bound already
    // fetches into their buffers.
    const bool reused = select || code == kSqlInsert || code == kSqlUpdate || code == kSqlDelete;
    const uint32_t columns = code == kSqlExists ? 1 : static_cast<uint32_t>(t.columns.size());
    for (size_t i = 0; i < b.statements.size(); ++i) {
      odbc_close_result(odbc_statement());
      if (!reused) {
        odbc_use_own_statement();
        if (!t.bound || (select && t.bound_columns != columns)) {
          odbc_close_cursor(odbc_statement());
          t.bound = false;
        }
      }
      const bool ok = b.locking ? (odbc_begin_hold(), prepare_locking(b.statements[i], b))
                                : prepare(b.statements[i], reused, false);
      if (!ok || !execute(code)) {
        const bool second = i > 0 && (code == kSqlDropTable || code == kSqlDeleteAll);
        if (second) {
          g_io_status = 0;
          return;
        }
        if (b.locking) odbc_end_hold();
        if (code == kSqlCreate) sql_drop_table_state(rq.handle);
        if ((g_io_status & kStatusFailed) == 0) fail(kStatusForeignServer);
        return;
      }
    }
    if (!select) {
      if (code == kSqlDropTable || code == kSqlDeleteAll) sql_drop_table_state(rq.handle);
      return;
    }
    if (sql_fetch_matching(t, skip_equal, lock)) {
      reply_row(t, reply, code, keep, lock, skip_equal);
      if (code == kSqlReadKey || code == kSqlExists) {
        // One row by its key: the result is let go at once, so that no
        // read keeps the data source from another task's change.
        odbc_close_result(odbc_statement());
        // A check fetched only the row's first column.
        if (code == kSqlExists) t.row_current = false;
      }
      return;
    }
    if (b.locking) odbc_end_hold();
    if (!no_data() && (g_io_status & kStatusFailed)) return;
    // Nothing found: a read after (or before) a key of several parts is
    // tried again on one part fewer; a skip-equal step that met no equal
    // row goes on as a plain read.
    const int32_t in_use = g_sql_key_parts_in_use < 0 ? static_cast<int32_t>(t.keys[t.current_key].size())
                                                      : g_sql_key_parts_in_use;
    if (skip_equal) {
      skip_equal = false;
      code = code == kSqlAtOrAfter ? kSqlAfter : kSqlBefore;
      g_io_status = 0;
      continue;
    }
    const bool again = (code == kSqlAfter || code == kSqlBefore) ? in_use >= 2
                       : (code == kSqlAtOrAfter || code == kSqlAtOrBefore) ? in_use >= 2 : false;
    if (!again) {
      if ((g_io_status & kStatusFailed) == 0) {
        const bool directional = code >= kSqlNext && code <= kSqlLast;
        fail(directional ? kStatusEndOfFile : kStatusMissingKey);
      }
      t.row_current = false;
      return;
    }
    if (code == kSqlAtOrAfter) code = kSqlAfter;
    if (code == kSqlAtOrBefore) code = kSqlBefore;
    g_sql_key_parts_in_use = in_use - 1;
    t.row_current = false;
    g_io_status = 0;
  }
}
