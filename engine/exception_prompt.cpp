// The escape and exception prompt on row 22 of the terminal, and the start
// of the configured exception program.
#include <cstring>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/os_file.h"
#include "engine/call_frames.h"
#include "engine/program_image.h"
#include "engine/step_markers.h"
#include "engine/console_output.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "startup/console_line.h"
#include "statements/statement_table.h"

char g_exception_program[65] = {};
// While nonzero, the C and T keys are refused at both prompts and the prompt is shown again.
uint8_t g_exception_no_console = 0;
uint8_t g_exception_program_mark = 0;
uint8_t g_tsm_text[kTsmTextBytes] = {};

namespace {

constexpr int kPromptError = 1;
constexpr uint8_t kPromptRow = 22;

const char kErrorPrompt[] = "\033CLPROGRAM EXCEPTION ENCOUNTERED, RETURN TO CONTINUE. ";
const char kEscapePrompt[] = "\033CLESCAPE REQUESTED, RETURN TO IGNORE ESCAPE. ";

// The leading "." only selects CALL over RUN, so it is skipped before comparing. A match makes
// escape_or_exception_prompt drop to the console instead of starting the exception program from
// within itself.
bool running_exception_program() {
  const char* name = g_exception_program[0] == '.' ? g_exception_program + 1 : g_exception_program;
  return std::strncmp(name, running_program_name(), 64) == 0;
}

// T: the program goes on traced on the console.
void trace_on_console() {
  const uint16_t saved = g_channel_number;
  g_channel_number = kConsoleChannel;
  stmt_settrace(g_eval_top);
  g_channel_number = saved;
}

// -1 means the key is no answer and the prompt is repeated. Each accepted key gives 1, so
// run_error_path tells stopping from going on by g_console_pending, which C sets and a failed
// start of the exception program leaves set.
int answer_error_prompt(int key) {
  switch (key) {
    case 0:  // RETURN: the exception program runs, untraced
      stmt_endtrace(g_eval_top);
      run_exception_program(kPromptError);
      return 1;
    case 'C':
    case 'c':
      if (g_exception_no_console) return -1;
      g_console_pending = 1;
      return 1;
    case 'R':
    case 'r':
      return 1;
    case 'T':
    case 't':
      if (g_exception_no_console) return -1;
      trace_on_console();
      console_position_cursor(0, 0);
      console_write_text("\033CS");
      return 1;
    default:
      return -1;
  }
}

// Gives 1 only when C stops the program at the console, 0 for the other accepted keys, and -1 to
// ask again.
int answer_escape_prompt(int key) {
  switch (key) {
    case 0:  // RETURN: the escape is ignored
      console_position_cursor(0, kPromptRow);
      console_write_text("\033CL");
      return 0;
    case 'C':
    case 'c':
      if (g_exception_no_console) return -1;
      g_console_pending = 1;
      return 1;
    case 'E':
    case 'e':
      run_exception_program(0);
      return 0;
    case 'T':
    case 't':
      if (g_exception_no_console) return -1;
      trace_on_console();
      return 0;
    default:
      return -1;
  }
}

}  // namespace

// The result points to a static buffer that the next call overwrites, so a caller that needs the
// name for longer must copy it. In a called program the name comes from the slot of the last CALL
// frame.
const char* running_program_name() {
  static char name[65];
  const uint8_t* from = g_program_name;
  uint32_t length = g_program_name_len;
  if (g_in_called_program && !g_call_frames.empty() && g_call_frames.back().slot != nullptr) {
    from = g_call_frames.back().slot->name;
    length = g_call_frames.back().slot->name_length;
  }
  if (length > 64) length = 64;
  std::memcpy(name, from, length);
  name[length] = 0;
  return name;
}

// Returns 0 with g_console_pending set, without asking, when no exception program is configured or
// it is the one running. Otherwise it asks until a key is accepted and passes on that key's
// result.
int escape_or_exception_prompt(int kind) {
  ConsoleChannel channel;
  if (!channel.ok()) throw_error(channel.error());
  if (g_exception_program[0] == '\0' || running_exception_program()) {
    g_console_pending = 1;
    return 0;
  }
  for (;;) {
    console_position_cursor(0, kPromptRow);
    console_write_text(kind == kPromptError ? kErrorPrompt : kEscapePrompt);
    const int key = console_read_key();
    // An operator who can give no answer at all (end of input) ends the
    // task instead of being asked for ever.
    if (key < 0 && (g_io_status & kStatusEndOfFile)) end_of_console_input(0);
    pump_messages();
    // An escape that arrives during the prompt wins over the key just read: the flag is cleared
    // and the prompt is shown anew.
    if (g_escape_pending) {
      g_escape_pending = 0;
      choose_resume_by_pointer();
      continue;
    }
    if (key < 0) continue;
    const int result = kind == kPromptError ? answer_error_prompt(key) : answer_escape_prompt(key);
    if (result >= 0) return result;
  }
}

// Builds a 32-byte head and a tail: byte 0 is the kind, 1 to 8 the start of the name, and the
// line, error and system error numbers take five digits each from 17, 22 and 27. Unused head bytes
// stay blank. A 10-character name puts 8 characters in the head and the last 2 at 32 and 33, and
// zeros fill the rest from 34.
void fill_exception_status_text(int kind, const uint8_t* program_name, size_t name_length,
                                uint16_t line_number, uint16_t error_number, uint32_t os_error) {
  if (name_length > 64) name_length = 64;
  std::memset(g_tsm_text, ' ', 32);
  g_tsm_text[0] = kind == kPromptError ? '0' : '1';
  for (size_t i = 0; i < 8 && i < name_length; ++i) g_tsm_text[1 + i] = program_name[i];
  format_five_digits(line_number, g_tsm_text + 17);
  format_five_digits(error_number, g_tsm_text + 22);
  format_five_digits(os_error, g_tsm_text + 27);
  size_t end = 32;
  for (size_t i = 8; i < name_length; ++i) g_tsm_text[end++] = program_name[i];
  std::memset(g_tsm_text + end, 0, kTsmTextBytes - end);
}

void run_exception_program(int kind) {
  const char* name = running_program_name();
  fill_exception_status_text(kind, reinterpret_cast<const uint8_t*>(name), std::strlen(name), g_line_number,
                             g_error_number, static_cast<uint32_t>(g_os_error));
  reset_statement_state();
  // A name with a leading "." is CALLed, any other is RUN.
  const bool call = g_exception_program[0] == '.';
  const char* program = call ? g_exception_program + 1 : g_exception_program;
  size_t length = strnlen(program, 64);
  while (length > 0 && program[length - 1] == ' ') --length;
  // For ".MENU  " the dot is skipped and the blanks are trimmed, so CALL gets the 4-character
  // string MENU; without the dot, RUN would get it.
  ValueCell* top = push_string(reinterpret_cast<const uint8_t*>(program), static_cast<uint32_t>(length));
  g_stmt_code = call ? kStmtCall : kStmtRun;
  // The console drop stays pending while the program is loaded: a program
  // that cannot be found stops the task at the console.
  g_console_pending = 1;
  g_stmt_state_clean = 0;
  g_exception_program_mark = 1;
  try {
    g_eval_top = g_statement_table[g_stmt_code](top);
  } catch (const BasicError& e) {
    // Reported here: the error path would offer the same prompt again.
    console_write_error_line(e.number == kErrZero ? 0 : e.number);
    // g_console_pending is still 1 here, so once the prompt returns, run_error_path takes its
    // console branch rather than continuing the program.
    reset_value_regions();
    g_code_ptr = nullptr;
    g_branch_pending = 0;
    return;
  }
  g_console_pending = 0;
}
