// Temporary device records of shared-memory and socket channels.
#include "channels/temp_channel.h"

#include <new>

#include "channels/channel_layer.h"
#include "engine/error_numbers.h"

// Makes, finds and frees the single heap block holding a channel's device record and descriptor,
// which point to each other. Allocation publishes both through g_cur_device and g_cur_fdt; later
// requests recover the block from the device pointer. If either allocation fails, both are
// released and the globals stay unchanged.
int32_t alloc_temp_channel(uint32_t buffer_size, uint32_t device_class) {
  auto* t = new (std::nothrow) TempChannel{};
  uint8_t* buffer = buffer_size != 0 ? new (std::nothrow) uint8_t[buffer_size]() : nullptr;
  if (t == nullptr || (buffer_size != 0 && buffer == nullptr)) {
    delete t;
    delete[] buffer;
    return kErrRecordTooLarge;
  }
  clear_file_descriptor(t->fdt);
  t->device.in_use = 1;
  t->device.device_class = device_class;
  t->device.buffer = buffer;
  t->device.buffer_size = buffer_size;
  t->device.fdt = &t->fdt;
  t->fdt.in_use = 1;
  t->fdt.users = 1;
  t->fdt.device = &t->device;
  t->fdt.device_class = device_class;
  t->fdt.file_type = kTypeText;
  // Zero is a valid descriptor, so the cleared record needs -1 for "not connected".
  t->socket = -1;
  g_cur_device = &t->device;
  g_cur_fdt = &t->fdt;
  return 0;
}

TempChannel* current_temp_channel() {
  DeviceRecord* d = g_cur_device;
  if (d == nullptr || (d->device_class != kClassSocketChannel && d->device_class != kClassShmemChannel))
    return nullptr;
  // Valid only while device stays TempChannel's first member.
  return reinterpret_cast<TempChannel*>(d);
}

void free_temp_channel() {
  TempChannel* t = current_temp_channel();
  if (t == nullptr) return;
  // Only memory is freed here; socket_access closes the socket first, while the record still holds
  // its number.
  delete[] t->device.buffer;
  delete[] t->carry;
  delete t;
  g_cur_device = nullptr;
  g_cur_fdt = nullptr;
}

TempChannel* begin_temp_request(bool refused) {
  g_io_status = 0;
  TempChannel* t = current_temp_channel();
  if (t == nullptr)
    g_io_status = kStatusFailOs;
  else if (refused)
    g_io_status = kStatusRefused;
  return g_io_status == 0 ? t : nullptr;
}
