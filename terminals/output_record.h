// The bytes a write request hands a device driver: the I/O buffer holds the
// channel's key, a 16-bit little-endian count, then the bytes.
#pragma once
#include <cstddef>
#include <cstdint>

// The request's bytes; false (status 32 set) when the count runs past the
// buffer.
bool output_record(const uint8_t** bytes, size_t* length);
