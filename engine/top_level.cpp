#include "engine/top_level.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/internal_code.h"
#include "engine/line_lookup.h"
#include "engine/program_image.h"
#include "engine/program_text.h"
#include "startup/host_time.h"
#include "startup/prm_options.h"

#include "engine/console_output.h"
#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "startup/session_stage.h"
#include "terminals/host_console.h"

namespace {


bool s_trap_armed = false;
int s_remembered_mode = kLoopRun;

// Every entry in error mode starts again from the declared precision.
void reset_working_precision() { g_precision = g_declared_precision; }

// Where the loop goes on after a jump to the trap with this value.
int mode_after_jump(int32_t jump) {
  g_error_number = static_cast<uint16_t>(jump);
  if (jump == kErrRestart) {
    g_error_number = 0;
    return kLoopRun;
  }
  if (jump == kErrZero) g_error_number = 0;
  reset_working_precision();
  return kLoopError;
}

}  // namespace

// Kept out of its caller: every trapped error unwinds to the catch here, and
// the unwinder reads the catching frame's unwind and call-site tables on
// each one. Inlined into main (link-time optimisation), those were main's
// whole start-up's tables: a sixth of a trapped error's instructions.
[[gnu::noinline]] int run_top_level() {
  if (s_trap_armed) {
    run_main_loop(s_remembered_mode);
    return 0;
  }
  s_trap_armed = true;
  int mode = kLoopRun;
  for (;;) {
    int32_t jump;
    try {
      run_main_loop(mode);
      return 0;
    } catch (const BasicError& e) {
      jump = e.number;
    } catch (const std::bad_alloc&) {
      jump = kErrMemory;
    }
    mode = mode_after_jump(jump);
    s_remembered_mode = mode;
  }
}

void finish_task(int exit_code) {
  host_console_stop();
  exit_after_release(exit_code);
}

void write_ready_cycle(int stop_reason, const char* global_condition_text, bool quiet) {
  g_console_mode = 1;
  if (stop_reason != kStopPlain) {
    console_write_text("\033LF>>ESCAPE CONDITION ENCOUNTERED<<\033LF");
    if (stop_reason == kStopGlobalCondition) {
      if (global_condition_text != nullptr) console_write_text(global_condition_text);
      console_write_text("\033LF");
    } else {
      show_current_statement(0, false);
    }
  }
  if (!quiet) console_write_text("\033LFREADY\033LF");
}

namespace {

bool program_protected() {
  const uint8_t* image = current_image();
  return image != nullptr && image[kHdrProtection] != 0;
}

// The current line, when it is a line of the current program image (not
// the end marker the loop stops at).
const uint8_t* shown_line() {
  const uint8_t* image = current_image();
  const uint8_t* line = g_cur_line;
  if (image == nullptr || line == nullptr || is_program_end(line)) return nullptr;
  if (line < image || line >= image + hdr_u32(image, kHdrUsedSize)) return nullptr;
  return line;
}

std::string five_digits(uint32_t n) {
  uint8_t digits[5];
  format_five_digits(n, digits);
  return std::string(reinterpret_cast<const char*>(digits), 5);
}

}  // namespace

uint8_t g_trace_mode[kTraceModeBytes] = {};
uint8_t g_trace_mode_set[kTraceModeBytes] = {};
uint8_t g_trace_on = 0;
uint16_t g_trace_lines = 0;
uint16_t g_trace_channel = 0;

void write_to_channel(uint16_t channel, const std::string& text) {
  if (channel == kConsoleChannel) {
    console_write_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return;
  }
  const int32_t previous = select_channel(channel);
  if (g_call_failed) {
    raise_error(previous);
    return;
  }
  const uint32_t key = g_cur_channel.key_length;
  const size_t room = g_io_buffer_size > key + 3 ? g_io_buffer_size - key - 3 : 0;
  const size_t n = text.size() < room ? text.size() : room;
  put_le16(g_io_buffer + key, static_cast<uint16_t>(n));
  std::memcpy(g_io_buffer + key + 2, text.data(), n);
  g_io_op = kOpWrite;
  g_io_status = 0;
  issue_channel_request();
  const bool failed = (g_io_status & kStatusFailed) != 0;
  select_channel(static_cast<uint32_t>(previous));
  if (failed) raise_error(kErrUnexpectedOs);  // the unmapped I/O failure
}

namespace {

// The listing of the code of a stored line from `start` (an offset in the
// line) to the line's end, with its line number; stmt_code (not 0) is put in
// front of code that does not begin with it, as for a LET written without
// its keyword or a later item of a LET or DIM list.
std::string statement_listing(const uint8_t* line, uint32_t start, uint8_t stmt_code, bool with_prefix,
                              uint32_t handle = g_cur_program) {
  const uint32_t length = stored_line_length(line);
  const uint32_t first = stored_line_header(line) + 2;
  if (start < first) start = first;
  if (start >= length) return std::string();
  std::vector<uint8_t> code;
  code.push_back(line[first - 2]);
  code.push_back(line[first - 1]);
  if (line[first] == kCodeErrorLine) {
    // A line that did not compile holds its text, with no line end to
    // write over: it is listed whole, as it stands.
    code.insert(code.end(), line + first, line + length);
    return five_digits(stored_line_number(line)) + " " + list_program_code(code, handle, true);
  }
  const bool labelled = line[first] == kCodeExtendedStmt && line[first + 1] == kStmtLabel;
  if (labelled && start == first) start = first + 6 < length ? first + 6 : start;
  if (with_prefix && labelled && length >= first + 6) code.insert(code.end(), line + first, line + first + 6);
  // LET and DIM written without their keyword have no statement code.
  if (stmt_code != 0 && line[start] != stmt_code) {
    if (stmt_code > kCodeLastStatement) code.push_back(kCodeExtendedStmt);
    code.push_back(stmt_code);
  }
  code.insert(code.end(), line + start, line + length);
  code.back() = kCodeLineEnd;
  return five_digits(stored_line_number(line)) + " " + list_program_code(code, handle, true);
}

bool starts_with_reference(uint8_t b) {
  return b == kCodeIntVar || (b >= 0xA8 && b <= 0xAF) || (b >= 0xC8 && b <= 0xCF);
}

}  // namespace

std::string current_statement_text(bool with_prefix) {
  const uint8_t* line = shown_line();
  if (line == nullptr || program_protected()) return std::string();
  const uint32_t start = g_stmt_offset > 0 ? static_cast<uint32_t>(g_stmt_offset) : 0;
  uint8_t let_code = g_stmt_code == kStmtLet || g_stmt_code == kStmtDim ? g_stmt_code : 0;
  if (let_code == 0 && start > 0 && starts_with_reference(line[start])) let_code = kStmtLet;
  return statement_listing(line, start, let_code, with_prefix);
}

std::string show_program_statement(uint32_t handle, uint16_t line_number, uint32_t offset, uint8_t stmt_code) {
  uint8_t* image = program_image(handle);
  if (image == nullptr || line_number == 0) return std::string();
  if (image[kHdrProtection] != 0) return std::string();
  DeferredErrors deferred;
  const uint32_t at = find_line_in_program(line_number, image);
  if (deferred.stored() != DeferredErrors::kNone || g_call_failed != 0 || at == 0) return std::string();
  const uint8_t* line = image + at;
  uint8_t let_code = stmt_code == kStmtLet || stmt_code == kStmtDim ? stmt_code : 0;
  if (let_code == 0 && offset > 0 && offset < stored_line_length(line) && starts_with_reference(line[offset]))
    let_code = kStmtLet;
  return statement_listing(line, offset, let_code, true, handle);
}

void show_current_statement(uint16_t channel, bool with_prefix) {
  const std::string text = current_statement_text(with_prefix);
  if (text.empty()) return;
  write_to_channel(channel, "-->" + text + "\033LF");
}

void show_failing_code() {
  if (g_prm_switches[kPrmShortError] != 0 || g_trace_mode[kTraceStepMode] == 1) {
    show_current_statement(kConsoleChannel, true);
  } else {
    trace_current_line(kConsoleChannel);
  }
}

void trace_current_line(uint16_t channel) {
  const uint8_t* line = shown_line();
  if (line == nullptr || program_protected()) return;
  if (g_trace_mode[kTraceStepState] == 1) {
    // Stepping a line: stop before it instead of tracing it.
    g_console_pending = 1;
    g_trace_mode[kTraceStepState] = 3;
    g_trace_mode[kTraceActive] = 0;
    return;
  }
  const uint16_t number = stored_line_number(line);
  if (number == 0) return;
  // The line as LIST shows it (the closing line 65535 not at all), in
  // records of the terminal's width on the terminal; a line that did not
  // compile without LIST's marker record, the error being reported beside.
  struct Target {
    uint16_t channel;
    bool wrote;
  } target{channel, false};
  const uint32_t columns = channel == kConsoleChannel ? console_line_width() : 0;
  const ListingSink sink{[](const uint8_t* bytes, uint32_t length, void* context) {
                           auto* t = static_cast<Target*>(context);
                           write_to_channel(t->channel, std::string(reinterpret_cast<const char*>(bytes), length));
                           t->wrote = true;
                           return true;
                         },
                         &target, columns > 10 ? columns - 1 : 0, false, 0, false};
  list_program_lines_to(number, number, sink);
  if (target.wrote) ++g_trace_lines;
}

void show_step_statement(const uint8_t* code, uint8_t separator, uint16_t line_number) {
  if (line_number == 0 || line_number == kLastLineNumber || program_protected()) return;
  if ((g_trace_mode[kTraceStepMode] & kStepShowEach) == 0) return;
  const uint8_t* line = shown_line();
  if (line == nullptr) return;
  const uint8_t* p = code != nullptr ? code : line + g_stmt_offset;
  while (*p == kCodeStructEnd) ++p;
  // The statement about to run starts at the code position; at a skip
  // (the ELSE part behind a THEN statement) nothing runs that could be
  // shown.
  if (p < line || p >= line + stored_line_length(line) || *p == kCodeSkip || *p == kCodeLineEnd) return;
  // A later item of a LET or DIM list, and an assignment written without
  // its keyword, are shown with the statement's keyword.
  const uint8_t let_code = separator == kCodeAssignSep ? g_stmt_code : starts_with_reference(*p) ? kStmtLet : 0;
  std::string text;
  try {
    text = statement_listing(line, static_cast<uint32_t>(p - line), let_code, false);
  } catch (const BasicError&) {
    return;  // code the lister cannot read is not shown; running it reports it
  }
  if (text.empty()) return;
  write_to_channel(g_trace_channel, "-->" + text + "\033LF");
  const uint16_t delay = load_le16(g_trace_mode + kTraceDelay);
  if (delay != 0) delay_hundredths(delay);
}

namespace {

// The offset of p in the current line, 0 when p is where the line's first
// statement starts (its prefix byte passed over); -1 when p lies outside.
int32_t offset_in_current_line(const uint8_t* p) {
  const uint8_t* line = g_cur_line;
  if (line == nullptr || p < line || p >= line + stored_line_length(line)) return -1;
  const uint32_t first = stored_line_header(line) + 2;
  const uint32_t start = line[first] > 0xAF && line[first] != kCodeErrorLine ? first + 1 : first;
  const uint32_t at = static_cast<uint32_t>(p - line);
  return at <= start ? 0 : static_cast<int32_t>(at);
}

bool runs_at_code_pointer(uint8_t stmt, uint8_t separator) {
  return stmt == kStmtIf || stmt == kStmtIfOld || stmt == kStmtDelete || stmt == kStmtMerge || stmt == kStmtExecute ||
         stmt == kStmtEnter || separator == kCodeItem || separator == kCodeOutputItem || separator == kCodeHeadEnd;
}

}  // namespace

void request_step_stop(uint16_t line, int32_t offset) {
  if (offset == 0) {
    // The line after line - 1 is the same place, and it is found again
    // when lines are entered or deleted at the console meanwhile.
    line = line > 0 ? static_cast<uint16_t>(line - 1) : 0;
    offset = -1;
  }
  g_next_line = line;
  g_next_offset = offset;
  // Kept as a pending branch so that an escape taken at the same boundary
  // resumes there too; the console stop sets it aside.
  g_branch_pending = 1;
  g_code_ptr = nullptr;
  g_console_pending = 1;
  g_continue_pending = 1;
}

uint8_t g_step_list_stmt = 0;

void suspend_trace_mode() {
  if (g_trace_mode[kTraceStepMode] & kStepStopEach) g_trace_mode_set[kTraceStepMode] |= kStepStopEach;
  std::memset(g_trace_mode, 0, kTraceModeBytes);
}

void set_step_count(uint16_t steps) {
  put_le16(g_trace_mode + kTraceStepCount, steps);
  put_le16(g_trace_mode_set + kTraceStepCount, steps);
}

void end_stepping() {
  g_trace_mode[kTraceStepMode] &= static_cast<uint8_t>(~kStepStopEach);
  set_step_count(0);
}

void restore_suspended_trace_mode() {
  const uint8_t stepping = static_cast<uint8_t>((g_trace_mode[kTraceStepMode] | g_trace_mode_set[kTraceStepMode]) &
                                                kStepStopEach);
  std::memcpy(g_trace_mode, g_trace_mode_set, kTraceModeBytes);
  g_trace_mode[kTraceStepMode] |= stepping;
  g_trace_mode_set[kTraceStepMode] &= static_cast<uint8_t>(~kStepStopEach);
}

void record_statement_position(const uint8_t* code, uint8_t separator) {
  const uint8_t stmt = g_stmt_code;
  if (stmt == kStmtLabel) return;
  g_step_list_stmt = separator == kCodeAssignSep ? stmt : 0;
  const bool loop_or_call = stmt == kStmtCall || stmt == kStmtNext || stmt == kStmtWhile || stmt == kStmtWend;
  if (g_line_number == 0 && !g_branch_pending && !loop_or_call) return;
  if (g_branch_pending) {
    if (stmt == kStmtRun || stmt == kStmtCall) {
      request_step_stop(0, -1);  // the first line of the program now current
      return;
    }
    if (stmt == kStmtReturn || stmt == kStmtNext || stmt == kStmtWend) g_line_number = g_next_line;
    request_step_stop(g_next_line, g_next_offset);
    return;
  }
  if (g_line_number == 0) {
    // Still in a line typed without a number (a CALL that set its program
    // going): the first line of the program now current.
    request_step_stop(0, -1);
    return;
  }
  if (code == nullptr) {
    if (stmt == kStmtExecute && g_run_immediate) {
      // EXECUTE's line runs first; the point it resumes at is where the
      // step command goes on.
      g_console_pending = 1;
      g_continue_pending = 1;
      return;
    }
    request_step_stop(g_line_number, -1);
    return;
  }
  const bool exact = g_position_changed || runs_at_code_pointer(stmt, separator);
  const uint8_t* p = code;
  while (*p == kCodeStructEnd) ++p;
  int32_t offset;
  if (!exact && separator == kCodeLineEnd) {
    offset = -1;
  } else if (*p == kCodeLineEnd || (stmt != kStmtIf && stmt != kStmtIfOld && *p == kCodeSkip)) {
    // The ELSE part that follows a THEN statement is not run.
    offset = -1;
  } else {
    offset = offset_in_current_line(p);
  }
  request_step_stop(g_line_number, offset);
}

void show_next_step_statement() {
  if (program_protected() || current_image() == nullptr) return;
  const uint8_t* line;
  if (g_next_offset == -1) {
    if (g_next_line >= kLastLineNumber) return;
    line = find_program_line(static_cast<uint16_t>(g_next_line + 1));
  } else {
    line = find_program_line(g_next_line);
  }
  // The program's closing line 65535 is not shown, as in every step display.
  if (line == nullptr || is_program_end(line) || stored_line_number(line) == kLastLineNumber) return;
  uint32_t start = stored_line_header(line) + 2;
  if (g_next_offset > 0 && stored_line_number(line) == g_next_line) start = static_cast<uint32_t>(g_next_offset);
  if (start >= stored_line_length(line)) return;
  uint8_t let_code = starts_with_reference(line[start]) ? kStmtLet : 0;
  if (g_step_list_stmt != 0 && g_next_offset > 0) let_code = g_step_list_stmt;
  std::string text;
  try {
    text = statement_listing(line, start, let_code, false);
  } catch (const BasicError&) {
    return;  // code the lister cannot read is not shown; running it reports it
  }
  if (!text.empty()) write_to_channel(kConsoleChannel, "-->" + text + "\033LF");
}
