// The information records the channel functions hand to programs: the FIN
// record of an open file, the status record of a path, the description of
// a configured device, of a drive and of a channel's device, and the
// geometry numbers of files that have no native header. All numbers are
// big-endian; a time stamp is 6 bytes (see encode_file_timestamp).
//
// FIN record (build_fin_record), 85 bytes and the absolute path:
//   0 access kind            1 the descriptor's open_mode byte
//   2-5 zero                 6-9 inode number (low 32 bits)
//   10-34 zero               35-36 permission bits (low 12)
//   37-40 size (low 32)      41-44 zero
//   45-46 "NN"               47 "Y" read-only, else "N"
//   48 "N"                   49 "Y" while the file is LOCKed, else "N"
//   50-52 zero               53 status-change time (Linux keeps no
//   59 last access                creation time; it stands in)
//   65 last change           71-76 size (48 bits)
//   77-84 zero               85- the absolute path
//
// Device description of a channel's device (build_dsk_record):
//   0 kind (1 disk, 4 printer, 7 terminal or foreign server, 0 other)
//   1-2 the device's name    3-14 geometry (printers: width, lines,
//   buffer size - 4, page values, spool type, option byte, time-out;
//   terminals: rows, columns and the model's two id bytes; else zero)
//   15-42 zero               43- the device's directory or path
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "channels/file_descriptor.h"

struct DeviceRecord;

constexpr uint32_t kFinRecordBytes = 85;
constexpr uint32_t kPathInfoBytes = 118;
constexpr uint32_t kDiskInfoBytes = 172;
constexpr uint32_t kDeviceInfoBytes = 20;
constexpr uint32_t kDriveInfoBytes = 25;
constexpr uint32_t kDskRecordBytes = 43;

// Local date and time as year - 1900, month, day, hour, minute, second.
void encode_file_timestamp(uint8_t* out, time_t seconds);

// Each writes its record at out and returns the length.
int32_t build_fin_record(FileDescriptor& fdt, uint8_t* out);
// The 118-byte status record of a path; -1 when it cannot be examined.
int32_t build_path_info(const char* path, uint8_t* out);
// 172 (170) bytes for disks, 20 for other devices, 0 without a device;
// bytes 0-1 are the caller's.
int32_t build_device_info(uint8_t* out, const DeviceRecord* device);
int32_t drive_info(uint8_t* out);
int32_t build_dsk_record(const FileDescriptor* fdt, const DeviceRecord* device, uint8_t* out);

// The header values of a file without a native header (n: 6 key length,
// 1 record length, 2 capacity, 4 block size, 5 data blocks, 3 the size in
// bytes) and of a directory; -1 with the status set for any other n.
int64_t file_geometry_value(FileDescriptor& fdt, int32_t n);
int64_t directory_geometry_value(int32_t n);
