#include "channels/block_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/kept_op_locks.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "platform/mapped_file.h"

namespace {

// Beyond this many cached bytes the cache starts again empty at the next
// request (blocks handed out stay valid until then): the blocks a working
// set needs come back at once, and memory stays bounded.
constexpr size_t kCacheByteLimit = 16u << 20;
constexpr uint32_t kUnlockedBuffers = 8;
// A growing file takes an eighth of its size at a time, within these bounds,
// once this many writes of the descriptor have extended it one by one: a
// file that gets a few records keeps the size its writes give it.
constexpr uint32_t kGrowAfterExtensions = 32;
constexpr uint64_t kGrowStepMin = 1u << 20;
constexpr uint64_t kGrowStepMax = 16u << 20;

struct CachedBlock {
  uint32_t landed = 0;
  std::vector<uint8_t> bytes;
};

}  // namespace

struct BlockCache {
  uint64_t counter_at = 0;
  uint64_t region_end = 0;
  uint32_t stamp = 0;          // the counter the cached blocks were read under
  bool bumped = false;         // this request has bumped the counter
  bool trusted = false;        // validated under LOCK: no other task has the file
  bool overfull = false;       // past the byte limit: emptied at the next request
  uint32_t largest = 0;        // the largest block cached, for overlap searches
  size_t bytes_held = 0;
  std::map<uint64_t, CachedBlock> blocks;  // bytes the mapping does not serve
  // offset -> size of blocks checked; a size of 0 marks a block written
  // since, kept listed so that checking it again after the write that
  // changed it (a node rewritten with one more entry) allocates nothing.
  std::map<uint64_t, uint32_t> checked;
  // Where the last searches of checked ended: a node rewritten insert after
  // insert (and the record written beside it) find their entries here, with
  // no walk down a map that in a large file has outgrown the processor's
  // caches. end() when there is none.
  static constexpr uint32_t kCheckedHints = 2;
  std::map<uint64_t, uint32_t>::iterator checked_hints[kCheckedHints] = {checked.end(), checked.end()};
  uint32_t next_hint = 0;  // the hint the next search that misses replaces
  uint32_t largest_checked = 0;
  // Every block in checked lies within [checked_low, checked_high): writes
  // outside (records appended, the header) have nothing there to uncheck.
  uint64_t checked_low = UINT64_MAX;
  uint64_t checked_high = 0;
  // A few offsets of checked, asked for by every step of every walk: a
  // subset of checked, each entry kept or cleared with it.
  static constexpr uint32_t kRecentChecked = 64;
  uint64_t recent_checked[kRecentChecked] = {};  // offset + 1, 0 when empty
  std::vector<uint8_t> scratch;  // a patched write
  MappedFile map;
  bool may_grow = true;      // false once a step could not be had
  uint32_t extensions = 0;   // writes that extended the file by themselves
  uint64_t grown_from = 0;   // the file's size before this descriptor first grew it
  uint64_t grown_to = 0;     // the size its last step gave it (0: never grew it)
};

namespace {

bool pread_raw(int fd, uint64_t at, uint8_t* out, uint32_t n, uint32_t* landed) {
  uint32_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      errno_to_status();
      return false;
    }
    if (got == 0) break;
    done += static_cast<uint32_t>(got);
  }
  if (done < n) std::memset(out + done, 0, n - done);
  *landed = done;
  return true;
}

bool pwrite_raw(int fd, uint64_t at, const uint8_t* bytes, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    const ssize_t put = pwrite(fd, bytes + done, n - done, static_cast<off_t>(at + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put < 0)
        errno_to_status();
      else
        g_io_status |= kStatusFailed | kStatusDiskFull;
      return false;
    }
    done += static_cast<uint32_t>(put);
  }
  return true;
}

uint64_t& recent_checked(BlockCache& c, uint64_t offset) {
  return c.recent_checked[(offset ^ (offset >> 9) ^ (offset >> 15)) % BlockCache::kRecentChecked];
}

void forget_blocks(BlockCache& c) {
  std::fill(std::begin(c.recent_checked), std::end(c.recent_checked), 0);
  c.checked.clear();
  std::fill(std::begin(c.checked_hints), std::end(c.checked_hints), c.checked.end());
  c.largest_checked = 0;
  c.checked_low = UINT64_MAX;
  c.checked_high = 0;
  c.blocks.clear();
  c.bytes_held = 0;
  c.largest = 0;
}

bool read_counter(const FileDescriptor& fdt, BlockCache& c, uint32_t* out) {
  if (const uint8_t* m = c.map.span(c.counter_at, kChangeCounterBytes)) {
    *out = load_be32(m);
    return true;
  }
  uint8_t b[kChangeCounterBytes];
  uint32_t landed = 0;
  if (!pread_raw(fdt.fd, c.counter_at, b, kChangeCounterBytes, &landed)) return false;
  *out = load_be32(b);
  return true;
}

// A file cut short under the map is read and written with pread and
// pwrite from the next request on, which see where it ends.
void drop_faulted_map(BlockCache& c) {
  if (!c.map.faulted()) return;
  c.map.unmap();
  forget_blocks(c);
}

// The cache is only as good as the lock it was validated under.
bool under_lock(const FileDescriptor& fdt) { return fdt.op_lock_mode != 0 || fdt.file_locked; }

// The first entry of checked at or after offset, as lower_bound finds it.
// A hint is taken only when it is that entry in the map as it is now, so an
// entry added since cannot make it wrong.
std::map<uint64_t, uint32_t>::iterator checked_from(BlockCache& c, uint64_t offset) {
  for (uint32_t i = 0; i < BlockCache::kCheckedHints; ++i) {
    const auto h = c.checked_hints[i];
    if (h != c.checked.end() && h->first >= offset && (h == c.checked.begin() || std::prev(h)->first < offset)) {
      c.next_hint = (i + 1) % BlockCache::kCheckedHints;
      return h;
    }
  }
  const auto it = c.checked.lower_bound(offset);
  c.checked_hints[c.next_hint] = it;
  c.next_hint = (c.next_hint + 1) % BlockCache::kCheckedHints;
  return it;
}

// A write is about to change [position, end): blocks it reaches need their
// checks again, even if the write fails part way.
void uncheck(BlockCache& c, uint64_t position, uint64_t end) {
  if (c.checked.empty() || end <= c.checked_low || position >= c.checked_high) return;
  auto it = checked_from(c, position >= c.largest_checked ? position - c.largest_checked + 1 : 0);
  // Stepping on from the last entry climbs the whole map to learn there is
  // no next one, and the last entry is the node an insert in key order
  // rewrites each time.
  const auto last = std::prev(c.checked.end());
  while (it != c.checked.end() && it->first < end) {
    if (it->second != 0 && it->first + it->second > position) {
      uint64_t& recent = recent_checked(c, it->first);
      if (recent == it->first + 1) recent = 0;
      it->second = 0;
    }
    if (it == last) break;
    ++it;
  }
}

}  // namespace

void block_cache_setup(FileDescriptor& fdt, uint64_t counter_at, uint64_t region_end, bool fresh) {
  drop_block_cache(fdt);
  auto* c = new BlockCache;
  c->map.map(fdt.fd, !fdt.read_only);
  c->counter_at = counter_at;
  c->region_end = region_end;
  uint32_t v = 0;
  if (read_counter(fdt, *c, &v)) c->stamp = v;
  c->bumped = fresh;
  fdt.block_cache = c;
}

void drop_block_cache(FileDescriptor& fdt) {
  delete fdt.block_cache;
  fdt.block_cache = nullptr;
}

void block_cache_trim(FileDescriptor& fdt) {
  BlockCache* c = fdt.block_cache;
  if (c != nullptr) drop_faulted_map(*c);
  if (c == nullptr || !c->overfull) return;
  forget_blocks(*c);
  c->overfull = false;
}

bool block_cache_validate(FileDescriptor& fdt) {
  BlockCache* c = fdt.block_cache;
  if (c == nullptr) return true;
  drop_faulted_map(*c);
  // Under LOCK no other task reads the file until UNLOCK: one bump covers
  // every change made meanwhile.
  if (c->overfull) {
    forget_blocks(*c);
    c->overfull = false;
  }
  if (fdt.file_locked && c->trusted) return true;
  c->bumped = false;
  uint32_t v = 0;
  if (!read_counter(fdt, *c, &v)) {
    forget_blocks(*c);
    return false;
  }
  if (v != c->stamp) {
    forget_blocks(*c);
    c->stamp = v;
  }
  c->trusted = fdt.file_locked != 0;
  return true;
}

const uint8_t* cached_block(FileDescriptor& fdt, uint64_t offset, uint32_t size, uint32_t* landed) {
  BlockCache* c = fdt.block_cache;
  uint32_t got = 0;
  const uint8_t* mapped = c != nullptr ? c->map.span(offset, size) : nullptr;
  if (mapped != nullptr && under_lock(fdt)) {
    if (landed != nullptr) *landed = size;
    return mapped;
  }
  if (c == nullptr || !under_lock(fdt)) {
    // A walk may hold a few blocks at once: each read gets its own buffer
    // of a small ring.
    static std::vector<uint8_t> unlocked[kUnlockedBuffers];
    static uint32_t next = 0;
    std::vector<uint8_t>& buffer = unlocked[next++ % kUnlockedBuffers];
    buffer.resize(size);
    if (mapped != nullptr) {
      // Another task may change the block meanwhile: the walk gets a copy.
      std::memcpy(buffer.data(), mapped, size);
      got = size;
    } else if (!pread_raw(fdt.fd, offset, buffer.data(), size, &got)) {
      return nullptr;
    }
    if (landed != nullptr) *landed = got;
    return buffer.data();
  }
  auto it = c->blocks.find(offset);
  if (it != c->blocks.end() && it->second.bytes.size() == size) {
    if (landed != nullptr) *landed = it->second.landed;
    return it->second.bytes.data();
  }
  if (it != c->blocks.end()) {
    c->bytes_held -= it->second.bytes.size();
    c->blocks.erase(it);
  }
  if (c->bytes_held + size > kCacheByteLimit) c->overfull = true;
  CachedBlock block;
  block.bytes.resize(size);
  if (!pread_raw(fdt.fd, offset, block.bytes.data(), size, &got)) return nullptr;
  block.landed = got;
  c->bytes_held += size;
  c->largest = std::max(c->largest, size);
  if (landed != nullptr) *landed = got;
  return c->blocks.emplace(offset, std::move(block)).first->second.bytes.data();
}

const uint8_t* block_cache_before_write(FileDescriptor& fdt, uint64_t position, const uint8_t* bytes,
                                        uint32_t count) {
  BlockCache* c = fdt.block_cache;
  if (c == nullptr || count == 0) return bytes;
  const uint64_t end = position + count;
  uncheck(*c, position, end);
  if (position >= c->region_end) return bytes;
  const bool covers = position < c->counter_at + kChangeCounterBytes && end > c->counter_at;
  if (!c->bumped) {
    c->bumped = true;
    c->stamp += 1;
    if (!covers) {
      uint8_t b[kChangeCounterBytes];
      put_be32(b, c->stamp);
      if (!block_cache_store(fdt, c->counter_at, b, kChangeCounterBytes)) {
        if (!pwrite_raw(fdt.fd, c->counter_at, b, kChangeCounterBytes)) return nullptr;
        block_cache_wrote(fdt, c->counter_at, kChangeCounterBytes);
      }
      block_cache_after_write(fdt, c->counter_at, b, kChangeCounterBytes);
    }
  }
  if (!covers) return bytes;
  // The counter's bytes in the write carry the current value.
  c->scratch.assign(bytes, bytes + count);
  uint8_t b[kChangeCounterBytes];
  put_be32(b, c->stamp);
  for (uint32_t i = 0; i < kChangeCounterBytes; ++i) {
    const uint64_t at = c->counter_at + i;
    if (at >= position && at < end) c->scratch[at - position] = b[i];
  }
  return c->scratch.data();
}

void block_cache_after_write(FileDescriptor& fdt, uint64_t position, const uint8_t* bytes, uint32_t count) {
  BlockCache* c = fdt.block_cache;
  if (c == nullptr || c->blocks.empty() || count == 0) return;
  const uint64_t end = position + count;
  auto it = c->blocks.lower_bound(position >= c->largest ? position - c->largest + 1 : 0);
  while (it != c->blocks.end() && it->first < end) {
    CachedBlock& b = it->second;
    const uint64_t start = it->first;
    const uint64_t stop = start + b.bytes.size();
    if (stop <= position) {
      ++it;
      continue;
    }
    const uint64_t from = std::max(start, position);
    const uint64_t to = std::min(stop, end);
    // A write beyond a gap at the file's end leaves bytes of unknown
    // contents in between: the block is read again.
    if (from > start + b.landed) {
      c->bytes_held -= b.bytes.size();
      it = c->blocks.erase(it);
      continue;
    }
    std::memcpy(b.bytes.data() + (from - start), bytes + (from - position), to - from);
    b.landed = std::max<uint32_t>(b.landed, static_cast<uint32_t>(to - start));
    ++it;
  }
}

bool block_cache_checked(const FileDescriptor& fdt, uint64_t offset) {
  BlockCache* c = fdt.block_cache;
  if (c == nullptr || !under_lock(fdt) || c->map.faulted()) return false;
  uint64_t& recent = recent_checked(*c, offset);
  if (recent == offset + 1) return true;
  // A walk asks after nodes all over the map: a hint serves it only when it
  // is the node itself, and the hints stay where the writes left them.
  auto it = c->checked.end();
  for (const auto h : c->checked_hints)
    if (h != c->checked.end() && h->first == offset) it = h;
  if (it == c->checked.end()) it = c->checked.find(offset);
  if (it == c->checked.end() || it->second == 0) return false;
  recent = offset + 1;
  return true;
}

void block_cache_mark_checked(FileDescriptor& fdt, uint64_t offset, uint32_t size) {
  BlockCache* c = fdt.block_cache;
  if (c == nullptr || !under_lock(fdt)) return;
  auto it = checked_from(*c, offset);
  if (it == c->checked.end() || it->first != offset) it = c->checked.emplace_hint(it, offset, 0);
  it->second = size;
  c->largest_checked = std::max(c->largest_checked, size);
  c->checked_low = std::min(c->checked_low, offset);
  c->checked_high = std::max(c->checked_high, offset + size);
  recent_checked(*c, offset) = offset + 1;
}

uint32_t block_cache_counter(const FileDescriptor& fdt) {
  return fdt.block_cache != nullptr ? fdt.block_cache->stamp : 0;
}

namespace {

uint64_t size_now(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int fallocate_retry(int fd, uint64_t at, uint64_t n) {
  int rc;
  do {
    rc = fallocate(fd, 0, static_cast<off_t>(at), static_cast<off_t>(n));
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The file reaches end after this: grown by a step when it was shorter,
// or found grown by another task. False leaves the write to pwrite.
bool grow_to_reach(FileDescriptor& fdt, BlockCache& c, uint64_t end, bool sole_writer) {
  if (!c.may_grow || fdt.read_only || !c.map.mapped()) return false;
  if (c.extensions < kGrowAfterExtensions) {
    ++c.extensions;
    return false;
  }
  const uint64_t size = size_now(fdt.fd);
  if (size >= end) {
    c.map.wrote(size, size);
    return true;
  }
  const uint64_t step = std::clamp<uint64_t>(size / 8, kGrowStepMin, kGrowStepMax);
  // A write far past the end stays a pwrite and its gap a hole.
  if (end - size > step) return false;
  const uint64_t target = (end + step + kGrowStepMin - 1) / kGrowStepMin * kGrowStepMin;
  const int rc = fallocate_retry(fdt.fd, size, target - size);
  const uint64_t after = rc == 0 ? target : size_now(fdt.fd);
  if (after > size) {
    if (c.grown_to == 0) c.grown_from = size;
    c.grown_to = after;
    c.map.wrote(size, after);
  }
  if (rc != 0) {
    c.may_grow = false;
    return false;
  }
  c.map.make_present(size, after, sole_writer);
  return true;
}

}  // namespace

bool block_cache_grew(const FileDescriptor& fdt) {
  return fdt.block_cache != nullptr && fdt.block_cache->grown_to != 0;
}

void block_cache_give_back(FileDescriptor& fdt, uint64_t end) {
  BlockCache* c = fdt.block_cache;
  if (c == nullptr || c->grown_to == 0 || file_open_elsewhere(fdt)) return;
  // Only bytes this descriptor's steps added, while the file still ends
  // where its last step left it.
  const uint64_t keep = std::max(end, c->grown_from);
  const uint64_t size = size_now(fdt.fd);
  if (size != c->grown_to || keep >= size) return;
  if (ftruncate(fdt.fd, static_cast<off_t>(keep)) != 0) return;
  c->map.cut(keep);
  c->grown_to = 0;
  // A task that took its cell in the meantime may have mapped the file at
  // its longer size: it gets it back (the bytes read as zeros again).
  if (file_open_elsewhere(fdt)) {
    if (ftruncate(fdt.fd, static_cast<off_t>(size)) != 0) return;
    c->map.wrote(keep, keep);
  }
}

namespace {

// A copy into the mapping is no single step: a kill may stop it anywhere,
// and it may go from either end, byte by byte (the sanitizers' copy does).
// Four or eight bytes on their own alignment are one store, which a kill
// cannot cut in two: the classic index header is written a field at a
// time so (channels/classic_index.cpp).
template <typename Word>
bool store_whole(uint8_t* m, const uint8_t* bytes, uint32_t count) {
  if (count != sizeof(Word) || reinterpret_cast<uintptr_t>(m) % sizeof(Word) != 0) return false;
  Word v;
  std::memcpy(&v, bytes, sizeof v);
  std::atomic_ref<Word>(*reinterpret_cast<Word*>(m)).store(v, std::memory_order_relaxed);
  return true;
}

}  // namespace

const uint8_t* block_cache_mapped_span(FileDescriptor& fdt, uint64_t position, uint32_t count) {
  return fdt.block_cache != nullptr ? fdt.block_cache->map.writable_span(position, count) : nullptr;
}

bool block_cache_store(FileDescriptor& fdt, uint64_t position, const uint8_t* bytes, uint32_t count) {
  BlockCache* c = fdt.block_cache;
  // Under an exclusive per-operation lock no other task changes the file:
  // every change takes that lock, and never shared.
  const bool sole_writer = fdt.op_lock_mode != 0 && !fdt.op_lock_shared && !fdt.read_only;
  uint8_t* m = c != nullptr ? c->map.writable_span(position, count, sole_writer) : nullptr;
  if (m == nullptr && c != nullptr && grow_to_reach(fdt, *c, position + count, sole_writer))
    m = c->map.writable_span(position, count, sole_writer);
  if (m == nullptr) return false;
  if (!store_whole<uint32_t>(m, bytes, count) && !store_whole<uint64_t>(m, bytes, count))
    std::memmove(m, bytes, count);
  fdt.written_since_sync = 1;
  return true;
}

void block_cache_wrote(FileDescriptor& fdt, uint64_t position, uint32_t count) {
  if (fdt.block_cache != nullptr) fdt.block_cache->map.wrote(position, position + count);
}

bool block_cache_load(FileDescriptor& fdt, uint64_t position, uint8_t* out, uint32_t count) {
  BlockCache* c = fdt.block_cache;
  const uint8_t* m = c != nullptr ? c->map.span(position, count) : nullptr;
  if (m == nullptr) return false;
  std::memcpy(out, m, count);
  // Bytes lost under the map are read again where the file now ends.
  return !c->map.faulted();
}

bool block_cache_faulted(const FileDescriptor& fdt) {
  return fdt.block_cache != nullptr && fdt.block_cache->map.faulted();
}

bool block_cache_check_cut(FileDescriptor& fdt) {
  BlockCache* c = fdt.block_cache;
  return c != nullptr && c->map.mapped() && c->map.check_cut();
}

bool block_cache_zeros_were_cut(FileDescriptor& fdt, const uint8_t* bytes, uint32_t count) {
  if (count == 0 || !std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; })) return false;
  return block_cache_check_cut(fdt);
}

void block_cache_cut(FileDescriptor& fdt, uint64_t size) {
  BlockCache* c = fdt.block_cache;
  if (c == nullptr) return;
  forget_blocks(*c);
  c->map.cut(size);
}
