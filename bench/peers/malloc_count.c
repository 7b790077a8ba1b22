/* Counts the calls of malloc, calloc and realloc of a process and writes
 * the count to the file named by KB_MALLOC_COUNT_OUT at exit. Preloaded by
 * bench_odbc (KB_MALLOC_COUNT_LIB) to report allocations per row.
 *
 * Build: cc -O2 -shared -fPIC -o malloc_count.so malloc_count.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long s_count;
static void* (*s_malloc)(size_t);
static void* (*s_calloc)(size_t, size_t);
static void* (*s_realloc)(void*, size_t);
static void (*s_free)(void*);
static int s_resolving;
static char s_early[65536];
static size_t s_early_used;

/* dlsym may allocate before the real functions are known: a static area
 * serves it (zeroed, as calloc wants). */
static void* early(size_t n) {
  n = (n + 15) & ~(size_t)15;
  if (s_early_used + n > sizeof s_early) return NULL;
  void* p = s_early + s_early_used;
  s_early_used += n;
  return p;
}

static int is_early(const void* p) { return (const char*)p >= s_early && (const char*)p < s_early + sizeof s_early; }

static void resolve(void) {
  if (s_resolving || s_malloc != NULL) return;
  s_resolving = 1;
  s_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  s_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  s_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  s_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  s_resolving = 0;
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
  resolve();
  atexit(report);
}

void* malloc(size_t n) {
  ++s_count;
  resolve();
  return s_malloc != NULL ? s_malloc(n) : early(n);
}

void* calloc(size_t a, size_t b) {
  ++s_count;
  resolve();
  return s_calloc != NULL ? s_calloc(a, b) : early(a * b);
}

void* realloc(void* p, size_t n) {
  ++s_count;
  resolve();
  if (p != NULL && is_early(p)) {
    void* q = s_malloc != NULL ? s_malloc(n) : early(n);
    if (q != NULL) {
      const size_t left = (size_t)(s_early + sizeof s_early - (char*)p);
      memcpy(q, p, n < left ? n : left);
    }
    return q;
  }
  return s_realloc != NULL ? s_realloc(p, n) : early(n);
}

void free(void* p) {
  if (p == NULL || is_early(p)) return;
  resolve();
  if (s_free != NULL) s_free(p);
}
