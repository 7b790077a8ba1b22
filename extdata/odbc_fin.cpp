// The file-information record (FIN( and XFD() of an ODBC channel: the
// header, then per sort its key length, part count, name and kind, and per
// part its segment, record offset (from 1, big-endian), length and order.
//   0 access kind, 1 mode byte, 2 sort count, 3 current sort, 4-6 "NNY",
//   7-11 zero, 12-13 block size, 14-43 zero; then
//   without sorts: 44 the key length (45 bytes);
//   per sort: key length, part count, 0, name (20), "Y", "Y"/"N" (a
//   secondary sort or key 0), 14 zero bytes, then 8 bytes a part.
#include <cstring>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/big_endian.h"
#include "extdata/odbc_layer.h"

uint32_t odbc_build_fin(FileDescriptor& fdt, uint8_t* out) {
  const ChannelBlock& c = g_cur_channel;
  std::memset(out, 0, 44);
  out[0] = fdt.access_kind;
  out[1] = fdt.open_mode;
  out[2] = c.index_slot;
  out[3] = static_cast<uint8_t>(c.index_node & 0xFF);
  out[4] = 'N';
  out[5] = 'N';
  out[6] = 'Y';
  put_be16(out + 12, fdt.block_size);
  uint32_t n = 44;
  const OdbcChannelSlot* slot = odbc_channel_slot();
  if (slot == nullptr || slot->sorts.empty() || c.open_text) {
    out[n++] = static_cast<uint8_t>(c.key_length);
    return n;
  }
  for (uint32_t k = 0; k < slot->sorts.size(); ++k) {
    const OdbcSortEntry& s = slot->sorts[k];
    if (s.key_length == 0) continue;
    uint8_t* e = out + n;
    std::memset(e, 0, 40);
    e[0] = static_cast<uint8_t>(s.key_length);
    e[1] = static_cast<uint8_t>(s.part_count);
    std::memcpy(e + 3, s.name, 20);
    e[23] = 'Y';
    e[24] = k != 0 ? 'Y' : 'N';
    n += 40;
    for (uint16_t i = 0; i < s.part_count; ++i) {
      const OdbcSortPart& p = s.parts[i];
      uint8_t* q = out + n;
      std::memset(q, 0, 8);
      q[0] = static_cast<uint8_t>(p.segment + (c.link_flags != 0 ? 1 : 0));
      put_be16(q + 1, static_cast<uint16_t>(p.offset + 1));
      q[3] = static_cast<uint8_t>(p.length);
      q[4] = (p.flags & kSortPartDescending) ? 'D' : 'A';
      n += 8;
    }
  }
  return n;
}
