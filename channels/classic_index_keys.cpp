// The key requests of SORT/DIRECT channels: locating the channel's key, the
// look-ahead steps of KEY( and PKY(, FKY( and LKY(, IND( and REMOVE.
#include <cstring>

#include "channels/channel_layer.h"
#include "channels/classic_index.h"
#include "channels/classic_index_blocks.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/record_locks.h"
#include "channels/record_transfer.h"
#include "engine/big_endian.h"

namespace {

// Set by native_locate_key and read by native_key_step: true when the search began from a saved
// look-ahead key instead of key_area1.
bool s_located_saved = false;

// Whether the channel's remembered block and slot still hold the key.
bool remembered_place_holds(const uint8_t* key) {
  const uint64_t block = g_cur_channel.index_node;
  // Tested in 64 bits, before the cast, so an oversized number can't be cut down to a valid block.
  if (block < 1 || block >= g_index_geometry.d) return false;
  BlockView v;
  try {
    v = view_block(static_cast<uint32_t>(block));
  } catch (const IndexFault&) {
    // A remembered block that can't be read only costs the shortcut: the status is cleared and
    // locate searches the tree instead.
    g_io_status = 0;
    return false;
  }
  const uint32_t slot = g_cur_channel.index_slot;
  // The block may have been rewritten since it was remembered, so the slot must still exist and
  // hold exactly this key.
  if (slot >= v.count || key_compare(v.key(slot), key) != 0) return false;
  g_index_place.block = v.number;
  g_index_place.slot = slot;
  g_index_place.parent = v.parent;
  g_index_place.found = true;
  g_index_place.record = v.record(slot);
  return true;
}

// A search for an absent key can end behind a block's last entry, such as slot 5 of 5 entries,
// where there is no entry to read.
bool place_past_block_end() {
  if (g_index_place.block == 0) return false;
  return g_index_place.slot >= view_block(g_index_place.block).count;
}

// Leaves the result in g_index_place. For an absent key, a backward request steps to the key
// before it unless the key was a saved one; a forward request moves on only from behind a block's
// end. saved has no effect going forward.
int32_t locate(const uint8_t* key, bool backward, bool saved) {
  if (remembered_place_holds(key)) return 1;
  if (!index_search(key)) return 0;
  if (g_index_place.found) return 1;
  if (backward && !saved) return index_step_backward();
  if (!backward) {
    try {
      if (place_past_block_end()) return index_step_forward();
    } catch (const IndexFault&) {
      return 0;
    }
  }
  return 1;
}

}  // namespace

int32_t native_locate_key(bool backward) {
  load_geometry();
  ChannelBlock& ch = g_cur_channel;
  const uint8_t* key = ch.key_area1;
  s_located_saved = false;
  if (backward && ch.backward_key_saved) {
    key = ch.key_area2;
    s_located_saved = true;
  } else if (!backward && ch.forward_key_saved) {
    key = ch.key_area3;
    s_located_saved = true;
  }
  return locate(key, backward, s_located_saved);
}

int32_t native_key_step(uint32_t op) {
  const bool backward = op == kOpKeyStepBack;
  if (!native_locate_key(backward)) return 0;
  ChannelBlock& ch = g_cur_channel;
  // A saved key is itself the answer, so only a found key_area1 is stepped away from. With keys A,
  // C, E, going forward from C steps to E, while from the absent B the search already stands on C.
  if (!s_located_saved && g_index_place.found) {
    // With key_unpositioned set, the found key itself is the next one, so no step is taken.
    if (!backward && !ch.key_unpositioned) {
      if (!index_step_forward()) return 0;
    } else if (backward && !(g_access_flags & kAccessLastKeySearch)) {
      if (!index_step_backward()) return 0;
    }
  }
  IndexEntry e{};
  try {
    // Keys whose records this transaction has removed are still in the index and are passed over
    // in the direction of travel.
    for (;;) {
      if (!index_entry_at_place(e)) {
        g_io_status = kStatusFailEndOfFile;
        return 0;
      }
      if (!removed_by_this_transaction(e.record)) break;
      if (!(backward ? index_step_backward() : index_step_forward())) return 0;
    }
  } catch (const IndexFault&) {
    return 0;
  }
  return answer_stepped_key(e.key, g_index_geometry.K, backward);
}

int32_t native_first_last_key(uint32_t op) { return keyed_first_last_key(op, native_key_step); }

int32_t native_record_index() {
  load_geometry();
  ChannelBlock& ch = g_cur_channel;
  if (!locate(ch.key_area1, false, true)) return 0;
  IndexEntry e{};
  try {
    // The entry wanted is the one after key_area1, or key_area1's own entry when key_unpositioned
    // is set.
    if ((g_index_place.found && !ch.key_unpositioned) || place_past_block_end()) {
      if (!index_step_forward()) return 0;
    }
    if (!index_entry_at_place(e)) {
      g_io_status = kStatusFailEndOfFile;
      return 0;
    }
  } catch (const IndexFault&) {
    return 0;
  }
  ch.position = e.record;
  return 1;
}

int32_t native_remove() {
  load_geometry();
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  const uint32_t K = g_index_geometry.K;
  if (g_io_buffer == nullptr || g_io_buffer_size < K) {
    g_io_status |= kStatusFailMissingKey;
    return 0;
  }
  std::memcpy(ch.key_area1, g_io_buffer, K);
  // Saved look-ahead keys take precedence over key_area1 in native_locate_key, so they are dropped
  // when it changes.
  ch.forward_key_saved = 0;
  ch.backward_key_saved = 0;
  if (!index_search(ch.key_area1)) return 0;
  if (!g_index_place.found) {
    g_io_status |= kStatusFailMissingKey;
    return 0;
  }
  // Copied because g_index_place is shared and the record number is still needed once the entry is
  // gone.
  const IndexPlace place = g_index_place;
  const uint64_t record = static_cast<uint64_t>(place.record);
  if (fdt.record_length != 0) {
    const uint64_t region = record_region_start(fdt, record, keyed_record_offset(fdt, record));
    // A return of 0 means the record is held; this is tested before anything in the index changes.
    if (record_lock_conflict(record, region) == 0) {
      g_io_status |= kStatusFailHeld;
      return 0;
    }
  }
  if (!read_index_header()) return 0;
  // Record numbers start at 0, so the highest usable one is records_allocated - 1.
  if (fdt.record_length != 0 && (fdt.free_record_head > 0xFFFFFF || record >= fdt.records_allocated)) {
    g_io_status |= kStatusFailCorrupt;
    return 0;
  }
  // The key goes before its record is given up: a crash in between leaves
  // an unused record, never a key whose record was overwritten.
  if (!index_delete_entry(place.block, place.slot)) return 0;
  if (fdt.record_length != 0) {
    // The record becomes the head of the free-record chain.
    std::vector<uint8_t> freed(fdt.record_length, 0);
    put_be32(freed.data(), static_cast<uint32_t>(fdt.free_record_head));
    if (write_at(keyed_record_offset(fdt, record), freed.data(), fdt.record_length) == 0) return 0;
    // The head is stored one up, so record 7 gives 8 and 0 never names a record. It moves only
    // after the record holding the previous head is written.
    fdt.free_record_head = record + 1;
  }
  if (fdt.records_in_use > 0) fdt.records_in_use -= 1;
  return write_index_header();
}
