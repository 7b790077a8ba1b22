// The file descriptor: one per open file, shared by every channel on it and
// kept on the reuse list after the last channel closes. Nothing outside the
// process sees its bytes, so it is a plain record.
#pragma once
#include <cstdint>

struct BlockCache;
struct DeviceRecord;
struct RecordLockEntry;

// file_kind codes.
constexpr uint8_t kKindDirectory = 10;
constexpr uint8_t kKindRegular = 11;
constexpr uint8_t kKindCharDevice = 65;
constexpr uint8_t kKindOther = 79;

// file_type codes (columns of the access-method table).
constexpr uint8_t kTypeIndexed = 0;
constexpr uint8_t kTypeSerial = 1;
constexpr uint8_t kTypeSortDirect = 2;
constexpr uint8_t kTypeText = 3;
constexpr uint8_t kTypeProgram = 4;
constexpr uint8_t kTypeMsort = 6;
constexpr uint8_t kTypeKisam = 7;
constexpr uint8_t kTypeDirectory = 10;
constexpr uint8_t kTypeOther = 11;

// os_file_open values.
constexpr uint8_t kOsExclusive = 1;
constexpr uint8_t kOsShared = 2;
constexpr uint8_t kOsLocksDropped = 5;

constexpr uint32_t kFdtNameBytes = 65;
constexpr uint32_t kFdtPathBytes = 194;
constexpr uint32_t kFileIdBytes = 8;
constexpr uint32_t kIndexWorkBytes = 32;

struct FileDescriptor {
  uint8_t in_use;
  uint8_t add_counted;
  uint8_t release_flag;  // cleared when the descriptor is released
  uint8_t init_index;
  uint8_t device_owned;
  uint8_t device_directory;
  uint8_t kept_open;
  uint8_t reclaimed;
  uint32_t file_locked;
  uint32_t device_class;
  uint32_t index;
  int32_t users;
  uint16_t image_users;
  uint16_t lock_channel;
  DeviceRecord* device;
  FileDescriptor* next;
  void* image_entry;
  uint8_t os_file_open;
  uint8_t file_lock_mode;
  uint8_t op_lock_mode;
  uint8_t lock_cells_held;  // bit 0 the read cell, bit 1 the write range
  uint8_t subdir_state;
  uint8_t file_kind;
  uint8_t read_only;
  uint32_t reopen_count;
  int32_t fd;
  int32_t fd2;
  uint16_t reopen_marker;
  uint8_t* cache;
  int32_t cache_size;
  int32_t cache_position;
  uint8_t name_length;
  char name[kFdtNameBytes];
  char new_name[kFdtNameBytes];
  uint8_t file_id[kFileIdBytes];
  char full_path[kFdtPathBytes];
  uint8_t access_kind;
  uint8_t file_type;
  uint8_t open_mode;
  uint8_t key_length;
  uint8_t node_code;
  uint8_t closed_cleanly;
  uint32_t record_length;
  uint16_t block_size;
  uint8_t log_file;
  uint32_t record_capacity;
  uint64_t records_allocated;
  uint64_t free_record_head;
  uint64_t free_block_head;
  uint64_t root_offset;
  uint32_t next_index_block;
  uint32_t data_blocks;
  uint32_t index_blocks;
  uint32_t records_in_use;
  uint64_t lock_base;
  int16_t lock_option;
  uint8_t index_work[kIndexWorkBytes];
  RecordLockEntry* lock_list;
  uint32_t engine_word;
  uint8_t written_since_sync;  // CLOSE syncs only a file this task wrote
  BlockCache* block_cache;     // keyed files: channels/block_cache.h
  uint8_t op_lock_alone;       // no other task had the file open at the request's start
  uint8_t op_lock_kept;        // the per-operation lock stays between requests (kept_op_locks.h)
  uint8_t op_lock_shared;      // the per-operation lock held is a reader's, shared
  uint8_t record_locks_deferred;  // may have record locks waiting for the kernel (kept_op_locks.h)
  int64_t op_alone_checked_at;  // microseconds of the steady clock (kept_op_locks.h)
};

void drop_block_cache(FileDescriptor& fdt);
void release_kept_op_lock(FileDescriptor& fdt);

// Zeroes a descriptor except its table number and marks its files closed.
inline void clear_file_descriptor(FileDescriptor& fdt) {
  const uint32_t keep = fdt.index;
  drop_block_cache(fdt);
  release_kept_op_lock(fdt);
  fdt = FileDescriptor{};
  fdt.index = keep;
  fdt.fd = -1;
  fdt.fd2 = -1;
  fdt.cache_position = -1;
}
