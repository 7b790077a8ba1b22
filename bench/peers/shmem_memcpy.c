/* The C side of the shared-memory benchmark: maps the block a BASIC
 * program opens as NAME ("/kbasic.NAME") and copies 100 bytes into it and
 * back out N times at offset 0. Prints "shmem_records N seconds per-second".
 * Usage: shmem_memcpy NAME N */
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "peer_common.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char name[256];
  snprintf(name, sizeof name, "/kbasic.%s", argv[1]);
  const uint32_t n = (uint32_t)strtoul(argv[2], NULL, 10);
  const int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ftruncate(fd, 100000) != 0) return 1;
  unsigned char* view = mmap(NULL, 100000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return 1;
  unsigned char rec[RECORD_BYTES], out[RECORD_BYTES];
  unsigned sum = 0;
  fill_record(rec, 0);
  const double start = now_seconds();
  for (uint32_t i = 0; i < n; ++i) {
    rec[1] = (unsigned char)i;
    memcpy(view, rec, RECORD_BYTES);
    __asm__ volatile("" ::: "memory");
    memcpy(out, view, RECORD_BYTES);
    sum += out[0];
  }
  const double seconds = now_seconds() - start;
  report("shmem_records", n, seconds);
  shm_unlink(name);
  return sum == 0 ? 1 : 0;
}
