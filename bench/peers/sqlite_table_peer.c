/* The ODBC benchmark's work on the SQLite C API itself: the T20 table of
 * bench/odbc_bench_table.h read in key order, 10,000 rows read by key and
 * 10,000 rows updated by key, each through one statement prepared once.
 *
 * Usage: sqlite_table_peer DB   prints "<phase> <rows> <seconds> <rows per second>" */
#include <sqlite3.h>
#include <stdio.h>

#include "../odbc_bench_table.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3* db = NULL;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA synchronous=OFF", NULL, NULL, NULL);
  const char* list =
      "SELECT ID,C01,C02,C03,C04,C05,C06,C07,C08,C09,C10,C11,C12,C13,C14,C15,C16,C17,C18,C19 FROM T20";
  char sql[512];
  sqlite3_stmt *scan, *get, *put;
  snprintf(sql, sizeof sql, "%s ORDER BY ID", list);
  sqlite3_prepare_v2(db, sql, -1, &scan, NULL);
  snprintf(sql, sizeof sql, "%s WHERE ID = ?", list);
  sqlite3_prepare_v2(db, sql, -1, &get, NULL);
  sqlite3_prepare_v2(db, "UPDATE T20 SET C01 = 'written   ' WHERE ID = ?", -1, &put, NULL);
  double t0 = odbc_bench_now();
  unsigned rows = 0;
  size_t bytes = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) {
    for (int c = 0; c < 20; ++c) bytes += (size_t)sqlite3_column_bytes(scan, c) + (sqlite3_column_text(scan, c) != NULL);
    ++rows;
  }
  odbc_bench_report("sequential", rows, odbc_bench_now() - t0);
  char key[16];
  t0 = odbc_bench_now();
  rows = 0;
  for (unsigned i = 0; i < ODBC_BENCH_KEYED; ++i) {
    snprintf(key, sizeof key, "K%07u", odbc_bench_row(i));
    sqlite3_bind_text(get, 1, key, -1, SQLITE_STATIC);
    if (sqlite3_step(get) == SQLITE_ROW) ++rows;
    sqlite3_reset(get);
  }
  odbc_bench_report("read_key", rows, odbc_bench_now() - t0);
  t0 = odbc_bench_now();
  for (unsigned i = 0; i < ODBC_BENCH_KEYED; ++i) {
    snprintf(key, sizeof key, "K%07u", odbc_bench_row(i));
    sqlite3_bind_text(put, 1, key, -1, SQLITE_STATIC);
    sqlite3_step(put);
    sqlite3_reset(put);
  }
  odbc_bench_report("write", ODBC_BENCH_KEYED, odbc_bench_now() - t0);
  if (bytes == 0) return 1;
  sqlite3_close(db);
  return 0;
}
