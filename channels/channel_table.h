// The table of open channels: entries in ascending channel-number order,
// channel 0 (the console) always first and channel 65534 (the system
// scratch channel) always last, each owning the saved copy of its channel
// block. The current channel lives in the working area g_cur_channel.
#pragma once
#include <cstdint>

#include "channels/channel_layer.h"
#include "engine/value_cell.h"

struct ChannelTableEntry {
  uint16_t number;  // kUnusedChannelSlot marks an unused slot
  // How many bytes of key area 1, and of each of key areas 2 and 3, the
  // saved block holds: asked of its device record and key length once, as
  // it is saved, and used again by every load of the block.
  uint16_t key1_bytes;
  uint16_t key23_bytes;
  ChannelBlock* block;
  ChannelBlock* ext;  // the linked second file's saved state, or null
};

constexpr uint16_t kUnusedChannelSlot = 65535;
constexpr uint16_t kHighestFreeChannel = 65531;
constexpr uint16_t kTransactionLogChannel = 65532;
constexpr uint16_t kJournalChannel = 65533;
// Past this capacity the table does not grow.
constexpr uint32_t kChannelTableLimit = 1000;
constexpr uint32_t kChannelTableGrowth = 10;

extern ChannelTableEntry* g_channel_table;
extern ChannelTableEntry* g_channel_table_end;  // behind the last used entry
extern uint32_t g_channel_table_capacity;
extern ChannelTableEntry* g_channel_insert_point;
// Spare blocks, linked through pool_link.
extern ChannelBlock* g_channel_block_pool;

// Binary search for g_channel_number; the entry or null, with the insertion
// point left in g_channel_insert_point.
ChannelTableEntry* find_channel_entry();
// 0, 16 when the table may not grow further, 32 when memory runs out.
int32_t grow_channel_table();
// Puts a fresh zeroed block on the pool: 1, or 0 when memory runs out.
int32_t new_channel_block();
// Pushes the highest channel number not above 65531 that no channel uses.
ValueCell* push_highest_free_channel(ValueCell* top);
// Number of used entries.
uint32_t channel_table_count();
