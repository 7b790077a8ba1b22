// Writing a whole buffer at a file position (pwrite until every byte is
// taken): the journal, the master log and the transaction log rely on a
// header or record being either written whole or reported as failed.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// False on failure, errno telling why (EIO for a write that takes nothing,
// which would otherwise never complete).
inline bool write_all_at(int fd, uint64_t at, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = EIO;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return true;
}
