// Stopping a program on request: ESCAPE, ESCON and ESCOFF, and the escape
// conditions ESCAPE WHEN, GLOBAL ESCAPE WHEN and END ESCAPE WHEN. The
// executors only record; the main loop acts at statement ends.
#include <cstring>
#include <string>
#include <vector>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/program_text.h"
#include "engine/step_markers.h"
#include "engine/top_level.h"
#include "engine/tracked_memory.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"

namespace {

// ESCAPE saves where the program is to continue, then lists the line it stopped at; ESCON and
// ESCOFF switch one flag. The global ESCAPE WHEN keeps heap copies of its code and listed text,
// while the program form hands on just a line number and an offset.
constexpr uint8_t kDisplayEscapeShown = 16;

void set_both(int field, uint8_t value) {
  g_trace_mode[field] = value;
  g_trace_mode_set[field] = value;
}

}  // namespace

ValueCell* stmt_escape(ValueCell* top) {
  if (string_area_free() < 16) {
    raise_error(kErrMemory);
    return top;
  }
  uint16_t shown;
  if (!g_console_mode) {
    g_console_pending = 1;
    // This test has to precede the clearing of step mode below: a stop made in step mode does not
    // get the quiet setting.
    if (g_trace_mode[kTraceStepMode] == 0) set_both(kTraceReadyQuiet, 1);
    // Continue behind the ESCAPE, or with the next line when it ended its
    // line or an ELSE part follows.
    g_next_line = g_line_number;
    const uint8_t* after = g_code_ptr != nullptr ? skip_fillers(g_code_ptr) : nullptr;
    if (after == nullptr || g_code_ptr[-1] == kCodeLineEnd || *after == kCodeLineEnd || *after == kCodeSkip) {
      g_next_offset = -1;
    } else {
      // Counted from the line's start, so code 12 bytes into the line gives 12; it must be taken
      // before g_code_ptr is cleared.
      g_next_offset = static_cast<int32_t>(after - g_cur_line);
    }
    g_branch_pending = 0;
    g_continue_pending = 1;
    g_code_ptr = nullptr;
    shown = g_line_number;
  } else {
    // In console mode the resume position is left alone, and its line is the one listed.
    shown = g_next_line;
  }
  g_trace_mode[kTraceDisplay] |= kDisplayEscapeShown;
  g_trace_mode_set[kTraceDisplay] |= kDisplayEscapeShown;
  if (g_trace_mode[kTraceStepMode] == 1) set_both(kTraceStepMode, 0);
  // The two low bits are dropped only when both are set: 7 becomes 4, but 5 stays 5.
  if ((g_trace_mode[kTraceStepState] & 3) == 3) {
    g_trace_mode[kTraceStepState] &= static_cast<uint8_t>(~3);
    g_trace_mode_set[kTraceStepState] &= static_cast<uint8_t>(~3);
  }
  if (shown == 0) return top;
  // The same number is pushed twice, as two equal operands for the listing.
  ValueCell* cells = push_integer(shown);
  cells = push_integer(shown);
  g_eval_top = cells;
  return stmt_list(cells);
}

ValueCell* stmt_escon(ValueCell* top) {
  g_escape_enabled = 1;
  return top;
}

ValueCell* stmt_escoff(ValueCell* top) {
  g_escape_enabled = 0;
  return top;
}

ValueCell* stmt_escape_when(ValueCell* top) {
  if (g_stmt_code == kStmtGlobalEscapeWhen) {
    // The whole statement, from its statement code to its end code.
    const uint8_t* from = g_cur_line + g_stmt_offset;
    const uint32_t length = static_cast<uint32_t>(g_code_ptr - from);
    auto* code = static_cast<uint8_t*>(mem_alloc(length + 2));
    auto* bound = static_cast<uint8_t*>(mem_alloc(length + 2));
    if (code == nullptr || bound == nullptr) {
      if (code != nullptr) mem_free(code);
      if (bound != nullptr) mem_free(bound);
      raise_error(kErrMemory);
      return top + 1;
    }
    std::memcpy(code + 2, from, length);
    std::memcpy(bound + 2, from, length);
    std::vector<uint8_t> listed(from, from + length);
    // Two zero bytes go in front and the last byte becomes a line end, so a 10-byte statement is
    // listed from 12 bytes; the stored copies keep their own last byte.
    listed.insert(listed.begin(), 2, 0);
    listed.back() = kCodeLineEnd;
    const std::string text = list_program_code(listed, g_cur_program, false);
    auto* copy = static_cast<char*>(mem_alloc(text.size() + 1));
    if (copy == nullptr) {
      mem_free(code);
      mem_free(bound);
      raise_error(kErrMemory);
      return top + 1;
    }
    std::memcpy(copy, text.data(), text.size());
    // The former condition is released only after all three allocations have succeeded, so running
    // out of memory leaves it in force.
    free_global_escape_when();
    g_global_escape_code = code;
    g_global_escape_bound = bound;
    g_global_escape_text = copy;
    g_global_escape_text_len = static_cast<uint32_t>(text.size());
    g_global_escape_program = g_cur_program;
    g_global_escape_armed = 1;
    mark_statement_end_attention();
  } else {
    // The program form is recorded by line number, so it is refused in the immediate line, where
    // that number is 0.
    if (g_line_number == 0) {
      raise_error(kErrStatementUsage);
      return top + 1;
    }
    set_program_escape_when(g_line_number, g_stmt_offset + 2);
  }
  if (g_step_markers_set) remove_step_markers();
  g_resume_by_pointer = 0;
  return top + 1;
}

ValueCell* stmt_end_escape_when(ValueCell* top) {
  free_global_escape_when();
  return top;
}
