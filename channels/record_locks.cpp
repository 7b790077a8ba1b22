/*
 * Keeps account of the records this task holds and takes or gives back the matching byte regions
 * of the file. record_lock_conflict comes first and makes an entry current in
 * g_cur_channel.lock_entry, guard_record_transfer then protects the transfer, and
 * add_record_lock_entry makes the hold lasting; the release functions clear reason bits and free
 * an entry once none is left. A linked entry sits both on its descriptor's lock_list and in one
 * shared hash table, and the two must change together. Most functions work on g_cur_fdt,
 * g_cur_channel and g_access_flags, so these must be set up before a call.
 */
#include "channels/record_locks.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "channels/access_methods.h"
#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/journal.h"
#include "channels/kept_op_locks.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "channels/record_transfer.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"

const RecordLockPair g_native_lock_pair = {lock_record, unlock_record};
// Free entries are chained through next and carry kFreeEntryChannel as their channel, which is how
// the rest of the code tells them from linked ones.
RecordLockEntry* g_record_lock_free = nullptr;
uint8_t g_read_met_removed = 0;

namespace {

constexpr uint32_t kEntriesPerGrowth = 32;

// Owns the memory of the entries. Chunks are not given back, and growing this vector moves only
// the pointers to them, so an entry's address stays valid even after the entry is freed.
std::vector<std::unique_ptr<RecordLockEntry[]>> s_entry_chunks;

// The lock lists by record, for every descriptor at once: a table of
// chains keyed by descriptor and record, linked through the entries' own
// hash_next, so that linking an entry allocates nothing. The entries of one
// record and descriptor lie in their chain in the order they were linked.
// The descriptor's list keeps its own order for the walks that release or
// relock everything.
std::vector<RecordLockEntry*> s_chains;  // a power of two long, or empty
// Entries in the table over all descriptors; index_entry compares it with the number of chains to
// decide when to grow.
size_t s_indexed = 0;
// The descriptors with entries in the table, and how many each has.
std::vector<std::pair<const FileDescriptor*, size_t>> s_owners;

// size must be a power of two, since the mask keeps only the low bits: with 64 chains the result
// is h & 63. The shift by 29 folds high bits into those low ones.
size_t chain_of(const FileDescriptor* owner, uint64_t record, size_t size) {
  uint64_t h = (reinterpret_cast<uintptr_t>(owner) >> 4) * 0x9E3779B97F4A7C15ull;
  h ^= record * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  return static_cast<size_t>(h) & (size - 1);
}

void append_to_chain(RecordLockEntry** link, RecordLockEntry* e) {
  while (*link != nullptr) link = &(*link)->hash_next;
  // An entry moved over by grow_chains still carries its old successor, which must not follow it
  // into the new chain.
  e->hash_next = nullptr;
  *link = e;
}

// Twice the chains. Without the memory the chains only grow longer.
void grow_chains() {
  const size_t size = s_chains.empty() ? 64 : s_chains.size() * 2;
  std::vector<RecordLockEntry*> grown;
  try {
    grown.assign(size, nullptr);
  } catch (const std::bad_alloc&) {
    return;
  }
  // Entries of one record and descriptor share an old chain and also a new one, so walking from
  // head to tail and appending keeps their link order.
  for (RecordLockEntry* head : s_chains) {
    for (RecordLockEntry* e = head; e != nullptr;) {
      RecordLockEntry* next = e->hash_next;
      append_to_chain(&grown[chain_of(e->owner, e->record, size)], e);
      e = next;
    }
  }
  s_chains.swap(grown);
}

// The pointer returned goes into s_owners and holds only until a row is added or dropped.
std::pair<const FileDescriptor*, size_t>* owner_count(const FileDescriptor* owner) {
  for (auto& o : s_owners)
    if (o.first == owner) return &o;
  return nullptr;
}

// The last row takes the place of the dropped one; the order of the rows means nothing.
void drop_owner_entry(std::pair<const FileDescriptor*, size_t>* o) {
  *o = s_owners.back();
  s_owners.pop_back();
}

// A descriptor cleared and reused starts with an empty list: whatever the
// table still holds of it belonged to the file it held before.
void forget_stale_entries(const FileDescriptor& fdt) {
  auto* o = owner_count(&fdt);
  if (o == nullptr) return;
  for (RecordLockEntry*& head : s_chains) {
    for (RecordLockEntry** link = &head; *link != nullptr;) {
      RecordLockEntry* e = *link;
      if (e->owner != &fdt) {
        link = &e->hash_next;
        continue;
      }
      *link = e->hash_next;
      e->hash_next = nullptr;
      --s_indexed;
    }
  }
  drop_owner_entry(o);
}

void index_entry(RecordLockEntry* e) {
  const FileDescriptor& fdt = *e->owner;
  // An empty lock_list means this is the descriptor's first entry, so whatever the table holds
  // under its address is stale. This works only because the caller indexes the entry before
  // hanging it on the list.
  if (fdt.lock_list == nullptr) forget_stale_entries(fdt);
  // Keeps the average chain at one entry or fewer: the first entry creates 64 chains, and the 65th
  // doubles them to 128.
  if (s_indexed >= s_chains.size()) grow_chains();
  auto* o = owner_count(&fdt);
  if (o == nullptr && !s_chains.empty()) {
    try {
      s_owners.emplace_back(&fdt, 0);
      o = &s_owners.back();
    } catch (const std::bad_alloc&) {
    }
  }
  // Reached when there is no table at all or no room for the owner's row. Neither a chain nor a
  // count has taken the entry yet.
  if (o == nullptr) {
    raise_error(kErrMemory);
    return;
  }
  append_to_chain(&s_chains[chain_of(&fdt, e->record, s_chains.size())], e);
  ++s_indexed;
  ++o->second;
}

// The chain is found from the entry's owner and record, so both must still be as they were when it
// was indexed.
void unindex_entry(RecordLockEntry* e) {
  if (s_chains.empty()) return;
  for (RecordLockEntry** link = &s_chains[chain_of(e->owner, e->record, s_chains.size())]; *link != nullptr;
       link = &(*link)->hash_next) {
    if (*link != e) continue;
    *link = e->hash_next;
    e->hash_next = nullptr;
    --s_indexed;
    auto* o = owner_count(e->owner);
    if (o != nullptr && --o->second == 0) drop_owner_entry(o);
    return;
  }
}

// The lookup goes through g_cur_fdt, so fdt has to be the current descriptor.
bool entry_listed(const FileDescriptor& fdt, RecordLockEntry* e) {
  if (e->owner != &fdt || e->back == nullptr || fdt.lock_list == nullptr) return false;
  for (const RecordLockEntry* x = first_record_lock_entry(e->record); x != nullptr; x = next_record_lock_entry(x))
    if (x == e) return true;
  return false;
}

const RecordLockPair& channel_lock_pair() {
  const auto* pair = static_cast<const RecordLockPair*>(g_cur_channel.lock_pair);
  return pair != nullptr ? *pair : g_native_lock_pair;
}

// A non-null back marks a linked entry. It leaves the index first, because unindex_entry needs the
// owner that is cleared next.
void unlink_entry(RecordLockEntry* e) {
  if (e->back != nullptr && e->owner != nullptr) unindex_entry(e);
  e->owner = nullptr;
  // back points at whichever pointer leads here, so the head of the list and a middle entry are
  // handled alike.
  if (e->back != nullptr) *e->back = e->next;
  if (e->next != nullptr) e->next->back = e->back;
  e->next = nullptr;
  e->back = nullptr;
}

// Reuses next for the free list, so a walk over lock_list must fetch the next entry before calling
// this.
void free_entry(RecordLockEntry* e) {
  unlink_entry(e);
  e->channel = kFreeEntryChannel;
  e->bits = 0;
  e->next = g_record_lock_free;
  g_record_lock_free = e;
}

// Must agree with record_region_start: where that gives each record a single byte below the lock
// base, the length is 1.
uint64_t region_length(const FileDescriptor& fdt) {
  if (fdt.file_type == kTypeSortDirect && fdt.lock_option == 'T') return 1;
  return g_cur_channel.record_length;
}

// Frees an entry that holds nothing any more: its region is unlocked first.
void drop_if_empty(RecordLockEntry* e) {
  if (e->bits != 0) return;
  // The unlock routine takes its region from the channel's current entry, so e is put there for
  // the call. The former entry comes back afterwards, unless it was e itself, which is about to be
  // freed.
  RecordLockEntry* saved = g_cur_channel.lock_entry;
  g_cur_channel.lock_entry = e;
  // A Btrieve record is locked whatever its length.
  if (g_cur_channel.record_length != 0 || g_cur_fdt->access_kind == kAccessBtrieve) channel_lock_pair().unlock();
  g_cur_channel.lock_entry = saved == e ? nullptr : saved;
  free_entry(e);
}

}  // namespace

bool alloc_record_lock_entries() {
  std::unique_ptr<RecordLockEntry[]> chunk(new (std::nothrow) RecordLockEntry[kEntriesPerGrowth]());
  if (!chunk) return false;
  // Each entry becomes the new head, so the chunk's last entry is handed out first and its first
  // one leads on to whatever was free before.
  for (uint32_t k = 0; k < kEntriesPerGrowth; ++k) {
    chunk[k].channel = kFreeEntryChannel;
    chunk[k].next = g_record_lock_free;
    g_record_lock_free = &chunk[k];
  }
  s_entry_chunks.push_back(std::move(chunk));
  return true;
}

// With a lock base of 1000, record 7 is locked at byte 993; the byte offset is ignored in that
// case.
uint64_t record_region_start(const FileDescriptor& fdt, uint64_t record, uint64_t byte_offset) {
  if (fdt.file_type == kTypeSortDirect && fdt.lock_option == 'T') return fdt.lock_base - record;
  return byte_offset;
}

// Answers 1 without any system call when there is no entry, for directories, and when the whole
// file is locked already. unlock_record makes the same exceptions, and the two must stay alike.
int32_t lock_record(int32_t wait) {
  FileDescriptor& fdt = *g_cur_fdt;
  RecordLockEntry* e = g_cur_channel.lock_entry;
  if (e == nullptr || fdt.file_kind == kKindDirectory || fdt.device_directory || fdt.file_locked) return 1;
  LockRequest r{};
  // A POSIX write lock needs a descriptor open for writing, so a read-only one can ask only for a
  // read lock.
  r.type = fdt.read_only ? kLockRead : kLockWrite;
  r.start = e->region_start;
  r.length = static_cast<uint32_t>(region_length(fdt));
  // Under an exclusive per-operation lock with no other task on the file,
  // nobody holds the region or can ask for it until that lock goes.
  if (fdt.op_lock_mode != 0 && !fdt.op_lock_shared && fdt.op_lock_alone && !fdt.read_only) {
    // The region is only noted here; unlock_record has to forget such a note instead of unlocking.
    defer_record_lock(fdt, r.start, r.length);
    return 1;
  }
  int32_t failed;
  if (wait) {
    // The limit applies to this one wait and is set back to -1 right after it.
    g_lock_wait_limit = g_prm_waitlock;
    failed = lock_region_wait(fdt.fd, kLockCmdWait, r);
    g_lock_wait_limit = -1;
  } else {
    failed = lock_region_wait(fdt.fd, kLockCmdSet, r);
  }
  if (failed == 0) return 1;
  // These three errors are reported as the region being busy; any other is an operating system
  // failure.
  if (g_os_error == 11 || g_os_error == 36 || g_os_error == 4)
    g_io_status |= kStatusFailBusy;
  else
    g_io_status |= kStatusFailOs;
  return 0;
}

TransferGuard guard_record_transfer(uint64_t region_start, bool write) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  RecordLockEntry* entry = ch.lock_entry;
  // No entry means another channel of the task removed the record; set bits mean an earlier
  // request still holds it.
  if (entry == nullptr || entry->bits != 0) return TransferGuard::kNone;
  // The lock routine reads the region from the entry, so it must be set before the lock call
  // below.
  entry->region_start = region_start;
  const bool keeps = (g_access_flags & kAccessLockBits) != 0;
  if (!write && !keeps && g_prm_readonly) return TransferGuard::kNone;
  const auto* pair = static_cast<const RecordLockPair*>(ch.lock_pair);
  // The shortcut that only asks who holds the region applies to the native routines alone; a
  // channel with its own pair always goes through that pair.
  const bool native = pair == nullptr || pair == &g_native_lock_pair;
  if (!keeps && native && fdt.op_lock_mode != 0 && !fdt.read_only && !fdt.file_locked &&
      fdt.file_kind != kKindDirectory && !fdt.device_directory) {
    if (fdt.op_lock_alone) return TransferGuard::kChecked;
    // 0 means nobody else holds the region, a positive answer means busy, and a negative one means
    // the query itself failed.
    const int32_t held = region_locked_elsewhere(fdt.fd, region_start, region_length(fdt));
    if (held == 0) return TransferGuard::kChecked;
    if (held > 0) {
      g_io_status |= kStatusFailBusy;
      g_record_busy = true;
    } else {
      g_io_status |= kStatusFailOs;
    }
    return TransferGuard::kFailed;
  }
  if (!(native ? g_native_lock_pair : *pair).lock(0)) {
    if (g_io_status & kStatusBusy) g_record_busy = true;
    return TransferGuard::kFailed;
  }
  return TransferGuard::kLocked;
}

int32_t unlock_record() {
  FileDescriptor& fdt = *g_cur_fdt;
  RecordLockEntry* e = g_cur_channel.lock_entry;
  if (e == nullptr || fdt.file_kind == kKindDirectory || fdt.device_directory || fdt.file_locked) return 1;
  // A deferred lock was never requested from the system, so dropping the note is the whole unlock.
  if (forget_deferred_lock(fdt, e->region_start)) return 1;
  if (lock_unlock_region(fdt.fd, e->region_start, region_length(fdt), true) != 0) {
    g_io_status |= kStatusFailBusy;
    return 0;
  }
  return 1;
}

namespace {

// The first entry of the chain from link on that holds the record of the
// descriptor.
RecordLockEntry* entry_from(RecordLockEntry* e, const FileDescriptor* owner, uint64_t record) {
  while (e != nullptr && (e->owner != owner || e->record != record)) e = e->hash_next;
  return e;
}

}  // namespace

RecordLockEntry* first_record_lock_entry(uint64_t record) {
  const FileDescriptor& fdt = *g_cur_fdt;
  // With an empty lock_list the table is not consulted, so stale entries of a reused descriptor
  // are never returned.
  if (fdt.lock_list == nullptr || s_chains.empty()) return nullptr;
  return entry_from(s_chains[chain_of(&fdt, record, s_chains.size())], &fdt, record);
}

// Needs e still indexed: unindexing clears hash_next, so a caller that frees entries must fetch
// the next one first.
RecordLockEntry* next_record_lock_entry(const RecordLockEntry* e) {
  return entry_from(e->hash_next, e->owner, e->record);
}

RecordLockEntry* channel_record_lock_entry(uint64_t record) {
  for (RecordLockEntry* e = first_record_lock_entry(record); e != nullptr; e = next_record_lock_entry(e))
    if (e->channel == g_channel_number) return e;
  return nullptr;
}

// Looks at other channels first, then lets go of the record the channel's last locking read held,
// and only then picks an entry: the channel's existing one, none, or a fresh one.
int32_t record_lock_conflict(uint64_t record, uint64_t region_start) {
  RecordLockEntry* mine = nullptr;
  // Only the two read operations may pass a removed record; any other request still meets the hold
  // of the other channel as a conflict.
  const bool removed = (g_io_op == kOpRead || g_io_op == kOpReadRecord) && removed_by_this_transaction(record);
  for (RecordLockEntry* e = first_record_lock_entry(record); e != nullptr; e = next_record_lock_entry(e)) {
    if (e->channel != g_channel_number) {
      if (removed) continue;
      if (g_prm_readonly && (g_access_flags & kAccessLockBits) == 0) return 2;
      return 0;
    }
    mine = e;
  }
  g_read_met_removed = removed ? 1 : 0;
  RecordLockEntry* cur = g_cur_channel.lock_entry;
  if (cur != nullptr && cur->channel != kFreeEntryChannel && (cur->bits & kHeldByRead)) {
    if (cur->record == record) {
      // The same record is being read with a lock again, so the release meant for the previous
      // hold is cancelled and the lock carries over.
      if (g_access_flags & kHeldByRead) g_access_flags &= ~kAccessReleaseAfter;
      return 1;
    }
    release_record_lock_entry(kHeldByRead);
    g_cur_channel.extract_held = 0;
    // The release the request asked for (of the record held before) is
    // done; left set it would let go of the lock a locking read of this
    // record is about to take, and another task could then read and
    // rewrite the record this channel holds.
    g_access_flags &= ~kAccessReleaseAfter;
  }
  // An entry kept for another reason, such as a transaction, is used again, so the channel does
  // not gain a second entry for the record.
  if (mine != nullptr) {
    g_cur_channel.lock_entry = mine;
    return 1;
  }
  if (removed) {
    // Another channel of the task removed it: read without a lock of its own.
    g_cur_channel.lock_entry = nullptr;
    return 1;
  }
  if (g_record_lock_free == nullptr && !alloc_record_lock_entries()) {
    raise_error(kErrMemory);
    g_cur_channel.lock_entry = nullptr;
    return 2;
  }
  // The entry is only borrowed: it stays at the head of the free list with its free channel
  // number, so a transfer that fails leaves nothing to undo.
  RecordLockEntry* e = g_record_lock_free;
  e->record = record;
  e->region_start = region_start;
  e->bits = 0;
  g_cur_channel.lock_entry = e;
  return 2;
}

bool removed_by_this_transaction(uint64_t record) {
  if ((g_journal_state & kTransactionBit) == 0) return false;
  for (const RecordLockEntry* e = first_record_lock_entry(record); e != nullptr; e = next_record_lock_entry(e))
    if (e->bits & kHeldForRemove) return true;
  return false;
}

// Only the bit is cleared and no region is unlocked: kHeldForRemove is still set, so the record
// must stay locked for other tasks.
void let_go_of_removed_record() {
  RecordLockEntry* e = g_cur_channel.lock_entry;
  if (e != nullptr && e->channel == g_channel_number && (e->bits & kHeldForRemove))
    e->bits = static_cast<uint16_t>(e->bits & ~kHeldByRead);
  g_cur_channel.extract_held = 0;
}

void add_record_lock_entry() {
  RecordLockEntry* e = g_cur_channel.lock_entry;
  if (e == nullptr) return;
  if (e->channel == kFreeEntryChannel) {
    // The prepared entry leaves the free list before it joins the lock
    // list (it is normally the head); left on it, it would be handed out
    // again while in use.
    FileDescriptor& fdt = *g_cur_fdt;
    // index_entry hashes by owner, so this is set first; lock_list is changed only afterwards, so
    // that a first entry still finds it empty.
    e->owner = &fdt;
    index_entry(e);
    RecordLockEntry** link = &g_record_lock_free;
    while (*link != nullptr && *link != e) link = &(*link)->next;
    if (*link == e) *link = e->next;
    e->channel = g_channel_number;
    e->next = fdt.lock_list;
    if (e->next != nullptr) e->next->back = &e->next;
    e->back = &fdt.lock_list;
    fdt.lock_list = e;
  }
  // Reasons add up in one entry: a locking read (1) followed by a write in a transaction (2)
  // leaves 3.
  e->bits |= static_cast<uint16_t>(g_access_flags & kAccessLockBits);
}

// Clears the given reasons and frees the entry only when none is left: 3 with bits 1 becomes 2 and
// the region stays locked. An entry that was merely prepared is left alone.
void release_record_lock_entry(uint16_t bits) {
  RecordLockEntry* e = g_cur_channel.lock_entry;
  if (e == nullptr || e->channel == kFreeEntryChannel) return;
  e->bits &= static_cast<uint16_t>(~bits);
  if (e->bits == 0) drop_if_empty(e);
  // Reading e after it was freed works because its memory stays in its chunk; the free channel
  // number tells that it went.
  g_cur_channel.lock_entry = e->channel == kFreeEntryChannel ? nullptr : e;
}

// Ends the channel's read hold. An entry also held for another reason stays on the list, and only
// the channel's pointer to it is cleared.
void release_current_record_lock() {
  RecordLockEntry* e = g_cur_channel.lock_entry;
  if (e == nullptr) return;
  if (e->bits & kHeldByRead) {
    if (!entry_listed(*g_cur_fdt, e)) {
      raise_error(kErrUnexpectedOs);
      g_cur_channel.lock_entry = nullptr;
      return;
    }
    // An entry left with no reason to be held gives its region back too.
    e->bits &= static_cast<uint16_t>(~kHeldByRead);
    drop_if_empty(e);
  }
  g_cur_channel.lock_entry = nullptr;
}

void release_channel_record_locks(uint16_t bits) {
  FileDescriptor& fdt = *g_cur_fdt;
  RecordLockEntry* e = fdt.lock_list;
  while (e != nullptr) {
    // Fetched now because drop_if_empty may move e to the free list and overwrite its next.
    RecordLockEntry* next = e->next;
    if (e->channel == g_channel_number) {
      e->bits &= static_cast<uint16_t>(~bits);
      drop_if_empty(e);
    }
    e = next;
  }
}

void release_record_lock_entries(const std::vector<RecordLockEntry*>& entries, uint16_t bits) {
  FileDescriptor& fdt = *g_cur_fdt;
  const bool native = &channel_lock_pair() == &g_native_lock_pair;
  const bool regionless = fdt.file_kind == kKindDirectory || fdt.device_directory || fdt.file_locked;
  // Runs can be merged only for native regions that really exist and have a length; other cases go
  // entry by entry, so that the channel's own unlock routine is used where it has one.
  if (!native || g_cur_channel.record_length == 0 || regionless) {
    for (RecordLockEntry* e : entries) {
      g_cur_channel.lock_entry = e;
      release_record_lock_entry(bits);
    }
    return;
  }
  const uint64_t length = region_length(fdt);
  std::vector<uint64_t> starts;
  starts.reserve(entries.size());
  for (RecordLockEntry* e : entries) {
    if (e->channel == kFreeEntryChannel) continue;
    e->bits &= static_cast<uint16_t>(~bits);
    if (e->bits != 0) continue;
    // Noted before free_entry, after which the entry may be handed out for another record.
    starts.push_back(e->region_start);
    if (g_cur_channel.lock_entry == e) g_cur_channel.lock_entry = nullptr;
    free_entry(e);
  }
  forget_deferred_locks(fdt, starts);
  std::sort(starts.begin(), starts.end());
  // Touching or overlapping regions join one run. With length 100 and starts 1000, 1100 and 1300,
  // the first run grows to 1200 and the second covers 1300 to 1400, so two calls are made. The
  // inner loop advances i.
  for (size_t i = 0; i < starts.size();) {
    const uint64_t from = starts[i];
    uint64_t to = from + length;
    while (++i < starts.size() && starts[i] <= to) to = std::max(to, starts[i] + length);
    // A failed run only sets the status; the remaining runs are still unlocked.
    if (lock_unlock_region(fdt.fd, from, to - from, true) != 0) g_io_status |= kStatusFailBusy;
  }
}

// Passes each entry through lock_entry, where the routines look for it, and puts the channel's own
// entry back at the end. Locks are requested without waiting.
static void for_every_entry(bool lock) {
  RecordLockEntry* saved = g_cur_channel.lock_entry;
  for (RecordLockEntry* e = g_cur_fdt->lock_list; e != nullptr; e = e->next) {
    g_cur_channel.lock_entry = e;
    if (lock)
      channel_lock_pair().lock(0);
    else
      channel_lock_pair().unlock();
  }
  g_cur_channel.lock_entry = saved;
}

void relock_all_records() { for_every_entry(true); }
// Entries and their bits stay in place, so relock_all_records can take the same regions again.
void unlock_all_records() { for_every_entry(false); }
