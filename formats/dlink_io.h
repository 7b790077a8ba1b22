// Requests of channels opened with DLINK on a kind "I" link: the channel
// works on the data file and on a sort file that holds the secondary keys
// of every data record, kept in step by every WRITE and REMOVE, and READ
// with SRT= goes through a secondary key.
//
// Sort-file entries are keyed records with an empty body. The key of an
// entry of secondary key k (1..254) is the byte k, the key value that block
// k of the link's key program gives for the record, then the record's
// identity: its primary key (the data file's key length), or for a data
// file without key its record position as exactly 6 decimal digits.
// Entries are zero-filled to the sort file's key length.
#pragma once
#include <cstdint>

// Performs the prepared request (g_io_op, g_stmt_code, the record buffer,
// KEY=, IND=, SRT=) on the current DLINK channel; reports through
// g_io_status like an access routine, a BASIC error of its own (1, 17, 41,
// 107) as kStatusErrorNumber with g_error_number.
void dlink_request();
