/* Preloaded into a kbasic task (LD_PRELOAD), it appends to the file
 * KB_SYNC_LOG the path of every file a successful fsync or fdatasync made
 * durable, one line a call, in the order of the calls: the tests see which
 * files a COMMIT put on disk, and in which order. A sync_file_range that
 * wrote a file's pages and waited for them (durable with the next sync's
 * flush) gives the line "written " and the path. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(int fd, const char* prefix) {
  const char* log = getenv("KB_SYNC_LOG");
  if (log == NULL) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const size_t p = strlen(prefix);
  memcpy(path, prefix, p);
  const ssize_t n = readlink(link, path + p, sizeof path - p - 1);
  if (n < 0) return;
  path[p + (size_t)n] = '\n';
  const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  /* One write a line: the lines of the task's calls never mix. */
  if (write(out, path, p + (size_t)n + 1) < 0) {
  }
  close(out);
}

typedef int (*SyncCall)(int);

static int call(const char* name, int fd) {
  const SyncCall real = (SyncCall)dlsym(RTLD_NEXT, name);
  if (real == NULL) return -1;
  const int rc = real(fd);
  if (rc == 0) note(fd, "");
  return rc;
}

int fdatasync(int fd) { return call("fdatasync", fd); }
int fsync(int fd) { return call("fsync", fd); }

typedef int (*RangeCall)(int, off64_t, off64_t, unsigned int);

/* KB_SYNC_RANGE_FAILS set: every sync_file_range fails as a disk that
 * cannot write does. */
int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  if (getenv("KB_SYNC_RANGE_FAILS") != NULL) {
    errno = EIO;
    return -1;
  }
  const RangeCall real = (RangeCall)dlsym(RTLD_NEXT, "sync_file_range");
  if (real == NULL) return -1;
  const int rc = real(fd, offset, nbytes, flags);
  const unsigned int whole = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (rc == 0 && (flags & whole) == whole) note(fd, "written ");
  return rc;
}
