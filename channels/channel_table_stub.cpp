// A one-entry channel table: channel 0, the task's terminal, is the only
// channel there is until the full table takes this file's place behind the
// same calls.
#include "channels/channel_layer.h"
#include "engine/errors.h"
#include "engine/main_loop.h"

ChannelBlock g_cur_channel{};
ChannelBlock g_cur_channel_ext{};
DeviceRecord*& g_cur_device = g_cur_channel.device;
FileDescriptor*& g_cur_fdt = g_cur_channel.fdt;
AccessRoutine& g_cur_access = g_cur_channel.access;

uint32_t g_io_op = 0;
uint32_t g_io_status = 0;
uint8_t g_journal_state = 0;

namespace {
ChannelBlock s_console_block{};
bool s_table_ready = false;

// Error numbers of the table operations.
constexpr int32_t kErrUsage = 14;     // no such channel, or it is closing
constexpr int32_t kErrCapacity = 16;  // the table cannot take another entry
}  // namespace

int32_t channel_table_op(int code) {
  const bool console = s_table_ready && g_channel_number == kConsoleChannel;
  switch (code) {
    case 1:
    case 6:
      if (!console || (code == 1 && s_console_block.closing)) return kErrUsage;
      g_cur_channel = s_console_block;
      return 0;
    case 2:
    case 7:
      if (!console) return kErrCapacity;
      s_console_block = g_cur_channel;
      s_console_block.pool_link = nullptr;
      if (code == 2) g_cur_channel = ChannelBlock{};
      return 0;
    case 3:
      return console ? kErrUsage : kErrCapacity;
    case 4:
      g_cur_channel = ChannelBlock{};
      g_cur_channel_ext = ChannelBlock{};
      if (!console) return kErrUsage;
      s_console_block = ChannelBlock{};
      return 0;
    case 5:
      s_console_block = ChannelBlock{};
      g_cur_channel = ChannelBlock{};
      g_cur_channel_ext = ChannelBlock{};
      s_table_ready = true;
      return 0;
    default:
      return kErrUsage;
  }
}

int32_t select_channel(uint32_t n) {
  g_call_failed = 0;
  int32_t previous = g_channel_number;
  if (g_cur_channel.device != nullptr)
    channel_table_op(2);
  else
    previous |= static_cast<int32_t>(kNoChannelFlag);
  g_channel_number = static_cast<uint16_t>(n & 0xFFFF);
  if (n & kNoChannelFlag) {
    g_cur_channel = ChannelBlock{};
    return previous;
  }
  const int32_t err = channel_table_op(1);
  if (err != 0) {
    g_call_failed = 1;
    return err;
  }
  return previous;
}
