// The table the ODBC benchmark and its peers share: T20, 100,000 rows of
// an 8-byte key ("K" and seven digits) and 19 text columns of 10 bytes,
// made by the sqlite3 tool in one statement (on PostgreSQL, by psql: the
// same rows); the random order of the keyed phases (a linear congruential
// walk over the keys).
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define ODBC_BENCH_ROWS 100000
#define ODBC_BENCH_KEYED 10000

// The SQL that makes and fills the table.
#define ODBC_BENCH_MAKE_SQL                                                                                      \
  "PRAGMA journal_mode=OFF; CREATE TABLE T20 (ID CHAR(8), C01 CHAR(10), C02 CHAR(10), C03 CHAR(10), C04 CHAR(10), " \
  "C05 CHAR(10), C06 CHAR(10), C07 CHAR(10), C08 CHAR(10), C09 CHAR(10), C10 CHAR(10), C11 CHAR(10), C12 CHAR(10), " \
  "C13 CHAR(10), C14 CHAR(10), C15 CHAR(10), C16 CHAR(10), C17 CHAR(10), C18 CHAR(10), C19 CHAR(10)); "            \
  "CREATE UNIQUE INDEX U_T20 ON T20 (ID); "                                                                         \
  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "                                \
  "INSERT INTO T20 SELECT printf('K%07d', i), 'column 01 ', 'column 02 ', 'column 03 ', 'column 04 ', "             \
  "'column 05 ', 'column 06 ', 'column 07 ', 'column 08 ', 'column 09 ', 'column 10 ', 'column 11 ', 'column 12 ', " \
  "'column 13 ', 'column 14 ', 'column 15 ', 'column 16 ', 'column 17 ', 'column 18 ', 'column 19 ' FROM n;"

// The same table on PostgreSQL.
#define ODBC_BENCH_MAKE_PG_SQL                                                                                   \
  "DROP TABLE IF EXISTS T20; CREATE TABLE T20 (ID CHAR(8), C01 CHAR(10), C02 CHAR(10), C03 CHAR(10), C04 CHAR(10), " \
  "C05 CHAR(10), C06 CHAR(10), C07 CHAR(10), C08 CHAR(10), C09 CHAR(10), C10 CHAR(10), C11 CHAR(10), C12 CHAR(10), " \
  "C13 CHAR(10), C14 CHAR(10), C15 CHAR(10), C16 CHAR(10), C17 CHAR(10), C18 CHAR(10), C19 CHAR(10)); "            \
  "INSERT INTO T20 SELECT 'K' || lpad(i::text, 7, '0'), 'column 01 ', 'column 02 ', 'column 03 ', 'column 04 ', "   \
  "'column 05 ', 'column 06 ', 'column 07 ', 'column 08 ', 'column 09 ', 'column 10 ', 'column 11 ', 'column 12 ', " \
  "'column 13 ', 'column 14 ', 'column 15 ', 'column 16 ', 'column 17 ', 'column 18 ', 'column 19 ' "               \
  "FROM generate_series(0, 99999) AS i; CREATE UNIQUE INDEX U_T20 ON T20 (ID); ANALYZE T20;"

// The i-th key of the keyed phases: row (i * 7919 + 13) mod the row count.
static inline unsigned odbc_bench_row(unsigned i) { return (i * 7919u + 13u) % ODBC_BENCH_ROWS; }

// The peers' clock (the process's CPU time: the machine may be shared; the
// wall clock when ODBC_BENCH_WALL is set, for a data source whose work is
// done by a server) and report line: "<phase> <rows> <seconds> <rows per
// second>".
static inline double odbc_bench_now(void) {
  struct timespec t;
  clock_gettime(getenv("ODBC_BENCH_WALL") != NULL ? CLOCK_MONOTONIC : CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static inline void odbc_bench_report(const char* phase, unsigned rows, double s) {
  printf("%s %u %.3f %.0f\n", phase, rows, s, rows / s);
}
