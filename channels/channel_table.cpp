// The channel table and the working areas of the current channel.
#include "channels/channel_table.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "startup/ipl_lines.h"
#include "startup/prm_options.h"

ChannelBlock g_cur_channel{};
ChannelBlock g_cur_channel_ext{};
DeviceRecord*& g_cur_device = g_cur_channel.device;
FileDescriptor*& g_cur_fdt = g_cur_channel.fdt;
AccessRoutine& g_cur_access = g_cur_channel.access;

uint32_t g_io_op = 0;
uint32_t g_io_status = 0;
uint8_t g_journal_state = 0;
uint8_t g_opening_log_file = 0;

ChannelTableEntry* g_channel_table = nullptr;
ChannelTableEntry* g_channel_table_end = nullptr;
uint32_t g_channel_table_capacity = 0;
ChannelTableEntry* g_channel_insert_point = nullptr;
ChannelBlock* g_channel_block_pool = nullptr;

namespace {


// Blocks made after start-up, and the table array; owned here so that a
// re-initialised table can hand them out again.
std::vector<std::unique_ptr<ChannelBlock>> s_fresh_blocks;
std::unique_ptr<ChannelTableEntry[]> s_table;
// The entry find_channel_entry found last; forgotten whenever s_table is
// replaced.
ChannelTableEntry* s_recent_entry = nullptr;

void mark_unused(ChannelTableEntry& e) { e = ChannelTableEntry{kUnusedChannelSlot, kKeyAreaBytes, 0, nullptr, nullptr}; }

ChannelBlock* take_pool_block() {
  if (g_channel_block_pool == nullptr && new_channel_block() == 0) return nullptr;
  ChannelBlock* b = g_channel_block_pool;
  g_channel_block_pool = b->pool_link;
  *b = ChannelBlock{};
  return b;
}

void return_pool_block(ChannelBlock* b) {
  if (b == nullptr) return;
  *b = ChannelBlock{};
  b->pool_link = g_channel_block_pool;
  g_channel_block_pool = b;
}

// How many bytes of each key area travel with a block: area 1 holds only a
// short state on drawn Windows-printer channels; areas 2 and 3 hold keys of
// the channel's key length, whole areas on foreign-server devices.
// Only configured devices are asked; temporary and stand-in records behave
// as plain devices.
constexpr uint16_t kDrawnPrinterKeyBytes = 19;
struct KeyBytes {
  uint16_t area1;
  uint16_t area23;
};
KeyBytes key_bytes_of(const ChannelBlock& b) {
  const auto p = reinterpret_cast<uintptr_t>(b.device);
  const auto lo = reinterpret_cast<uintptr_t>(g_device_table);
  const bool configured = p != 0 && lo != 0 && p >= lo && p < lo + g_device_table_size * sizeof(DeviceRecord);
  KeyBytes n{kKeyAreaBytes, 0};
  if (configured && b.device->spool_type == 3) n.area1 = kDrawnPrinterKeyBytes;
  if (b.key_length != 0)
    n.area23 = (configured && b.device->server_type != 0) || b.key_length >= kKeyAreaBytes
                   ? kKeyAreaBytes
                   : static_cast<uint16_t>(b.key_length);
  return n;
}

// Exactly n bytes of a key area: a key of up to 16 bytes in two moves of a
// size known at compile time (overlapping when n is not their sum), not a
// call of the library's copy.
inline void copy_key_bytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    std::memcpy(to, from, n);
  }
}

// Copies a block's register part and the key bytes n names; the rest of
// the target's key areas stays.
void copy_channel_block(ChannelBlock& to, const ChannelBlock& from, KeyBytes n) {
  // Every request copies a block in and out: the register part moves as
  // one run between the pool link (first) and the key areas (last), and of
  // the key areas only the bytes in use. A whole area is a size known at
  // compile time: straight moves, not a string instruction.
  static_assert(std::is_trivially_copyable_v<ChannelBlock> && std::is_standard_layout_v<ChannelBlock>);
  static_assert(offsetof(ChannelBlock, pool_link) == 0 &&
                offsetof(ChannelBlock, key_area3) + kKeyAreaBytes + alignof(ChannelBlock) > sizeof(ChannelBlock));
  constexpr size_t kRegisters = offsetof(ChannelBlock, raw_records);
  constexpr size_t kKeys = offsetof(ChannelBlock, key_area1);
  std::memcpy(reinterpret_cast<uint8_t*>(&to) + kRegisters, reinterpret_cast<const uint8_t*>(&from) + kRegisters,
              kKeys - kRegisters);
  if (n.area1 == kKeyAreaBytes)
    std::memcpy(to.key_area1, from.key_area1, kKeyAreaBytes);
  else
    std::memcpy(to.key_area1, from.key_area1, n.area1);
  if (n.area23 == 0) return;
  copy_key_bytes(to.key_area2, from.key_area2, n.area23);
  copy_key_bytes(to.key_area3, from.key_area3, n.area23);
}

bool table_ready() { return g_channel_table != nullptr; }

// Makes the entry for g_channel_number at the insertion point.
int32_t insert_entry(ChannelTableEntry** out) {
  const auto used = static_cast<uint32_t>(g_channel_table_end - g_channel_table);
  if (used >= g_channel_table_capacity) {
    if (const int32_t err = grow_channel_table()) return err;
  }
  ChannelBlock* b = take_pool_block();
  if (b == nullptr) return kErrRecordTooLarge;
  ChannelTableEntry* at = g_channel_insert_point;
  std::memmove(at + 1, at, static_cast<size_t>(g_channel_table_end - at) * sizeof(ChannelTableEntry));
  ++g_channel_table_end;
  *at = ChannelTableEntry{g_channel_number, kKeyAreaBytes, 0, b, nullptr};
  *out = at;
  return 0;
}

int32_t save_channel(bool keep) {
  ChannelTableEntry* e = find_channel_entry();
  if (e == nullptr) {
    if (const int32_t err = insert_entry(&e)) return err;
  }
  const KeyBytes n = key_bytes_of(g_cur_channel);
  e->key1_bytes = n.area1;
  e->key23_bytes = n.area23;
  copy_channel_block(*e->block, g_cur_channel, n);
  e->block->pool_link = nullptr;
  if (g_cur_channel_ext.ext_active) {
    if (e->ext == nullptr) {
      e->ext = take_pool_block();
      if (e->ext == nullptr) return kErrRecordTooLarge;
    }
    ChannelBlock* const link = e->ext->pool_link;
    *e->ext = g_cur_channel_ext;
    e->ext->pool_link = link;
    if (!keep) g_cur_channel_ext = ChannelBlock{};
  }
  if (!keep) g_cur_channel = ChannelBlock{};
  return 0;
}

int32_t load_channel(bool test_closing) {
  ChannelTableEntry* e = find_channel_entry();
  if (e == nullptr) return kErrUsage;
  if (test_closing && e->block->closing) return kErrUsage;
  copy_channel_block(g_cur_channel, *e->block, KeyBytes{e->key1_bytes, e->key23_bytes});
  g_cur_channel.pool_link = nullptr;
  if (e->ext != nullptr) {
    g_cur_channel_ext = *e->ext;
    g_cur_channel_ext.pool_link = nullptr;
  }
  return 0;
}

int32_t create_entry() {
  ChannelTableEntry* e = find_channel_entry();
  if (e != nullptr) return kErrUsage;
  return insert_entry(&e);
}

int32_t delete_entry() {
  ChannelTableEntry* e = find_channel_entry();
  g_cur_channel = ChannelBlock{};
  g_cur_channel_ext = ChannelBlock{};
  if (e == nullptr) return kErrUsage;
  // The console and the system scratch channel keep their entries for the
  // life of the process; their saved state is emptied so that nothing of
  // the closed channel can be loaded again.
  if (e->number == kSystemChannel || e->number == kConsoleChannel) {
    const uint32_t keep_btrieve = g_prm_btrieve ? 0 : e->block->btrieve_state;
    *e->block = ChannelBlock{};
    e->block->btrieve_state = keep_btrieve;
    e->key1_bytes = kKeyAreaBytes;
    e->key23_bytes = 0;
    return_pool_block(e->ext);
    e->ext = nullptr;
    return 0;
  }
  return_pool_block(e->ext);
  return_pool_block(e->block);
  std::memmove(e, e + 1, static_cast<size_t>(g_channel_table_end - e - 1) * sizeof(ChannelTableEntry));
  --g_channel_table_end;
  mark_unused(*g_channel_table_end);
  return 0;
}

int32_t initialise_table() {
  uint32_t capacity = g_fdt_count < 2 ? 2 : g_fdt_count;
  if (capacity > kChannelTableLimit) capacity = kChannelTableLimit;
  std::unique_ptr<ChannelTableEntry[]> table(new (std::nothrow) ChannelTableEntry[capacity]);
  if (!table) return kErrRecordTooLarge;
  for (uint32_t i = 0; i < capacity; ++i) mark_unused(table[i]);
  g_channel_block_pool = nullptr;
  // Blocks made after an earlier start go back on the pool first, so that
  // the preallocated ones lie on top of it.
  for (auto& b : s_fresh_blocks) return_pool_block(b.get());
  const uint32_t prealloc = g_channel_blocks != nullptr ? g_fdt_count : 0;
  for (uint32_t i = 2; i < prealloc; ++i) return_pool_block(&g_channel_blocks[i]);
  ChannelBlock* first = prealloc > 0 ? &g_channel_blocks[0] : take_pool_block();
  ChannelBlock* second = prealloc > 1 ? &g_channel_blocks[1] : take_pool_block();
  if (first == nullptr || second == nullptr) return kErrRecordTooLarge;
  *first = ChannelBlock{};
  *second = ChannelBlock{};
  table[0] = ChannelTableEntry{kConsoleChannel, kKeyAreaBytes, 0, first, nullptr};
  table[1] = ChannelTableEntry{kSystemChannel, kKeyAreaBytes, 0, second, nullptr};
  s_table = std::move(table);
  s_recent_entry = nullptr;
  g_channel_table = s_table.get();
  g_channel_table_capacity = capacity;
  g_channel_table_end = g_channel_table + 2;
  g_channel_insert_point = g_channel_table + 1;
  g_cur_channel = ChannelBlock{};
  g_cur_channel_ext = ChannelBlock{};
  return 0;
}

}  // namespace

uint32_t channel_table_count() {
  return table_ready() ? static_cast<uint32_t>(g_channel_table_end - g_channel_table) : 0;
}

ChannelTableEntry* find_channel_entry() {
  // A request looks its channel up when it starts and when it ends: the
  // entry found last is tried first. It is trusted only where it still lies
  // among the entries and holds the channel's number (it is never the
  // console's or the system channel's, and is forgotten with its table).
  const auto recent = reinterpret_cast<uintptr_t>(s_recent_entry);
  if (recent != 0 && recent > reinterpret_cast<uintptr_t>(g_channel_table) &&
      recent < reinterpret_cast<uintptr_t>(g_channel_table_end - 1) && s_recent_entry->number == g_channel_number) {
    g_channel_insert_point = s_recent_entry + 1;
    return s_recent_entry;
  }
  if (!table_ready() && initialise_table() != 0) {
    g_channel_insert_point = nullptr;
    return nullptr;
  }
  const uint16_t n = g_channel_number;
  if (n == kConsoleChannel) {
    g_channel_insert_point = g_channel_table + 1;
    return g_channel_table;
  }
  ChannelTableEntry* last = g_channel_table_end - 1;
  if (n == kSystemChannel) {
    g_channel_insert_point = last;
    return last;
  }
  // Between the console entry and the system channel's.
  ChannelTableEntry* lo = g_channel_table + 1;
  ChannelTableEntry* hi = last;
  while (lo < hi) {
    ChannelTableEntry* mid = lo + (hi - lo) / 2;
    if (mid->number < n)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < last && lo->number == n) {
    g_channel_insert_point = lo + 1;
    s_recent_entry = lo;
    return lo;
  }
  g_channel_insert_point = lo;
  return nullptr;
}

int32_t grow_channel_table() {
  if (g_channel_table_capacity > kChannelTableLimit) return kErrDirectoryCapacity;
  const uint32_t capacity = g_channel_table_capacity + kChannelTableGrowth;
  std::unique_ptr<ChannelTableEntry[]> table(new (std::nothrow) ChannelTableEntry[capacity]);
  if (!table) return kErrRecordTooLarge;
  const auto used = static_cast<uint32_t>(g_channel_table_end - g_channel_table);
  for (uint32_t i = 0; i < capacity; ++i) {
    if (i < used)
      table[i] = g_channel_table[i];
    else
      mark_unused(table[i]);
  }
  s_table = std::move(table);
  s_recent_entry = nullptr;
  g_channel_table = s_table.get();
  g_channel_table_capacity = capacity;
  g_channel_table_end = g_channel_table + used;
  find_channel_entry();
  return 0;
}

int32_t new_channel_block() {
  std::unique_ptr<ChannelBlock> b(new (std::nothrow) ChannelBlock{});
  if (!b) return 0;
  b->pool_link = g_channel_block_pool;
  g_channel_block_pool = b.get();
  s_fresh_blocks.push_back(std::move(b));
  return 1;
}

int32_t channel_table_op(int code) {
  switch (code) {
    case 1:
      return load_channel(true);
    case 6:
      return load_channel(false);
    case 2:
      return save_channel(false);
    case 7:
      return save_channel(true);
    case 3:
      return create_entry();
    case 4:
      return delete_entry();
    case 5:
      return initialise_table();
    default:
      return kErrUsage;
  }
}

int32_t select_channel(uint32_t n) {
  g_call_failed = 0;
  int32_t previous = g_channel_number;
  if (g_cur_channel.device != nullptr)
    save_channel(false);
  else
    previous |= static_cast<int32_t>(kNoChannelFlag);
  g_channel_number = static_cast<uint16_t>(n & 0xFFFF);
  if (n & kNoChannelFlag) {
    g_cur_channel = ChannelBlock{};
    return previous;
  }
  const int32_t err = load_channel(true);
  if (err != 0) {
    g_call_failed = 1;
    return err;
  }
  return previous;
}

ValueCell* push_highest_free_channel(ValueCell* top) {
  if (!table_ready()) initialise_table();
  int32_t result = kHighestFreeChannel;
  // From the entry before the system channel down to the first one below
  // the log channels.
  ChannelTableEntry* e = g_channel_table_end - 2;
  while (e > g_channel_table && e->number >= kTransactionLogChannel) --e;
  if (e > g_channel_table && e->number == kHighestFreeChannel) {
    uint16_t lowest = e->number;
    while (e - 1 >= g_channel_table && lowest - (e - 1)->number <= 1) {
      --e;
      lowest = e->number;
    }
    result = static_cast<int32_t>(lowest) - 1;
  }
  g_eval_top = top;
  return push_integer(result);
}
