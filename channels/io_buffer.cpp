#include <cstdlib>

#include "channels/channel_layer.h"

uint8_t* g_io_buffer = nullptr;
uint32_t g_io_buffer_size = 0;

int32_t grow_io_buffer(uint32_t n) {
  const uint64_t wanted = (static_cast<uint64_t>(n) + 5) & ~uint64_t{3};
  if (wanted <= g_io_buffer_size) return 0;
  if (wanted > UINT32_MAX) return 32;
  void* grown = std::realloc(g_io_buffer, static_cast<size_t>(wanted));
  if (grown == nullptr) return 32;
  g_io_buffer = static_cast<uint8_t*>(grown);
  g_io_buffer_size = static_cast<uint32_t>(wanted);
  return 0;
}
