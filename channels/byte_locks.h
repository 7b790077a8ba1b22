// Byte-range locks between tasks: the file lock (a read cell per task and
// the write range of every other cell), the one-byte per-operation lock and
// the record regions. They sit far beyond any file's data and are Linux
// open-file-description locks, so they belong to the descriptor that took
// them (never to the process) and vanish only when that descriptor closes.
// Every lock the original took was exclusive; these are too, except on a
// file opened read-only, where Linux allows only a shared one.
#pragma once
#include <cstdint>

#include "channels/file_descriptor.h"

// Request types.
constexpr int16_t kLockRead = 1;
constexpr int16_t kLockWrite = 2;
constexpr int16_t kLockUnlock = 3;
// Shared even on a descriptor open for writing (readers of the per-operation
// lock).
constexpr int16_t kLockShared = 4;
constexpr int16_t kLockDowngrade = 127;
constexpr int16_t kLockFoundLocked = -1;

// A per-operation lock (the ISAM file lock too) is waited for at least this
// long, whatever PRM WAITLOCK says: it is held only for a request or a
// short pause after one, so a longer wait means its holder is stuck.
constexpr int32_t kOpLockLeastWaitSeconds = 2;

// Commands.
constexpr int32_t kLockCmdTest = 5;
constexpr int32_t kLockCmdSet = 6;
constexpr int32_t kLockCmdWait = 7;

constexpr uint64_t kFileLockOffset = 16;  // file-lock range: base + 16
constexpr uint64_t kOpLockOffset = 15;    // per-operation byte: base + 15
// Held by a task that waits to change the file, so that readers sharing the
// per-operation lock let it in instead of keeping it out for good.
constexpr uint64_t kWriterTurnOffset = 14;
constexpr uint32_t kFileLockCells = 3224;
constexpr uint64_t kIsamLockStart = 0x40000000ULL;
constexpr uint32_t kIsamLockCells = 0x3FFFFFFF;

struct LockRequest {
  int16_t type;
  int16_t whence;
  uint64_t start;
  uint32_t length;
  uint32_t spare;
};

extern LockRequest g_file_lock_request;
extern LockRequest g_op_lock_request;
extern LockRequest g_record_lock_request;
// Seconds a waiting lock call polls (PRM WAITLOCK while a waiting caller
// runs), -1 otherwise.
extern int32_t g_lock_wait_limit;

void init_lock_requests();
// What open and close tell the lock calls of a descriptor's access mode.
void remember_access_mode(int32_t fd, bool read_only);
void forget_access_mode(int32_t fd);

// Where a descriptor's file-lock range starts and how many cells it has.
uint64_t file_lock_start(const FileDescriptor& fdt);
uint32_t file_lock_cells(const FileDescriptor& fdt);

// 0, or -1 with g_os_error set. A request on the file-lock range of fdt goes
// through the cells; any other goes straight to lock_region_wait.
int32_t fcntl_lock(FileDescriptor& fdt, int32_t command, LockRequest& request);
int32_t lock_region_wait(int32_t fd, int32_t command, LockRequest& request);
// One lock or unlock call: 0, or 1 with g_os_error set (11 when another
// holder has the region).
int32_t lock_unlock_region(int32_t fd, uint64_t start, uint64_t length, bool unlock);
// Whether a lock held through another descriptor covers part of the region.
// -1 when the question cannot be asked.
int32_t region_locked_elsewhere(int32_t fd, uint64_t start, uint64_t length);

int32_t set_read_lock_range(FileDescriptor& fdt, int32_t command);
int32_t set_write_lock_range(FileDescriptor& fdt);
int32_t apply_read_file_lock(FileDescriptor& fdt, int32_t command);
int32_t apply_write_file_lock(FileDescriptor& fdt);
int32_t apply_exclusive_file_lock(FileDescriptor& fdt, int32_t command, bool unlock);

// 0 unlock, 1 exclusive, 2 shared. Returns 1, or 0 with the status set.
int32_t set_file_lock(FileDescriptor& fdt, int32_t mode);
// 1 exclusive, 2 shared, 5 release the per-operation and file locks.
int32_t file_lock_command(FileDescriptor& fdt, int32_t code);
// 0 release, 1 exclusive (shared on a read-only file), 2 shared.
int32_t lock_file_for_op(FileDescriptor& fdt, int32_t mode);
void release_file_locks(FileDescriptor& fdt);
