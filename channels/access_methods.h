// The access-method table that chooses a file's access routine by its
// descriptor's access kind and file type, the lock-routine pairs chosen by
// file type, and the closing of a descriptor's file through its own
// routine. The status-word mapping is declared with the channel layer.
#pragma once
#include <cstdint>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/record_locks.h"

// Access kinds (rows of the table).
constexpr uint8_t kAccessNative = 1;
constexpr uint8_t kAccessUnassigned = 2;
constexpr uint8_t kAccessCompatIsam = 3;
constexpr uint8_t kAccessBtrieve = 4;
constexpr uint8_t kAccessForeignTcp = 5;
constexpr uint8_t kAccessForeignOdbc = 6;
constexpr uint8_t kAccessDde = 7;

constexpr int kAccessRows = 7;      // row 0 unused
constexpr int kAccessColumns = 12;  // file types 0-11
extern const AccessRoutine g_access_methods[kAccessRows][kAccessColumns];

// The routine of an (access kind, file type) pair, or null for an empty
// cell or a pair outside the table.
AccessRoutine access_routine_for(uint32_t access_kind, uint32_t file_type);

// The routine of a file on the device: a file-server disk serves every file
// type through its own driver (an MSORT pair there is the server's, never a
// local one); other devices take the table's routine.
struct DeviceRecord;
AccessRoutine device_access_routine(const DeviceRecord* device, uint32_t access_kind, uint32_t file_type);

// The lock pair a channel of the file type uses.
extern const uint8_t g_lock_pair_by_type[kAccessColumns];
extern const RecordLockPair g_isam_lock_pair;
const RecordLockPair* lock_pair_for_type(uint32_t file_type);

// Closes the descriptor's operating-system file through its access routine
// (operation 2) and marks the descriptor free.
void close_fdt_file(FileDescriptor* fdt);

// The access routines of later layers; until they exist they refuse every
// request with a status the error table reports.
void btrieve_access();
void ffs_tcp_access();
void ffs_odbc_access();

// The ISAM layer's entry points (isam/): its access routine and record-lock
// pair, the finishing of an OPEN that found an ISAM index (1, or 0 with the
// status set), and the file-information record of an ISAM channel (its
// length; 0 when the channel has none).
void isam_access();
int32_t isam_lock_current_record(int32_t wait);
int32_t isam_unlock_current_record();
int32_t isam_attach_files();
uint32_t isam_build_fin(FileDescriptor& fdt, uint8_t* out);
// The ISAM kind of a file's first bytes: 7 KISAM, 6 MSORT (and the
// extended layout, also its data file named directly), -1 none. The data
// file is told by bytes 36-37, so a caller hands kIsamProbeBytes when the
// file has them.
constexpr uint32_t kIsamProbeBytes = 38;
int32_t isam_file_type_of_header(const uint8_t* bytes, uint32_t count);
// Whether a file named as an ISAM index has a data file beside it (".dat",
// or its name without the extension): such a file whose header fails its
// check is a damaged pair, never plain bytes.
bool isam_index_beside_data(const FileDescriptor& fdt);
