/*
 * Describes Btrieve files in two ways: by path, opening the file just long enough to fetch and
 * classify its stat answer, and for the current channel, whose sort definitions become a
 * FinRecord. The path lookup needs a loaded record manager and uses its own buffers, so the
 * current channel's position block and key buffer are left alone. The FinRecord relies on
 * aux_block pointing to a BtrieveSorts.
 */
#include "extdata/btrieve_file_info.h"

#include <cstring>
#include <string>

#include "btrv/btrv_api.h"
#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/big_endian.h"
#include "extdata/btrieve_call.h"
#include "extdata/btrieve_sorts.h"
#include "isam/isam_files.h"

int32_t btrieve_file_type_by_name(const char* path) {
  if (g_btrieve_entry == nullptr) return -1;
  const size_t n = std::strlen(path);
  if (n >= kBtrvKeyBuffer) return -1;
  uint8_t pos[kBtrvPositionBlock] = {};
  uint8_t key[kBtrvKeyBuffer] = {};
  std::memcpy(key, path, n);
  uint16_t length = 0;
  static uint8_t data[kBtrieveDataBytes];
  if (btrv_call(kBtrvOpen, pos, data, &length, key, kBtrvOpenNormal) != kBtrvOk) return -1;
  length = sizeof data - 1;
  const int16_t s = btrv_call(kBtrvStat, pos, data, &length, key, 0);
  // The close comes before the test of s, so a failed stat leaves no file open. It has its own
  // length because the layout test still needs the one stat returned.
  uint16_t none = 0;
  btrv_call(kBtrvClose, pos, data, &none, key, 0);
  if (s != kBtrvOk) return -1;
  return btrieve_layout_is_sort_direct(data, length) ? kTypeSortDirect : kTypeMsort;
}

bool btrieve_msort_channel() {
  const FileDescriptor* f = g_cur_fdt;
  return f != nullptr && f->access_kind == kAccessBtrieve && g_cur_channel.file_type == kTypeMsort &&
         g_cur_channel.btrieve_state != 0 && g_cur_channel.aux_block != nullptr;
}

uint32_t btrieve_build_fin(FileDescriptor& fdt, uint8_t* out) {
  const auto* sorts = static_cast<const BtrieveSorts*>(g_cur_channel.aux_block);
  if (sorts == nullptr) return 0;
  std::memset(out, 0, 44);
  out[0] = fdt.access_kind;
  out[1] = fdt.open_mode;
  out[2] = static_cast<uint8_t>(sorts->sorts.size());
  out[3] = static_cast<uint8_t>(static_cast<uint32_t>(g_cur_channel.index_node));
  std::memcpy(out + 4, "NNY", 3);
  put_be16(out + 12, fdt.block_size);
  uint32_t at = 44;
  // out needs room for every sort: one sort of two parts takes 44 + 39 + 2 * 8 = 99 bytes.
  for (size_t k = 0; k < sorts->sorts.size(); ++k) at += isam_fin_key_record(sorts->sorts[k], k == 0, false, out + at);
  return at;
}
