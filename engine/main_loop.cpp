// The dispatch of code bytes and the statement boundary of the main loop.
#include "engine/main_loop.h"

#include <array>
#include <chrono>
#include <cstring>

#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/integer_operators.h"
#include "engine/internal_code.h"
#include "engine/jump_lines.h"
#include "engine/line_plans.h"
#include "engine/opcode_table.h"
#include "engine/statement_end.h"
#include "engine/step_markers.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "engine/variable_lookup.h"
#include "formats/data_names.h"
#include "startup/console_line.h"
#include "startup/prm_options.h"
#include "startup/monitor_link.h"
#include "startup/quit_confirmation.h"
#include "statements/statement_table.h"
#include "statements/stmt_next.h"
#include "terminals/monitor_protocol.h"
#include "terminals/terminal_links.h"

const uint8_t* g_code_ptr = nullptr;
const uint8_t* g_cur_line = nullptr;
int32_t g_line_offset = 0;
uint16_t g_line_number = 0;
int32_t g_stmt_offset = 0;
uint8_t g_stmt_code = 0;
uint16_t g_next_line = 0;
int32_t g_next_offset = 0;
uint8_t g_branch_pending = 0;
uint8_t g_stmt_reset_pending = 0;
uint8_t g_position_changed = 0;
uint16_t g_channel_number = 0;
uint8_t g_mode = kLoopRun;
uint8_t g_console_mode = 0;
uint8_t g_console_pending = 0;
uint8_t g_escape_pending = 0;
uint8_t g_escape_count = 0;
uint8_t g_escape_hold = 0;
uint8_t g_escape_enabled = 1;
uint8_t g_in_called_program = 0;
uint8_t g_escape_stopped = 0;
uint8_t g_io_end_code = 0;
const ValueCell* g_ntp_scale_cell = nullptr;
int g_loop_depth = 0;
uint8_t g_continue_pending = 0;

namespace {


// Marks the nesting depth of the C++ stack the loop runs on.
struct DepthGuard {
  uint8_t saved_mode;
  explicit DepthGuard(int mode) : saved_mode(g_mode) {
    if (g_loop_depth >= kMaxLoopDepth) throw_error(kErrInternalStack);
    ++g_loop_depth;
    g_mode = static_cast<uint8_t>(mode);
  }
  ~DepthGuard() {
    --g_loop_depth;
    g_mode = saved_mode;
    // A statement of this run speaks for none of the one that started it.
    g_plain_statement = 0;
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

bool deferred_error_stored() { return g_deferred_error != 0 && g_deferred_error != kDeferArmed; }

// Enters the line at its statement offset (0 or below: its first code,
// first bytes in, past a leading structure code).
[[gnu::always_inline]] inline void enter_line(const uint8_t* line, int32_t line_offset, uint16_t number, int32_t first,
                                              int32_t offset) {
  g_cur_line = line;
  g_line_offset = line_offset;
  g_line_number = number;
  const uint8_t* code;
  if (offset > 0) {
    g_stmt_offset = offset;
    code = line + offset;
  } else {
    g_stmt_offset = first;
    code = line + first;
    if (*code > 0xAF && *code != kCodeErrorLine) ++code;
  }
  g_code_ptr = code;
  if (number != 0) g_next_line = number;
}

// Sets the statement start inside the current line.
[[gnu::always_inline]] inline void start_statement_at(const uint8_t* line, int32_t offset) {
  // The header read before any store: each store may alias the line for the
  // compiler. A short header (one length byte) is the usual one; the
  // branch is cheaper than selecting three offsets from the first byte.
  uint16_t number;
  int32_t first;
  if (line[0] != 0) {
    number = load_be16(line + 1);
    first = 3;
  } else {
    number = load_be16(line + 3);
    first = 5;
  }
  const uint8_t* image = g_cur_program == kMainProgramHandle ? g_main_program : current_image();
  enter_line(line, image != nullptr ? static_cast<int32_t>(line - image) : 0, number, first, offset);
}

// start_statement_at for a line's first statement, from the jump cache's
// decoded header.
[[gnu::always_inline]] inline void start_jump_line(const JumpLine* jump) {
  enter_line(jump->line, jump->line_offset, jump->line_number, jump->first, 0);
}

// program_line_after for a line known to be numbered or the end.
inline const uint8_t* numbered_line_after(const uint8_t* line) {
  const uint32_t length = stored_line_length(line);
  return length >= 3 && !is_program_end(line) ? line + length : program_line_after(line);
}

// The statement reset the boundary runs, by what the statement left.
[[gnu::always_inline]] inline void reset_at_boundary() {
  if (g_stmt_state_clean == kStateCleanBranch) {
    reset_after_clean_branch();
  } else if (g_stmt_state_clean == kStateCleanPlain) {
    reset_after_plain_statement();
  } else {
    reset_statement_state_in_line();
  }
}

// Whether the boundary would only move on to the next line or to a jump's
// target: no rare condition, console stop, console line, trace or step.
[[gnu::always_inline]] inline bool boundary_only_moves() {
  return (g_statement_end_attention | g_console_pending | g_console_mode | g_trace_mode[kTraceActive] |
          g_trace_mode[kTraceStepState] | g_trace_mode[kTraceStepMode]) == 0;
}

// The boundary after a line's end when it would only move on: the reset and
// the next line entered, without the boundary's tests. False (nothing done)
// when the boundary has more to look at: a line without a number (the
// immediate line, the end), the end of the program, a pending branch.
[[gnu::always_inline]] inline bool enter_next_line_directly() {
  const uint8_t* line = g_cur_line;
  if (!boundary_only_moves() || g_branch_pending || line == nullptr || line[0] < 3 || load_be16(line + 1) == 0) {
    return false;
  }
  const uint8_t* next = line + line[0];
  if (is_program_end(next)) return false;
  reset_at_boundary();
  start_statement_at(next, 0);
  return true;
}

// The boundary after a GOTO or GOSUB to a line's start that left the reset
// nothing but the statement code, when it would only move on: the target
// entered without the boundary's tests. False (nothing done) for the
// boundary to take: a target past the last line, a step or trace.
[[gnu::always_inline]] inline bool enter_jump_target_directly() {
  if (g_stmt_state_clean != kStateCleanBranch || !g_branch_pending || g_next_offset != 0 || g_step_list_stmt != 0 ||
      !boundary_only_moves()) {
    return false;
  }
  const JumpLine* jump = find_jump_entry(g_next_line);
  if (is_program_end(jump->line)) return false;
  reset_after_clean_branch();
  g_branch_pending = 0;
  start_jump_line(jump);
  return true;
}

// An escape between statements: the SETESC routine when one is set, else a
// stop at the console (through the exception prompt when configured).
void take_escape() {
  g_escape_pending = 0;
  g_escape_count = 0;
  g_escape_stopped = 1;
  choose_resume_by_pointer();
  // The monitor's escape request stops the program: no SETESC routine.
  const bool from_monitor = g_escape_requested != 0;
  g_escape_requested = 0;
  g_opt_err = g_opt_fn_err = g_opt_erc = g_opt_fn_erc = 0;
  // Where the program would have gone on: the next statement.
  uint16_t resume_line = g_line_number;
  int32_t resume_offset = -1;
  if (g_branch_pending) {
    resume_line = g_next_line;
    resume_offset = g_next_offset;
  } else if (g_code_ptr != nullptr && g_cur_line != nullptr && *g_code_ptr != kCodeLineEnd) {
    resume_offset = static_cast<int32_t>(g_code_ptr - g_cur_line);
  }
  // PRM EDITPUBLICS lets a called program stop at the console to be edited.
  if (g_in_called_program && g_setesc_line == 0 && !g_prm_switches[kPrmEditPublics]) throw_error(kErrPublicEscape);
  if (g_setesc_line != 0 && g_escape_enabled && !from_monitor) {
    uint8_t* frame = push_fig_frame(kFigEscapeReturn);
    if (frame == nullptr) throw_error(kErrStackOverflow);
    set_fig_u32(frame, kEscapeLine, resume_line);
    set_fig_u32(frame, kEscapeStmtOffset, static_cast<uint32_t>(resume_offset));
    request_branch(g_setesc_line);
    return;
  }
  g_next_line = resume_line;
  g_next_offset = resume_offset;
  g_continue_pending = 1;
  g_branch_pending = 0;
  g_code_ptr = nullptr;
  if (escape_or_exception_prompt(0) != 0 || g_console_pending) {
    show_failing_code();
    g_console_pending = 1;
    return;
  }
  // The escape was ignored (or the exception program started): the program
  // goes on where it was going.
  if (!g_branch_pending) {
    g_continue_pending = 0;
    g_branch_pending = 1;
  }
}

// N to the quit question: a statement the interrupt stopped in the middle
// of its line goes on there (an input statement, which marked itself
// interrupted, runs again from its start). True when the loop goes on at
// g_code_ptr; otherwise the boundary goes where it was going.
bool resume_after_refused_quit() {
  if (g_branch_pending || g_code_ptr == nullptr || g_cur_line == nullptr || g_console_mode) return false;
  const uint8_t* last = g_cur_line + stored_line_length(g_cur_line) - 1;
  if (g_code_ptr <= g_cur_line || g_code_ptr >= last || *skip_fillers(g_code_ptr) == kCodeLineEnd) return false;
  reset_statement_state_in_line();
  g_stmt_offset = static_cast<int32_t>(g_code_ptr - g_cur_line);
  return true;
}

// The console stop: READY, then console lines until one runs as the
// immediate line.
void take_console_stop() {
  if (g_console_pending) {
    g_console_pending = 0;
    g_console_mode = 1;
    // The console lists and saves the code as it was typed.
    if (g_step_markers_set) remove_step_markers();
    // Where the program was going stays as the continuation point; nothing
    // branches while the operator types.
    g_branch_pending = 0;
    const int reason = g_escape_stop_reason;
    g_escape_stop_reason = 0;
    const bool stepping = (g_trace_mode[kTraceStepMode] & kStepStopEach) != 0;
    const bool quiet = stepping || g_trace_mode[kTraceReadyQuiet] != 0;
    g_trace_mode[kTraceReadyQuiet] = 0;
    g_trace_mode_set[kTraceReadyQuiet] = 0;
    write_ready_cycle(reason, reason == kStopGlobalCondition ? g_global_escape_text : nullptr, quiet);
    // Stepping shows the statement the next step runs instead of READY.
    if (stepping) show_next_step_statement();
  }
}

// TRACE lists every line the program reaches, on the trace channel.
void trace_new_line(uint16_t previous_line) {
  if (g_trace_mode[kTraceActive] == 0 || g_console_mode || g_line_number == previous_line) return;
  if (g_trace_mode[kTraceStepMode] == 1 || g_line_number == 0) return;
  g_stmt_state_clean = 0;
  trace_current_line(g_trace_channel);
}

// Stepping shows the statement about to run (after the statement reset).
void show_step(uint8_t end) {
  g_stmt_state_clean = 0;
  show_step_statement(g_code_ptr, end, g_line_number);
}

// Tight GOTO loops must not pay for a look at the console on every jump:
// pending events are taken at most every few milliseconds.
[[gnu::noinline]] void pump_messages_when_due() {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point last;
  const Clock::time_point now = Clock::now();
  if (now - last < std::chrono::milliseconds(5)) return;
  last = now;
  pump_messages();
}

[[gnu::always_inline]] inline void pump_messages_now_and_then() {
  // Reading the clock costs as much as a short statement: only every 64th
  // jump looks at it.
  static uint32_t jumps = 0;
  if ((++jumps & 63) == 0) pump_messages_when_due();
}

// A GOTO or GOSUB while stepping: the target line counts as a new line, and
// in step mode 1 the program stops before it.
void step_after_inline_branch() {
  if (g_trace_mode[kTraceStepState] & 1) --g_line_number;
  if ((g_trace_mode[kTraceStepMode] & kStepStopEach) != 0 && (g_line_number != 0 || !g_console_mode))
    request_step_stop(g_next_line, g_next_offset);
}

// The GOSUB's return frame; g_code_ptr is past its operand. Out of line: a
// GOTO then saves no registers for it.
[[gnu::noinline]] void push_gosub_frame() {
  if (g_console_mode) throw_error(kErrStatementUsage);
  uint8_t* frame = push_fig_frame(kFigGosub);
  if (frame == nullptr) throw_error(kErrStackOverflow);
  // The return position is an image offset (the start of the next line
  // when only fillers and the line end follow); the line number and the
  // offset within the line find it again by number.
  const uint8_t* ret = skip_fillers(g_code_ptr);
  const bool line_ends = *ret == kCodeLineEnd;
  const uint32_t in_line = static_cast<uint32_t>(ret - g_cur_line);
  const uint32_t next_line = static_cast<uint32_t>(g_line_offset) + stored_line_length(g_cur_line);
  set_fig_u32(frame, kGosubReturnPos, line_ends ? next_line : static_cast<uint32_t>(g_line_offset) + in_line);
  set_fig_u32(frame, kGosubLineOffset, static_cast<uint32_t>(g_line_offset));
  set_fig_u32(frame, kGosubLine, g_line_number);
  set_fig_u32(frame, kGosubLineInOffset, line_ends ? 0xFFFFFFFFu : in_line);
  set_fig_u16(frame, kGosubUnset, 0);
  uint32_t skip_mark = 0;
  if (g_trace_mode[kTraceSkipGosubs] != 0) {
    // The subroutine runs untraced; RETURN puts the mode back, stepping
    // included.
    skip_mark = 1;
    suspend_trace_mode();
  }
  set_fig_u32(frame, kGosubSkipMark, skip_mark);
}

// The jump to a line by number, taken at the next boundary.
[[gnu::always_inline]] inline void set_branch_target(uint16_t line) {
  g_next_line = line;
  g_next_offset = 0;
  g_code_ptr = nullptr;
  g_branch_pending = 1;
}

// What follows a GOTO or GOSUB carried out inline.
[[gnu::always_inline]] inline void after_inline_branch() {
  if ((g_trace_mode[kTraceStepState] | g_trace_mode[kTraceStepMode]) != 0) step_after_inline_branch();
  pump_messages_now_and_then();
}

// GOTO and GOSUB carried out inline; the operand follows the code.
void inline_branch(bool gosub) {
  int32_t target;
  if (*g_code_ptr == kCodeLineRef) {
    target = load_be16(g_code_ptr + 1);
  } else if (*g_code_ptr == kCodeLabelRef) {
    target = -static_cast<int32_t>(load_be16(g_code_ptr + 1));
  } else {
    throw_error(kErrSyntax);
  }
  g_code_ptr += 3;
  if (gosub) push_gosub_frame();
  if (g_console_mode) {
    // A GOTO typed at the console runs the program from its target, with
    // the variables as they stand.
    g_console_mode = 0;
    g_console_pending = 0;
    g_continue_pending = 0;
  }
  request_branch(target);
  after_inline_branch();
}

// The value of a plan's expression (engine/line_plans.h) into *result;
// false when the walk must take it: an operand that is not an integer where
// an operator needs one, a sum that overflows.
[[gnu::always_inline]] inline bool plan_value(const LinePlan* plan, ValueCell* result) {
  if (plan->op == 0) {
    std::memcpy(result->b, plan->left, 8);
    return true;
  }
  // The operator's cells as the walk has them: the right operand on top.
  ValueCell cells[2];
  std::memcpy(cells[0].b, plan->right, 8);
  std::memcpy(cells[1].b, plan->left, 8);
  if (!integer_operator(plan->op, cells)) return false;
  *result = cells[1];
  return true;
}

// A LET plan carried out as the walk and finish_plain_let would; false
// (nothing done) leaves the line to the walk.
[[gnu::always_inline]] inline bool run_let_plan(const LinePlan* plan) {
  ValueCell value;
  if (!plan_value(plan, &value) || (plan->target_integer && value.kind() != kCellInteger) ||
      (g_prm_noround && g_rounding_deferred)) {
    return false;
  }
  std::memcpy(plan->target, value.b, 8);
  g_io_end_code = 0;
  g_stmt_code = kStmtLet;
  if (plan->op != 0) g_opt_fn_err = g_opt_fn_erc = 0;
  count_plain_statement_end();
  g_plain_statement = 1;
  g_assignment_list = 0;
  g_stmt_state_clean = kStateCleanPlain;
  g_code_ptr = g_cur_line + plan->after_end;
  return true;
}

// An IF-GOTO plan whose condition holds, carried out as the walk,
// finish_true_plain_if and the loop's GOTO after the separator would; false
// (nothing done) leaves the line to the walk.
[[gnu::always_inline]] inline bool run_if_goto_plan(const LinePlan* plan) {
  ValueCell truth;
  if (!plan_value(plan, &truth) || truth.int_value() == 0) return false;
  g_io_end_code = 0;
  g_opt_fn_err = g_opt_fn_erc = 0;
  count_plain_statement_end();
  g_plain_statement = 1;
  g_assignment_list = 0;
  reset_after_plain_statement();
  g_stmt_offset = plan->goto_offset;
  g_stmt_code = kStmtGoto;
  set_branch_target(plan->goto_line);
  after_inline_branch();
  g_stmt_state_clean = kStateCleanBranch;
  return true;
}

// After a line was entered at its first statement with nothing but moving
// on due (enter_next_line_directly, enter_jump_target_directly): the plan
// of that line, then of the lines that follow, for as long as they have one
// and it applies. True when the boundary must run; false when the loop
// fetches the line now current. Out of line: a line without a plan pays
// only line_plan's test.
[[gnu::noinline]] bool run_line_plans(LinePlan* plan) {
  for (;;) {
    if (plan->kind == kPlanLet) {
      if (!run_let_plan(plan)) return false;
      if (!enter_next_line_directly()) return true;
    } else if (plan->kind == kPlanIfGoto) {
      if (!run_if_goto_plan(plan)) return false;
      if (!enter_jump_target_directly()) return true;
    } else {
      return false;
    }
    plan = following_plan(plan, g_cur_line, g_code_ptr);
    if (plan == nullptr) return false;
  }
}

// The boundary's work after a line was entered directly: false when the
// loop fetches the line now current.
[[gnu::always_inline]] inline bool after_direct_entry() {
  LinePlan* plan = line_plan(g_cur_line, g_code_ptr);
  return plan != nullptr && g_deferred_error == 0 && run_line_plans(plan);
}

}  // namespace

const uint8_t* skip_fillers(const uint8_t* p) {
  while (*p == kCodeStructEnd) ++p;
  if (*p == kCodeStmtSep) ++p;
  return p;
}

void continue_with_next_line() {
  g_code_ptr = nullptr;
  g_branch_pending = 0;
}

void request_branch(int32_t target) {
  if (target == 0) throw_error(kErrLineNumber);
  if (target < 0) {
    const uint8_t* line = label_line(static_cast<uint16_t>(-target));
    if (line == nullptr) throw_error(kErrLineNumber);
    target = stored_line_number(line);
  }
  set_branch_target(static_cast<uint16_t>(target));
}

const uint8_t* next_statement_position(const uint8_t* from) {
  bool at_start = false;
  for (const uint8_t* p = from;;) {
    if (*p == kCodeStmtSep) return p + 1;
    const uint32_t n = opcode_length(p, at_start);
    if (n == 0) return nullptr;
    p += n;
  }
}

// The fetch switches on the code byte itself: the groups below 0xA0 and the
// option and variable ranges are case ranges, every other byte its own case.
// One jump per byte, through one table, instead of a chain of range tests.

// Walks code from g_code_ptr until a statement-end code; returns it (0
// when an inline branch asked for a new position, 1 when a deferred error
// was stored). The top lives in g_eval_top. The loop walks the code with a
// local position and writes it to g_code_ptr after every code byte, so that
// g_code_ptr is never read back (a store and load per byte made each byte
// wait for the last) except after the calls that move it.
// kMayDefer false: the caller found deferral unarmed, and the walk tests
// nothing for it.
template <bool kMayDefer>
[[gnu::always_inline]] static inline uint8_t fetch_statement_walk(int mode) {
  ValueCell* top = g_eval_top;
  const uint8_t* pc = g_code_ptr;
  // Only an armed deferral lets a raise return, and every arming restores
  // the word on its way out: unarmed now, no raise inside can store one.
  const bool deferring = kMayDefer && g_deferred_error != 0;
  const uint8_t* const start = pc;
  for (;;) {
    const uint8_t b = *pc++;
    g_code_ptr = pc;
    switch (b) {
      case 0 ... kCodeLastStatement:
        if (b == kStmtGoto || b == kStmtGosub) {
          g_stmt_code = b;
          g_eval_top = top;
          // A jump that is the first code since the statement reset leaves
          // the next boundary's reset nothing but the statement code.
          const uint8_t clean = mode == kLoopRun && pc - 1 == start ? g_stmt_state_clean : 0;
          inline_branch(b == kStmtGosub);
          g_stmt_state_clean = clean != 0 ? kStateCleanBranch : 0;
          return 0;
        }
        g_stmt_code = b;
        g_stmt_offset = static_cast<int32_t>(pc - 1 - g_cur_line);
        goto plain_code;
      case kCodeExtendedStmt:
        g_stmt_code = *pc++;
        g_stmt_offset = static_cast<int32_t>(pc - 2 - g_cur_line);
        if (g_stmt_code == kStmtNoop && (*pc == kCodeString)) pc += 2 + pc[1];
        continue;
      case kCodeLastStatement + 1 ... kCodeExtendedStmt - 1:
      case kCodeExtendedStmt + 1 ... 0x9F: {
        const int slot = b == kCodeExtendedExpr ? extended_opcode_slot(*pc++) : opcode_slot(b);
        g_code_ptr = pc;
        if (slot < 0 || slot >= kOpcodeSlots) throw_error(kErrSyntax);
        if (mode == kLoopDryPass) {
          top->b[0] = kCellInteger;
        } else if (b != kCodeExtendedExpr && integer_operator(b, top)) {
          ++top;
          g_eval_top = top;
          if (*pc <= kCodeLastStatement && b != kOpAdd) top = take_conditional_jump(top, top->int_value() != 0 ? 1 : 0);
          if (mode != kLoopCondition) g_opt_fn_err = g_opt_fn_erc = 0;
          pc = g_code_ptr;
          goto plain_code;
        } else {
          g_eval_top = top;
          top = g_expr_opcode_table[slot](top);
          if (*g_code_ptr <= kCodeLastStatement && is_condition_slot(slot)) {
            top = take_conditional_jump(top, top->int_value() != 0 ? 1 : 0);
          }
          if (mode != kLoopCondition) g_opt_fn_err = g_opt_fn_erc = 0;
        }
        pc = g_code_ptr;
        break;
      }
      case 0xC0 ... 0xCF: {
        ValueCell* pushed = push_plain_variable(top, pc - 1, false, mode);
        if (pushed != nullptr) {
          top = pushed;
          pc += 2;
          goto plain_code;
        }
        top = push_variable_reference(top, pc - 1, false, false);
        pc += 2;
        break;
      }
      case 0xB0 ... 0xBF: {
        const bool extended = *pc == kCodeExtendedStmt;
        if (extended) ++pc;
        g_code_ptr = pc;
        if (b == kOptIol && !extended) return b;
        top = take_option(top, b, extended);
        pc = g_code_ptr;
        break;
      }
      case kCodeLabelRef:
        top = push_onto(top, make_integer_cell(-static_cast<int32_t>(load_be16(pc))));
        pc += 2;
        break;
      case kCodeRefOperand:
        top = push_variable_reference(top, pc, false, true);
        pc += 3;
        break;
      case kCodeIntVar:
      case kCodeIntArray: {
        ValueCell* pushed = push_plain_variable(top, pc, true, mode);
        if (pushed != nullptr) {
          top = pushed;
          pc += 3;
          goto plain_code;
        }
        top = push_variable_reference(top, pc, true, false);
        pc += 3;
        break;
      }
      case kCodeBoundColon:
        g_stmt_code = kStmtDimBounds;
        break;
      case kCodeLineRef:
        top = push_onto(top, make_integer_cell(load_be16(pc)));
        pc += 2;
        goto plain_code;
      case kCodeChannelEnd: {
        if (top->kind() != kCellInteger || top->int_value() < 0 || top->int_value() > 32767) {
          // DUMP's array target: the reference stays for the statement.
          if (g_stmt_code == kStmtDump && top->kind() == kCellVarRef) break;
          raise_error(kErrRange);
        } else {
          g_channel_number = static_cast<uint16_t>(top->int_value());
        }
        ++top;
        g_eval_top = top;
        break;
      }
      case kCodeSkip: {
        uint32_t n;
        if (*pc == kCodeByte) {
          n = pc[1];
          pc += 2;
        } else {
          n = load_be32(pc + 1) & 0xFFFF;
          pc += 5;
        }
        if (n == 0) {
          g_eval_top = top;
          continue_with_next_line();
          return 0;
        }
        pc = skip_fillers(pc + n);
        if (*pc == kCodeLineEnd) {
          g_eval_top = top;
          continue_with_next_line();
          return 0;
        }
        break;
      }
      case kCodeString:
      case kCodeHexString:
        top = push_string(pc + 1, pc[0]);
        pc += 1 + pc[0];
        break;
      case kCodeLongString:
      case kCodeLongHexString: {
        const uint16_t n = load_be16(pc);
        top = push_string(pc + 2, n);
        pc += 2 + n;
        break;
      }
      case kCodeInt32:
        top = push_onto(top, make_integer_cell(static_cast<int32_t>(load_be32(pc))));
        pc += 4;
        goto plain_code;
      case kCodeHundredths:
        top = push_onto(top, make_hundredths_cell(static_cast<int32_t>(load_be32(pc))));
        pc += 4;
        break;
      case kCodeDecimal: {
        ValueCell c{};
        c.b[0] = kCellDecimal;
        c.set_exponent(static_cast<int8_t>(pc[0]));
        c.set_high_word(load_be16(pc + 1));
        c.set_low_word(load_be32(pc + 3));
        top = push_onto(top, c);
        pc += 7;
        break;
      }
      case kCodeByte:
        top = push_onto(top, make_integer_cell(*pc++));
        goto plain_code;
      case kCodeMnemonic: {
        uint8_t text[34];
        text[0] = 27;
        uint32_t n;
        if (pc[0] >= 0x20) {
          text[1] = pc[0];
          text[2] = pc[1];
          n = 3;
          pc += 2;
        } else {
          n = 1;
          const uint32_t len = pc[0];
          for (uint32_t i = 0; i <= len && n < sizeof text; ++i) text[n++] = pc[i];
          pc += 1 + len;
        }
        top = push_string(text, n);
        break;
      }
      case kCodeErrorLine: {
        const int32_t e = static_cast<int8_t>(*pc);
        raise_error(e == 0 ? kErrZero : e);
        g_eval_top = top;
        continue_with_next_line();
        return 0;
      }
      case kCodeNoExec:
        g_eval_top = top;
        continue_with_next_line();
        return 0;
      case kCodeAt1:
      case kCodeAt2:
        top = cursor_mnemonic(top, b == kCodeAt2);
        pc = g_code_ptr;
        break;
      case kCodeNtpSize:
        // NUM( with NTP= takes the scale only when SIZ= was written.
        if (mode != kLoopDryPass) g_ntp_scale_cell = top;
        break;
      case kCodeStructEnd:
      case 0xA6:
      case 0xF9:
      case 0xFA:
      case 0xFB:
        goto plain_code;
      case kCodeLocal:
      case kCodePhysical:
      case kCodeMain: {
        ValueCell c{};
        c.b[0] = kCellMarker;
        c.b[1] = b;
        top = push_cell(c);
        break;
      }
      case kCodeFastNext:
        g_eval_top = top;
        if (exec_next_fast(top) == 0) return 0;
        // Back in the loop's body without a boundary: the console (and its
        // interrupt key) is looked at now and then, as after a jump.
        pump_messages_now_and_then();
        top = g_eval_top;
        pc = g_code_ptr;
        break;
      case 0xA8: case 0xA9: case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF:
        if (mode == kLoopDryPass) {
          const uint32_t n = opcode_length(pc - 1, false);
          pc += n > 0 ? n - 1 : 0;
          if (*pc == kCodeExtendedStmt) ++pc;
          top = push_onto(top, make_integer_cell(0));
          break;
        }
      {
        // Through a copy: the loop's own position stays in a register.
        const uint8_t* after = pc;
        top = push_format_operand(top, pc - 1, &after);
        pc = after;
        break;
      }
      case kCodeUnwind:
        raise_error(kErrNotProvided);
        break;
      case kCodeStmtSep:
      case kCodeHeadEnd:
        g_stmt_reset_pending = 1;
        g_eval_top = top;
        return b;
      case kCodeAssignSep:
      case kCodeSkipItem:
      case kCodeValidation:
      case kCodeItem:
      case kCodeOutputItem:
      case kCodeLineEnd:
        g_eval_top = top;
        return b;
      default:
        break;  // older one-letter references and unused codes do nothing
    }
    // The codes that come here may leave more than the value stack and the
    // statement code behind for the statement reset; the plain ones (numbers,
    // numeric variables, the loop's own integer operators, statement codes)
    // jump past this.
    g_stmt_state_clean = 0;
  plain_code:
    g_eval_top = top;
    if (deferring && deferred_error_stored()) {
      g_code_ptr = pc;
      return 1;
    }
  }
}

// Out of line: the run's loop then holds one copy of the walk, and an error
// raised in it unwinds through no more of the loop's call sites than that.
[[gnu::noinline]] static uint8_t fetch_statement(int mode) { return fetch_statement_walk<true>(mode); }

// The run's walk: the common one, with deferral unarmed, has a copy of
// its own that tests nothing for it after each code.
[[gnu::always_inline]] static inline uint8_t fetch_run_statement() {
  return g_deferred_error != 0 ? fetch_statement(kLoopRun) : fetch_statement_walk<false>(kLoopRun);
}

ValueCell* run_main_loop(int mode) {
  DepthGuard guard(mode);
  if (mode != kLoopRun && mode != kLoopError) {
    const uint8_t end = fetch_statement(mode);
    if (end > 1 && g_held_option_error != 0) {
      const int32_t e = g_held_option_error;
      g_held_option_error = 0;
      raise_error(e);
    }
    return g_eval_top;
  }
  ensure_interpreter_memory();
  bool at_boundary = true;
  if (mode == kLoopError) {
    run_error_path();
    at_boundary = g_code_ptr == nullptr || g_branch_pending || g_console_pending;
  }
  for (;;) {
    if (at_boundary) {
      const uint16_t previous_line = g_line_number;
      if (g_statement_end_attention != 0) {
        // A branch ran out the count to the remote console's look: it is
        // taken here, as no statement end of a loop of branches takes it.
        if (g_remote_console && g_statements_before_attention == 0) connector_poll_now();
        if (g_monlink_block != nullptr) monlink_poll();
        if (g_hotkey_pending) {
          // The hot key's CALL; the boundary then starts its program.
          run_hotkey_call();
          continue;
        }
        if (g_escape_pending && !g_escape_hold && !g_console_mode) {
          g_stmt_state_clean = 0;
          if (g_escape_count != 0) {
            // The interrupt key: the operator is asked first; on N the
            // program goes on where it was.
            const int answer = confirm_quit();
            g_escape_pending = 0;
            g_escape_count = 0;
            if (answer == 0 && resume_after_refused_quit()) at_boundary = false;
            continue;
          }
          take_escape();
        }
      }
      reset_at_boundary();
      if (g_statement_end_attention != 0) {
        if (g_run_immediate) {
          // EXECUTE placed a line without a number: it runs now, and the
          // program resumes at g_next_line and g_next_offset afterwards.
          g_run_immediate = 0;
          g_code_ptr = nullptr;
          start_statement_at(current_image() + kImmediateAreaOffset, 0);
          at_boundary = false;
          continue;
        }
        refresh_statement_end_attention();
      }
      take_console_stop();
      if (g_console_mode) {
        // The typed line was compiled since the reset.
        g_stmt_state_clean = 0;
        const uint8_t* line = process_console_line();
        if (line == nullptr) continue;
        // A typed line runs all its statements: nothing typed before it
        // left a branch to take.
        g_branch_pending = 0;
        start_statement_at(line, 0);
      } else if (g_branch_pending ||
                 (g_cur_line != nullptr && !is_program_end(g_cur_line) && stored_line_number(g_cur_line) == 0)) {
        // A branch, or the end of the immediate line of a running program
        // (EXECUTE): the program goes on at g_next_line and g_next_offset.
        g_branch_pending = 0;
        // The branches statements ask for (WEND, ON GOTO, RETURN) loop as
        // a GOTO does: the console and its interrupt key are looked at now
        // and then here too.
        pump_messages_now_and_then();
        // Offset -1 is the first line above g_next_line, which need not
        // exist itself any more.
        const JumpLine* jump = find_jump_entry(
            g_next_offset != -1 ? g_next_line : static_cast<uint16_t>(g_next_line < 65535 ? g_next_line + 1 : 65535));
        if (is_program_end(jump->line)) {
          end_program_run();
          continue;
        }
        if (g_next_offset > 0) {
          start_statement_at(jump->line, g_next_offset);
        } else {
          start_jump_line(jump);
        }
        g_next_offset = 0;
        if (g_step_list_stmt != 0) {
          // A step stopped between the items of a LET or DIM list.
          resume_assignment_list(g_step_list_stmt);
          g_step_list_stmt = 0;
        }
      } else {
        // The current line has a number here (or is the end): its length
        // alone finds the next one.
        const uint8_t* line = g_cur_line == nullptr ? find_program_line(1) : numbered_line_after(g_cur_line);
        if (is_program_end(line)) {
          end_program_run();
          continue;
        }
        start_statement_at(line, 0);
      }
      at_boundary = false;
      trace_new_line(previous_line);
      if (g_trace_mode[kTraceStepMode] & kStepShowEach) show_step(0);
    }
    g_io_end_code = 0;
    uint8_t end = fetch_run_statement();
    if (end == 0) {
      // A branch (GOTO, GOSUB, RETURN, NEXT back to its FOR) is a statement
      // the remote console's look counts too.
      count_plain_statement_end();
      if (enter_jump_target_directly()) goto entered_directly;
      // A hold leaves the branch to the boundary (it keeps the attention
      // set): a called program looping on its first statement lets the
      // escape through at its second pass, as a statement end would.
      if (g_escape_hold != 0) count_down_escape_hold();
      at_boundary = true;
      continue;
    }
    if (!finish_plain_statement(end)) end = finish_statement_in_line(end);
    if (end == kCodeLineEnd && enter_next_line_directly()) goto entered_directly;
    // An empty last statement ("X=1;") does nothing: the line ends.
    at_boundary = end == 0 || end == kCodeLineEnd || (end == kCodeStmtSep && *g_code_ptr == kCodeLineEnd);
    if (!at_boundary && (end == kCodeStmtSep || end == kCodeHeadEnd) && g_code_ptr != nullptr) {
      // The next statement of the line starts here.
      const uint8_t* next = g_code_ptr;
      g_stmt_offset = static_cast<int32_t>(next - g_cur_line);
      if (g_trace_mode[kTraceStepMode] & kStepShowEach) {
        show_step(end);
      } else if (*next == kStmtGoto) {
        // A GOTO after the separator ("IF ... THEN GOTO"): the fetch would
        // take it as its first code and do just this.
        g_io_end_code = 0;
        g_stmt_code = kStmtGoto;
        const uint8_t clean = g_stmt_state_clean;
        const uint16_t target = load_be16(next + 2);
        if (next[1] == kCodeLineRef && target != 0 && !g_console_mode) {
          // inline_branch for a line number, at a running program.
          set_branch_target(target);
          after_inline_branch();
        } else {
          g_code_ptr = next + 1;
          inline_branch(false);
        }
        g_stmt_state_clean = clean != 0 ? kStateCleanBranch : 0;
        if (enter_jump_target_directly()) goto entered_directly;
        if (g_escape_hold != 0) count_down_escape_hold();
        at_boundary = true;
      }
    }
    continue;
    // The three ways of entering a line directly meet here: the loop holds
    // one copy of the plans' look.
  entered_directly:
    at_boundary = after_direct_entry();
  }
}

