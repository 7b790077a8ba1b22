// Which request a channel operation becomes, by the statement that asks
// for it (kept apart: the statement codes and the access layer's own names
// for some of them do not meet in one file).
#pragma once
#include <cstdint>

// Reads (operations 4 and 5): FIND 9 ... EXTRACT RECORD 18.
uint16_t remote_read_request(uint8_t statement, uint32_t op);
// Writes (operation 3): 19 for WRITE RECORD, else 20.
uint16_t remote_write_request(uint8_t statement);
// OPEN (operation 1): 43 for ADD, else 7.
uint16_t remote_open_request(uint8_t statement);
bool statement_is_sort(uint8_t statement);
bool statement_is_symtab(uint8_t statement);
// PREAD, PREAD RECORD, PEXTRACT, PEXTRACT RECORD.
bool statement_reads_backward(uint8_t statement);
bool statement_is_extract(uint8_t statement);
// Whether OPEN is opening a DLINK channel's file (not the dictionary OPEN
// runs meanwhile on the system channel).
bool opening_dlink_channel();
