/* The file benchmark's work on a Berkeley DB B-tree: N records of a
 * 10-byte key and 100 bytes of data written in key order, read back by key
 * in a shuffled order, read in key order through a cursor, and removed in
 * key order. No environment, no transactions, no sync: each call stands for
 * one statement of a program.
 *
 * Usage: bdb_btree N DIR      prints "<phase> <records> <seconds> <per second>"
 */
#include <db.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "peer_common.h"

int main(int argc, char** argv) {
  uint32_t n = 0;
  char path[4096];
  if (peer_arguments(argc, argv, "peer.bdb", &n, path, sizeof path) != 0) return 2;
  DB* db = NULL;
  if (db_create(&db, NULL, 0) != 0) return 1;
  if (db->open(db, NULL, path, NULL, DB_BTREE, DB_CREATE, 0644) != 0) return 1;
  uint32_t* order = shuffled_order(n);
  char key[KEY_BYTES + 1];
  unsigned char data[RECORD_BYTES];
  DBT k, d;

  double t = now_seconds();
  for (uint32_t i = 0; i < n; ++i) {
    make_key(key, i);
    fill_record(data, i);
    memset(&k, 0, sizeof k);
    memset(&d, 0, sizeof d);
    k.data = key;
    k.size = KEY_BYTES;
    d.data = data;
    d.size = RECORD_BYTES;
    if (db->put(db, NULL, &k, &d, 0) != 0) return 1;
  }
  report("write", n, now_seconds() - t);

  t = now_seconds();
  for (uint32_t i = 0; i < n; ++i) {
    make_key(key, order[i]);
    memset(&k, 0, sizeof k);
    memset(&d, 0, sizeof d);
    k.data = key;
    k.size = KEY_BYTES;
    d.data = data;
    d.ulen = RECORD_BYTES;
    d.flags = DB_DBT_USERMEM;
    if (db->get(db, NULL, &k, &d, 0) != 0 || check_record(data, order[i]) != 0) return 1;
  }
  report("random_read", n, now_seconds() - t);

  t = now_seconds();
  DBC* cursor = NULL;
  if (db->cursor(db, NULL, &cursor, 0) != 0) return 1;
  uint32_t seen = 0;
  memset(&k, 0, sizeof k);
  memset(&d, 0, sizeof d);
  while (cursor->get(cursor, &k, &d, DB_NEXT) == 0) ++seen;
  cursor->close(cursor);
  if (seen != n) return 1;
  report("sequential_read", n, now_seconds() - t);

  t = now_seconds();
  for (uint32_t i = 0; i < n; ++i) {
    make_key(key, i);
    memset(&k, 0, sizeof k);
    k.data = key;
    k.size = KEY_BYTES;
    if (db->del(db, NULL, &k, 0) != 0) return 1;
  }
  report("remove", n, now_seconds() - t);

  db->close(db, 0);
  free(order);
  remove(path);
  return 0;
}
