// The access routine of native files (INDEXED, SERIAL, SORT/DIRECT,
// PROGRAM, directories and other files read as bytes) and of MSORT files
// read through the compatible sort layer.
//
// The request, as the I/O statements prepare it:
//   g_io_op      the operation code (channel_layer.h and below);
//   g_io_status  cleared by the routine, the outcome on return;
//   g_io_buffer  [key: the channel's key_length bytes]
//                [u16 little-endian length n]
//                [n record bytes]
//     A write takes the key (SORT/DIRECT files, used with KEY=), the length
//     and the bytes; a write shorter than the record length is padded with
//     zero bytes, a longer one fails with kStatusRecordTooLarge. A read
//     leaves the key area as it was and sets the length to the bytes
//     delivered (SERIAL records without their size prefix; a key-only file
//     delivers the key without its trailing zero bytes). REMOVE (6) takes
//     the key only. KEY( / PKY( (9 / 16) and LKY( / FKY( (20 / 30) answer
//     with a key: the length word is the key length and the key follows it.
//     IND( (18) answers in the channel's position.
//   g_opt_key    KEY= given: the key area holds it;
//   g_opt_ind    IND= given: the record index is in the channel's position
//                (cleared once used);
//   g_opt_dom    a DOM= branch: a write of an existing key fails with
//                kStatusMissingKey instead of rewriting it;
//   g_opt_lock   OPT="LOCK" (cleared once used);
//   g_stmt_code  tells EXTRACT and PEXTRACT (lock the record), FIND (a
//                missing key leaves the channel's place), PREAD and
//                PEXTRACT (backward) and INITFILE (op 7 re-initialises).
// Operation 10 reads g_transfer_size bytes of the file's data into
// g_transfer_area; operation 15 saves the program image held there.
//
// A record that another task holds makes the request wait up to PRM
// WAITLOCK seconds and then fail with kStatusBusy; a record that another
// channel of this task holds fails at once with kStatusHeld.
#pragma once
#include <cstdint>

#include "channels/channel_layer.h"
#include "engine/internal_code.h"  // the statement codes the routine tells apart

// Operation codes the file statements and functions send besides those of
// channel_layer.h.
constexpr uint32_t kOpOpen = 1;
constexpr uint32_t kOpCreate = 7;
constexpr uint32_t kOpErase = 8;
constexpr uint32_t kOpTransferRead = 10;
constexpr uint32_t kOpReopen = 11;
constexpr uint32_t kOpRename = 12;
constexpr uint32_t kOpLock = 13;
constexpr uint32_t kOpUnlock = 14;
constexpr uint32_t kOpSaveProgram = 15;
constexpr uint32_t kOpRecordIndex = 18;
constexpr uint32_t kOpEncrypt = 19;
constexpr uint32_t kOpCloseKeep = 21;
constexpr uint32_t kOpInitfile = 23;
constexpr uint32_t kOpAddsort = 26;
constexpr uint32_t kOpRemsort = 27;
constexpr uint32_t kOpRefreshCounters = 28;
constexpr uint32_t kOpFixup = 31;  // no file work: it exists to be logged (FX)
constexpr uint32_t kOpReleaseLock = 32;

// The statement reads backward (PREAD, PEXTRACT), holds the record it
// reads (EXTRACT, PEXTRACT), or only looks for a key (FIND).
inline bool is_backward_statement(uint8_t s) {
  return s == kStmtPread || s == kStmtPreadRecord || s == kStmtPextract || s == kStmtPextractRecord;
}
inline bool is_extract_statement(uint8_t s) {
  return s == kStmtExtract || s == kStmtExtractRecord || s == kStmtPextract || s == kStmtPextractRecord;
}
inline bool is_find_statement(uint8_t s) { return s == kStmtFind || s == kStmtFindRecord; }

// Request state the I/O statements and program executors set (the two
// options are defined with the I/O statements).
extern uint8_t g_opt_lock;    // OPT="LOCK"
// Set while the journal capture reads what a change replaces: that read
// sees a record its transaction removed, which other reads do not.
extern uint8_t g_before_image_read;
extern uint8_t g_opt_append;  // OPT="APPEND" (TEXT files)
extern uint8_t* g_transfer_area;
extern uint32_t g_transfer_size;  // after a TEXT operation 10: the bytes read

// The values of the 12-byte save record that SAVE (operation 15) writes in
// front of the program image, and the 15-byte protection block that follows
// it in a protected program (null: none). The SAVE executor fills them.
struct ProgramSaveValues {
  uint16_t first;         // number of variable names
  uint32_t names_offset;  // of the variable-name area from the program record
  uint16_t flags;         // bits 15, 14 and 13: label, function and format areas present
  uint16_t second;        // length of the variable-name area
  const uint8_t* protection;
};
extern ProgramSaveValues g_program_save_values;
constexpr uint32_t kSaveRecordBytes = 12;
constexpr uint32_t kProtectionBlockBytes = 15;
// The 12-byte save record of the values above.
void build_program_save_record(uint8_t* rec);

// The ISAM layer installs its routine here; compat_msort_access reaches it
// through this pointer.
extern AccessRoutine g_isam_access;

// Performs g_io_op on the current channel; reports through g_io_status.
void native_access();
// The access routine of MSORT channels opened on compatible ISAM files.
void compat_msort_access();

// Releases what a request held: its record lock when asked, the
// per-operation lock; the status of the request is kept.
void finish_access_request();
// Before a REMOVE, the channel's next request: the record an EXTRACT holds
// is let go at its end. The REMOVE moves the channel to its key, and a hold
// kept would read the removed record's freed bytes as the held record.
void let_go_of_held_record_at_remove();
// Runs path(base_flags) for a request that reads or writes a record; a
// record that another task holds is waited for (PRM WAITLOCK) and the
// request tried again. Ends with finish_access_request().
void run_record_request(void (*path)(uint32_t), uint32_t base_flags);

// Opening: mode 1 exclusive, 2 shared. 1, or 0 with the status set.
int32_t native_open_create(int32_t mode);
int32_t open_native_file();
int32_t ensure_record_buffer();
int32_t native_initfile();
int32_t native_rename();
int32_t rewrite_program_name();
int32_t native_save_program();
int32_t native_encrypt();
