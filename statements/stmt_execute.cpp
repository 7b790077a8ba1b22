// EXECUTE: a statement given as text at run time. With a line number the
// line is entered into the program (the main program when a CALLed program
// runs); without one it is compiled into the immediate area and runs next,
// after which the program resumes behind the EXECUTE.
#include <cstring>

#include "engine/call_frames.h"
#include "engine/enter_lines.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/line_lookup.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "startup/prm_options.h"
#include "statements/statement_table.h"

uint8_t g_run_immediate = 0;

namespace {


bool is_text(const ValueCell* cell, const char* text) {
  const size_t n = std::strlen(text);
  return cell->str_length() == n && std::memcmp(cell_string(*cell), text, n) == 0;
}

// The setting is blank-padded.
bool running_program_named(const char* name) {
  size_t n = std::strlen(name);
  while (n > 0 && name[n - 1] == ' ') --n;
  if (n == 0 || g_program_name_len != n) return false;
  return std::memcmp(g_program_name, name, g_program_name_len) == 0;
}

// The execution position as a line number and an offset in it survives the
// text moving under it: the line is found again by number afterwards.
struct HeldPosition {
  uint16_t line;
  uint32_t code_in_line;
};

HeldPosition hold_position() {
  return HeldPosition{g_line_number, g_code_ptr != nullptr ? static_cast<uint32_t>(g_code_ptr - g_cur_line) : 0};
}

void find_position_again(const HeldPosition& held) {
  uint8_t* image = current_image();
  const uint32_t at = find_line_in_program(held.line, image);
  if (at == 0) return;
  g_cur_line = image + at;
  g_line_offset = static_cast<int32_t>(at);
  if (g_code_ptr != nullptr) g_code_ptr = g_cur_line + held.code_in_line;
}

}  // namespace

// Deletes every line of the console program, keeping the current program
// and position.
void clear_console_program() {
  const uint32_t saved_program = g_cur_program;
  const uint8_t* saved_code = g_code_ptr;
  const uint8_t* saved_line = g_cur_line;
  g_cur_program = kMainProgramHandle;
  try {
    for (;;) {
      uint8_t* image = current_image();
      const uint32_t at = find_line_in_program(1, image);
      if (at == 0) break;
      const uint16_t n = load_be16(image + at + (image[at] != 0 ? 1 : 3));
      if (n == kLastLineNumber || n == 0) break;
      delete_program_line_offset(n);
    }
  } catch (...) {
    g_cur_program = saved_program;
    throw;
  }
  g_cur_program = saved_program;
  if (saved_program != kMainProgramHandle) {
    g_code_ptr = saved_code;
    g_cur_line = saved_line;
  }
  clear_recent_lines(current_image());
}

ValueCell* stmt_execute(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    return top + 1;
  }
  // A statement typed at the console (or placed by another EXECUTE) runs in
  // the immediate line.
  if (g_line_number == 0) {
    raise_error(kErrStatementUsage);
    return top + 1;
  }
  const bool clear_request = is_text(top, "0");
  g_execute_text = 1;
  uint32_t n;
  try {
    n = parse_line_number_prefix(top);
  } catch (...) {
    g_execute_text = 0;
    throw;
  }
  g_execute_text = 0;
  if (g_in_called_program) {
    if (clear_request && (running_program_named(g_prm_edit_program) || running_program_named(g_prm_editf_program))) {
      clear_console_program();
      return top + 1;
    }
    if (n == 0 && (g_trace_mode[kTraceStepState] & 1) == 0) {
      raise_error(kErrPublicProgram);
      return top + 1;
    }
    // No caller running in the console program may lose the line it is on.
    for (const CallFrame& frame : g_call_frames) {
      if (n != 0 && frame.caller_handle == kMainProgramHandle && n == frame.line_number) {
        raise_error(kErrReturn);
        return top + 1;
      }
    }
    // The console program is changed; the called program keeps running
    // where it is (its own image does not move), and the callers' kept
    // positions follow the main program's text.
    const uint32_t saved_program = g_cur_program;
    const uint8_t* saved_code = g_code_ptr;
    const uint8_t* saved_line = g_cur_line;
    g_cur_program = kMainProgramHandle;
    try {
      enter_program_line(top, n);
    } catch (...) {
      g_cur_program = saved_program;
      g_code_ptr = saved_code;
      g_cur_line = saved_line;
      throw;
    }
    g_cur_program = saved_program;
    g_code_ptr = saved_code;
    g_cur_line = saved_line;
    clear_recent_lines(current_image());
    return top + 1;
  }
  if (n != 0 && n == g_line_number) {
    raise_error(kErrReturn);
    return top + 1;
  }
  const HeldPosition held = hold_position();
  const bool ended_line = g_code_ptr[-1] == kCodeLineEnd;
  enter_program_line(top, n);
  find_position_again(held);
  if (n == 0) {
    g_run_immediate = 1;
    mark_statement_end_attention();
    g_next_line = g_line_number;
    const uint8_t* after = skip_fillers(g_code_ptr);
    g_next_offset = ended_line || *after == kCodeLineEnd ? -1 : static_cast<int32_t>(after - g_cur_line);
    set_hdr_u32(current_image(), kHdrSavedStmtOffset, static_cast<uint32_t>(g_next_offset));
    g_code_ptr = nullptr;
    g_branch_pending = 0;
  }
  return top + 1;
}
