/* What the file benchmark's peers share with each other and with
 * bench_native_files: the keys, the record bytes, the shuffled read order
 * and the report line. */
#ifndef PEER_COMMON_H
#define PEER_COMMON_H
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define KEY_BYTES 10
#define RECORD_BYTES 100

/* "K" and nine digits of i (keys stay ten bytes below a billion records). */
static inline void make_key(char* out, uint32_t i) {
  out[0] = 'K';
  for (int d = KEY_BYTES - 1; d >= 1; --d) {
    out[d] = (char)('0' + i % 10);
    i /= 10;
  }
  out[KEY_BYTES] = 0;
}

static inline void fill_record(unsigned char* out, uint32_t i) {
  for (int b = 0; b < RECORD_BYTES; ++b) out[b] = (unsigned char)('A' + (i + (uint32_t)b) % 26);
}

static inline int check_record(const unsigned char* rec, uint32_t i) {
  return rec[0] == (unsigned char)('A' + i % 26) ? 0 : 1;
}

/* A permutation of 0..n-1 from a fixed linear congruential sequence, so
 * that every program reads the records in the same order. */
static inline uint32_t* shuffled_order(uint32_t n) {
  uint32_t* order = (uint32_t*)malloc(sizeof(uint32_t) * (n ? n : 1));
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  uint64_t s = 88172645463325252ULL;
  for (uint32_t i = n; i > 1; --i) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    const uint32_t j = (uint32_t)((s >> 33) % i);
    const uint32_t tmp = order[i - 1];
    order[i - 1] = order[j];
    order[j] = tmp;
  }
  return order;
}

static inline double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static inline void report(const char* phase, uint32_t n, double seconds) {
  printf("%s %u %.6f %.0f\n", phase, n, seconds, seconds > 0 ? n / seconds : 0.0);
  fflush(stdout);
}

/* The peers' command line, "N DIR": the record count, and the path of the
 * peer's file `name` in DIR with any earlier one removed. 0, or 2 after
 * the usage line. */
static inline int peer_arguments(int argc, char** argv, const char* name, uint32_t* n, char* path, size_t path_size) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s N DIR\n", argv[0]);
    return 2;
  }
  *n = (uint32_t)strtoul(argv[1], NULL, 10);
  snprintf(path, path_size, "%s/%s", argv[2], name);
  remove(path);
  return 0;
}
#endif
