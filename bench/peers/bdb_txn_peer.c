/* The transaction benchmark's work on Berkeley DB: N records of a 10-byte
 * key and 100 bytes written in key order into a B-tree inside a
 * transactional environment, committing every C writes (C = 0: each write
 * its own transaction); commits are synchronous, as kbasic's are.
 *
 * Usage: bdb_txn_peer N DIR C    prints "commit<C> <records> <seconds> <per second>"
 */
#include <db.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "peer_common.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const uint32_t n = (uint32_t)strtoul(argv[1], NULL, 10);
  const char* dir = argv[2];
  const uint32_t every = (uint32_t)strtoul(argv[3], NULL, 10);
  char home[4096];
  snprintf(home, sizeof home, "%s/bdb_txn_env", dir);
  mkdir(home, 0755);
  DB_ENV* env = NULL;
  if (db_env_create(&env, 0) != 0) return 1;
  env->set_cachesize(env, 0, 64 * 1024 * 1024, 1);
  if (env->open(env, home, DB_CREATE | DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK | DB_INIT_MPOOL | DB_RECOVER, 0644) != 0)
    return 1;
  DB* db = NULL;
  if (db_create(&db, env, 0) != 0) return 1;
  if (db->open(db, NULL, "peer.db", NULL, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0644) != 0) return 1;
  char key[KEY_BYTES + 1];
  unsigned char data[RECORD_BYTES];
  DB_TXN* txn = NULL;
  const double t = now_seconds();
  for (uint32_t i = 0; i < n; ++i) {
    if (txn == NULL && env->txn_begin(env, NULL, &txn, 0) != 0) return 1;
    make_key(key, i);
    fill_record(data, i);
    DBT k, v;
    memset(&k, 0, sizeof k);
    memset(&v, 0, sizeof v);
    k.data = key;
    k.size = KEY_BYTES;
    v.data = data;
    v.size = RECORD_BYTES;
    if (db->put(db, txn, &k, &v, 0) != 0) return 1;
    if (every == 0 || (i + 1) % every == 0) {
      if (txn->commit(txn, 0) != 0) return 1;
      txn = NULL;
    }
  }
  if (txn != NULL && txn->commit(txn, 0) != 0) return 1;
  char phase[32];
  snprintf(phase, sizeof phase, "commit%u", every);
  report(phase, n, now_seconds() - t);
  db->close(db, 0);
  env->close(env, 0);
  return 0;
}
