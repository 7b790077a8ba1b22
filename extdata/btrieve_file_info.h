// What the file-information functions learn of Btrieve files: the type of
// a file named by its path (FST( mode 1) and the FinRecord of a Btrieve
// MSORT channel (XFD( 3 and 5).
#pragma once
#include <cstdint>

struct FileDescriptor;

// 2 (SORT/DIRECT) or 6 (MSORT) for a Btrieve file, -1 for any other file
// or one that cannot be opened.
int32_t btrieve_file_type_by_name(const char* path);

// The current channel is a Btrieve MSORT channel.
bool btrieve_msort_channel();

// The FinRecord of the current Btrieve channel (big-endian numbers):
//   0 access kind  1 open-mode character  2 sort count  3 current key
//   4-6 "NNY"  7-11 zero  12-13 the page size  14-43 zero
//   then per sort a 39-byte key record: 0 key length, 1 part count, 2 zero,
//   3 the 20-character name, 23 "N" first sort / "Y" others, 24 "Y" with
//   duplicates, 25-38 zero; each followed by 8 bytes per part: field
//   number, position from 1 (2 bytes), length, "A"/"D", three zeros.
// Its length (0 empty).
uint32_t btrieve_build_fin(FileDescriptor& fdt, uint8_t* out);
