// The OS file layer: paths, open/create, positioned reads and writes with
// retries, the small whole-file cache and text lines. Access routines never
// touch the operating system themselves. Failures set the status word
// g_io_status through errno_to_status (or a fixed value) and return a
// failure result; nothing here raises.
#pragma once
#include <cstddef>
#include <cstdint>

#include "channels/file_descriptor.h"

// The mode every file the system creates is asked for: the user's mask
// takes from it, so that data files, the journal and the logs alike can be
// shared by a group when the mask says so.
constexpr unsigned kNewFileMode = 0666;

struct DeviceRecord;

constexpr uint32_t kOsPathBytes = 392;
constexpr uint64_t kDefaultLockBase = 0x3FFFF356ULL;
constexpr uint64_t kNtfsPrefixLockBase = 0x7FFFFFFFFEFFF356ULL;
constexpr uint32_t kNativeHeaderBytes = 26;

// What the layer needs to know of a file system device. The device table
// belongs to the configuration; whoever owns it installs
// g_device_file_rules to describe a device. A descriptor without a device,
// or a device the hook does not describe, takes its name as a path relative
// to the process's directory.
struct DeviceFileRules {
  const char* directory = nullptr;  // the device's directory ("/" or "\" separated)
  uint32_t directory_length = 0;
  uint8_t subdir_width = 0;   // name sub-directories: 0 none, 1 means 3, else 2-9
  uint8_t prefix_search = 0;  // a PREFIX-search device
  uint8_t range_lock = 0;     // the range-lock flag: set = no range lock around transfers
  uint8_t printer = 0;        // class 1
  int16_t lock_option = 0;    // 'T': SORT/DIRECT records lock one byte below the base
  uint64_t lock_base = kDefaultLockBase;
};
using DeviceFileRulesHook = bool (*)(const DeviceRecord* device, DeviceFileRules* out);
extern DeviceFileRulesHook g_device_file_rules;
// The rules of a descriptor's device (defaults when none are known).
DeviceFileRules device_rules_of(const FileDescriptor& fdt);

extern char g_os_path[kOsPathBytes];
extern int32_t g_os_error;        // program-visible number of the last failure
extern uint32_t g_usr_position;   // where the name sub-directory starts in g_os_path
extern char g_current_dir[kFdtPathBytes];
extern uint32_t g_current_dir_len;  // 0: not cached
extern uint8_t g_assume_no_ntfs;

// Paths.
bool build_native_path(FileDescriptor& fdt, char* out);
bool retry_in_usr_directory(FileDescriptor& fdt);
int32_t check_file_name(char* name, int32_t length);
void file_id_from_name(const char* name, uint32_t length, uint8_t* out);
void set_fdt_full_path(FileDescriptor& fdt, const char* path);
bool full_path(const char* device_path, uint32_t length, char* out, uint32_t out_size);
const char* current_directory();
int32_t change_directory(const char* name, uint32_t length);
int32_t check_drive(int32_t n);
int32_t select_drive(int32_t n);
bool volume_is_ntfs(const char* path, uint32_t length);
uint8_t file_kind_code(uint32_t st_mode);
void star_to_hash(char* name, uint32_t length);
void hash_to_star_upper(char* name, uint32_t length);

// Open and close. native_open modes: 1 exclusive, 2 shared, 3 and 4 create.
// Return 1, or 0 with the status set.
int32_t native_open(FileDescriptor& fdt, int32_t mode);
int32_t open_file_path(FileDescriptor& fdt, const char* path, int32_t mode);
void close_file_path(FileDescriptor& fdt);
void close_os_file(FileDescriptor& fdt);
void close_isam_pair(FileDescriptor& fdt);
int32_t reopen_check(FileDescriptor& fdt);
int32_t delete_fdt_file(FileDescriptor& fdt);
int32_t rename_file(FileDescriptor& fdt);
int32_t rename_fdt_file(FileDescriptor& fdt);
int32_t truncate_to_header(FileDescriptor& fdt);
// Cuts the file back to size after a failed extension; the status is kept.
void cut_file_back(FileDescriptor& fdt, uint64_t size);
int32_t flush_file();
int64_t file_size(FileDescriptor& fdt);

// Set while a record moves that no lock of this task covers: only then is
// another task's lock on its bytes asked about.
extern uint8_t g_transfer_unguarded;

// Transfers on the current descriptor (g_cur_fdt).
int32_t seek_file(FileDescriptor& fdt, uint64_t position);
int32_t rewind_file();
int64_t read_at(uint64_t position, uint8_t* buffer, uint32_t count);
int64_t read_at_retry(uint64_t position, uint8_t* buffer, uint32_t count);
int64_t read_block_at(uint64_t position, uint8_t* buffer, uint32_t count);
// As read_at_retry, but bytes missing at the end of the file are
// corruption (kStatusFailCorrupt), not zeros: for what counters say exists.
int64_t read_whole_at(uint64_t position, uint8_t* buffer, uint32_t count);
int64_t write_at(uint64_t position, const uint8_t* bytes, uint32_t count);
// A part of a write: its offset within the write and its size.
struct WritePiece {
  uint32_t from, size;
};
// As write_at, but a mapped file takes the pieces given, one after the
// other in their order, and nothing else of the write (bytes it leaves
// out are those the file holds already): a kill between two leaves the
// ones before. Where the mapping cannot take them the write is a pwrite
// of all count bytes.
int64_t write_at_in_order(uint64_t position, const uint8_t* bytes, uint32_t count, const WritePiece* pieces,
                          uint32_t pieces_count);
int32_t read_text_line(FileDescriptor& fdt, uint8_t* buffer, int32_t max);
int32_t read_text_line_current(uint8_t* buffer, int32_t max);

// The whole-file cache of files up to 32767 bytes.
int32_t load_file_cache(FileDescriptor& fdt);
int32_t read_from_cache(uint32_t count, uint8_t* out, FileDescriptor& fdt, uint64_t position);
void write_to_cache(FileDescriptor& fdt, uint64_t position, const uint8_t* bytes, uint32_t count);
int32_t cache_read_line(FileDescriptor& fdt, uint8_t* out, int32_t max);
void drop_file_cache(FileDescriptor& fdt);

// Errors and pauses.
uint32_t errno_to_status();
uint32_t os_error_to_status(int32_t crt_error, const FileDescriptor* fdt);
int32_t set_errno_from_oserror(int32_t code);
void io_retry_pause();
void file_layer_control(int32_t code);
