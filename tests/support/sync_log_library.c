/* Preloaded into a kbasic task (LD_PRELOAD), it appends to the file
 * KB_SYNC_LOG the path of every file a successful fsync or fdatasync made
 * durable, one line a call, in the order of the calls: the tests see which
 * files a COMMIT put on disk, and in which order. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void note(int fd) {
  const char* log = getenv("KB_SYNC_LOG");
  if (log == NULL) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return;
  path[n] = '\n';
  const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  /* One write a line: the lines of the task's calls never mix. */
  if (write(out, path, (size_t)n + 1) < 0) {
  }
  close(out);
}

typedef int (*SyncCall)(int);

static int call(const char* name, int fd) {
  const SyncCall real = (SyncCall)dlsym(RTLD_NEXT, name);
  if (real == NULL) return -1;
  const int rc = real(fd);
  if (rc == 0) note(fd);
  return rc;
}

int fdatasync(int fd) { return call("fdatasync", fd); }
int fsync(int fd) { return call("fsync", fd); }
