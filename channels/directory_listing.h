// Directories read as files: a channel opened on a directory (a disk's own
// directory, or any directory by name) returns one entry per READ:
//   byte 0  0x10 for a directory, 0x20 for anything else, plus 0x01 when
//           this task cannot write it
//   byte 1  0x01
//   then    the name with "#" shown as "*", zero-padded to 16 bytes at least
// The order is ".", "..", then the names sorted without regard to case
// (ties by their bytes); on a disk with name sub-directories, each
// sub-directory whose name has the sub-directory length (or is "USR") is
// followed by its own entries, "." and ".." left out. IND= n reads the
// entry of index n (from 0); the end of the listing is end of file.
//
// The listing lives in the channel's own block (aux_block holds it, the
// count of entries returned is walk_limit, the end is method_flag), so two
// channels on one directory walk it independently.
#pragma once
#include <cstdint>

#include "channels/channel_layer.h"

// mode 0 starts (or restarts) the listing of the current channel's
// directory; 1 makes the next entry current; 2 makes the entry at the
// channel's position (an IND= value) current. 1, or 0 with the status set
// (end of file at the end of the listing).
int32_t read_directory_entry(int32_t mode);
// Copies the current entry to buffer (at most count bytes); its length.
uint32_t copy_directory_entry(uint8_t* buffer, uint32_t count);
// READ and READ RECORD on a directory channel.
void directory_read_request();
// Frees the listing a channel holds (at CLOSE).
void release_directory_listing(ChannelBlock& ch);
