// Rows of database tables on the task's record-lock list.
#include "extdata/foreign_row_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/journal.h"
#include "channels/native_header.h"
#include "channels/os_file_host.h"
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

namespace {

// Offsets stay below 2^62, clear of any sign trouble in off_t.
constexpr uint64_t kTaskLockSpan = 1ull << 62;
constexpr char kLockFileSuffix[] = "-kblock";
constexpr char kLocalLockSuffix[] = ".kblock";

uint64_t task_lock_offset(const std::string& table, const std::string& key0) {
  return foreign_row_identity(table + '\0' + key0) % kTaskLockSpan;
}

// One lock call with the wait of PRM WAITLOCK.
bool task_lock_call(int fd, LockRequest& r) {
  const int32_t saved = g_lock_wait_limit;
  g_lock_wait_limit = g_prm_waitlock;
  const int32_t rc = lock_region_wait(fd, kLockCmdWait, r);
  g_lock_wait_limit = saved;
  return rc == 0;
}

}  // namespace

std::string foreign_lock_file_name(const std::string& database) {
  if (!database.empty() && database[0] == '/') return database + kLockFileSuffix;
  std::string name;
  for (char c : database)
    name += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ? c : '_';
  return (name.empty() ? std::string("odbc") : name) + kLocalLockSuffix;
}

int foreign_lock_file_open(const std::string& path) {
  // Every task of the data source's users shares the file (the umask
  // says who may).
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

bool foreign_task_lock(int fd, const std::string& table, const std::string& key0, bool shared) {
  if (fd < 0) return false;
  LockRequest r{};
  r.type = shared ? kLockShared : kLockWrite;
  r.start = task_lock_offset(table, key0);
  r.length = 1;
  return task_lock_call(fd, r);
}

void foreign_task_unlock(int fd, const std::string& table, const std::string& key0) {
  if (fd >= 0) lock_unlock_region(fd, task_lock_offset(table, key0), 1, true);
}

bool foreign_task_locked_elsewhere(int fd, const std::string& table, const std::string& key0) {
  return fd >= 0 && region_locked_elsewhere(fd, task_lock_offset(table, key0), 1) == 1;
}
