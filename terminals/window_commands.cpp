#include "terminals/window_commands.h"

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/errors.h"

uint8_t g_window_internal_option = 0;
uint8_t g_window_internal_command = 0;

void exec_window_command(int32_t internal) {
  (void)internal;
  // Not built yet: the statement reports the directive as not available.
  g_error_number = static_cast<uint16_t>(-1);
  g_io_status |= kStatusFailed | kStatusErrorNumber;
}
