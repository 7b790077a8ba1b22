// The members of I/O-trigger library directories that LOAD OPT="IOT" has
// loaded: programs with roles (kind 'D' device programs, others carried for
// the I/O-trigger program), published as _ZZIO$[2] and listed by PUB(2).
//
// A directory record of the library file "ZZIOT0" (key length at least 22,
// record length at least 47):
//   key 0-7 directory key, key 8-21 member name (both blank-padded)
//   data 0-7 directory key again, 8-21 member name (blank: skipped),
//   22-29, 30-37, 38-45 three fields, 46 kind letter
// _ZZIO$[2] holds 39 bytes per list entry in list order: the name, the
// three fields and the kind; a dropped entry is 39 blanks. Entries keep
// their places: a later load reuses dropped ones.
#pragma once
#include <cstdint>
#include <string>

// The built-in array _ZZIO$ (variable 5) and _ZZIO (6).
constexpr uint16_t kZzioStrings = 5;
constexpr uint16_t kZzioNumbers = 6;
constexpr uint32_t kDirectoryKeyBytes = 8;
constexpr uint32_t kMemberNameBytes = 14;
constexpr uint32_t kMemberFieldBytes = 8;
constexpr uint32_t kMemberListEntryBytes = 39;
constexpr uint32_t kIotMinKeyLength = 22;
constexpr uint32_t kIotMinRecordLength = 47;
constexpr char kDeviceProgramKind = 'D';

struct LibraryMember {
  uint16_t ordinal = 0;  // 1-based place in the list
  char key[kDirectoryKeyBytes] = {};
  uint8_t name_length = 0;  // 0: dropped
  char name[kMemberNameBytes] = {};
  char fields[3][kMemberFieldBytes] = {};
  char kind = 0;
};

// Reads the records of the directory key from the library open on the
// current channel. 0, 17 (key or record length too small), 13 (no member),
// 33 (no string space for the list), or the error of a failed read.
int32_t load_library_directory(const uint8_t* key, uint32_t length);
// Drops the live members of the directory key: 0, 46 (key over 8), 13;
// raises 0 while a member of the key serves an open device channel.
int32_t drop_library_member(const uint8_t* key, uint32_t length);
// The distinct directory keys of the live members in list order, 8
// characters each.
std::string list_loaded_library_members();
// Assigns the member list to _ZZIO$[2] and rebuilds the member index: 0 or
// 33.
int32_t build_library_member_list();
// The live member of that name (trailing blanks ignored), or null.
const LibraryMember* find_library_member(const uint8_t* name, uint32_t length);
// The live kind-'D' member of that name, or null.
const LibraryMember* find_device_program(const uint8_t* name, uint32_t length);
// The list entry with that ordinal (live or dropped), or null.
const LibraryMember* library_member_at(uint16_t ordinal);
