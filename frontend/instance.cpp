#include "frontend/instance.h"

#include <unistd.h>

#include <string>

#include "channels/channel_layer.h"
#include "engine/console_output.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "startup/session_stage.h"
#include "terminals/host_console.h"

namespace {

constexpr uint32_t kRecordBufferBytes = 40000;
constexpr int32_t kErrRecordTooLarge = 32;

const char kBanner[] = "\033CSKestrelmount Environment  Level 8.7.0\033LF\033CN";

}  // namespace

// Channel 0 is the task's terminal from the start.
void open_console_channel() {
  if (const int32_t err = channel_table_op(5)) throw_error(err);
  select_channel(kConsoleChannel | kNoChannelFlag);
  g_cur_channel.device = host_console_device();
  g_cur_channel.access = host_console_access;
  g_io_op = kOpDeviceOpen;
  g_io_status = 0;
  issue_channel_request();
  if (const int32_t err = channel_table_op(2)) throw_error(err);
}

void report_startup_error(int32_t number) {
  if (number == kErrZero) number = 0;
  const std::string text = "Error " + std::to_string(number) + " occurred during startup\r\n";
  if (write(2, text.data(), text.size()) < 0) {
    // Nowhere left to report it; the failed start-up still ends the process.
  }
}

int init_instance(int argc, char** argv) {
  (void)argc;
  (void)argv;
  host_console_start(0, 1);
  g_terminal_stage_hook = host_console_session_stage;
  try {
    if (grow_io_buffer(kRecordBufferBytes) != 0) throw_error(kErrRecordTooLarge);
    open_console_channel();
    console_write_text(kBanner);
    // No start program: the task begins at the console.
    g_line_number = 0;
    g_console_pending = 1;
  } catch (const BasicError& e) {
    report_startup_error(e.number);
    host_console_stop();
    return 0;
  }
  return 1;
}
