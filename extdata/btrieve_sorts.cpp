/*
 * Converts sort definitions between the records of the sort-definition file, the key blocks of a
 * stat answer and IsamKeyDescription in memory, and builds keys from them. Positions count from 0
 * in memory and in the file but from 1 in key blocks, so conversions to and from key blocks shift
 * by one. No state is kept between calls.
 */
#include "extdata/btrieve_sorts.h"

#include <strings.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "btrv/btrv_api.h"
#include "engine/big_endian.h"
#include "isam/isam_engine.h"

bool btrieve_sort_file_path(const std::string& path, std::string* out) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot counts only after the last slash: "/data.v1/CUST" has no extension and becomes
  // "/data.v1/CUST.dat".
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (has_ext && strcasecmp(path.c_str() + dot, ".dat") == 0) return false;
  *out = (has_ext ? path.substr(0, dot) : path) + ".dat";
  return true;
}

bool btrieve_read_sort_file(const std::string& path, uint32_t key_count, uint32_t record_length,
                            std::vector<IsamKeyDescription>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A longer file is accepted and its further bytes are ignored.
  if (key_count == 0 || b.size() < static_cast<size_t>(key_count) * kSortRecordBytes) return false;
  // Collected locally, so out keeps its old content when a later record fails.
  std::vector<IsamKeyDescription> sorts;
  for (uint32_t k = 0; k < key_count; ++k) {
    const uint8_t* r = b.data() + k * kSortRecordBytes;
    IsamKeyDescription d{};
    d.flags = load_le16(r) & kIsamDuplicates;
    const uint16_t parts = load_le16(r + 2);
    // Must precede the loop below, which writes d.parts by this count.
    if (parts == 0 || parts > kIsamMaxParts) return false;
    d.part_count = static_cast<int16_t>(parts);
    std::memcpy(d.name, r + 4, sizeof d.name);
    uint32_t length = 0;
    for (uint16_t i = 0; i < parts; ++i) {
      const uint8_t* p = r + 24 + 8 * i;
      d.parts[i] = IsamKeyPart{load_le16(p), load_le16(p + 2), load_le16(p + 4), load_le16(p + 6)};
      // The sum is taken in 32 bits: position 65535 with length 10 gives 65545 and fails, where 16
      // bits would wrap to 9 and pass.
      if (d.parts[i].length == 0 || static_cast<uint32_t>(d.parts[i].position) + d.parts[i].length > record_length)
        return false;
      length += d.parts[i].length;
    }
    if (length > kIsamMaxKeyLength) return false;
    d.key_length = static_cast<int16_t>(length);
    d.compare_length = d.key_length;
    sorts.push_back(d);
  }
  *out = sorts;
  return true;
}

bool btrieve_write_sort_file(const std::string& path, const std::vector<IsamKeyDescription>& sorts) {
  // Starting from zeros fills the unused parts and the tail of each record.
  std::vector<uint8_t> b(sorts.size() * kSortRecordBytes, 0);
  for (size_t k = 0; k < sorts.size(); ++k) {
    uint8_t* r = b.data() + k * kSortRecordBytes;
    const IsamKeyDescription& d = sorts[k];
    put_le16(r, d.flags & kIsamDuplicates);
    put_le16(r + 2, static_cast<uint16_t>(d.part_count));
    std::memcpy(r + 4, d.name, sizeof d.name);
    for (int16_t i = 0; i < d.part_count; ++i) {
      uint8_t* p = r + 24 + 8 * i;
      put_le16(p, d.parts[i].position);
      put_le16(p + 2, d.parts[i].length);
      put_le16(p + 4, d.parts[i].type);
      put_le16(p + 6, d.parts[i].field);
    }
    put_le16(r + 152, static_cast<uint16_t>(d.key_length));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  // Closing first flushes the buffered bytes, so the result also covers errors met only then.
  out.close();
  return static_cast<bool>(out);
}

bool btrieve_layout_is_sort_direct(const uint8_t* stat, uint32_t n) {
  // The size test comes first because both key blocks are read below.
  if (n < kBtrvFileBlock + 2 * kBtrvKeyBlock || load_le16(stat + 4) != 2) return false;
  const uint16_t record = load_le16(stat);
  const uint8_t* k0 = stat + kBtrvFileBlock;
  const uint8_t* k1 = k0 + kBtrvKeyBlock;
  // The flags must equal kBtrvKeyExtended exactly, so one more flag makes the file an MSORT file.
  // With 100-byte records key 1 must start at 97 and covers 97 to 100; a key 0 of 20 bytes then
  // needs a record of at least 24.
  return load_le16(k0) == 1 && load_le16(k0 + 4) == kBtrvKeyExtended && k0[10] == kBtrvTypeString &&
         load_le16(k1 + 4) == kBtrvKeyExtended && k1[10] == kBtrvTypeAutoIncrement && load_le16(k1 + 2) == 4 &&
         load_le16(k1) == record - 3 && record >= load_le16(k0 + 2) + 4u;
}

std::vector<IsamKeyDescription> btrieve_sorts_from_keys(const uint8_t* stat, uint32_t n) {
  std::vector<IsamKeyDescription> sorts;
  if (n < kBtrvFileBlock) return sorts;
  const uint16_t keys = load_le16(stat + 4);
  uint32_t at = kBtrvFileBlock;
  for (uint16_t k = 0; k < keys; ++k) {
    IsamKeyDescription d{};
    // Key blocks carry no sort name, so the key's number serves as one.
    write_small_decimal(d.name, k);
    // One sort takes blocks up to the first without the segmented flag. If the answer ends early,
    // the remaining keys still get entries, with no parts.
    for (bool more = true; more && at + kBtrvKeyBlock <= n; at += kBtrvKeyBlock) {
      const uint8_t* s = stat + at;
      const uint16_t flags = load_le16(s + 4);
      more = (flags & kBtrvKeySegmented) != 0;
      // Surplus segments are dropped, but the loop still steps over them, so the next key starts
      // at its own block.
      if (d.part_count >= kIsamMaxParts) continue;
      if (flags & kBtrvKeyDuplicates) d.flags = kIsamDuplicates;
      d.parts[d.part_count++] = IsamKeyPart{static_cast<uint16_t>(load_le16(s) - 1), load_le16(s + 2),
                                            static_cast<uint16_t>((flags & kBtrvKeyDescending) ? kIsamDescending : 0), 0};
      d.key_length = static_cast<int16_t>(d.key_length + load_le16(s + 2));
    }
    d.compare_length = d.key_length;
    sorts.push_back(d);
  }
  return sorts;
}

void btrieve_sort_segments(const IsamKeyDescription& d, uint16_t flags, std::vector<uint8_t>* out) {
  for (int16_t i = 0; i < d.part_count; ++i) {
    uint8_t s[kBtrvKeyBlock] = {};
    // A fresh copy for each part, so a descending part does not mark the ones after it.
    uint16_t f = flags;
    if (d.parts[i].type & kIsamDescending) f |= kBtrvKeyDescending;
    if (i + 1 < d.part_count) f |= kBtrvKeySegmented;
    put_le16(s, static_cast<uint16_t>(d.parts[i].position + 1));
    put_le16(s + 2, d.parts[i].length);
    put_le16(s + 4, f);
    out->insert(out->end(), s, s + kBtrvKeyBlock);
  }
}

void btrieve_sort_key(const IsamKeyDescription& d, const uint8_t* record, uint32_t length, uint8_t separator,
                      uint8_t* out) {
  // Clears the full kIsamMaxKeyLength bytes whatever the sort's own length, so out must be that
  // large.
  std::memset(out, 0, kIsamMaxKeyLength);
  uint32_t at = 0;
  for (int16_t i = 0; i < d.part_count && at < kIsamMaxKeyLength; ++i) {
    const IsamKeyPart& p = d.parts[i];
    for (uint32_t j = 0; j < p.length && at + j < kIsamMaxKeyLength; ++j) {
      const uint32_t from = p.position + j;
      // Ends this part only; the next one is still read from its own position.
      if (from >= length || record[from] == separator) break;
      out[at + j] = record[from];
    }
    // Advances by the full part length so that later parts keep fixed offsets: with parts of 5 and
    // 3 bytes, a first value "AB" leaves three zeros and the second part starts at 5.
    at += p.length;
  }
}
