#include "btrv/btrv_layout.h"

#include <cstring>

#include "btrv/btrv_api.h"
#include "engine/big_endian.h"
#include "isam/isam_engine.h"

int16_t btrv_parse_keys(const uint8_t* bytes, uint32_t n, uint16_t count, uint8_t first_key,
                        std::vector<BtrvSegment>* out) {
  uint32_t at = 0;
  for (uint16_t k = 0; k < count; ++k) {
    uint32_t parts = 0, engine_parts = 0, length = 0;
    for (bool more = true; more; ++parts) {
      if (at + kBtrvKeyBlock > n) return kBtrvDataBufferShort;
      const uint8_t* s = bytes + at;
      BtrvSegment seg{load_le16(s), load_le16(s + 2), load_le16(s + 4), s[10], static_cast<uint8_t>(first_key + k)};
      at += kBtrvKeyBlock;
      more = (seg.flags & kBtrvKeySegmented) != 0;
      if (seg.type != kBtrvTypeString && seg.type != kBtrvTypeAutoIncrement) return kBtrvKeyLength;
      // An automatic number leads its key, where the key's last entry
      // holds the highest; it takes four of the engine's parts.
      if (seg.type == kBtrvTypeAutoIncrement && (seg.length != 4 || parts != 0)) return kBtrvKeyLength;
      engine_parts += seg.type == kBtrvTypeAutoIncrement ? 4 : 1;
      if (engine_parts > static_cast<uint32_t>(kIsamMaxParts)) return kBtrvKeyPosition;
      if (seg.position == 0 || seg.length == 0) return kBtrvKeyPosition;
      length += seg.length;
      // A segment's flags beyond these name features the manager lacks.
      if (seg.flags & ~(kBtrvKeyDuplicates | kBtrvKeyModifiable | kBtrvKeySegmented | kBtrvKeyDescending |
                        kBtrvKeyExtended))
        return kBtrvKeyPosition;
      out->push_back(seg);
    }
    if (length > kIsamMaxKeyLength) return kBtrvKeyLength;
  }
  return 0;
}

int16_t btrv_parse_layout(const uint8_t* bytes, uint32_t n, BtrvLayout* out) {
  if (n < kBtrvFileBlock) return kBtrvDataBufferShort;
  out->record_length = load_le16(bytes);
  out->page_size = load_le16(bytes + 2);
  out->key_count = load_le16(bytes + 4);
  out->segments.clear();
  if (out->record_length < 4 || out->record_length > kIsamMaxRecord) return kBtrvRecordLength;
  if (out->page_size < 512 || out->page_size > 4096 || out->page_size % 512 != 0) return kBtrvPageSizeError;
  if (out->key_count == 0 || out->key_count > kIsamMaxKeys) return kBtrvKeyCount;
  const int16_t s = btrv_parse_keys(bytes + kBtrvFileBlock, n - kBtrvFileBlock, out->key_count, 0, &out->segments);
  if (s != 0) return s;
  for (const BtrvSegment& seg : out->segments)
    if (seg.position - 1u + seg.length > out->record_length) return kBtrvKeyPosition;
  return 0;
}

IsamKeyDescription btrv_key_description(const BtrvLayout& layout, uint8_t k) {
  IsamKeyDescription d{};
  for (const BtrvSegment& seg : layout.segments) {
    if (seg.key != k) continue;
    const uint16_t type = static_cast<uint16_t>(kIsamTypeChar | ((seg.flags & kBtrvKeyDescending) ? kIsamDescending : 0));
    if (seg.type == kBtrvTypeAutoIncrement) {
      // A little-endian integer orders as its bytes from the last: one part
      // per byte, highest first.
      for (int b = 3; b >= 0; --b)
        d.parts[d.part_count++] = IsamKeyPart{static_cast<uint16_t>(seg.position - 1 + b), 1, type, 0};
    } else {
      d.parts[d.part_count++] = IsamKeyPart{static_cast<uint16_t>(seg.position - 1), seg.length, type, 0};
    }
    d.key_length = static_cast<int16_t>(d.key_length + seg.length);
    if (seg.flags & kBtrvKeyDuplicates) d.flags = kIsamDuplicates;
  }
  d.compare_length = d.key_length;
  return d;
}

uint32_t btrv_layout_size(const BtrvLayout& layout) {
  return kBtrvFileBlock + kBtrvKeyBlock * static_cast<uint32_t>(layout.segments.size());
}

void btrv_write_layout(const BtrvLayout& layout, uint32_t records, uint8_t* out) {
  std::memset(out, 0, btrv_layout_size(layout));
  put_le16(out, layout.record_length);
  put_le16(out + 2, layout.page_size);
  put_le16(out + 4, layout.key_count);
  put_le32(out + 6, records);
  uint8_t* s = out + kBtrvFileBlock;
  for (const BtrvSegment& seg : layout.segments) {
    put_le16(s, seg.position);
    put_le16(s + 2, seg.length);
    put_le16(s + 4, seg.flags);
    s[10] = seg.type;
    s += kBtrvKeyBlock;
  }
}

bool btrv_store_layout(const BtrvLayout& layout, uint8_t* node, uint32_t node_size) {
  // The node's last three bytes are the engine's trailer.
  if (kBtrvLayoutAt + 6 + 4 * layout.segments.size() > node_size - 3) return false;
  uint8_t* p = node + kBtrvLayoutAt;
  put_be16(p, layout.page_size);
  put_be16(p + 2, layout.key_count);
  put_be16(p + 4, static_cast<uint16_t>(layout.segments.size()));
  p += 6;
  for (const BtrvSegment& seg : layout.segments) {
    put_be16(p, seg.flags);
    p[2] = seg.type;
    p[3] = seg.key;
    p += 4;
  }
  return true;
}

bool btrv_load_layout(const uint8_t* node, uint32_t node_size, uint16_t record_length, BtrvLayout* out) {
  const uint8_t* p = node + kBtrvLayoutAt;
  out->record_length = record_length;
  out->page_size = load_be16(p);
  out->key_count = load_be16(p + 2);
  const uint32_t count = load_be16(p + 4);
  if (kBtrvLayoutAt + 6 + 4 * count > node_size - 3 || out->key_count == 0 || out->key_count > kIsamMaxKeys)
    return false;
  out->segments.clear();
  p += 6;
  for (uint32_t i = 0; i < count; ++i, p += 4)
    out->segments.push_back(BtrvSegment{0, 0, load_be16(p), p[2], p[3]});
  return true;
}
