// The mapped files of an ISAM pair (isam_file_map.h).
#include "isam/isam_file_map.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr uint64_t kMinimumStep = 1ULL << 20;
// A file that is mostly hole (see extend) must not have a quarter of its
// size given blocks.
constexpr uint64_t kMostStep = 64ULL << 20;
// What one call touches ahead of the records: a span is 32 bits long.
constexpr uint64_t kMostPopulated = 1ULL << 30;

}  // namespace

// A file grown past the mapping is mapped again, further ahead: only
// bytes it holds are worth the new mapping.
bool IsamFileMap::reach(uint64_t end) {
  if (end <= file_.reach()) return true;
  if (file_.faulted() || end > file_.held()) return false;
  const int fd = file_.fd();
  return file_.map(fd, file_.writable()) && end <= file_.reach();
}

void IsamFileMap::file_holds(int fd, uint64_t offset, uint64_t end) {
  if (mine(fd)) file_.wrote(offset, end);
}

void IsamFileMap::cut(int fd, uint64_t size) {
  if (!mine(fd)) return;
  file_.cut(size);
  no_room_ahead_ = false;
}

int IsamFileMap::extend(int fd, uint64_t end) {
  if (!mine(fd) || !file_.writable() || file_.faulted()) return 0;
  const uint64_t held = file_.held();
  if (end <= held) return 0;
  // A write far past the end (a damaged header's record number) is left to
  // pwrite, which leaves the gap a hole: giving it disk blocks could take
  // the whole disk.
  const uint64_t step = std::clamp(held / 4, kMinimumStep, kMostStep);
  if (end - held > step) return 0;
  // A quarter of the file ahead (a megabyte at least, 64 at most); when the disk cannot
  // give that much, only what this transfer needs.
  // Once the disk refused the step, it is not asked for again until the
  // file shrinks: near a full disk each write would ask in vain.
  const uint64_t ahead = no_room_ahead_ ? end : std::max(end, held + step);
  int err = posix_fallocate(fd, static_cast<off_t>(held), static_cast<off_t>(ahead - held));
  if (err != 0 && ahead != end) {
    if (err == ENOSPC) no_room_ahead_ = true;
    err = posix_fallocate(fd, static_cast<off_t>(held), static_cast<off_t>(end - held));
  }
  if (err != 0) return err;
  const uint64_t now = file_.held();
  if (end > now) return EIO;
  file_.wrote(held, now);
  // The new pages are made present now, in one call, rather than by a
  // fault at each record's first store.
  const uint64_t from = held & ~4095ULL;
  if (!reach(now)) return 0;
  const uint64_t length = std::min(now - from, kMostPopulated);
  file_.make_present(from, from + length);
  return 0;
}
