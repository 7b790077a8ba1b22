// The channel layer as the interpreter sees it: the current channel, the
// request (operation code, record buffer, status word) and the calls that
// make a channel current. Every request goes: select the channel, set
// g_io_op, fill g_io_buffer, call issue_channel_request(), test g_io_status.
#pragma once
#include <cstdint>

#include "channels/io_status.h"

struct DeviceRecord;
struct FileDescriptor;
struct RecordLockEntry;

// An access routine performs g_io_op on the current channel and reports only
// through g_io_status; it never raises.
using AccessRoutine = void (*)();

constexpr uint32_t kKeyAreaBytes = 144;

// The working copy of a channel. Nothing outside the process sees its bytes,
// so it is a plain record; a non-null device marks it as holding a channel.
struct ChannelBlock {
  ChannelBlock* pool_link;
  uint8_t raw_records;
  uint8_t key_unpositioned;
  uint8_t method_flag;
  uint8_t extract_held;
  uint8_t position_by_index;
  uint8_t forward_key_saved;
  uint8_t backward_key_saved;
  uint8_t linked;
  uint8_t open_text;
  uint8_t open_dlink;
  uint8_t open_create;
  uint8_t open_data_file;
  uint8_t open_sort_file;
  uint8_t open_text_file;
  uint8_t reversed;
  uint8_t open_alias;
  uint8_t view_percent;
  uint8_t view_ampersand;
  uint8_t link_has_sorts;
  uint8_t link_index_file;
  uint8_t ext_active;
  uint8_t closing;
  uint8_t close_pending;  // CLOSE inside a transaction: closed when it ends
  uint8_t image_owner;    // an object library's channel: survives the closing of all channels
  uint8_t journal_excluded;
  uint8_t link_flags;
  uint8_t separator;
  uint8_t file_type;
  uint16_t link_number;
  uint16_t sort_number;
  uint8_t index_slot;
  uint8_t format_code_a;
  uint8_t format_code_b;
  uint8_t program_device;
  uint8_t linked_name_built;
  uint32_t key_length;
  uint32_t record_length;
  uint64_t index_node;
  uint32_t row_cursor;
  DeviceRecord* device;
  FileDescriptor* fdt;
  uint64_t position;
  uint64_t walk_limit;
  uint64_t byte_position;
  RecordLockEntry* lock_entry;
  uint8_t isam_flags[7];
  uint32_t btrieve_state;
  void* isam_file;
  void* aux_block;
  uint32_t server_cursor;
  AccessRoutine access;
  void* lock_pair;
  uint32_t odbc_words[3];
  uint8_t key_area1[kKeyAreaBytes];
  uint8_t key_area2[kKeyAreaBytes];
  uint8_t key_area3[kKeyAreaBytes];
};

// The current channel and the linked second file that travels with it.
extern ChannelBlock g_cur_channel;
extern ChannelBlock g_cur_channel_ext;
// Views of the working area's fields under the names the requests use.
extern DeviceRecord*& g_cur_device;
extern FileDescriptor*& g_cur_fdt;
extern AccessRoutine& g_cur_access;

// Channel numbers with a fixed role.
constexpr uint16_t kConsoleChannel = 0;
constexpr uint16_t kSystemChannel = 65534;
// select_channel: bit 16 of the argument asks for an empty working area; in
// the result it says that no channel was current.
constexpr uint32_t kNoChannelFlag = 0x10000;

// Operation codes the interpreter sends.
constexpr uint32_t kOpDeviceOpen = 0;
constexpr uint32_t kOpClose = 2;
constexpr uint32_t kOpWrite = 3;
constexpr uint32_t kOpRead = 4;
constexpr uint32_t kOpReadRecord = 5;
constexpr uint32_t kOpRemove = 6;
// The key functions: KEY( and PKY( step forward and back, LKY( and FKY(
// take the last and first key.
constexpr uint32_t kOpKeyStep = 9;
constexpr uint32_t kOpKeyStepBack = 16;
constexpr uint32_t kOpLastKey = 20;
constexpr uint32_t kOpFirstKey = 30;
constexpr uint32_t kOpReadKey = 24;
// The read of the record a change replaces, for the journal's and the
// transaction log's before-images (MSORT, KISAM and remote files).
constexpr uint32_t kOpBeforeImage = 29;
// Its KEY= marker when the key area holds the key (else the key is built
// from the record). On an ISAM read it asks for the record by its first
// sort's key whatever sort is current: a REMOVE in a transaction locks the
// record its before-image names.
constexpr uint8_t kIsamKeyGiven = 175;
constexpr uint32_t kOpWindowCommand = 25;

// The failure bit under its older name.
constexpr uint32_t kIoFailed = kStatusFailed;

extern uint32_t g_io_op;
extern uint32_t g_io_status;
// The shared record buffer: key area (the channel's key length), a u16
// little-endian record length, the record bytes.
extern uint8_t* g_io_buffer;
extern uint32_t g_io_buffer_size;
// Bits: 1 transaction log open, 2 transaction in progress, 8 journaling.
extern uint8_t g_journal_state;
// Set while LOG OPEN opens the transaction log and while the log is open:
// a descriptor opened meanwhile is marked (log_file) as the log's or as
// opened for transaction changes.
extern uint8_t g_opening_log_file;

// Saves the current channel (when one is current), makes channel n & 0xFFFF
// current and returns the previous number (bit 16 set when none was
// current). A channel that is not open: g_call_failed is set and 14 is
// returned for the caller to raise.
int32_t select_channel(uint32_t n);

// Operations on the table entry of g_channel_number: 1 load, 2 save and
// clear, 3 create, 4 delete, 5 initialise, 6 load ignoring the closing mark,
// 7 save and keep. Returns 0 or an error number for the caller to raise.
int32_t channel_table_op(int code);

// The BASIC error number of a failed status word: the first condition row
// that shares a bit with it decides; 103 when bit 30 is clear or no row
// matches. Busy and time-out give kErrZero (error 0 in its travelling form),
// a quiet unwind -1, the server-reported rows g_status_error_number.
int32_t status_to_error(uint32_t status);
// The error number a server or engine reported with the saved-error bits.
extern int32_t g_status_error_number;

// Performs the current request through the journal and transaction gate.
void channel_gate();

// Makes g_io_buffer at least (n + 5) rounded down to a multiple of 4 bytes.
// Returns 0, or 32 when memory runs out (the old buffer is kept).
int32_t grow_io_buffer(uint32_t n);
// The answer of a key function: behind the channel's key area the u16
// little-endian key length, the key and a NUL. False (status 0x200 set)
// when the buffer cannot grow.
bool answer_channel_key(const uint8_t* key, uint32_t n);

// Sends the prepared request of the current channel: through the gate while
// journaling or a transaction is active, else to the access routine.
inline void issue_channel_request() {
  if (g_journal_state != 0)
    channel_gate();
  else if (g_cur_access != nullptr)
    g_cur_access();
  else
    g_io_status |= kStatusFailed;
}

// Reads a record of the current channel (operation 5) under the statement
// code given, from a clear status; the statement's own code is put back.
// The request's status.
uint32_t read_record_as(uint8_t stmt_code);
