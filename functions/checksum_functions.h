// Check values over the bytes of a string (CRC(, HSH(, LRC(, GAP() and the
// run-length compression of DCM( and UCM(.
//
// CompressedString, the form DCM( writes and UCM( reads (also used for
// compressed array elements): items, each a 16-bit big-endian header:
//   bit 15 set:   a literal, bits 0-14 its length n, then the n bytes;
//   bit 15 clear: a repeat of n (the header value) copies of the one byte
//                 that follows.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/value_cell.h"

ValueCell* fn_crc(ValueCell* top);  // slot 25: data$, start$ (empty when left out)
ValueCell* fn_hsh(ValueCell* top);  // slot 33: data$, start$
ValueCell* fn_lrc(ValueCell* top);  // slot 40
ValueCell* fn_gap(ValueCell* top);  // slot 31
ValueCell* fn_dcm(ValueCell* top);  // slot 116
ValueCell* fn_ucm(ValueCell* top);  // slot 117

// CRC-16/ARC (reflected polynomial 0xA001, no final XOR) from start.
uint16_t crc_bytes(const uint8_t* data, uint32_t length, uint16_t start);
// The rotating 16-bit hash of HSH( from start.
uint16_t hash16_update(const uint8_t* data, uint32_t length, uint16_t start);

// Results of the compression routines.
constexpr int32_t kCompressFull = -1;  // the output would pass the limit
// Appends the CompressedString of the bytes to out, which may not grow past
// limit bytes. 0, or kCompressFull.
int32_t compress_bytes(const uint8_t* data, uint32_t length, uint32_t limit, std::vector<uint8_t>* out);
// Appends the expansion of a CompressedString to out (at most limit bytes).
// 0, 20 for a malformed text, or kCompressFull.
int32_t expand_bytes(const uint8_t* data, uint32_t length, uint32_t limit, std::vector<uint8_t>* out);
