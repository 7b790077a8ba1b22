// A gateway table's sorts: the sort table built from the key-description
// block of the open reply, the choice of a sort by SRT=, and the FIN( record
// of the channel.
//
// Key-description block, per key: FF FF, the key number (0-15), 5 bytes per
// part (field number from 1, reserved, flags bit 0 descending, substring
// start from 1 or 0 for the whole field, length or 0 for the rest), 00.
//
// FIN( record of a gateway channel: 0 access kind, 1 open mode, 2 sort
// count, 3 current sort, 4-6 "NNY", 12-13 block size (high, low), zeros to
// 43; then per sort with a key: key length, part count, 0, the 20-byte
// name, "Y", "Y" for duplicates else "N", 14 zeros, and per part: field
// number (+1 on a channel with link_flags), position + 1 (u16), length,
// "D" or "A", three zeros.
#include <cstdio>
#include <cstring>

#include "channels/access_methods.h"
#include "channels/file_descriptor.h"
#include "engine/big_endian.h"
#include "extdata/ffs_tcp.h"

namespace {

constexpr uint8_t kKeyMark = 0xFF;
constexpr size_t kPartBytes = 5;
constexpr uint32_t kFinHeadBytes = 44;
constexpr uint32_t kSortHeadBytes = 39;
constexpr uint32_t kPartRecordBytes = 8;

const FfsColumn* first_column(const FfsChannel& c, uint32_t field) {
  for (const FfsColumn& col : c.columns)
    if (col.field == field) return &col;
  return nullptr;
}

uint32_t field_bytes(const FfsChannel& c, uint32_t field) {
  uint32_t n = 0;
  for (const FfsColumn& col : c.columns)
    if (col.field == field) n += col.length;
  return n;
}

}  // namespace

FfsChannel* ffs_channel() {
  if (g_cur_access != ffs_tcp_access) return nullptr;
  return static_cast<FfsChannel*>(g_cur_channel.aux_block);
}

bool ffs_load_sort_table(FfsChannel& c, const uint8_t* block, size_t n, uint8_t* sort_count) {
  c.sorts.assign(kFfsSortEntries, FfsSortEntry{});
  *sort_count = 0;
  size_t at = 0;
  while (at < n) {
    if (at + 3 > n || block[at] != kKeyMark || block[at + 1] != kKeyMark) return false;
    const uint32_t number = block[at + 2];
    at += 3;
    if (number > kFfsMaxKeyNumber || c.sorts[number].part_count != 0) return false;
    FfsSortEntry& s = c.sorts[number];
    std::snprintf(s.name, sizeof s.name, "%u", number);
    if (number != 0) s.flags |= kFfsSortDuplicates;
    uint32_t key_length = 0;
    for (;;) {
      if (at >= n) return false;
      if (block[at] == 0) {
        ++at;
        break;
      }
      if (at + kPartBytes > n || s.part_count >= static_cast<int16_t>(kFfsMaxParts)) return false;
      const uint8_t* p = block + at;
      at += kPartBytes;
      const FfsColumn* col = first_column(c, p[0]);
      if (col == nullptr) return false;
      const uint32_t total = field_bytes(c, p[0]);
      const uint32_t start = p[3] == 0 ? 0 : p[3] - 1u;
      if (start >= total) return false;
      const uint32_t rest = total - start;
      FfsSortPart& part = s.parts[s.part_count++];
      part.field = p[0];
      part.start = static_cast<uint16_t>(start);
      part.offset = static_cast<uint16_t>(col->offset + start);
      part.length = static_cast<uint16_t>(p[4] != 0 && p[4] < rest ? p[4] : rest);
      part.flags = (p[2] & 1) ? kFfsPartDescending : 0;
      if ((col->numeric || col->date) && start == 0 && part.length == col->length) s.flags |= kFfsSortConverts;
      key_length += part.length;
    }
    if (s.part_count == 0 || key_length > kKeyAreaBytes) return false;
    s.key_length = static_cast<uint16_t>(key_length);
    ++*sort_count;
  }
  return c.sorts[0].part_count != 0;
}

int32_t ffs_resolve_sort(const FfsChannel& c, const uint8_t* text) {
  for (size_t i = 0; i < c.sorts.size(); ++i)
    if (c.sorts[i].part_count != 0 && std::memcmp(c.sorts[i].name, text, kFfsSortNameBytes) == 0)
      return static_cast<int32_t>(i);
  const size_t n = strnlen(reinterpret_cast<const char*>(text), kFfsSortNameBytes);
  if (n == 0) return -1;
  int32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<int32_t>(kFfsMaxKeyNumber)) return -1;
  }
  return c.sorts[static_cast<size_t>(v)].part_count != 0 ? v : -1;
}

bool gateway_table_channel() { return ffs_channel() != nullptr; }

uint32_t gateway_build_fin(const FileDescriptor& fdt, uint8_t* out) {
  const ChannelBlock& ch = g_cur_channel;
  std::memset(out, 0, kFinHeadBytes);
  out[0] = fdt.access_kind;
  out[1] = fdt.open_mode;
  out[2] = ch.index_slot;
  out[3] = static_cast<uint8_t>(ch.row_cursor);
  out[4] = 'N';
  out[5] = 'N';
  out[6] = 'Y';
  out[12] = static_cast<uint8_t>(fdt.block_size >> 8);
  out[13] = static_cast<uint8_t>(fdt.block_size);
  const FfsChannel* c = ffs_channel();
  if (c == nullptr || c->sorts.empty() || c->text) {
    out[kFinHeadBytes] = static_cast<uint8_t>(ch.key_length);
    return kFinHeadBytes + 1;
  }
  uint32_t n = kFinHeadBytes;
  for (const FfsSortEntry& s : c->sorts) {
    if (s.key_length == 0) continue;
    uint8_t* r = out + n;
    std::memset(r, 0, kSortHeadBytes);
    r[0] = static_cast<uint8_t>(s.key_length);
    r[1] = static_cast<uint8_t>(s.part_count);
    std::memcpy(r + 3, s.name, kFfsSortNameBytes);
    r[23] = 'Y';
    r[24] = (s.flags & kFfsSortDuplicates) ? 'Y' : 'N';
    n += kSortHeadBytes;
    for (int16_t i = 0; i < s.part_count; ++i) {
      uint8_t* p = out + n;
      const FfsSortPart& part = s.parts[i];
      p[0] = static_cast<uint8_t>(part.field + (ch.link_flags ? 1 : 0));
      put_be16(p + 1, static_cast<uint16_t>(part.offset + 1));
      p[3] = static_cast<uint8_t>(part.length);
      p[4] = (part.flags & kFfsPartDescending) ? 'D' : 'A';
      p[5] = p[6] = p[7] = 0;
      n += kPartRecordBytes;
    }
  }
  return n;
}
