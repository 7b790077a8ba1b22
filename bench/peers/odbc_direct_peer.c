/* The ODBC benchmark's work done directly on the driver manager: the T20
 * table of bench/odbc_bench_table.h read in key order through one statement
 * prepared and bound once, then 10,000 rows read by key and 10,000 rows
 * updated by key (every column but the key, as a record's WRITE replaces
 * them) through statements prepared and bound once (parameters bound,
 * executed per row). ODBC_BENCH_WALL set: wall-clock seconds.
 *
 * Usage: odbc_direct_peer DSN [static]   (ODBCSYSINI and ODBCINI name the
 * data source; "static" reads through a static cursor, as kbasic does)
 * prints "<phase> <rows> <CPU seconds> <rows per second>" */
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <string.h>

#include "../odbc_bench_table.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT scan, get, put;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  char in[256];
  snprintf(in, sizeof in, "DSN=%s", argv[1]);
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, NULL, (SQLCHAR*)in, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT))) return 1;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &scan);
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &get);
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &put);
  char cols[20][16];
  SQLLEN ind[20];
  const char* list =
      "SELECT ID,C01,C02,C03,C04,C05,C06,C07,C08,C09,C10,C11,C12,C13,C14,C15,C16,C17,C18,C19 FROM T20";
  char sql[512];
  snprintf(sql, sizeof sql, "%s ORDER BY ID", list);
  if (argc == 3 && strcmp(argv[2], "static") == 0)
    SQLSetStmtAttr(scan, SQL_ATTR_CURSOR_TYPE, (SQLPOINTER)SQL_CURSOR_STATIC, 0);
  SQLPrepare(scan, (SQLCHAR*)sql, SQL_NTS);
  for (int c = 0; c < 20; ++c) SQLBindCol(scan, (SQLUSMALLINT)(c + 1), SQL_C_CHAR, cols[c], sizeof cols[c], &ind[c]);
  double t0 = odbc_bench_now();
  SQLExecute(scan);
  unsigned rows = 0;
  while (SQL_SUCCEEDED(SQLFetch(scan))) ++rows;
  /* The cursor closed, as a program that has read the table closes it (the
   * driver may hold the whole result until then). */
  SQLFreeStmt(scan, SQL_CLOSE);
  odbc_bench_report("sequential", rows, odbc_bench_now() - t0);

  snprintf(sql, sizeof sql, "%s WHERE ID = ?", list);
  SQLPrepare(get, (SQLCHAR*)sql, SQL_NTS);
  for (int c = 0; c < 20; ++c) SQLBindCol(get, (SQLUSMALLINT)(c + 1), SQL_C_CHAR, cols[c], sizeof cols[c], &ind[c]);
  char key[16];
  SQLLEN key_ind = SQL_NTS;
  SQLBindParameter(get, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 8, 0, key, sizeof key, &key_ind);
  t0 = odbc_bench_now();
  rows = 0;
  for (unsigned i = 0; i < ODBC_BENCH_KEYED; ++i) {
    snprintf(key, sizeof key, "K%07u", odbc_bench_row(i));
    SQLExecute(get);
    if (SQL_SUCCEEDED(SQLFetch(get))) ++rows;
    SQLFreeStmt(get, SQL_CLOSE);
  }
  odbc_bench_report("read_key", rows, odbc_bench_now() - t0);

  /* The record a WRITE replaces: every column but the key, as kbasic's
   * WRITE of the key and "written" (the rest blanks) sets them. */
  SQLPrepare(put,
             (SQLCHAR*)"UPDATE T20 SET C01=?,C02=?,C03=?,C04=?,C05=?,C06=?,C07=?,C08=?,C09=?,C10=?,C11=?,C12=?,C13=?,"
                       "C14=?,C15=?,C16=?,C17=?,C18=?,C19=? WHERE ID=?",
             SQL_NTS);
  char values[19][11];
  SQLLEN value_ind[19];
  for (int c = 0; c < 19; ++c) {
    snprintf(values[c], sizeof values[c], "%-10s", c == 0 ? "written" : "");
    value_ind[c] = 10;
    SQLBindParameter(put, (SQLUSMALLINT)(c + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 10, 0, values[c],
                     sizeof values[c], &value_ind[c]);
  }
  SQLBindParameter(put, 20, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 8, 0, key, sizeof key, &key_ind);
  t0 = odbc_bench_now();
  for (unsigned i = 0; i < ODBC_BENCH_KEYED; ++i) {
    snprintf(key, sizeof key, "K%07u", odbc_bench_row(i));
    SQLExecute(put);
  }
  odbc_bench_report("write", ODBC_BENCH_KEYED, odbc_bench_now() - t0);
  SQLDisconnect(dbc);
  return 0;
}
