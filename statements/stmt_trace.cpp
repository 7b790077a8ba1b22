// Tracing: SETTRACE starts listing every line the program reaches (or, in
// the PARTIAL mode, every statement) on the statement's channel, ENDTRACE
// stops it, SET TRACEMODE chooses how.
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/step_markers.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"

namespace {


// Keeps two parallel mode records, g_trace_mode and g_trace_mode_set, and puts both through the
// same edits. SETTRACE turns on the step flag in a record whose partial byte is set and the active
// flag otherwise, then notes the channel to list on. SET TRACEMODE edits the records word by word
// through apply_word, which also moves a running listing from one flag to the other.
void switch_on(uint8_t* mode) {
  if (mode[kTracePartial] != 0) {
    mode[kTraceStepMode] = kStepShowEach;
  } else {
    mode[kTraceActive] = 1;
  }
}

// One word of SET TRACEMODE applied to a copy of the mode; false when the
// word is not known (or its value is refused).
bool apply_word(uint8_t* mode, const std::string& name, const std::string& value, bool has_value) {
  if (!has_value && (name == "FULL" || name == "F")) {
    mode[kTracePartial] = 0;
    // Moves a running listing from statements to lines, but only when show-each is all the step
    // mode holds; another value stays as it is.
    if (mode[kTraceStepMode] == kStepShowEach) {
      mode[kTraceStepMode] = 0;
      mode[kTraceActive] = 1;
    }
  } else if (!has_value && (name == "PARTIAL" || name == "P")) {
    mode[kTracePartial] = 1;
    if (mode[kTraceActive] != 0) {
      mode[kTraceActive] = 0;
      mode[kTraceStepMode] |= kStepShowEach;
    }
  } else if (!has_value && (name == "SKIPCALLS" || name == "SC")) {
    mode[kTraceSkipCalls] = 1;
  } else if (!has_value && (name == "SKIPGOSUBS" || name == "SG")) {
    mode[kTraceSkipGosubs] = 1;
  } else if (has_value && (name == "DELAY=" || name == "D=")) {
    ValueCell cell{};
    if (parse_number_text(reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint16_t>(value.size()), &cell) !=
        0)
      return false;
    if (cell.kind() != kCellInteger || cell.int_value() < 0 || cell.int_value() > 15) return false;
    put_le16(mode + kTraceDelay, static_cast<uint16_t>(cell.int_value()));
  } else if (!has_value && (name == "DEBUGGER" || name == "DB")) {
    mode[kTraceDebugger] = 1;
    mode[kTracePartial] = 1;
    mode[kTraceSkipCalls] = 1;
  } else {
    return false;
  }
  return true;
}

}  // namespace

ValueCell* stmt_settrace(ValueCell* top) {
  // Selecting the channel first means a failure ends the statement before any trace state changes.
  // The result is the error number on failure, otherwise the channel to go back to below.
  const int32_t previous = select_channel(g_channel_number);
  if (g_call_failed) {
    raise_error(previous);
    return top;
  }
  switch_on(g_trace_mode);
  switch_on(g_trace_mode_set);
  if (g_channel_number == kConsoleChannel) g_trace_on = 1;
  if (g_step_markers_set) remove_step_markers();
  g_resume_by_pointer = 0;
  g_trace_channel = g_channel_number;
  select_channel(static_cast<uint32_t>(previous));
  return top;
}

ValueCell* stmt_endtrace(ValueCell* top) {
  g_trace_mode[kTraceActive] = 0;
  g_trace_mode_set[kTraceActive] = 0;
  // A nonzero step count keeps the show-each bit and the trace channel; the active flag is cleared
  // either way.
  if (load_le16(g_trace_mode + kTraceStepCount) == 0) {
    g_trace_mode[kTraceStepMode] &= static_cast<uint8_t>(~kStepShowEach);
    g_trace_mode_set[kTraceStepMode] &= static_cast<uint8_t>(~kStepShowEach);
    g_trace_channel = 0;
  }
  if (!g_escape_pending) g_resume_by_pointer = 1;
  g_trace_on = 0;
  g_trace_lines = 0;
  return top;
}

ValueCell* stmt_set_tracemode(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrParameter);
    return top + 1;
  }
  uint8_t remembered[kTraceModeBytes];
  std::memcpy(remembered, g_trace_mode_set, kTraceModeBytes);
  // Both skip flags start from zero, so a string without SC or SG turns them off, while PARTIAL
  // and the delay carry over unless a word changes them. An empty string does just this.
  g_trace_mode[kTraceSkipCalls] = g_trace_mode_set[kTraceSkipCalls] = 0;
  g_trace_mode[kTraceSkipGosubs] = g_trace_mode_set[kTraceSkipGosubs] = 0;
  const std::string text(reinterpret_cast<const char*>(cell_string(*top)), top->str_length());
  size_t at = 0;
  // The <= lets a closing bar yield one last empty word, which apply_word refuses: after "FULL|"
  // at is 5, equal to the size.
  while (!text.empty() && at <= text.size()) {
    size_t bar = text.find('|', at);
    if (bar == std::string::npos) bar = text.size();
    const std::string word = text.substr(at, bar - at);
    const size_t eq = word.find('=');
    const bool has_value = eq != std::string::npos;
    // The name keeps its '=': "DELAY=5" becomes "DELAY=" and "5", and "FULL=" matches no word.
    const std::string name = has_value ? word.substr(0, eq + 1) : word;
    const std::string value = has_value ? word.substr(eq + 1) : std::string();
    if (!apply_word(g_trace_mode, name, value, has_value) || !apply_word(g_trace_mode_set, name, value, has_value)) {
      // A word not in the table leaves the previous mode in force.
      std::memcpy(g_trace_mode, remembered, kTraceModeBytes);
      std::memcpy(g_trace_mode_set, remembered, kTraceModeBytes);
      raise_error(kErrParameter);
      return top + 1;
    }
    at = bar + 1;
  }
  if (top->is_string()) g_string_top = cell_string(*top);
  return top + 1;
}
