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
