#include "startup/console_line.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "engine/big_endian.h"
#include "engine/compile_statement.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/program_text.h"
#include "engine/step_markers.h"
#include "engine/top_level.h"
#include "startup/prm_options.h"
#include "startup/quit_confirmation.h"
#include "startup/task_id.h"
#include "statements/line_editor.h"
#include "terminals/host_console.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_links.h"

namespace {

constexpr size_t kRecallIndent = 6;

// One line from channel 0 with its surrounding blanks removed; false when
// the read failed (end of input, or an escape ended the wait).
bool read_console_line(std::string& line) {
  const int32_t previous = select_channel(kConsoleChannel);
  if (g_call_failed) throw_error(previous);
  g_io_op = kOpRead;
  g_io_status = 0;
  struct ConsoleLineScope {
    ConsoleLineScope() { g_reading_console_line = 1; }
    ~ConsoleLineScope() { g_reading_console_line = 0; }
  };
  {
    ConsoleLineScope reading;
    issue_channel_request();
  }
  // A terminal whose reads give up at once while an escape is pending
  // (a serial port) ends its line empty: that is the escape, not a line.
  const bool ok = (g_io_status & kStatusFailed) == 0 && !g_escape_pending;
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

// ">" before each console line, on a terminal: piped input is not echoed,
// so a prompt there would only run into the output.
void write_prompt() {
  if (!host_console_prompts()) return;
  std::string prompt;
  if (g_prm_switches[kPrmLongPrompt]) {
    // The name the program was loaded or last saved under (a CALLed
    // program stopped for editing: its own), as PGN gives it.
    const std::string name = running_program_name();
    if (!name.empty()) prompt = name + " ";
    prompt += std::to_string(g_error_number);
  }
  prompt += ">";
  const int32_t previous = select_channel(kConsoleChannel);
  if (g_call_failed) return;
  console_write_bytes(reinterpret_cast<const uint8_t*>(prompt.data()), prompt.size());
  select_channel(static_cast<uint32_t>(previous));
}

// The line to run when PRM DEBUG answered an interrupt at the console.
std::string debug_call_line() {
  uint32_t length = 0;
  const char* name = debug_program_name(&length);
  return "CALL \"" + std::string(name, length) + "\"";
}

// The apostrophe recall. A lone apostrophe opens the last line in the line
// editor, behind the six columns of a line number; the edited text is the
// line to handle, and an interrupt while editing drops it. Another line
// beginning with an apostrophe edits the program line it names.
bool recall_or_remember(std::string& line) {
  const bool recall_allowed = g_task_id[0] != 'G';
  if (line == "'" && recall_allowed) {
    if (g_console_recall.size() <= kRecallIndent) return false;
    std::string text = g_console_recall;
    if (!edit_line(text)) {
      g_escape_pending = 0;
      return false;
    }
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
      g_console_recall.clear();
      return false;
    }
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    line = text[0] == '\'' ? "EDIT " + text.substr(1) : text;
    return true;
  }
  g_console_recall = std::string(kRecallIndent, ' ') + line;
  if (line.size() > 1 && line[0] == '\'') line = "EDIT " + line.substr(1);
  return true;
}

// "@" and a letter: the operator's shortcuts. True when the shortcut only
// switched a setting, which leaves nothing to run: the prompt comes again
// (and shows the switch at once for "@P").
bool expand_shortcut(std::string& line) {
  if (line.size() != 2 || line[0] != '@') return false;
  switch (std::toupper(static_cast<unsigned char>(line[1]))) {
    case '@': line = "RUN \"**\""; return false;
    case 'I': line = "RUN \"QD\""; return false;
    case 'O': line = "RUN \"ZZ\""; return false;
    case 'Z': line = "WINDOW SELECT (\"0\")"; return false;
    case 'P': g_prm_switches[kPrmLongPrompt] ^= 1; publish_prm_switches(); return true;
    case 'T': g_prm_switches[kPrmUpper] ^= 1; publish_prm_switches(); return true;
    default: return false;
  }
}

// "n:text" adds text to the end of line n, then lists the line. Returns
// false when the line has no such form.
bool append_to_line(const std::string& line) {
  size_t at = 0;
  uint32_t number = 0;
  bool digits = false;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (c == ' ') continue;
    if (c < '0' || c > '9') break;
    digits = true;
    number = number * 10 + static_cast<uint32_t>(c - '0');
    if (number > kLastLineNumber - 1) throw_error(kErrLineNumber);
  }
  if (!digits || at >= line.size() || line[at] != ':' || number == 0) return false;
  if (current_image() != nullptr && current_image()[kHdrProtection] != 0) throw_error(kErrEncryption);
  const uint8_t* found = find_program_line(static_cast<uint16_t>(number));
  if (is_program_end(found) || stored_line_number(found) != number) throw_error(kErrLineNumber);
  const std::string joined = std::to_string(number) + " " + listed_line(found) + line.substr(at + 1);
  enter_console_line(joined);
  list_program_lines(static_cast<uint16_t>(number), static_cast<uint16_t>(number));
  return true;
}

}  // namespace

std::string g_console_recall;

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
  } else {
    write_prompt();
    if (!read_console_line(line)) {
      pump_messages();
      if (!g_escape_pending) end_of_console_input(normal_end_status());
      if (g_escape_count != 0 && confirm_quit() == 1) {
        line = debug_call_line();
      } else {
        g_escape_pending = 0;
        g_escape_count = 0;
        choose_resume_by_pointer();
        escape_or_exception_prompt(0);
        return nullptr;
      }
    }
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
  if (!counted && !recall_or_remember(line)) return nullptr;
  if (expand_shortcut(line)) return nullptr;
  if (line[0] == ';') return step_command(line, counted);
  if (append_to_line(line)) return nullptr;
  return enter_console_line(line);
}

void end_of_console_input(int exit_code) {
  // An error of the closing cannot stop the end: it is shown, and the
  // task still goes.
  try {
    close_task_files();
  } catch (const BasicError& e) {
    console_write_error_line(e.number);
  }
  finish_task(exit_code);
}
