// Journaling and transactions: the two logs every file change can be
// recorded in (the shared journal of after-images and the task's own
// transaction log of before-images), the request gate that writes them, and
// the transactions that the transaction log makes undoable.
//
// Record layout shared by both logs (all integers big-endian):
//   0  u32  total length: header, body, file part and trailer
//   4  u16  channel current when written (65533 journal start, 65532 LOG OPEN)
//   6  2    type, two ASCII letters ("WR", "IN", "RM", "OP", "LO", "TB" ...)
//   8  u32  time of writing, seconds since 1970
//  12  u16  requesting channel (program channel of a system-channel record)
//  14  u32  run number of the journal (0 before journaling started)
//  18  n    body (type-specific)
//      m    file part (journal WR, IN and RM only): [format name 8], mode
//           letter, u16 record length, file name, u16 its length,
//           ["SORT-FILE=" name, u16 name length + 10]
//      2    line number of the statement that caused the record
//      k    name of that program, then 1 byte k
// Image bodies (WR, IN, RM): a 7-byte locator (kind 'V' index, 'U' position,
// 'T' key, 'W' held key; bit 7 of the kind: an OPT= text and its zero byte
// follow), then u16 (length + 2) and the first image (key, then record, for
// the keyed kinds), then for WR and RM u16 (length + 2) and the record as
// it stood before. Images lose their trailing zero bytes.
//
// The transaction log: an 80-byte header (kind 'r') and records without
// file parts; each record is followed by four 0xFF bytes that the next one
// overwrites, so the valid records end at the first such marker. Every
// rewind cuts the file there, so the marker is also the file's last bytes,
// but while a transaction runs: its file grows in steps ahead of its
// records, and holds zeros behind the marker (log_file_io.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/value_cell.h"
#include "isam/isam_key_description.h"

// g_journal_state bits.
// Releases, on its server, the transaction's locks of a channel on a remote
// disk (COMMIT and ROLLBACK); installed by the remote client when it first
// connects, null while no remote disk exists.
extern void (*g_remote_transaction_locks_hook)(uint16_t channel, DeviceRecord* device);

constexpr uint8_t kLogOpenBit = 1;
constexpr uint8_t kTransactionBit = 2;
constexpr uint8_t kJournalingBit = 8;

constexpr uint32_t kRecordHeaderBytes = 18;
constexpr uint32_t kLogHeaderBytes = 80;
constexpr uint32_t kMasterSlotBytes = 194;
constexpr uint32_t kLocatorBytes = 7;
// The transaction log's end marker: four 0xFF bytes after the last record.
constexpr uint32_t kEndMarkerBytes = 4;
constexpr uint16_t kJournalStartChannel = 65533;
constexpr uint16_t kLogOpenChannel = 65532;

// A per-log state record; the journal's kind is 'J', the transaction log's 'M'.
struct LogContext {
  uint32_t start_mark;
  uint32_t end_mark;
  uint32_t last_record;
  uint8_t kind;
  uint8_t active;
  uint32_t record_length;
  int fd;            // the log file, -1 when closed
  std::string path;  // the name the log file was opened under
  // A log held by a remote file server: its disk and the channel it is
  // open on there (fd stays -1); null for a local log.
  DeviceRecord* remote_device = nullptr;
  uint16_t remote_channel = 0;
};

// The log requests to a remote file server holding a journal or a
// transaction log; installed by the remote client when it first connects.
// Each returns false when the request failed (g_os_error holds why).
struct RemoteLogRequests {
  bool (*lock)(const LogContext& log, bool lock) = nullptr;  // 50, 51
  bool (*end)(const LogContext& log, uint64_t* end) = nullptr;  // 53
  bool (*write)(const LogContext& log, uint64_t at, const uint8_t* bytes, uint32_t count) = nullptr;  // 55
  bool (*read)(const LogContext& log, uint64_t at, uint8_t* bytes, uint32_t count) = nullptr;  // 54
  bool (*cut)(const LogContext& log, uint64_t at) = nullptr;  // 52
  void (*state)(const LogContext& log, uint8_t journal_state) = nullptr;  // 56
};
extern RemoteLogRequests g_remote_log_requests;

extern LogContext g_journal_context;
extern LogContext g_tlog_context;
// The log write_journal_record appends to.
extern LogContext* g_log_context;

// Set while journaling is started and not stopped (PRM JOURNALING).
// g_journaling itself is the PRM switch.
extern uint32_t g_journal_run_number;
// The journal path without extension ("Journal" or directory + "/Journal").
extern std::string g_journal_path;

// The record being built: the header, then the body from journal_body().
uint8_t* journal_body();
// Makes the record buffer at least twice the I/O buffer plus 25 bytes.
// 0, or non-zero when memory is exhausted.
int32_t grow_journal_buffer();
// Capacity of the body area.
uint32_t journal_body_capacity();

// Finishes the record whose body (length n) is in journal_body() (or at
// body, copied there) and appends it to the current log. The no-lock flag
// says the caller already holds the journal's lock. Failures go to
// journal_error; returns 0.
int32_t write_journal_record(uint32_t n, const char* type, const uint8_t* body, bool no_lock);
// Takes (waiting) or releases the journal's append lock on fd.
bool lock_journal_fd(int fd, bool lock);
// The append lock kept from the last record, let go now: before the
// journal's descriptor closes.
void let_go_of_kept_journal_lock();
// The shared lock on the journal's users byte that shows other tasks this
// one has it open (taken on every descriptor of the journal it opens).
bool hold_journal_users_byte(int fd);
// Type letters and channel of the record last built (for the error log).
void journal_record_identity(char* type, uint16_t* channel);
// Writes the current channel's file name at out; returns its length.
uint32_t journal_file_name(uint8_t* out);
// The name the logs give a file: as it was opened, or for a file on a
// remote file server its disk's name, ':' and the server's path.
std::string log_file_name(const FileDescriptor& f);
// The mode letter of the current channel as the file part and the OP
// records of open channels give it: 'L', 'c', 't' (LINK), 'D', 'd' (DLINK),
// else 'T', 'O', 'I' or 0; a linked channel whose link number is zero gets 0.
uint8_t channel_mode_letter();
// Writes the 8-character format name of the current channel's link at out
// (zeros when the channel has no link any more).
void journal_link_format_name(uint8_t* out);
// Set by the record formats, which own the link table: copies the format
// name of the link channel n is opened on to name8; false when it has none.
extern bool (*g_link_format_of_channel)(uint16_t channel, uint8_t* name8);
// Channel and requesting channel that the next record carries (the
// current channel and 0 unless a caller says otherwise).
extern uint16_t g_record_channel_override;
extern uint16_t g_record_requesting_channel;

// The gate: the current request with capture (channel_layer.h declares it).
// Operations 2 on TEXT files and 21: refused inside a transaction.
void close_unless_transaction();

// Set while ENCRYPT runs its own file steps (creating, copying into,
// erasing and renaming files): the gate passes them on uncaptured, and
// the operation 19 ENCRYPT sends after them writes its EN record.
extern uint8_t g_encrypt_file_step;

// Capture routines (one per file-changing operation).
void journal_write();
void journal_remove();
void journal_create();
void journal_erase();
void journal_reopen();
void journal_rename();
void journal_encrypt();
void journal_initfile();
void journal_addsort();
void journal_remsort();
void journal_fixup();
// Appends a sort's encoding (AS, CM, CT): its 20-character name, 'D' or
// 'U', the segment count and 8 bytes per segment (position, length, type,
// field); returns the length appended.
uint32_t encode_sort_definition(std::vector<uint8_t>& out, const IsamKeyDescription& sort);
// REMOVE of a held-back key at COMMIT: the key is in the I/O buffer.
void remove_with_before_image();
// OP records for every open channel into the current log.
void journal_open_channels();

// The 80-byte log header: kind 'J' a journal header ('a'), any other a
// transaction-log header ('r').
void build_master_log_header(uint8_t* out, uint8_t kind);
int32_t make_system_record(uint8_t* out);
// Master.Log: open (creating it), exclusively locked, header checked.
// 0, or 1 with the status set.
int32_t open_master_log();
void write_master_log_slot();
void clear_master_log_slot();
void close_master_log();

// The transaction list: one entry per write or remove inside a transaction.
int32_t alloc_transaction_tables();
// Notes the transaction-log record just written (position and length) for
// the record the current channel's lock entry holds. 0, or 1 with the
// status set.
int32_t note_transaction_change();
// A held-back REMOVE of the key in the I/O buffer on the current channel.
int32_t hold_back_remove(const uint8_t* key, uint32_t length);
// A successful write of the key cancels its held-back remove.
void cancel_held_back_remove(const uint8_t* key, uint32_t length);
// Whether a REMOVE of the task's transaction, on any of its channels, holds
// the key (given as the file's key area of `length` bytes) of the file back
// until COMMIT: the record is gone for the transaction's own reads. The
// files whose records the client cannot lock by number (remote disks) ask
// this by key.
bool key_removed_by_this_transaction(const FileDescriptor* fdt, const uint8_t* key, uint32_t length);
// Adds the file (both files of an ISAM pair) to those COMMIT syncs, before
// the transaction's first change to it is read or made: its maps take
// pages of the ordinary size from then on.
void note_transaction_file(const FileDescriptor& f);
// Notes the OP record just written inside the transaction, to be written
// again after the log is rewound.
void note_transaction_open();

// Undo of one WR or IN record body on the current channel; the status.
uint32_t undo_write(const uint8_t* body, uint32_t n);
uint32_t undo_insert(const uint8_t* body, uint32_t n);

// Transactions (the statement executors are thin wrappers). Each returns
// with nothing done under PRM NOTRANS 1.
void transaction_begin();
void transaction_commit();
// raise_at_end: the statement form raises the collected status's error.
void transaction_rollback(bool raise_at_end);

// LOG OPEN with its two cells (name and option), LOG CLOSE.
void log_open(const ValueCell* name, const ValueCell* option);
void log_open_bytes(const uint8_t* name, uint32_t length, const uint8_t* option, uint32_t option_length);
void log_close();
void open_default_transaction_log();
// Marks every file descriptor as opened before the log (LOG CLOSE).
void clear_fdt_transaction_marks();

// Undoes an unfinished transaction left in a log (a task killed inside
// one), read and cut where it is held (a local file or a remote server's).
// 0 when the log holds none or it was undone, else 65.
int32_t recover_transaction_log(const LogContext& log);

// Makes the end of the task roll back, close the log and stop journaling.
void install_journal_stage_hook();

// Journaling (started once per task).
int32_t init_journaling(const std::string& path);
void stop_journaling();
// Start-up: the journal path's checks before init_journaling (stop marker,
// header settings, creation); 1 started, 0 off, -1 failed to start.
int32_t start_journal_at(const std::string& path);
// Start-up with the journal on a remote file server's disk Dx (disk is
// its character x): name is the journal's name there, opened on channel
// 65533 and written through the server's journal requests. While the
// stop marker name + ".stop" exists there, journaling does not start
// (g_journaling cleared, 0); the size switch is the server's, which holds
// the journal's lock. 1 started, -2 the server has no such file, 0 failed
// to start.
int32_t start_remote_journal(uint8_t disk, const std::string& name);
bool journal_check_due();
void set_journal_check_time();
int32_t journal_check_switch(int32_t periodic);
// Records of the journal or the transaction log that could not be written
// (each left its error-log entry), and the error the last of them gave: a
// COMMIT whose transaction lost one fails with that error.
extern uint32_t g_log_records_lost;
extern int32_t g_log_lost_error;
int32_t switch_journal_file();
bool journal_stop_requested();
void journal_error(int32_t error, int32_t position);
std::string journal_numbered_path(uint32_t n);
std::string format_sequence_number(uint32_t n);
