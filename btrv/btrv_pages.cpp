// The engine's positioned transfers on the record manager's files, through
// the checked pages of btrv_pages.h: the manager's build of the engine
// takes these in place of the plain ones, so that no byte of its files
// reaches the engine unchecked.
#include "btrv/btrv_pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "btrv/btrv_api.h"
#include "channels/os_error_map.h"
#include "engine/big_endian.h"
#include "isam/isam_engine.h"
#include "isam/isam_files.h"

namespace {

// A write may fill at most this many pages past the file's end: the
// engine grows its files record by record and node by node.
constexpr uint64_t kMostGapPages = 1u << 16;

// A held file keeps at most this many verified pages (2 MB); past it the
// kept pages are forgotten and gathered anew.
constexpr size_t kMostKeptPages = 4096;

using Page = std::array<uint8_t, kBtrvPageBytes>;


// The verified pages of one file of the held pair, and its page count.
// The file's size and times as last seen show a change made behind the
// locks (a file cut or written by another program): its pages go then.
struct KeptPages {
  int fd = -1;
  bool count_known = false;
  uint64_t count = 0;
  std::unordered_map<uint64_t, Page> pages;
  bool seen = false;
  struct stat st{};
  bool written = false;  // since the file was last seen

  void forget() {
    count_known = false;
    seen = false;
    written = false;
    pages.clear();
  }
  // Looks at the file: unchanged since it was last seen, or its pages go.
  void look() {
    struct stat now{};
    if (fstat(fd, &now) != 0) {
      forget();
      return;
    }
    // Written here since: the times are this process's own, and the size
    // is the one its pages make.
    const bool same = written ? now.st_size == static_cast<off_t>(kBtrvFileHeader + count * kBtrvPageBytes)
                              : now.st_size == st.st_size && now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                                    now.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
                                    now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
    if (!seen || !count_known || now.st_ino != st.st_ino || !same) forget();
    st = now;
    seen = true;
    written = false;
    const uint64_t size = static_cast<uint64_t>(now.st_size);
    count = size < kBtrvFileHeader ? 0 : (size - kBtrvFileHeader) / kBtrvPageBytes;
    count_known = true;
  }
  void keep(uint64_t n, const uint8_t* page) {
    if (pages.size() >= kMostKeptPages && pages.find(n) == pages.end()) pages.clear();
    std::memcpy(pages[n].data(), page, kBtrvPageBytes);
  }
};

// The pair whose file lock the manager holds (btrv_pages_hold).
KeptPages g_kept[2];

KeptPages* kept_of(int fd) {
  if (fd < 0) return nullptr;
  for (KeptPages& k : g_kept)
    if (k.fd == fd) return &k;
  return nullptr;
}

// A write of one page of a held file waits here for the next write of
// another page, a read from a file, or the operation's end
// (btrv_pages_flush): the engine changes its header page several times in
// one operation, and of writes in a row to one page only the last can be
// told apart by a reader or a kill.
struct PendingPage {
  int fd = -1;
  uint64_t n = 0;
  Page bytes{};
};
PendingPage g_pending;

bool transfer(int fd, uint8_t* b, size_t n, uint64_t at, bool writing);
uint64_t page_offset(uint64_t page);

bool flush_pending() {
  if (g_pending.fd < 0) return true;
  const int fd = g_pending.fd;
  g_pending.fd = -1;
  if (transfer(fd, g_pending.bytes.data(), kBtrvPageBytes, page_offset(g_pending.n), true)) return true;
  // What reached the file is not known.
  if (KeptPages* k = kept_of(fd)) k->forget();
  return false;
}

const Page* kept_page(KeptPages* kept, uint64_t n) {
  if (kept == nullptr) return nullptr;
  const auto it = kept->pages.find(n);
  return it == kept->pages.end() ? nullptr : &it->second;
}

// The file of the selector and its mark.
struct PagedFile {
  int fd;
  uint16_t mark;
};

PagedFile file_of(int32_t selector) {
  const IsamFiles files = isam_current_files();
  if (selector == 1 || (selector > 1 && selector == files.data_fd)) return {files.data_fd, kBtrvDataMark};
  return {selector == 0 ? files.index_fd : selector, kBtrvIndexMark};
}

uint64_t page_offset(uint64_t page) { return kBtrvFileHeader + page * kBtrvPageBytes; }

#if defined(__x86_64__)
// The processor's CRC32C instruction: the same checks, some twenty times
// faster than the table.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const uint8_t* p, size_t n, uint32_t crc) {
  uint64_t c = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    c = __builtin_ia32_crc32di(c, word);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return ~c32;
}
const BtrvCrc g_crc = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") ? crc32c_sse42 : btrv_crc32c;
}();
#else
const BtrvCrc g_crc = btrv_crc32c;
#endif

int fail_with(int32_t error) {
  g_isam_errno = error;
  return -1;
}

// The whole pages the file holds (a cut page counts as missing). False
// with g_isam_errno set when the file cannot be asked.
bool page_count(int fd, uint64_t* pages) {
  KeptPages* kept = kept_of(fd);
  if (kept != nullptr && kept->count_known) {
    *pages = kept->count;
    return true;
  }
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0) {
    g_isam_errno = os_error_from_errno(fd < 0 ? EBADF : errno);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  *pages = size < kBtrvFileHeader ? 0 : (size - kBtrvFileHeader) / kBtrvPageBytes;
  if (kept != nullptr) {
    kept->count = *pages;
    kept->count_known = true;
  }
  return true;
}

bool transfer(int fd, uint8_t* b, size_t n, uint64_t at, bool writing) {
  size_t done = 0;
  while (done < n) {
    const ssize_t m = writing ? pwrite(fd, b + done, n - done, static_cast<off_t>(at + done))
                              : pread(fd, b + done, n - done, static_cast<off_t>(at + done));
    if (m < 0 && errno == EINTR) continue;
    if (m < 0) {
      g_isam_errno = os_error_from_errno(errno);
      return false;
    }
    if (m == 0) {
      g_isam_errno = kIsamEBadFile;
      return false;
    }
    done += static_cast<size_t>(m);
  }
  return true;
}

// The bytes page n (of `pages` in the file) holds, or -1 when its check
// fails or it claims what only the last page may.
int32_t held_bytes(uint16_t mark, uint64_t n, uint64_t pages, const uint8_t* page) {
  if (load_be32(page) != btrv_page_check(mark, static_cast<uint32_t>(n), page, g_crc)) return -1;
  const uint32_t used = load_be16(page + 4);
  if (used == 0 || used > kBtrvPageData || (n + 1 < pages && used != kBtrvPageData)) return -1;
  return static_cast<int32_t>(used);
}

// The file of a transfer of count bytes at position, its whole pages and
// the first and last page of the bytes.
struct Reach {
  PagedFile file{};
  uint64_t pages = 0, first = 0, last = 0;
};

bool reach_of(int32_t selector, uint64_t position, uint32_t count, Reach* r) {
  r->file = file_of(selector);
  r->first = position / kBtrvPageData;
  r->last = count == 0 ? r->first : (position + count - 1) / kBtrvPageData;
  return page_count(r->file.fd, &r->pages);
}

// The room of one transfer's pages, kept from call to call.
std::vector<uint8_t>& run_buffer() {
  static std::vector<uint8_t> run;
  return run;
}

void seal(uint16_t mark, uint64_t n, uint8_t* page, uint32_t used) {
  put_be16(page + 4, static_cast<uint16_t>(used));
  page[6] = page[7] = 0;
  put_be32(page, btrv_page_check(mark, static_cast<uint32_t>(n), page, g_crc));
}

}  // namespace

bool btrv_pages_flush() { return flush_pending(); }

void btrv_pages_hold(int index_fd, int data_fd) {
  if (g_kept[0].fd != index_fd || g_kept[1].fd != data_fd) {
    flush_pending();
    for (KeptPages& k : g_kept) k.forget();
    g_kept[0].fd = index_fd;
    g_kept[1].fd = data_fd;
  }
  for (KeptPages& k : g_kept) k.look();
}

void btrv_pages_let_go(int index_fd, int data_fd) {
  if (g_kept[0].fd != index_fd || g_kept[1].fd != data_fd) return;
  flush_pending();
  for (KeptPages& k : g_kept) {
    k.forget();
    k.fd = -1;
  }
}

bool btrv_pages_start(int fd, uint16_t mark) {
  uint8_t h[kBtrvFileHeader] = {};
  put_be16(h, mark);
  std::memcpy(h + 2, kBtrvPagesTag, sizeof kBtrvPagesTag);
  put_be16(h + 6, kBtrvPagesVersion);
  put_be16(h + 8, static_cast<uint16_t>(kBtrvPageData));
  put_be32(h + 12, btrv_crc32c(h, 12));
  return transfer(fd, h, sizeof h, 0, true);
}

int16_t btrv_pages_check(int fd, uint16_t mark) {
  uint8_t h[kBtrvFileHeader] = {};
  if (pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return kBtrvIoError;
  if (std::memcmp(h + 2, kBtrvPagesTag, sizeof kBtrvPagesTag) != 0) return kBtrvNotBtrieveFile;
  if (load_be32(h + 12) != btrv_crc32c(h, 12) || load_be16(h) != mark) return kBtrvIoError;
  if (load_be16(h + 6) != kBtrvPagesVersion) return kBtrvNotBtrieveFile;
  if (load_be16(h + 8) != kBtrvPageData || load_be16(h + 10) != 0) return kBtrvIoError;
  return kBtrvOk;
}

int64_t pread_retry(uint64_t position, uint8_t* buffer, uint32_t count, int32_t selector) {
  Reach r;
  if (!reach_of(selector, position, count, &r)) return -1;
  const PagedFile file = r.file;
  const int fd = file.fd;
  const uint64_t pages = r.pages, first = r.first;
  if (count == 0) return 0;
  if (first >= pages) {
    g_isam_errno = kIsamEEndFile;
    return 0;
  }
  const uint64_t last = std::min(r.last, pages - 1);
  KeptPages* kept = kept_of(fd);
  // Every page kept: no read. Otherwise the run is read whole and each
  // page checked (and kept) as it is used.
  bool all_kept = kept != nullptr;
  for (uint64_t n = first; all_kept && n <= last; ++n) all_kept = kept->pages.count(n) != 0;
  std::vector<uint8_t>& run = run_buffer();
  if (!all_kept) {
    if (!flush_pending()) return -1;
    run.resize((last - first + 1) * kBtrvPageBytes);
    if (!transfer(fd, run.data(), run.size(), page_offset(first), false)) return -1;
  }
  uint32_t done = 0;
  for (uint64_t n = first; n <= last && done < count; ++n) {
    const uint8_t* page = all_kept ? kept->pages.find(n)->second.data() : run.data() + (n - first) * kBtrvPageBytes;
    const int32_t used = all_kept ? static_cast<int32_t>(load_be16(page + 4)) : held_bytes(file.mark, n, pages, page);
    if (used < 0) return fail_with(kIsamEBadFile);
    if (kept != nullptr && !all_kept) kept->keep(n, page);
    const uint32_t from = n == first ? static_cast<uint32_t>(position % kBtrvPageData) : 0;
    if (from >= static_cast<uint32_t>(used)) break;
    const uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(used) - from, count - done);
    std::memcpy(buffer + done, page + kBtrvPageHead + from, take);
    done += take;
    if (from + take < static_cast<uint32_t>(used)) break;
  }
  if (done < count) g_isam_errno = kIsamEEndFile;
  return done;
}

int64_t pwrite_retry(uint64_t position, const uint8_t* buffer, uint32_t count, int32_t selector) {
  Reach r;
  if (!reach_of(selector, position, count, &r)) return -1;
  const PagedFile file = r.file;
  const int fd = file.fd;
  const uint64_t pages = r.pages, first = r.first, last = r.last;
  if (count == 0) return 0;
  // A write past the end first fills the file's last page and the pages
  // between with zeros, so that every page up to the new end is held.
  const uint64_t start = pages == 0 ? 0 : std::min(first, pages - 1);
  if (last - start >= kMostGapPages) return fail_with(kIsamEBadFile);
  KeptPages* kept = kept_of(fd);
  std::vector<uint8_t>& run = run_buffer();
  run.resize((last - start + 1) * kBtrvPageBytes);
  // Only a page the write covers in part keeps bytes of its own: those
  // come from the kept pages or from the file, checked.
  // A page whose bytes the write leaves as the kept page has them keeps
  // that page's check, and is written only between changed ones.
  const uint64_t end = position + count;
  uint64_t lo = last + 1, hi = 0;
  for (uint64_t n = start; n <= last; ++n) {
    uint8_t* page = run.data() + (n - start) * kBtrvPageBytes;
    const uint64_t page_start = n * kBtrvPageData;
    const uint32_t from = position > page_start ? static_cast<uint32_t>(position - page_start) : 0;
    const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(end - page_start, kBtrvPageData));
    const bool whole = n >= first && from == 0 && to == kBtrvPageData;
    uint32_t used = 0;
    if (n >= pages) {
      std::memset(page, 0, kBtrvPageBytes);
    } else if (!whole) {
      int32_t was = 0;
      if (const Page* k = kept_page(kept, n); k != nullptr) {
        std::memcpy(page, k->data(), kBtrvPageBytes);
        was = static_cast<int32_t>(load_be16(page + 4));
      } else {
        if (!flush_pending() || !transfer(fd, page, kBtrvPageBytes, page_offset(n), false)) return -1;
        // Bytes of the page that the write leaves must be sound.
        was = held_bytes(file.mark, n, pages, page);
        if (was < 0) return fail_with(kIsamEBadFile);
      }
      used = static_cast<uint32_t>(was);
    }
    if (n >= first) std::memcpy(page + kBtrvPageHead + from, buffer + (page_start + from - position), to - from);
    used = n < last ? kBtrvPageData : std::max(used, to);
    const Page* k = n < pages ? kept_page(kept, n) : nullptr;
    if (k != nullptr && load_be16(k->data() + 4) == used &&
        std::memcmp(k->data() + kBtrvPageHead, page + kBtrvPageHead, kBtrvPageData) == 0) {
      std::memcpy(page, k->data(), kBtrvPageHead);
      continue;
    }
    seal(file.mark, n, page, used);
    lo = std::min(lo, n);
    hi = n;
  }
  if (lo <= hi) {
    // One page of the held file that it holds already may wait; a write
    // of another page first lets the waiting one go.
    const bool may_wait = kept != nullptr && lo == hi && hi < pages;
    if (!(may_wait && g_pending.fd == fd && g_pending.n == lo) && !flush_pending()) return -1;
    uint8_t* from = run.data() + (lo - start) * kBtrvPageBytes;
    if (may_wait) {
      g_pending.fd = fd;
      g_pending.n = lo;
      std::memcpy(g_pending.bytes.data(), from, kBtrvPageBytes);
    } else if (!transfer(fd, from, (hi - lo + 1) * kBtrvPageBytes, page_offset(lo), true)) {
      // What reached the file is not known.
      if (kept != nullptr) kept->forget();
      return -1;
    }
    if (kept != nullptr) {
      kept->written = true;
      for (uint64_t n = lo; n <= hi; ++n) kept->keep(n, run.data() + (n - start) * kBtrvPageBytes);
      if (kept->count_known) kept->count = std::max(kept->count, hi + 1);
    }
  }
  if (uint8_t* written = isam_current_files().written) *written = 1;
  return count;
}

int64_t isam_file_bytes(int32_t selector) {
  Reach r;
  if (!reach_of(selector, 0, 0, &r)) return -1;
  const PagedFile file = r.file;
  const int fd = file.fd;
  const uint64_t pages = r.pages;
  if (pages == 0) return 0;
  // A damaged last page counts whole: reading it fails all the same.
  uint8_t page[kBtrvPageBytes];
  int32_t used = kBtrvPageData;
  if (const KeptPages* kept = kept_of(fd); kept != nullptr) {
    if (const auto it = kept->pages.find(pages - 1); it != kept->pages.end())
      return static_cast<int64_t>((pages - 1) * kBtrvPageData + load_be16(it->second.data() + 4));
  }
  if (!flush_pending()) return -1;
  if (transfer(fd, page, sizeof page, page_offset(pages - 1), false)) {
    const int32_t held = held_bytes(file.mark, pages - 1, pages, page);
    if (held > 0) used = held;
  }
  return static_cast<int64_t>((pages - 1) * kBtrvPageData + static_cast<uint32_t>(used));
}
