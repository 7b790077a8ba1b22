// The open data of a gateway table (requests 0 and 14), in order: u8
// length and table name; u8 length and companion name; the PRM switches
// CREATWDBATTR, ORA-NVLNULLS, ORA-DONTWRITENULLS (1 = on); u8 column count,
// u8 column-name size (20), u8 descriptor size; u32 attribute length (2 per
// column) and u32 key-block length; the column names, one u16 occurrence
// count per column, the field descriptors, and the key-description block
// (per key FF FF, the key number, 5 bytes per part: field from 1, 0,
// flags bit 0 descending, start from 1 or 0, length or 0; then 00).
#include <algorithm>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "extdata/ffs_tcp.h"
#include "formats/file_links.h"
#include "formats/format_table.h"
#include "formats/link_keys.h"
#include "startup/prm_options.h"

namespace {

constexpr size_t kNameMax = 255;

// The key-description block of the link's keys (literals order nothing
// and stay out); with PRM UNIQUE-KEYS every key after key 0 ends with the
// fields of key 0 it lacks.
std::vector<uint8_t> gateway_key_descriptions(const FileLink& link) {
  const std::vector<LinkKey> keys = link_key_parts(link.key_parts);
  std::vector<uint8_t> b;
  const LinkKey* key0 = nullptr;
  for (const LinkKey& k : keys)
    if (k.number == 0) key0 = &k;
  for (const LinkKey& k : keys) {
    b.insert(b.end(), {0xFF, 0xFF, k.number});
    std::vector<LinkKeyPart> parts;
    for (const LinkKeyPart& p : k.parts)
      if (!p.literal) parts.push_back(p);
    if (g_prm_switches[kPrmUniqueKeys] && k.number != 0 && key0 != nullptr) {
      for (const LinkKeyPart& p : key0->parts) {
        if (p.literal) continue;
        const bool present = std::any_of(parts.begin(), parts.end(), [&](const LinkKeyPart& q) { return q.field == p.field; });
        if (!present) parts.push_back(p);
      }
    }
    for (const LinkKeyPart& p : parts)
      b.insert(b.end(), {p.field, 0, static_cast<uint8_t>(p.options & kKeyOptionDescending), p.start, p.length});
    b.push_back(0);
  }
  return b;
}

}  // namespace

void gateway_put_name(std::vector<uint8_t>& m, const std::string& s) {
  const size_t n = std::min(s.size(), kNameMax);
  m.push_back(static_cast<uint8_t>(n));
  m.insert(m.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<uint8_t> gateway_open_data(const std::string& table, const std::string& companion, const FileLink& link,
                                       const FormatRecord& f) {
  std::vector<uint8_t> m;
  gateway_put_name(m, table);
  gateway_put_name(m, companion);
  m.push_back(g_prm_switches[kPrmCreatWdbAttr] ? 1 : 0);
  m.push_back(g_prm_switches[kPrmOraNvlNulls] ? 1 : 0);
  m.push_back(g_prm_switches[kPrmOraDontWriteNulls] ? 1 : 0);
  m.push_back(f.field_count);
  m.push_back(static_cast<uint8_t>(kFieldNameBytes));
  m.push_back(f.descriptor_size);
  const std::vector<uint8_t> keys = gateway_key_descriptions(link);
  uint8_t lengths[8];
  put_be32(lengths, 2u * f.field_count);
  put_be32(lengths + 4, static_cast<uint32_t>(keys.size()));
  m.insert(m.end(), lengths, lengths + 8);
  for (uint32_t n = 1; n <= f.field_count; ++n) {
    const uint8_t* name = format_field_name(&f, n);
    m.insert(m.end(), name, name + kFieldNameBytes);
  }
  for (uint32_t n = 1; n <= f.field_count; ++n) {
    uint8_t count[2];
    put_be16(count, static_cast<uint16_t>(field_occurrences(&f, n)));
    m.insert(m.end(), count, count + 2);
  }
  for (uint32_t n = 1; n <= f.field_count; ++n) {
    const uint8_t* d = format_field(&f, n);
    m.insert(m.end(), d, d + f.descriptor_size);
  }
  m.insert(m.end(), keys.begin(), keys.end());
  return m;
}

