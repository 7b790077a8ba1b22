// Rows of database tables on the task's record-lock list.
#include "extdata/foreign_row_locks.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/journal.h"
#include "channels/native_header.h"
#include "channels/record_locks.h"
#include "engine/main_loop.h"
#include "startup/ipl_lines.h"

namespace {

int32_t lock_nothing(int32_t) { return 1; }
int32_t unlock_nothing() { return 1; }

RecordLockEntry* entry_of(uint64_t row) { return channel_record_lock_entry(row); }

// A fresh entry for the row, not yet on the list; null when memory ran out.
RecordLockEntry* fresh_entry(uint64_t row) {
  if (g_record_lock_free == nullptr && !alloc_record_lock_entries()) return nullptr;
  RecordLockEntry* e = g_record_lock_free;
  e->record = row;
  e->region_start = 0;
  e->bits = 0;
  return e;
}

}  // namespace

const RecordLockPair g_foreign_row_lock_pair = {lock_nothing, unlock_nothing};

uint64_t foreign_row_identity(const std::string& key0) {
  // FNV-1a over the key's bytes.
  uint64_t h = 14695981039346656037ull;
  for (const char c : key0) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

bool foreign_row_held_elsewhere(uint64_t row) {
  // Every OPEN of a table has a descriptor of its own: the task's other
  // channels on it are found on the descriptors of the same name.
  FileDescriptor* const mine = g_cur_fdt;
  if (mine == nullptr) return false;
  bool held = false;
  for (uint32_t i = 0; !held && g_fdt_table != nullptr && i < g_fdt_count; ++i) {
    FileDescriptor& f = g_fdt_table[i];
    if (f.lock_list == nullptr || f.device != mine->device || f.access_kind != mine->access_kind ||
        f.name_length != mine->name_length || std::memcmp(f.name, mine->name, f.name_length) != 0)
      continue;
    g_cur_fdt = &f;
    for (const RecordLockEntry* e = first_record_lock_entry(row); e != nullptr; e = next_record_lock_entry(e))
      if (e->channel != g_channel_number && e->bits != 0) held = true;
    g_cur_fdt = mine;
  }
  return held;
}

bool foreign_row_hold(uint64_t row, uint16_t bits) {
  RecordLockEntry* e = entry_of(row);
  if (e != nullptr) {
    e->bits = static_cast<uint16_t>(e->bits | bits);
    g_cur_channel.lock_entry = e;
    return true;
  }
  e = fresh_entry(row);
  if (e == nullptr) {
    g_io_status |= kStatusFailed | kStatusResource;
    return false;
  }
  g_cur_channel.lock_entry = e;
  const uint32_t flags = g_access_flags;
  g_access_flags = bits;
  add_record_lock_entry();
  g_access_flags = flags;
  return true;
}

void foreign_row_let_go(uint64_t row, uint16_t bits) {
  RecordLockEntry* e = entry_of(row);
  if (e == nullptr) return;
  g_cur_channel.lock_entry = e;
  release_record_lock_entry(bits);
}

void foreign_row_prepare(uint64_t row) {
  RecordLockEntry* e = entry_of(row);
  g_cur_channel.lock_entry = e != nullptr ? e : fresh_entry(row);
}

bool foreign_rows_in_transaction() { return (g_journal_state & kTransactionBit) != 0; }
