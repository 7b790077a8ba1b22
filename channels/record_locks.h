// The record locks this task holds, one entry per locked record and
// channel, hung on the file's descriptor. The operating system sees only
// the byte regions; the list remembers why each record is held.
#pragma once
#include <cstdint>
#include <vector>

#include "channels/file_descriptor.h"

// Lock bits of an entry.
constexpr uint16_t kHeldByRead = 1;         // a locking read, until the channel's next record operation
constexpr uint16_t kHeldByTransaction = 2;  // a write inside a transaction, until it ends
constexpr uint16_t kHeldByMethod = 4;       // the ISAM and foreign-server methods
constexpr uint16_t kHeldForRemove = 0x10;   // a REMOVE held back until COMMIT
constexpr uint16_t kFreeEntryChannel = 65535;

struct RecordLockEntry {
  RecordLockEntry* next;
  RecordLockEntry** back;  // the previous entry's next field, or the descriptor's lock_list
  FileDescriptor* owner;   // the descriptor whose list holds it, while linked
  uint16_t channel;
  uint16_t bits;
  uint64_t record;
  uint64_t region_start;
  RecordLockEntry* hash_next;  // the next entry of its chain in the index by record, while linked
};

// The lock-routine pair a channel's lock_pair points to.
struct RecordLockPair {
  int32_t (*lock)(int32_t wait);
  int32_t (*unlock)();
};
extern const RecordLockPair g_native_lock_pair;

extern RecordLockEntry* g_record_lock_free;

// The native pair, on the current channel's lock_entry. 1, or 0 with the
// status set.
int32_t lock_record(int32_t wait);
int32_t unlock_record();

// How a record transfer is guarded against other tasks.
enum class TransferGuard {
  kFailed,   // busy (g_record_busy set) or the lock call failed; status set
  kNone,     // the channel's entry holds the record already, or nothing is asked
  kChecked,  // no other task holds it, and none can take it until the request ends
  kLocked,   // locked for the transfer: the caller unlocks it
};
// Under this task's per-operation lock (exclusive for the kernel on a
// writable descriptor) no other task takes a record lock or moves a record,
// so a transfer that keeps no lock asks once who holds the region (or, when
// no other task has the file open, not at all); a locking read takes the
// lock it keeps.
TransferGuard guard_record_transfer(uint64_t region_start, bool write);

// Where a record's lock region starts: one byte below the lock base for
// SORT/DIRECT files on a device with lock option 'T', else its offset.
uint64_t record_region_start(const FileDescriptor& fdt, uint64_t record, uint64_t byte_offset);

// Set by record_lock_conflict when a read met a record this task's
// transaction removed (a REMOVE held back until COMMIT, by any channel of
// the task): the record is still in the file and locked for other tasks,
// but gone for the transaction's own reads, as after COMMIT.
extern uint8_t g_read_met_removed;
// Whether a REMOVE of the task's transaction, on any of its channels, holds
// the record of the current file back until COMMIT. KEY(, PKY(, FKY( and
// LKY( step past such records, as reads in key order do.
bool removed_by_this_transaction(uint64_t record);
// Such a read takes nothing of the record: a locking read's hold is let go
// and the transaction's stays.
void let_go_of_removed_record();

// Before a record transfer: 0 busy (held by another channel), 1 held or
// already ours (or removed by this task's transaction: see
// g_read_met_removed), 2 free. Makes the entry of the record the channel's current
// one (a new one is prepared but linked only by add_record_lock_entry).
int32_t record_lock_conflict(uint64_t record, uint64_t region_start);
// The entries of the current descriptor's list that hold the record, in
// the order they were linked, found without walking the list (a
// transaction can hold thousands): the first, then each one's next, null
// after the last.
RecordLockEntry* first_record_lock_entry(uint64_t record);
RecordLockEntry* next_record_lock_entry(const RecordLockEntry* e);
// The current channel's entry of the record on the current descriptor's
// list, or null.
RecordLockEntry* channel_record_lock_entry(uint64_t record);
void add_record_lock_entry();
void release_record_lock_entry(uint16_t bits);
void release_current_record_lock();
// The same bits let go of many entries of the current channel at once (a
// COMMIT gives back thousands): the regions left free are unlocked in runs
// of adjacent regions, one call per run, the very bytes the entries one by
// one would unlock.
void release_record_lock_entries(const std::vector<RecordLockEntry*>& entries, uint16_t bits);
void release_channel_record_locks(uint16_t bits);
void relock_all_records();
void unlock_all_records();
bool alloc_record_lock_entries();
