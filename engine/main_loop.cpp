// The main loop as far as the console needs it: the boundary takes pending
// escapes and console stops, reads a console line and runs it; the error
// re-entry reports the error and returns to READY.
#include "engine/main_loop.h"

#include <string>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/errors.h"
#include "engine/top_level.h"

uint16_t g_channel_number = 0;
uint16_t g_line_number = 0;
uint8_t g_console_mode = 0;
uint8_t g_console_pending = 0;
uint8_t g_escape_pending = 0;
uint8_t g_escape_count = 0;

namespace {

constexpr int32_t kErrSyntax = 20;

// One line from channel 0 with its surrounding blanks removed; false when
// the read failed (end of input, or an escape ended the wait).
bool read_console_line(std::string& line) {
  const int32_t previous = select_channel(kConsoleChannel);
  if (g_call_failed) throw_error(previous);
  g_io_op = kOpRead;
  g_io_status = 0;
  issue_channel_request();
  const bool ok = (g_io_status & kIoFailed) == 0;
  if (ok) {
    const uint8_t* record = g_io_buffer + g_cur_channel.key_length;
    const uint16_t n = load_le16(record);
    size_t begin = 0, end = n;
    while (begin < end && record[2 + begin] == ' ') ++begin;
    while (end > begin && record[2 + end - 1] == ' ') --end;
    line.assign(reinterpret_cast<const char*>(record + 2 + begin), end - begin);
  }
  select_channel(static_cast<uint32_t>(previous));
  return ok;
}

void take_pending_escape() {
  g_escape_pending = 0;
  g_escape_count = 0;
  escape_or_exception_prompt(0);
}

// The error path for a line typed at the console: no target is sought, the
// error is reported and the console takes over again.
void report_console_error() {
  pump_messages();
  const int16_t number = static_cast<int16_t>(g_error_number);
  if (number != kErrUnwindCalls) console_write_error_line(number);
  g_console_pending = 1;
}

}  // namespace

void execute_console_line(const uint8_t* text, size_t n) {
  (void)text;
  (void)n;
  raise_error(kErrSyntax);
}

void run_main_loop(int mode) {
  if (mode == kLoopError) report_console_error();
  for (;;) {
    pump_messages();
    if (g_escape_pending) take_pending_escape();
    if (g_console_pending) {
      g_console_pending = 0;
      write_ready_cycle(kStopPlain, nullptr, false);
    }
    std::string line;
    if (!read_console_line(line)) {
      pump_messages();
      if (g_escape_pending) continue;
      finish_task(0);  // end of input ends the task as RELEASE does
    }
    if (line.empty()) continue;
    g_line_number = 0;
    execute_console_line(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  }
}
