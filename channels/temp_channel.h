// The temporary device record and file descriptor a shared-memory or socket
// channel owns: made by the OPEN of the channel, freed by its access
// routine's CLOSE. The channel block's device pointer is the record's
// address, so a routine finds its own fields from g_cur_device.
#pragma once
#include <cstdint>

#include "channels/file_descriptor.h"
#include "startup/device_table.h"

// Device classes of the special channels (on the descriptor and the record).
constexpr uint32_t kClassSocketChannel = 7;
constexpr uint32_t kClassShmemChannel = 8;

// The status of an option or operation a special channel does not take.
constexpr uint32_t kStatusRefused = kStatusFailed | kStatusUnwind;

constexpr uint32_t kShmemNameMax = 30;
constexpr uint32_t kSocketHostMax = 80;

struct SharedView;

struct TempChannel {
  DeviceRecord device;  // first: the channel's device pointer is this record
  FileDescriptor fdt;
  // Shared memory: the name, the view this process keeps of it and the
  // size asked for (the view's own size bounds every transfer).
  char shm_name[kShmemNameMax + 1];
  uint8_t shm_name_length;
  SharedView* view;
  uint32_t asked_size;
  // Socket: the peer and the connection, with the read-ahead buffer in
  // device.buffer (device.buffer_size bytes).
  char host[kSocketHostMax + 1];
  uint8_t host_length;
  uint16_t port;
  int32_t socket;
  uint16_t ahead_count;
  uint16_t ahead_next;
  // Bytes a failed read had taken, read again before the read-ahead.
  uint8_t* carry;
  uint32_t carry_count;
  uint32_t carry_next;
};

// A cleared record and descriptor of their own with an n-byte data buffer,
// made current (g_cur_device, g_cur_fdt); 0, or 32 when memory runs out.
int32_t alloc_temp_channel(uint32_t buffer_size, uint32_t device_class);
// Frees the current channel's temporary records and clears the working
// area's device and descriptor.
void free_temp_channel();
// The temporary record of the current channel, or null when it has none.
TempChannel* current_temp_channel();
// The start of a special channel's request: the status word cleared and
// the current channel's record, or null with the status set when there is
// none or the request carries an option the routine does not take.
TempChannel* begin_temp_request(bool refused);
