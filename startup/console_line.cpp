#include "startup/console_line.h"

#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/compile_statement.h"
#include "engine/console_output.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/program_text.h"
#include "engine/top_level.h"
#include "terminals/terminal_links.h"

namespace {

// One line from channel 0 with its surrounding blanks removed; false when
// the read failed (end of input, or an escape ended the wait).
bool read_console_line(std::string& line) {
  const int32_t previous = select_channel(kConsoleChannel);
  if (g_call_failed) throw_error(previous);
  g_io_op = kOpRead;
  g_io_status = 0;
  issue_channel_request();
  const bool ok = (g_io_status & kStatusFailed) == 0;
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

}  // namespace

const uint8_t* process_console_line() {
  std::string line;
  if (!read_console_line(line)) {
    pump_messages();
    if (g_escape_pending) {
      g_escape_pending = 0;
      g_escape_count = 0;
      escape_or_exception_prompt(0);
      return nullptr;
    }
    finish_task(0);  // end of input ends the task as RELEASE does
  }
  if (g_hotkey_pending) {
    // The hot key typed at READY CALLs its program. It is taken here, so
    // that a program that cannot be found does not come back at once.
    g_hotkey_pending = 0;
    uint32_t length = 0;
    const uint8_t* name = hotkey_program_name(&length);
    line = "CALL \"" + std::string(reinterpret_cast<const char*>(name), length) + "\"";
  }
  if (line.empty()) return nullptr;
  return enter_console_line(line);
}
