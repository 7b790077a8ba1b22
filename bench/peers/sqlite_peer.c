/* The file benchmark's work on SQLite: N records of a 10-byte key and 100
 * bytes of data in a WITHOUT ROWID table keyed by the key, written in key
 * order, read back by key in a shuffled order, read in key order, and
 * removed in key order. One prepared statement per record operation, each
 * its own transaction, with synchronous=OFF so that no record waits for
 * the disk (the native files do not sync either).
 *
 * Usage: sqlite_peer N DIR    prints "<phase> <records> <seconds> <per second>"
 */
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "peer_common.h"

static int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, NULL, NULL, NULL) == SQLITE_OK ? 0 : 1; }

int main(int argc, char** argv) {
  uint32_t n = 0;
  char path[4096];
  if (peer_arguments(argc, argv, "peer.sqlite", &n, path, sizeof path) != 0) return 2;
  sqlite3* db = NULL;
  if (sqlite3_open(path, &db) != SQLITE_OK) return 1;
  if (exec(db, "PRAGMA synchronous=OFF") || exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID"))
    return 1;
  sqlite3_stmt *put, *get, *scan, *del;
  if (sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &put, NULL) ||
      sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &get, NULL) ||
      sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &scan, NULL) ||
      sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?", -1, &del, NULL))
    return 1;
  uint32_t* order = shuffled_order(n);
  char key[KEY_BYTES + 1];
  unsigned char data[RECORD_BYTES];

  double t = now_seconds();
  for (uint32_t i = 0; i < n; ++i) {
    make_key(key, i);
    fill_record(data, i);
    sqlite3_bind_blob(put, 1, key, KEY_BYTES, SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, data, RECORD_BYTES, SQLITE_STATIC);
    if (sqlite3_step(put) != SQLITE_DONE) return 1;
    sqlite3_reset(put);
  }
  report("write", n, now_seconds() - t);

  t = now_seconds();
  for (uint32_t i = 0; i < n; ++i) {
    make_key(key, order[i]);
    sqlite3_bind_blob(get, 1, key, KEY_BYTES, SQLITE_STATIC);
    if (sqlite3_step(get) != SQLITE_ROW) return 1;
    if (check_record((const unsigned char*)sqlite3_column_blob(get, 0), order[i]) != 0) return 1;
    sqlite3_reset(get);
  }
  report("random_read", n, now_seconds() - t);

  t = now_seconds();
  uint32_t seen = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) ++seen;
  sqlite3_reset(scan);
  if (seen != n) return 1;
  report("sequential_read", n, now_seconds() - t);

  t = now_seconds();
  for (uint32_t i = 0; i < n; ++i) {
    make_key(key, i);
    sqlite3_bind_blob(del, 1, key, KEY_BYTES, SQLITE_STATIC);
    if (sqlite3_step(del) != SQLITE_DONE || sqlite3_changes(db) != 1) return 1;
    sqlite3_reset(del);
  }
  report("remove", n, now_seconds() - t);

  sqlite3_finalize(put);
  sqlite3_finalize(get);
  sqlite3_finalize(scan);
  sqlite3_finalize(del);
  sqlite3_close(db);
  free(order);
  remove(path);
  return 0;
}
