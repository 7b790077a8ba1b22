// The access routine of files on remote disk devices: each channel
// operation becomes one request of the remote file-server protocol, and the
// reply is applied to the channel, the descriptor and the I/O buffer.
//
// Reply bodies the client reads (offsets from the body's start):
//   OPEN (7, 43): 0 u8 file type, 1 u32 record capacity, 5 u8 key length,
//     6 u16 record length, 8 u16 block size, 10 u32 data-block count.
//   Reads (9-18) and 69: the record bytes. Keys (21-24): the key bytes.
//   IND( (25): u48 record index. FID( (34), XFD( (36): the server's record,
//     into which the client writes the name (3-8), disk (19), rest (20-141).
//   50-52, 55, 61, 71: u32 value; 53: u32 journal value; 58: 44 bytes.
// A well-framed reply with a field out of range (a key longer than the key
// area, a record larger than the I/O buffer can grow to) fails with 103 and
// leaves the connection open.
#pragma once
#include <cstdint>

struct FileDescriptor;

// The record of the last FID( or XFD( request; its length is in
// g_remote_result_length (remote_request.h).
extern uint8_t g_remote_file_record[142];

void remote_access();
// Applies the reply in `reply` (header and body) of request `code`.
void remote_parse_reply(uint16_t code, FileDescriptor* fdt, const uint8_t* reply);
// The request of a DLINK channel on a remote disk, handed whole to the
// server (request 69), which keeps the channel's sort file in step.
void remote_format_io();
// SAVE of the current program into a PROGRAM file on the server.
void remote_write_program();
