// The record-transfer statements (PRINT, WRITE, INPUT, READ, EXTRACT, FIND,
// their RECORD and P forms): one executor, stmt_io, sets the request up and
// walks the I/O list; output items become one record written in one request,
// a record read is spread over the input items.
#pragma once
#include <cstdint>
#include <string>

#include "engine/value_cell.h"
#include "startup/device_table.h"

// Item mode of the running statement.
enum IoItemMode : uint8_t {
  kIoModeRecord = 0,     // the RECORD forms: no separators
  kIoModeInput = 1,      // INPUT, INPUT EDT: one line per item
  kIoModeRead = 2,       // READ, EXTRACT, FIND, PREAD, PEXTRACT: fields
  kIoModePrint = 3,      // PRINT
  kIoModeWrite = 4,      // WRITE: each field followed by the separator
  kIoModeFieldEdit = 5,  // FINPUT, FPRINT
  kIoModeIolBuild = 7,   // the record of IOL( (built as WRITE, never written)
};
constexpr uint8_t kIoDirectionInput = 0;
constexpr uint8_t kIoDirectionOutput = 1;

// Item kinds: the code byte in front of the code pointer.
constexpr uint8_t kIoItem = 0xF0;
constexpr uint8_t kIoOutputItem = 0xF1;
constexpr uint8_t kIoSkipItem = 0xED;
constexpr uint8_t kIoVerifyList = 0xEF;
constexpr uint8_t kIoIolItem = 0xB6;
constexpr uint8_t kIoStatementEnd = 0xE7;
constexpr uint8_t kIoLineEnd = 0xF2;
constexpr uint8_t kIoFiller = 0xF8;


// Result of an interrupted terminal read: the statement ends quietly.
constexpr int32_t kIoInterrupted = 127;

// Per-statement state.
extern uint8_t g_io_item_mode;
extern uint8_t g_io_direction;
extern int32_t g_io_resume_count;
extern uint8_t g_io_more_input;
extern uint8_t g_io_last_item;
extern int32_t g_io_key_given;
// OPT= results: the native access routine reads the first two.
extern uint8_t g_opt_lock;
extern uint8_t g_opt_append;
extern uint8_t g_opt_socket;
extern uint8_t g_opt_socket_close;
extern uint8_t g_opt_signal;  // bit 1 SIGNAL=, bit 4 NOBLOCK
extern uint16_t g_key_length;
// KEY= longer than the channel's own key area (a DLINK channel's key of its
// sort file): the record placed behind that area would cut it, so the
// whole key is kept here too; empty otherwise. Every request key given
// goes through keep_request_key.
extern std::string g_long_request_key;
void keep_request_key(const uint8_t* key, uint32_t length);
// A statement interrupted by an escape runs again once it was handled.
extern uint8_t g_io_interrupted;
// An input statement ended on the hot key: the hot key's CALL returns to
// its start, and g_io_resume_count skips the requests it completed.
extern uint8_t g_io_hotkey_interrupted;

// The record being split into fields. remaining -1: used up.
struct IoInputCursor {
  uint8_t* position;
  int32_t remaining;
  uint8_t* field_start;
  uint16_t field_length;
};
extern IoInputCursor g_io_cursor;

// The executor of every record-transfer statement.
ValueCell* stmt_io(ValueCell* top);

// Walks the list and issues the requests; 0 or an error number (finished).
int32_t io_list_loop();
// One read request; with `read` set the record is spread over the items.
// 0, an error number, or 127 for an interrupted terminal read.
int32_t io_device_request(bool read);
// Continues the list inside the IOLIST line the value names (a line number
// or a negative label number); 0, 21, 45 or 34.
int32_t io_enter_iolist(const ValueCell& reference);
// At the end of an IOLIST line: back to the list that referenced it (1), or
// 0 when the statement's own list ended.
int io_leave_iolist();
// Pops the IOL= returns a failed statement left on the FIG stack.
void io_drop_iolist_returns();
// Advances the cursor to the next field: 0 found, 1 none, else the error of
// a new device request. whole_rest (a whole format): the rest of the record.
int32_t io_next_input_field(bool whole_rest = false);
// The whole-array reference at the code pointer: its array block and the
// index of its last element; 0 or 42.
int32_t lookup_array_operand(uint8_t** array, uint32_t* last_index);
// Ends the statement: 0 when it ended normally or the error was deferred;
// otherwise raises.
int32_t io_finish(int32_t code);
// An error of the item walk: 26 in READ, EXTRACT, FIND or one of their
// RECORD forms drops the current channel block unsaved (the channel keeps
// the position it had before the statement); after any other error the
// block is saved as the statement ends.
void io_error_drops_channel_block(int32_t error);

// Output records.
int32_t io_write_items();
int32_t io_build_record();

// Input records. pass_current_item: the item the walk stands at receives
// nothing (a device program's "X"); the items after it take their fields.
int32_t io_read_items(bool pass_current_item = false);
// The value just stored, pushed on top, against the verification list at
// the code pointer: 0, or 48 (or 21 for an answer naming no line).
int32_t io_verify_input(ValueCell* value);

// Helpers shared by the pieces.
// The device class of the current channel (the console is a terminal).
uint32_t io_device_class();
// The channel's file type, 0xFF when it has no file.
uint32_t io_file_type();
// A foreign server's text table keeps one line per element (asked of a
// text channel only).
bool is_foreign_text_table();
// The current record in the I/O buffer (behind the key area).
uint8_t* io_record_bytes();
uint16_t io_record_length();
// Sends the prepared request (g_io_op set) of the current channel.
void io_issue_request();
// TBL=: the n bytes at `bytes` translated in place through the statement's
// TABLE line; 0, or the error of a TBL= naming no TABLE line.
int32_t io_translate(uint8_t* bytes, uint32_t n);
// True when the code at p is a whole-array reference.
bool io_is_whole_array(const uint8_t* p);
// True when p, after fillers, is a statement or line end.
bool io_end_follows(const uint8_t* p);

// The record index an IND= value names: 0, 41 for a number that is not
// whole, or 20 for a string.
int32_t record_index_of(const ValueCell& v, int64_t* index);
