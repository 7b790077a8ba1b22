// The 26-byte header every native file starts with, the 11-byte header of
// SERIAL files, and the geometry and creation of native files. All header
// integers are big-endian.
#pragma once
#include <cstdint>

#include "channels/file_descriptor.h"

// Flags of the native access work area, cleared at each request.
extern uint32_t g_access_flags;
constexpr uint32_t kAccessLockBits = 0x7;
constexpr uint32_t kAccessRawFile = 0x10;
constexpr uint32_t kAccessReleaseAfter = 0x20;
constexpr uint32_t kAccessOpLockHeld = 0x40;
constexpr uint32_t kAccessBackward = 0x100;
constexpr uint32_t kAccessTransferArea = 0x200;
constexpr uint32_t kAccessReusedRecord = 0x400;
constexpr uint32_t kAccessFoundExactly = 0x800;
constexpr uint32_t kAccessLastKeySearch = 0x1000;
constexpr uint32_t kAccessFind = 0x2000;
constexpr uint32_t kAccessHeldWrite = 0x4000;
// A read that steps to the next or previous key: its record comes from the
// block cache, read a run of records at a time.
constexpr uint32_t kAccessReadAhead = 0x8000;

constexpr uint32_t kMaxRecordLength = 65000;
constexpr uint32_t kMaxKeyLength = 144;
constexpr uint32_t kMaxCapacity = 16777215;
constexpr uint32_t kSerialHeaderBytes = 11;
constexpr uint16_t kDefaultBlockSize = 512;

struct NativeFileHeader {
  uint8_t file_id[8];
  uint8_t file_type;
  uint8_t key_length;
  uint16_t record_length;
  uint32_t record_capacity;
  uint16_t block_size;
  uint32_t data_blocks;
};

struct SerialHeader {
  uint32_t slot_count;  // records plus one for the end marker
  uint32_t end_offset;  // data offset of the end marker
};

// Whether the header describes a native file of types 0, 1, 2 or 4.
bool native_header_acceptable(const NativeFileHeader& h);
// Decodes 26 bytes into the descriptor's header fields; false (fields
// untouched) when they do not describe a native file.
bool parse_native_header(FileDescriptor& fdt, const uint8_t* bytes);
NativeFileHeader decode_native_header(const uint8_t* bytes);
void native_write_header(const FileDescriptor& fdt, uint8_t* out);
// Writes the descriptor's header at offset 0 of the current file.
int32_t write_native_header();

bool parse_serial_header(const uint8_t* bytes, SerialHeader* out);
void build_serial_header(const SerialHeader& h, uint8_t* out);

// Kind 1: n is a block number; kind 2: a byte offset; else raw.
uint64_t native_file_offset(uint64_t n, int32_t kind);
// Byte offset of keyed record r of the current SORT/DIRECT file.
uint64_t keyed_record_offset(const FileDescriptor& fdt, uint64_t r);
void data_geometry(FileDescriptor& fdt);

// Creates the current descriptor's file with its empty structure (reinit:
// cut the open file back to its header instead). 1, or 0 with the status.
int32_t native_create(bool reinit);
int32_t zero_fill_new_file();
// Reads and checks the header of the current file; a header that is not a
// native one makes the file type 11.
int32_t open_native_header();
// The file type of a file named by path: 0-11, or -1 when it cannot be opened.
int32_t file_type_of_path(const char* path);
