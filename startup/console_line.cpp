#include "startup/console_line.h"

#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/compile_statement.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/program_text.h"
#include "engine/step_markers.h"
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

// The step command: ";" runs the stopped program's next statement and stops
// again; ";n" runs n statements so, stopping after each. With no program
// stopped at a statement it becomes RUN, which stops before the first line.
const uint8_t* step_command(const std::string& line, bool counted) {
  uint32_t steps = 1;
  size_t at = 1;
  while (at < line.size() && line[at] == ' ') ++at;
  if (at < line.size()) {
    steps = 0;
    for (; at < line.size(); ++at) {
      const char c = line[at];
      if (c == ' ') continue;
      if (c < '0' || c > '9') throw_error(kErrSyntax);
      steps = steps * 10 + static_cast<uint32_t>(c - '0');
      if (steps > 65535) throw_error(kErrRange);
    }
    if (steps == 0) throw_error(kErrRange);
  }
  if (!counted) set_step_count(static_cast<uint16_t>(steps - 1));
  g_trace_mode[kTraceStepMode] = kStepStopEach;
  // A NEXT that resumed its loop by pointer would run without a statement
  // end, and so without a stop.
  if (g_step_markers_set) remove_step_markers();
  g_resume_by_pointer = 0;
  if (!g_continue_pending) return enter_console_line("RUN");
  g_continue_pending = 0;
  g_console_mode = 0;
  g_console_pending = 0;
  g_code_ptr = nullptr;
  g_branch_pending = 1;
  return nullptr;
}

}  // namespace

const uint8_t* process_console_line() {
  // What a step or a skipped subroutine changed in the trace mode gives way
  // to the mode as set; only the step command stops after each statement.
  std::memcpy(g_trace_mode, g_trace_mode_set, kTraceModeBytes);
  g_trace_mode[kTraceStepMode] &= static_cast<uint8_t>(~kStepStopEach);
  std::string line;
  bool counted = false;
  const uint16_t steps_left = load_le16(g_trace_mode_set + kTraceStepCount);
  if (steps_left != 0) {
    // ";n" goes on by itself until its last step.
    set_step_count(static_cast<uint16_t>(steps_left - 1));
    line = ";";
    counted = true;
  } else if (!read_console_line(line)) {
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
  if (line[0] == ';') return step_command(line, counted);
  return enter_console_line(line);
}
