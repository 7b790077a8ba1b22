// The file-information record (FinRecord) of an MSORT or KISAM channel, as
// XFD( returns it:
//   0 access kind, 1 open-mode character, 2 key count, 3 current key (from
//   0), 4 "NNY", 12 node size (big-endian), 14 minimum record length, 16
//   duplicate-serial width, 44 one 39-byte key record per key: 0 key length,
//   1 part count, 3 the 20-character name, 23 "N" first key / "Y" other,
//   24 "Y" duplicates (first key always "N"); each followed by 8 bytes per
//   part: field number, position from 1 (2 bytes), length, "A"/"D".
#include <cstring>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/big_endian.h"
#include "isam/isam_access.h"
#include "isam/isam_engine.h"
#include "isam/isam_files.h"

uint32_t isam_build_fin(FileDescriptor& fdt, uint8_t* out) {
  const IsamOpenFile* f = static_cast<const IsamOpenFile*>(g_cur_channel.isam_file);
  if (f == nullptr) return 0;
  std::memset(out, 0, 44);
  out[0] = fdt.access_kind;
  out[1] = fdt.open_mode;
  out[2] = static_cast<uint8_t>(f->key_count);
  out[3] = static_cast<uint8_t>(f->current_index < f->key_count ? f->current_index : 0);
  std::memcpy(out + 4, "NNY", 3);
  put_be16(out + 12, static_cast<uint16_t>(f->node_size & 0xFFFF));
  put_be16(out + 14, f->min_length);
  out[16] = f->serial_width;
  uint32_t at = 44;
  for (int16_t k = 0; k < f->key_count; ++k) at += isam_fin_key_record(f->keys[k], k == 0, true, out + at);
  return at;
}

uint32_t isam_fin_key_record(const IsamKeyDescription& d, bool first, bool first_unique, uint8_t* out) {
  std::memset(out, 0, 39);
  out[0] = static_cast<uint8_t>(d.key_length & 0xFF);
  out[1] = static_cast<uint8_t>(d.part_count);
  std::memcpy(out + 3, d.name, sizeof d.name);
  out[23] = first ? 'N' : 'Y';
  out[24] = !(first && first_unique) && (d.flags & kIsamDuplicates) ? 'Y' : 'N';
  uint32_t at = 39;
  for (int16_t p = 0; p < d.part_count; ++p) {
    uint8_t* e = out + at;
    e[0] = static_cast<uint8_t>(d.parts[p].field);
    put_be16(e + 1, static_cast<uint16_t>(d.parts[p].position + 1));
    e[3] = static_cast<uint8_t>(d.parts[p].length & 0xFF);
    e[4] = (d.parts[p].type & kIsamDescending) ? 'D' : 'A';
    e[5] = e[6] = e[7] = 0;
    at += 8;
  }
  return at;
}
