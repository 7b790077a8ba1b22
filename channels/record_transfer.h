// Record reads and writes of INDEXED, SERIAL, SORT/DIRECT and PROGRAM
// files and of raw channels: which record a request means, the record
// locks, the bytes moved and the channel's place left for the next request.
#pragma once
#include <cstdint>

// Operation 3 (write 1) and the reads 4, 5 and 10 (write 0); the status
// word carries the outcome.
void native_keyed_io(int32_t write);
// Moves count bytes of one record between the I/O buffer (or the transfer
// area) and the file. Returns the bytes moved, or -1 (status set).
int64_t native_record_transfer(uint32_t count, uint64_t record, int32_t write);
// The size of the wanted SERIAL record (prefix included; 0 when there is
// none). Record -2 is the end marker, where a write appends.
uint32_t serial_find_record(int64_t record);

// Set when a transfer met a record that another task holds; native_access
// then waits for it and repeats the request.
extern bool g_record_busy;

// The key requests both keyed layouts answer alike. answer_stepped_key puts
// the key a KEY( or PKY( step found in the I/O buffer and saves it for the
// next READ that way; keyed_first_last_key answers FKY( (30) or LKY( (20)
// through the layout's step routine, leaving the channel's place as it was.
int32_t answer_stepped_key(const uint8_t* key, uint32_t K, bool backward);
int32_t keyed_first_last_key(uint32_t op, int32_t (*step)(uint32_t));
// After a keyed transfer: the keys KEY( and PKY( saved, and the unpositioned
// mark, are spent. False when the request met a busy record (nothing moves).
bool step_past_saved_keys();
