// Positioned transfers on the current descriptor, with the retries and
// pauses that ride out another task's brief hold on a region, and the
// small whole-file cache that text lines are read from.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "channels/block_cache.h"
#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/directory_listing.h"
#include "channels/io_status.h"
#include "channels/os_error_map.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"

uint8_t g_transfer_unguarded = 0;

namespace {

constexpr int32_t kCacheLimit = 32767;
constexpr int32_t kRetryHundredths = 50;
constexpr uint8_t kCtrlZ = 26;

bool range_locked_transfer(const FileDescriptor& fdt) {
  return fdt.file_type == kTypeSortDirect && !device_rules_of(fdt).range_lock;
}

// The transfer waits while another task holds part of the region. Taking
// and dropping a lock of our own here would also drop any record lock this
// descriptor holds over the same bytes, so the region is only asked about.
// Under the per-operation lock the header and index blocks change only
// through this task, and a record moves under a record lock of this task:
// the kernel is asked only about a record read that takes no lock.
bool region_free_for_transfer(const FileDescriptor& fdt, uint64_t position, uint32_t count) {
  if (!range_locked_transfer(fdt)) return true;
  if (fdt.op_lock_mode != 0 && !g_transfer_unguarded) return true;
  const int32_t held = region_locked_elsewhere(fdt.fd, position, count);
  if (held == 0) return true;
  if (held > 0) g_os_error = kCrtEACCES;
  return false;
}

// Reads exactly what the file holds, up to count bytes; -1 on failure.
int64_t pread_all(int fd, uint8_t* buffer, uint32_t count, uint64_t position) {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd, buffer + done, count - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

}  // namespace

void io_retry_pause() { delay_hundredths(kRetryHundredths); }

int32_t seek_file(FileDescriptor& fdt, uint64_t position) {
  if (fdt.file_kind == kKindDirectory || fdt.device_directory) return 1;
  for (int32_t t = 0; t < 3; ++t) {
    if (lseek(fdt.fd, static_cast<off_t>(position), SEEK_SET) >= 0) {
      if (fdt.cache != nullptr) fdt.cache_position = static_cast<int32_t>(std::min<uint64_t>(position, kCacheLimit));
      return 1;
    }
    g_os_error = os_error_from_errno(errno);
    if (t < 2) io_retry_pause();
  }
  os_error_to_status(g_os_error, &fdt);
  return 0;
}

int32_t rewind_file() { return g_cur_fdt != nullptr ? seek_file(*g_cur_fdt, 0) : 0; }

int64_t read_at(uint64_t position, uint8_t* buffer, uint32_t count) {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.cache != nullptr) return read_from_cache(count, buffer, fdt, position);
  const int64_t n = pread_all(fdt.fd, buffer, count, position);
  if (n < 0) {
    errno_to_status();
    return -1;
  }
  return n;
}

// Reads `count` bytes at `position`, waiting while another task holds part
// of the region; `finish` turns the byte count read into the result.
template <typename Finish>
static int64_t read_retrying(uint64_t position, uint8_t* buffer, uint32_t count, Finish finish) {
  FileDescriptor& fdt = *g_cur_fdt;
  const int32_t tries = position == 0 ? 3 : 30;
  for (int32_t t = 0; t < tries; ++t) {
    if (region_free_for_transfer(fdt, position, count)) {
      const int64_t n =
          block_cache_load(fdt, position, buffer, count) ? count : pread_all(fdt.fd, buffer, count, position);
      if (n >= 0) return finish(fdt, n);
      g_os_error = os_error_from_errno(errno);
    }
    if (t + 1 < tries) io_retry_pause();
  }
  os_error_to_status(g_os_error, &fdt);
  return 0;
}

int64_t read_at_retry(uint64_t position, uint8_t* buffer, uint32_t count) {
  return read_retrying(position, buffer, count, [&](const FileDescriptor& fdt, int64_t n) -> int64_t {
    if (n < count) std::memset(buffer + n, 0, count - static_cast<uint32_t>(n));
    return fdt.file_type == kTypeSortDirect ? count : 1;
  });
}

int64_t read_whole_at(uint64_t position, uint8_t* buffer, uint32_t count) {
  return read_retrying(position, buffer, count, [&](const FileDescriptor&, int64_t n) -> int64_t {
    if (n == count) return count;
    // The file ends inside bytes its own counters say were written.
    g_io_status |= kStatusFailCorrupt;
    return 0;
  });
}

int64_t read_block_at(uint64_t position, uint8_t* buffer, uint32_t count) {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.file_kind == kKindDirectory || fdt.device_directory) {
    // A directory's records are the entries of the channel's listing.
    return copy_directory_entry(buffer, count);
  }
  return read_at_retry(position, buffer, count);
}

namespace {

// Stores the pieces into the mapping in their order; false when it cannot
// take them all, the caller then writing the whole with pwrite.
bool store_in_order(FileDescriptor& fdt, uint64_t position, const uint8_t* bytes, uint32_t count,
                    const WritePiece* pieces, uint32_t pieces_count) {
  if (block_cache_mapped_span(fdt, position, count) == nullptr) return false;
  for (uint32_t i = 0; i < pieces_count; ++i) {
    const WritePiece& p = pieces[i];
    if (p.size != 0 && !block_cache_store(fdt, position + p.from, bytes + p.from, p.size)) return false;
  }
  return true;
}

int64_t write_pieces(uint64_t position, const uint8_t* bytes, uint32_t count, const WritePiece* pieces,
                     uint32_t pieces_count);

}  // namespace

int64_t write_at(uint64_t position, const uint8_t* bytes, uint32_t count) {
  return write_pieces(position, bytes, count, nullptr, 0);
}

int64_t write_at_in_order(uint64_t position, const uint8_t* bytes, uint32_t count, const WritePiece* pieces,
                          uint32_t pieces_count) {
  return write_pieces(position, bytes, count, pieces, pieces_count);
}

namespace {

int64_t write_pieces(uint64_t position, const uint8_t* bytes, uint32_t count, const WritePiece* pieces,
                     uint32_t pieces_count) {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.file_kind == kKindDirectory || fdt.device_directory) {
    g_io_status |= kStatusFailAccess;
    return 0;
  }
  if (block_cache_faulted(fdt)) {
    g_io_status |= kStatusFailCorrupt;
    return 0;
  }
  bytes = block_cache_before_write(fdt, position, bytes, count);
  if (bytes == nullptr) return 0;
  for (int32_t t = 0; t < 3; ++t) {
    if (region_free_for_transfer(fdt, position, count)) {
      const bool stored = pieces != nullptr ? store_in_order(fdt, position, bytes, count, pieces, pieces_count)
                                            : block_cache_store(fdt, position, bytes, count);
      uint32_t done = stored ? count : 0;
      bool failed = false;
      while (done < count) {
        const ssize_t n = pwrite(fdt.fd, bytes + done, count - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          g_os_error = n < 0 ? os_error_from_errno(errno) : kCrtENOSPC;
          failed = true;
          break;
        }
        done += static_cast<uint32_t>(n);
      }
      if (!failed) {
        if (!stored) block_cache_wrote(fdt, position, count);
        if (fdt.file_type == kTypeSortDirect) write_to_cache(fdt, position, bytes, count);
        block_cache_after_write(fdt, position, bytes, count);
        fdt.written_since_sync = 1;
        return count;
      }
      // A full disk (or a file-size limit) stays full for the next try.
      if (g_os_error == kCrtENOSPC || g_os_error == kCrtEFBIG) break;
    }
    if (t < 2) io_retry_pause();
  }
  os_error_to_status(g_os_error, &fdt);
  return 0;
}

}  // namespace

int32_t load_file_cache(FileDescriptor& fdt) {
  drop_file_cache(fdt);
  const int64_t size = file_size(fdt);
  if (size < 0 || size > kCacheLimit) return 0;
  uint8_t* cache = static_cast<uint8_t*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (cache == nullptr) return 0;
  if (pread_all(fdt.fd, cache, static_cast<uint32_t>(size), 0) != size) {
    std::free(cache);
    return 0;
  }
  fdt.cache = cache;
  fdt.cache_size = static_cast<int32_t>(size);
  fdt.cache_position = 0;
  return 1;
}

int32_t read_from_cache(uint32_t count, uint8_t* out, FileDescriptor& fdt, uint64_t position) {
  if (fdt.cache == nullptr || position >= static_cast<uint64_t>(fdt.cache_size)) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, fdt.cache_size - position));
  std::memcpy(out, fdt.cache + position, n);
  fdt.cache_position = static_cast<int32_t>(position + n);
  return static_cast<int32_t>(n);
}

void write_to_cache(FileDescriptor& fdt, uint64_t position, const uint8_t* bytes, uint32_t count) {
  if (fdt.cache == nullptr || position >= static_cast<uint64_t>(fdt.cache_size)) return;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, fdt.cache_size - position));
  std::memcpy(fdt.cache + position, bytes, n);
}

int32_t cache_read_line(FileDescriptor& fdt, uint8_t* out, int32_t max) {
  if (fdt.cache == nullptr) {
    const int32_t resume = fdt.cache_position > 0 ? fdt.cache_position : 0;
    if (!load_file_cache(fdt)) return -1;
    fdt.cache_position = std::min(resume, fdt.cache_size);
  }
  int32_t n = 0;
  while (fdt.cache_position < fdt.cache_size) {
    const uint8_t c = fdt.cache[fdt.cache_position];
    if (c == '\r' || c == '\n') {
      ++fdt.cache_position;
      if (n == 0) continue;  // an empty line
      break;
    }
    if (n >= max) break;
    out[n++] = c;
    ++fdt.cache_position;
  }
  if (n < max) out[n] = 0;
  return n;
}

void drop_file_cache(FileDescriptor& fdt) {
  std::free(fdt.cache);
  fdt.cache = nullptr;
  fdt.cache_size = 0;
  fdt.cache_position = 0;
}

int32_t read_text_line(FileDescriptor& fdt, uint8_t* buffer, int32_t max) {
  if (fdt.cache_position != -1) return cache_read_line(fdt, buffer, max);
  for (;;) {
    const ssize_t got = read(fdt.fd, buffer, static_cast<size_t>(max));
    if (got < 0) {
      if (errno == EINTR) continue;
      os_error_to_status(os_error_from_errno(errno), &fdt);
      return 0;
    }
    if (got == 0 || buffer[0] == kCtrlZ) return 0;
    int32_t end = 0;
    while (end < got && buffer[end] != '\r' && buffer[end] != '\n' && buffer[end] != kCtrlZ) ++end;
    if (end < got) {
      // The next line starts right after the end byte; ^Z stays to end the file.
      const off_t unread = static_cast<off_t>(got - end - (buffer[end] == kCtrlZ ? 0 : 1));
      if (unread > 0) lseek(fdt.fd, -unread, SEEK_CUR);
    }
    if (end == 0) continue;
    return end;
  }
}

int32_t read_text_line_current(uint8_t* buffer, int32_t max) {
  return g_cur_fdt != nullptr ? read_text_line(*g_cur_fdt, buffer, max) : 0;
}
