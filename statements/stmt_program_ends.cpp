// END, STOP and EXIT (one executor), RESET, and START.
#include "channels/channel_open.h"
#include "engine/big_endian.h"
#include "engine/call_frames.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/step_markers.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"

namespace {

constexpr int8_t kStartPrecision = 2;

}  // namespace

ValueCell* stmt_reset(ValueCell* top) {
  g_precision = kStartPrecision;
  g_declared_precision = kStartPrecision;
  g_error_number = 0;
  g_error_line = 0;
  g_error_offset = 0;
  g_saved_stmt_code = 0;
  g_seterr_line = 0;
  g_seterr_armed = 0;
  g_set_erc = 0;
  g_setesc_line = 0;
  g_error_channel = 0;
  set_program_escape_when(0, 0);
  // Only the current level's FOR, GOSUB, WHILE and escape frames go; the
  // frames of the callers stay with them.
  while (g_fig_top != nullptr && g_fig_top != g_cur_call_level) pop_fig_frame(g_fig_top);
  return top;
}

ValueCell* stmt_end(ValueCell* top) {
  const uint8_t code = g_stmt_code;
  if (g_in_called_program) {
    // Stepping goes on in the caller.
    if (g_trace_mode[kTraceStepMode] != 0) {
      g_trace_mode[kTraceDisplay] |= 1;
      g_trace_mode_set[kTraceDisplay] |= 1;
    }
    if (code != kStmtExit && g_console_mode) {
      // Typed at the console while a CALL was stopped: every level unwinds
      // and the whole program ends.
      g_console_mode = 0;
      return return_from_called_program(top, 0, kErrUnwindCalls);
    }
    return return_from_called_program(top, code, 0);
  }
  if (code == kStmtExit) {
    raise_error(kErrReturn);
    return top;
  }
  // The program's end ends its line tracing and stepping.
  for (uint8_t* mode : {g_trace_mode, g_trace_mode_set}) {
    mode[kTraceActive] = 0;
    mode[kTraceStepState] = 0;
    mode[kTraceStepMode] = 0;
    put_le16(mode + kTraceStepCount, 0);
  }
  g_trace_on = 0;
  g_trace_lines = 0;
  g_trace_channel = 0;
  if (!g_escape_pending) g_resume_by_pointer = 1;
  end_program_run();
  // RUN without a name starts again from the first line.
  g_next_line = 1;
  g_next_offset = 0;
  stmt_reset(nullptr);
  close_all_channels();
  if (g_line_number == 65535) g_line_number = 1;
  return top;
}

ValueCell* stmt_start(ValueCell* top) {
  raise_error(kErrNotProvided);
  return top;
}
