// The checked pages of the record manager's files: both files of a pair
// (the index and its ".kbd" data file) hold the engine's bytes in pages of
// kBtrvPageData bytes, each with a CRC32C that a read verifies (once while
// the pair's file lock is held, see btrv_pages_hold).
//
// File layout (integers big-endian):
//   0   16-byte file header: 0 mark (2; "FC" on the index, "FD" on the
//       data file), 2 "KBPG",
//       6 format version (2), 8 page data bytes (2), 10-11 zero,
//       12 CRC32C of bytes 0-11 (4)
//   16  page 0, then page n at 16 + n x kBtrvPageBytes:
//       0 CRC32C of the file's mark (2 bytes), the page number (4 bytes)
//         and page bytes 4 to its end
//       4 bytes of the file's data the page holds (2): kBtrvPageData on
//         every page but the last, 1 to kBtrvPageData on the last
//       6-7 zero
//       8 the data (kBtrvPageData bytes, zero past the bytes held)
// The engine's offset o lies in page o / kBtrvPageData. A page whose check
// fails is damage: the read fails, whatever bytes it holds. A file whose
// header is not this version is an older manager's, refused as damaged.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint32_t kBtrvFileHeader = 16;
constexpr uint32_t kBtrvPageHead = 8;
constexpr uint32_t kBtrvPageData = 512;
constexpr uint32_t kBtrvPageBytes = kBtrvPageHead + kBtrvPageData;
constexpr uint16_t kBtrvPagesVersion = 2;
constexpr uint8_t kBtrvPagesTag[4] = {'K', 'B', 'P', 'G'};

namespace btrv_crc_detail {
constexpr std::array<uint32_t, 256> table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
inline constexpr std::array<uint32_t, 256> kTable = table();
}  // namespace btrv_crc_detail

// CRC32C (Castagnoli) of n bytes, continuing from crc (0 to start).
inline uint32_t btrv_crc32c(const uint8_t* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = btrv_crc_detail::kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

constexpr uint16_t kBtrvIndexMark = 0x4643;  // "FC"
constexpr uint16_t kBtrvDataMark = 0x4644;   // "FD"

// The check of page number n of the file with the mark, whose
// kBtrvPageBytes bytes are at page: a page written in another place or
// into the other file of the pair fails it.
// crc: btrv_crc32c or a faster function of the same result.
using BtrvCrc = uint32_t (*)(const uint8_t* p, size_t n, uint32_t crc);
inline uint32_t btrv_page_check(uint16_t mark, uint32_t n, const uint8_t* page, BtrvCrc crc = btrv_crc32c) {
  const uint8_t where[6] = {static_cast<uint8_t>(mark >> 8), static_cast<uint8_t>(mark),
                            static_cast<uint8_t>(n >> 24),   static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 8),    static_cast<uint8_t>(n)};
  return crc(page + 4, kBtrvPageBytes - 4, crc(where, sizeof where, 0));
}

// Pages verified once are kept, and the file's page count with them,
// while the manager holds the pair's file lock without a break: no task
// can change either file then. hold names the pair whose lock is held at
// the start of an operation (another pair's kept pages go) and looks at
// both files: a size or time other than the manager left them with is a
// change behind the locks (a file cut or written by another program), and
// their pages go. let_go forgets the pair's pages before its lock goes (or
// its files close): another task may change the files before the lock is
// taken again.
// A write of one page of the held pair may wait for the next write or
// read; flush writes it (at every operation's end, before the lock goes).
// False: the write failed, and the operation with it.
void btrv_pages_hold(int index_fd, int data_fd);
bool btrv_pages_flush();
void btrv_pages_let_go(int index_fd, int data_fd);

// Writes the file header to an empty file. False: the write failed.
bool btrv_pages_start(int fd, uint16_t mark);
// The file's header: 0 this format with the mark, 30 an older manager's
// file or no file of the manager, 2 unreadable or damaged.
int16_t btrv_pages_check(int fd, uint16_t mark);
