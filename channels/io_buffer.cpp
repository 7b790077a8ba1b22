/*
 * Owns the shared I/O buffer, grows it on demand, and places key answers in it behind the current
 * channel's key area.
 */
#include <cstdlib>
#include <cstring>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"

uint8_t* g_io_buffer = nullptr;
uint32_t g_io_buffer_size = 0;

int32_t grow_io_buffer(uint32_t n) {
  // Rounds to a multiple of 4 with at least two spare bytes: 10 gives 12, 11 gives 16.
  const uint64_t wanted = (static_cast<uint64_t>(n) + 5) & ~uint64_t{3};
  if (wanted <= g_io_buffer_size) return 0;
  if (wanted > UINT32_MAX) return 32;
  void* grown = std::realloc(g_io_buffer, static_cast<size_t>(wanted));
  if (grown == nullptr) return 32;
  g_io_buffer = static_cast<uint8_t*>(grown);
  g_io_buffer_size = static_cast<uint32_t>(wanted);
  return 0;
}

bool answer_channel_key(const uint8_t* key, uint32_t n) {
  const uint32_t K = g_cur_channel.key_length;
  // The 3 covers the two length bytes and the closing zero.
  if (grow_io_buffer(K + 3 + n) != 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return false;
  }
  put_le16(g_io_buffer + K, static_cast<uint16_t>(n));
  std::memmove(g_io_buffer + K + 2, key, n);
  g_io_buffer[K + 2 + n] = 0;
  return true;
}
