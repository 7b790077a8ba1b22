/*
 * Finds a write request's bytes in place: the caller gets a pointer into g_io_buffer, not a copy.
 */
#include "terminals/output_record.h"

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/big_endian.h"

bool output_record(const uint8_t** bytes, size_t* length) {
  const uint32_t key = g_cur_channel.key_length;
  // The 64-bit sum keeps a huge key length from wrapping to a small one.
  if (g_io_buffer == nullptr || static_cast<uint64_t>(key) + 2 > g_io_buffer_size) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return false;
  }
  const size_t n = load_le16(g_io_buffer + key);
  // Key length 4 and count 10 need 16 bytes.
  if (key + 2 + n > g_io_buffer_size) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return false;
  }
  *bytes = g_io_buffer + key + 2;
  *length = n;
  return true;
}
