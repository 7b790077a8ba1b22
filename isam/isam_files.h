// The ISAM file level: the two files of a pair (the descriptor's fd is the
// index, fd2 the data), positioned transfers with retries, the lock regions
// tasks share a pair through, and the file-information record.
//
// Lock regions (OFD locks, length 1 unless said):
//   index 0x7FFFFFFF  the file lock that brackets each engine operation
//   index 0x40000000  the open mode: shared (read lock) while a task has the
//                     pair open, exclusive (write lock) for ERASE, RENAME,
//                     INITFILE, ADDSORT, REMSORT and LOCK
//   data  0x40000000 + (n-1) x (L+1)   record n (EXTRACT; kind 191
//                                      0x40000000 + the slot's offset)
//   data  0x40000000, to the end of the lock space: every record (LOCK)
#pragma once
#include <cstdint>

struct FileDescriptor;
struct IsamOpenFile;

constexpr uint64_t kIsamFileLockRegion = 0x7FFFFFFFULL;
constexpr uint64_t kIsamOpenModeRegion = 0x40000000ULL;
constexpr uint64_t kIsamRecordRegion = 0x40000000ULL;

// Selector 0 the index file, 1 the data file of the engine's current files
// (isam_current_files), any other an open handle.
// The count moved; a short transfer sets g_isam_errno 110, a failure -1
// with the operating-system number in g_isam_errno.
int64_t pread_retry(uint64_t position, uint8_t* buffer, uint32_t count, int32_t selector);
int64_t pwrite_retry(uint64_t position, const uint8_t* buffer, uint32_t count, int32_t selector);
// The bytes the file of the selector holds, as the transfers above see
// them; -1 when it cannot be asked.
int64_t isam_file_bytes(int32_t selector);

// Opens the pair of the descriptor: 1 exclusive, 2 shared, 3 create (both
// files made new; an existing one gives 12). 1, or 0 with the status set.
int32_t isam_open_files(FileDescriptor& fdt, int32_t mode);
// Finishes an OPEN whose index the native open found: opens the data file
// and takes the shared open mode. 1, or 0 with the status set.
int32_t isam_attach_files();

// The open-mode region: 1 exclusive, 2 shared, 5 release. 0 or 1 (refused,
// status busy).
int32_t isam_open_mode_lock(FileDescriptor& fdt, int32_t mode);
// The file lock: 1 read, 2 write (waiting), 3 release. 0 or 1.
int32_t isam_file_lock(FileDescriptor& fdt, int32_t mode);
// The file lock held, exclusive, across several requests of one change (a
// capture's before-image read and its write): the requests in between
// neither take it nor let it go. Holds nest. 0 or 1 (not taken, status set).
int32_t isam_hold_file_lock(FileDescriptor& fdt);
void isam_let_go_file_lock(FileDescriptor& fdt);
// A request that waits for another task's record under a held lock lets it
// go for the wait (take_again false) and takes it again before it starts
// over (true); without a held lock nothing. 0 or 1 (not taken again).
int32_t isam_wait_out_file_lock(FileDescriptor& fdt, bool take_again);
// A record region of the current channel's lock entry: 1 read lock, 2 by
// the open mode, 4 unlock, 5 every record by the open mode, 6 unlock every
// record, 3 and 7 test; +0x10 waits up to PRM WAITLOCK. 0 done, 1 refused,
// -1 a test found it held.
int32_t isam_record_lock(FileDescriptor& fdt, int32_t mode);
uint64_t isam_record_region(const FileDescriptor& fdt, uint32_t record);
// Another task holds record's region (test only).
bool isam_record_held_elsewhere(FileDescriptor& fdt, uint32_t record);

// ERASE and RENAME of the current descriptor's pair (status set on failure).
int32_t isam_erase();
int32_t isam_rename();
// Before the engine's open file closes: files grown ahead (zero bytes past
// the header's highest node, or past its highest record) are cut back to
// them when no other channel or task has the pair open, so that a pair at
// rest is exactly as long as its header says.
void isam_trim_files(FileDescriptor& fdt, IsamOpenFile& f);
// Closes the engine's open file and both files of the pair.
void isam_close_pair(FileDescriptor& fdt);

// The FinRecord of the current channel into out; its length (0 failed).
uint32_t isam_build_fin(FileDescriptor& fdt, uint8_t* out);
// One key record of a FinRecord and its parts (the layout of
// isam_file_info.cpp); first_unique: the first key shows no duplicates
// whatever its flags. Its length.
struct IsamKeyDescription;
uint32_t isam_fin_key_record(const IsamKeyDescription& d, bool first, bool first_unique, uint8_t* out);
// The companion data file of an index path ("X.IDX" -> "X.dat"; kind 191
// and creations under PRM COBOL "X"), found case-insensitively when the
// exact name is missing. False: too long, or no extension to strip.
bool isam_data_path(const FileDescriptor& fdt, const char* index_path, char* out, uint32_t size, bool existing);
// The descriptor serves a kind-191 pair (a compatible-ISAM MSORT file).
bool isam_is_compat(const FileDescriptor& fdt);
