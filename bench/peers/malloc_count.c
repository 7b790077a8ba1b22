/* Counts the calls of malloc, calloc and realloc of a process and writes
 * the count to the file named by KB_MALLOC_COUNT_OUT at exit. Preloaded by
 * bench_odbc (KB_MALLOC_COUNT_LIB) to report allocations per row.
 *
 * Build: cc -O2 -shared -fPIC -o malloc_count.so malloc_count.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned long s_count;
static void* (*s_malloc)(size_t);
static void* (*s_calloc)(size_t, size_t);
static void* (*s_realloc)(void*, size_t);
static char s_early[4096];
static size_t s_early_used;

/* dlsym may allocate before the real calloc is known: a small static area
 * serves it. */
static void* early(size_t n) {
  n = (n + 15) & ~(size_t)15;
  if (s_early_used + n > sizeof s_early) return NULL;
  void* p = s_early + s_early_used;
  s_early_used += n;
  return p;
}

static void report(void) {
  const char* path = getenv("KB_MALLOC_COUNT_OUT");
  if (path == NULL) return;
  FILE* f = fopen(path, "w");
  if (f == NULL) return;
  fprintf(f, "%lu\n", s_count);
  fclose(f);
}

__attribute__((constructor)) static void start(void) {
  s_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  s_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  s_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  atexit(report);
}

void* malloc(size_t n) {
  ++s_count;
  if (s_malloc == NULL) return early(n);
  return s_malloc(n);
}

void* calloc(size_t a, size_t b) {
  ++s_count;
  if (s_calloc == NULL) return early(a * b);
  return s_calloc(a, b);
}

void* realloc(void* p, size_t n) {
  ++s_count;
  if (s_realloc == NULL) return early(n);
  return s_realloc(p, n);
}

void free(void* p) {
  static void (*real_free)(void*);
  if ((char*)p >= s_early && (char*)p < s_early + sizeof s_early) return;
  if (real_free == NULL) real_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  real_free(p);
}
