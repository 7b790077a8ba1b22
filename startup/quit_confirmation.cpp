#include "startup/quit_confirmation.h"

#include <cctype>
#include <cstring>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/big_endian.h"
#include "engine/internal_code.h"
#include "engine/console_output.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "statements/statement_table.h"
#include "terminals/terminal_links.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"

uint8_t g_quit_confirmed = 0;
uint8_t g_quit_dialog_forced = 0;

namespace {

const char kQuitQuestion[] = "Return to WINDOWS (Y/N)?  ";
constexpr uint8_t kAnswerColumn = 25;
constexpr int kEmptyAnswersToQuit = 255;

uint8_t last_row() {
  if (g_task_terminal == nullptr) return 23;
  const uint16_t rows = terminal_state(g_task_terminal).rows;
  return static_cast<uint8_t>(rows > 0 && rows <= 256 ? rows - 1 : 23);
}

// One key, not echoed (the question echoes it where it belongs): the key,
// 0 for none (RETURN, an escape, a time-out), -1 when the terminal gave
// nothing at all.
int read_answer_key() {
  const uint8_t echo = g_input_echo;
  g_input_echo = 0;
  g_opt_siz = 1;
  g_io_op = kOpRead;
  g_io_status = 0;
  issue_channel_request();
  g_opt_siz = 0;
  g_input_echo = echo;
  if (g_io_status & kStatusFailed) return -1;
  const uint8_t* record = g_io_buffer + g_cur_channel.key_length;
  return load_le16(record) == 0 ? 0 : record[2];
}

}  // namespace

const char* debug_program_name(uint32_t* length) {
  uint32_t n = 0;
  while (n < sizeof g_prm_debug - 1 && g_prm_debug[n] != '\0' && g_prm_debug[n] != ' ') ++n;
  *length = n;
  return g_prm_debug;
}

int run_debug_program() {
  g_escape_count = 0;
  if (!g_console_mode) {
    g_escape_pending = 0;
    uint32_t length = 0;
    const char* name = debug_program_name(&length);
    g_ctl = -99999;
    // As the hot key's CALL: made here, between two statements, where the
    // code position may be null (a GOTO asked for its target line).
    call_from_boundary(reinterpret_cast<const uint8_t*>(name), length);
    g_ctl = -99999;
  }
  return 1;
}

int confirm_quit() {
  if (g_prm_debug[0] != '\0' && !g_quit_dialog_forced) return run_debug_program();
  g_quit_dialog_forced = 0;
  // The answer is read as a one-key input: what it leaves in CTL is not
  // the program's.
  const int32_t ctl = g_ctl;
  const std::vector<uint8_t> typed = take_interrupted_field(g_task_terminal);
  ConsoleChannel channel;
  int empty_answers = 0;
  while (g_escape_count != 0 && !g_quit_confirmed) {
    const uint8_t row = last_row();
    console_position_cursor(0, row);
    console_write_text(kQuitQuestion);
    console_position_cursor(kAnswerColumn, row);
    console_write_text("\033CN");
    // The presses that brought the question here are answered by it.
    g_escape_pending = 0;
    const int key = read_answer_key();
    if (key <= 0) {
      // A terminal that can give no answer (its input ended) quits in
      // the end rather than asking for ever. The interrupt key pressed
      // again while asked keeps its count, so that its ninth press
      // releases the task.
      if (++empty_answers >= kEmptyAnswersToQuit) g_quit_confirmed = 1;
      if (g_escape_count > 4 && !g_escape_pending) --g_escape_count;
      continue;
    }
    const int answer = std::toupper(key);
    if (!g_console_mode && answer == 'N') {
      console_position_cursor(0, row);
      console_write_text("                          ");
    } else {
      const char shown[2] = {static_cast<char>(answer), 0};
      console_write_text(shown);
    }
    console_position_cursor(0, row);
    if (g_console_mode || answer != 'N') console_write_text("\033LF");
    if (answer == 'N') {
      g_escape_count = 0;
      g_escape_pending = 0;
      g_ctl = ctl;
      // The input the interrupt ended runs again with what was typed.
      if (!g_console_mode) resume_interrupted_field(g_task_terminal, typed);
      return 0;
    }
    if (answer == 'Y') g_quit_confirmed = 1;
  }
  if (g_quit_confirmed) {
    stmt_release(nullptr);
    finish_task(0);  // RELEASE does not come back; should it, the task still ends
  }
  return 1;
}
