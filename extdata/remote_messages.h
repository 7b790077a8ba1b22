// Message transforms of the remote file-server protocol: trailing-zero
// packing, the scrambler of SECURE servers, and the mapping of a server's
// error number onto the channel status word. Layouts in remote_protocol.h.
#pragma once
#include <cstddef>
#include <cstdint>

// Packs a type-0 request of `length` bytes in place; the new length.
size_t pack_trailing_zeros(uint8_t* message, size_t length);
// Unpacks a type-4 reply held in `buffer` (header and body) in place: the
// whole reply's new length, or 0 when the zero count is malformed or the
// result would not fit `capacity`.
size_t unpack_trailing_zeros(uint8_t* buffer, size_t length, size_t capacity);

void build_scrambler_keys(uint32_t* table, uint8_t seed);
// XORs bytes 12 to the end of the message (never past it) with the row the
// sequence number selects; sets (0) or clears (1) the type's scrambled bit.
void scramble_message(uint8_t* message, size_t length, const uint32_t* table, uint16_t sequence, int unscramble);

// ORs bit 30 and the condition bit of a server error number into
// g_io_status (and the saved error number where the status carries one).
void remote_error_to_status(uint32_t server_error);
