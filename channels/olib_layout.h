// The object-library file: programs kept as members of one file, found by
// CALL, LOAD and RUN while the library is open on a channel (OPT="OLIB").
// All numbers big-endian; every position is from the start of the file.
//
//   0-34   free (the builder writes a title line)
//   35     header kind: 0 or 15
//   36-49  free
//   50-51  "TA"
//   52-53  u16 header value (kept, not used)
//   54-57  u32 position of the directory
//   58-59  u16 size of the directory in bytes
//   directory: entries of 14 bytes sorted by name (unsigned bytes):
//       0-7  member name, upper case, blank-padded
//       8-11 u32 position of the member
//       12-13 u16 size of the member
//   member: a program file's bytes behind its 26-byte native header (what
//       SAVE writes after the header: extended header, program record,
//       text and name areas).
//
// A reader checks the header, the directory and each member against the
// file's size: a library is untrusted input like any program file.
#pragma once
#include <cstdint>

constexpr uint32_t kOlibHeaderAt = 35;
constexpr uint32_t kOlibHeaderBytes = 25;
constexpr uint32_t kOlibMarkAt = 15;       // "TA", within the header
constexpr uint32_t kOlibValueAt = 17;      // u16 header value
constexpr uint32_t kOlibDirectoryAt = 19;  // u32 position
constexpr uint32_t kOlibDirSizeAt = 23;    // u16 size
constexpr uint32_t kOlibEntryBytes = 14;
constexpr uint32_t kOlibNameBytes = 8;
constexpr uint32_t kOlibDataAt = kOlibHeaderAt + kOlibHeaderBytes;
constexpr uint32_t kProgramFileHeaderBytes = 26;  // the native header a PROGRAM file starts with
