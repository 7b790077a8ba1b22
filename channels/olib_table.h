// The object-library table: one entry per library file open with OLIB,
// shared by every channel open on that file. The file's descriptor counts
// the library's channels (image_users) and points at its entry
// (image_entry); a library channel owns the directory (image_owner), so
// the closing of all channels passes it by.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channels/file_descriptor.h"

constexpr uint32_t kLibraryTableCapacity = 32;

struct ObjectLibrary {
  uint32_t directory_size = 0;
  uint16_t header_value = 0;
  uint16_t channel = 0;
  FileDescriptor* fdt = nullptr;
  uint8_t header_kind = 0;
  std::vector<uint8_t> directory;
};

extern std::vector<std::unique_ptr<ObjectLibrary>> g_library_table;

// The OLIB part of OPEN, on the current channel just opened as text: reads
// and checks the header and directory (or shares those of a library open
// on another channel) and marks the channel. 0, 17 for a file that is no
// library, 16 when the table is full.
int32_t open_object_library();
// The descriptor's last library channel has closed: its entry goes.
void drop_object_library(FileDescriptor* fdt);

// A program's bytes from the first open library that has a member of that
// name (upper case, at most 8 characters). False when none has; true with
// error set to 0, or 19 when the member lies outside its file.
bool read_library_member(const std::string& name, std::vector<uint8_t>* bytes, int32_t* error);
