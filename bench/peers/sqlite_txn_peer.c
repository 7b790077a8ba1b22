/* The transaction benchmark's work on SQLite: N records of a 10-byte key and
 * 100 bytes written in key order into a WITHOUT ROWID table, committing
 * every C writes (C = 0: each write its own transaction), with the
 * write-ahead log and synchronous=FULL, so that each COMMIT reaches the
 * disk as kbasic's does.
 *
 * Usage: sqlite_txn_peer N DIR C    prints "commit<C> <records> <seconds> <per second>"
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
  if (argc != 4 || peer_arguments(3, argv, "peer_txn.sqlite", &n, path, sizeof path) != 0) return 2;
  const uint32_t every = (uint32_t)strtoul(argv[3], NULL, 10);
  sqlite3* db = NULL;
  if (sqlite3_open(path, &db) != SQLITE_OK) return 1;
  if (exec(db, "PRAGMA journal_mode=WAL") || exec(db, "PRAGMA synchronous=FULL") ||
      exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID"))
    return 1;
  sqlite3_stmt* put;
  if (sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &put, NULL)) return 1;
  char key[KEY_BYTES + 1];
  unsigned char data[RECORD_BYTES];
  const double t = now_seconds();
  for (uint32_t i = 0; i < n; ++i) {
    if (every != 0 && i % every == 0 && exec(db, "BEGIN")) return 1;
    make_key(key, i);
    fill_record(data, i);
    sqlite3_bind_blob(put, 1, key, KEY_BYTES, SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, data, RECORD_BYTES, SQLITE_STATIC);
    if (sqlite3_step(put) != SQLITE_DONE) return 1;
    sqlite3_reset(put);
    if (every != 0 && (i + 1) % every == 0 && exec(db, "COMMIT")) return 1;
  }
  if (every != 0 && n % every != 0 && exec(db, "COMMIT")) return 1;
  char phase[32];
  snprintf(phase, sizeof phase, "commit%u", every);
  report(phase, n, now_seconds() - t);
  sqlite3_finalize(put);
  sqlite3_close(db);
  return 0;
}
