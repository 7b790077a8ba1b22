// The call layer between Btrieve channels (access kind 4) and the record
// manager library: its loading, one call for the current channel with the
// retry on busy statuses, the mapping of its statuses to the status word,
// the position blocks of the channels and the paths of Btrieve files.
#pragma once
#include <cstdint>

#include "btrv/btrv_api.h"

struct FileDescriptor;

// The library and its entry while loaded (null otherwise).
extern void* g_btrieve_library;
extern BtrcallEntry g_btrieve_entry;
// The key buffer every call is given, and two saves of it.
extern uint8_t g_cur_key_buf[kBtrvKeyBuffer];
extern uint8_t g_cur_key_buf2[kBtrvKeyBuffer];
extern uint8_t g_cur_key_buf3[kBtrvKeyBuffer];
// The data buffer of the calls and its length in and out.
constexpr uint32_t kBtrieveDataBytes = 8192;
extern uint8_t g_btrieve_data[kBtrieveDataBytes];
extern uint16_t g_btrieve_data_length;
// The pause between busy retries; unit tests put a shorter one.
extern void (*g_btrieve_pause)();
// How many calls a busy file or record is tried, a pause apart: PRM
// WAITLOCK's seconds, as a native file waits for a busy record (at least
// one call).
int btrieve_busy_calls();

// Loads libkbtrv.so from kbasic's own directory and checks that it answers
// the version call. 1 loaded, 0 not.
int load_btrieve();

int16_t btrv_call(uint16_t op, void* pos, void* data, uint16_t* length, void* key, int8_t key_num);
// One call for the current channel: its position block, g_btrieve_data,
// g_cur_key_buf and the key number in the channel's index_node. Busy
// statuses are tried again; the last status is returned.
int16_t btrieve_call(uint16_t op);
// Sets g_io_status (and g_os_error, errno) from a failed status.
void btrieve_status_flags(int16_t status);
bool btrieve_version_check();

// The position block of the current channel (null when none), a new one
// for it (false when memory ran out) and its release.
uint8_t* btrieve_position_block();
bool btrieve_new_position_block();
void btrieve_free_position_block();

// The operating-system path of the descriptor's Btrieve file into out
// (kBtrvKeyBuffer bytes). False: the name breaks the 8.3 rule, or the path
// does not fit the key buffer (status 0x40000008 set).
bool btrieve_build_path(FileDescriptor& fdt, char* out);

// The wrappers of single operations: 1 on status 0, else the status is
// mapped and 0 returned.
int32_t btrieve_wrap(uint16_t op);
