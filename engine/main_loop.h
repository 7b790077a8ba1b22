// The interpreter main loop and the execution state it keeps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/value_cell.h"

// Modes of run_main_loop.
constexpr int kLoopRun = 0;        // run statements
constexpr int kLoopOperands = 1;   // evaluate the current statement's operands
constexpr int kLoopDryPass = 2;    // walk operands without calling functions
constexpr int kLoopValues = 3;     // evaluate for values only
constexpr int kLoopError = 4;      // re-entry after a raised error
constexpr int kLoopCondition = 5;  // evaluate an ESCAPE WHEN or WHILE condition

// Execution position.
extern const uint8_t* g_code_ptr;   // next code byte; null: continue from g_next_line
extern const uint8_t* g_cur_line;   // the stored line being executed
extern int32_t g_line_offset;       // offset of the current line in the program text
extern uint16_t g_line_number;      // current line; 0 for a line typed at the console
extern int32_t g_stmt_offset;       // offset of the current statement in its line
extern uint8_t g_stmt_code;         // slot of the statement being executed
extern uint16_t g_next_line;        // branch target line
extern int32_t g_next_offset;       // offset in it: 0 first statement, -1 the line after
extern uint8_t g_branch_pending;
extern uint8_t g_stmt_reset_pending;
extern uint8_t g_position_changed;  // an executor resumed at a stored code position
extern uint16_t g_channel_number;   // channel addressed by the statement; 0 none
extern uint8_t g_mode;              // mode of the innermost run_main_loop

// Console and escapes.
extern uint8_t g_console_mode;     // the task is at the console
extern uint8_t g_console_pending;  // drop to the console at the next boundary
extern uint8_t g_escape_pending;   // an escape was signalled
extern uint8_t g_escape_count;     // presses of the quit key not yet handled
extern uint8_t g_escape_hold;
extern uint8_t g_escape_enabled;   // ESCON/ESCOFF: the SETESC routine may run
extern uint8_t g_in_called_program;
// An escape was taken (the program stopped, or its SETESC routine ran);
// cleared by RUN. An error that reaches the console in a called program
// meanwhile is the escape's end and shows no message.
extern uint8_t g_escape_stopped;

// Request variables of the option clauses.
extern int32_t g_opt_err, g_opt_fn_err, g_opt_erc, g_opt_fn_erc;
extern int32_t g_opt_end, g_opt_dom, g_opt_tbl, g_opt_blk;
extern uint16_t g_opt_siz, g_opt_tim, g_opt_len;
extern uint8_t g_opt_tim_set, g_opt_key, g_opt_ind, g_opt_atr, g_opt_edt_set;
extern uint8_t g_opt_pwd[8], g_opt_pwd_set;
extern uint8_t g_opt_srt[20], g_opt_srt_set;
extern uint8_t g_opt_opt[513], g_opt_opt_set;
extern uint16_t g_opt_opt_len;
extern uint8_t g_opt_dev[167], g_opt_dev_set;
extern uint16_t g_opt_dev_len;
extern uint8_t g_sep_char;
extern uint8_t g_io_options_set;
// Also in g_io_options_set: the statement reset has a heap compaction to
// look at (the option codes set the value 1).
constexpr uint8_t kResetHeapDue = 2;

// Error state.
extern uint16_t g_error_line;
extern int32_t g_error_offset;
extern uint16_t g_error_channel;
extern uint8_t g_saved_stmt_code;
extern int32_t g_seterr_line;   // the SETERR line in force
extern int32_t g_seterr_armed;  // the target the next untrapped error takes (0 none)
extern uint8_t g_seterr_off;
extern int32_t g_set_erc;
extern int32_t g_erc;
extern uint8_t g_retry_pending;
extern int32_t g_setesc_line;

// The program's ESCAPE WHEN condition: its line (0 none) and the offset of
// the condition code in that line; and which condition stopped the program
// (0 none, 1 the program's, 2 the global one) for the console message.
// The running program's ESCAPE WHEN line and the condition's offset in it:
// the copy of its image header's fields that the statement end tests.
extern uint16_t g_escape_when_line;
extern int32_t g_escape_when_offset;
// Sets both the copy and the current program's header (line 0: none).
void set_program_escape_when(uint16_t line, int32_t offset);
// Takes the copy from the current program's header (after a program switch).
void load_program_escape_when();
extern uint8_t g_escape_stop_reason;
// Tests the program's ESCAPE WHEN condition, then the GLOBAL ESCAPE WHEN
// condition; true when one fired (the program then stops at the next
// boundary, and RUN without a name continues behind the statement).
bool test_escape_when(ValueCell* top, uint8_t end_code);

// GLOBAL ESCAPE WHEN: the statement's code as it was compiled (two zero
// bytes, then 0x8E 0x8E, the condition and its end code; a tracked block),
// the program it was compiled in, the same code with its variable
// references bound to the names of the program now running, the statement
// listed back for the stop message, and whether it is armed (it fires once
// per RUN).
extern uint8_t* g_global_escape_bound;
extern uint32_t g_global_escape_program;
extern char* g_global_escape_text;
extern uint32_t g_global_escape_text_len;
extern uint8_t g_global_escape_armed;
constexpr uint32_t kGlobalEscapeConditionAt = 4;
// Binds the GLOBAL ESCAPE WHEN code to the program now current (after every
// switch of program by CALL and EXIT).
void recompile_global_escape_when();
// Removes the GLOBAL ESCAPE WHEN condition.
void free_global_escape_when();

// A stop (ESCAPE, an ESCAPE WHEN) left a continuation point in g_next_line
// and g_next_offset, where RUN without a name goes on.
extern uint8_t g_continue_pending;
// EXECUTE asked for its immediate line to run next; the program resumes at
// g_next_line and g_next_offset afterwards.
extern uint8_t g_run_immediate;

// Nonzero while one of the conditions the statement end and the boundary
// look for only rarely may hold: a held option error, the remote console's
// look at its connector being due, an escape held or pending, an ESCAPE
// WHEN condition, a hot key, the monitor link, EXECUTE's immediate line.
// Every setter of one of them marks it; while it is 0 the loop tests
// nothing else of them. refresh_statement_end_attention takes it from the
// conditions themselves (after the boundary has taken what was pending), so
// a mark too many only costs the tests.
extern uint8_t g_statement_end_attention;
inline void mark_statement_end_attention() { g_statement_end_attention = 1; }
void refresh_statement_end_attention();

// Statements that may still end without the statement end's rare work
// before the next one must do it: at the remote console the one that looks
// at the connector (connector_statement_end re-arms it with PRM
// SOCKETPOLLRATE). Every statement end that finds attention clear counts it
// down and marks attention when it runs out, so the fast paths keep the
// look's cadence for the cost of a decrement. The host never re-arms it:
// running out there costs one refresh in 2^32 statements.
extern uint32_t g_statements_before_attention;
[[gnu::always_inline]] inline void count_plain_statement_end() {
  if (--g_statements_before_attention == 0) mark_statement_end_attention();
}

// Depth of nested runs of the loop; past the limit 31 is raised.
extern int g_loop_depth;
constexpr int kMaxLoopDepth = 200;

// Modes 0 and 4 leave only through the error trap or the end of the task;
// the others return the value-stack top at the end of the statement.
ValueCell* run_main_loop(int mode);

// The statement reset run at statement boundaries and after errors.
void reset_statement_state();
// Whether the reset's work is already done: kStateClean from the reset
// until an executor, the error path or anything else that may leave values,
// options or a statement code behind runs; kStateCleanBranch when the only
// code since was a GOTO or GOSUB, whose boundary then has just the
// statement code to clear (reset_after_clean_branch).
constexpr uint8_t kStateClean = 1;
constexpr uint8_t kStateCleanBranch = 2;
extern uint8_t g_stmt_state_clean;
// A LET or DIM list is between its items.
extern uint8_t g_assignment_list;
inline void reset_after_clean_branch() {
  g_stmt_state_clean = kStateClean;
  if (!g_assignment_list) g_stmt_code = 0;
}


// Pushes the cell for the variable reference at p (3 bytes; integer: the
// name was written with "%") and fetches or creates as the mode asks;
// ref_only pushes the reference alone. Returns the top.
ValueCell* push_variable_reference(ValueCell* top, const uint8_t* p, bool integer, bool ref_only);
// The "@(" mnemonic from one or two coordinates on top.
ValueCell* cursor_mnemonic(ValueCell* top, bool two);
// The work after a statement's end code: the executor and what follows it.
// Returns 0 when the boundary must choose a new position, 0xF2 at a line
// end, else the end code (fetching goes on at g_code_ptr).
uint8_t finish_statement(uint8_t end_code);
// The hot key pressed during an input: its program is CALLed at the
// statement boundary, from where the input was interrupted.
void run_hotkey_call();
// CALLs the named program between two statements, without a CALL statement
// of its own (the hot key, the PRM DEBUG program): its return goes on where
// the boundary would have gone. Nothing is CALLed while no program line is
// current.
void call_from_boundary(const uint8_t* name, uint32_t length);
// Running past the last line, or END/STOP: the program stops at the console.
void end_program_run();
// The end code an I/O executor's walk of its list stopped at.
extern uint8_t g_io_end_code;
// Takes the option clause at p (code already read); returns the top.
ValueCell* take_option(ValueCell* top, uint8_t code, bool extended);
// An option value error held until the statement's end code (0 none).
extern int32_t g_held_option_error;
// Holds an error for the statement's end code (the first one held stays),
// so that an ERR= written after the operand that failed still takes it.
void hold_statement_error(int32_t error);
// The value-stack cell of the SIZ= scale that NUM( with NTP= was given, set
// just before its opcode runs; the handler takes and clears it.
extern const ValueCell* g_ntp_scale_cell;

// Position helpers shared by the loop and the executors.
// Skips fillers 0xF8 and one 0xE7 at p; the position after them.
const uint8_t* skip_fillers(const uint8_t* p);
// Continue with the line after the current one.
void continue_with_next_line();
// Request a branch to the line (0 raises 21; negative is a label number).
void request_branch(int32_t target);

// The error path: the error in g_error_number is dispatched (ERC=, ERR=,
// SETERR, return to the caller, report).
void run_error_path();

// Where the statement after the current one starts: after the next 0xE7 in
// the line, or null when the line ends first.
const uint8_t* next_statement_position(const uint8_t* from);

// ---- Program text --------------------------------------------------------
// The loop reaches the lines of the current program image (g_cur_program)
// through these routines. Lines are {length, number, code ... 0xF2}; a walk
// ends at the marker line {3, 0, 0}. Pointers into an image stay valid until
// its text changes or its area moves (g_code_ptr and g_cur_line follow a
// move; anything kept longer is a handle and an offset).
// Stores a CompiledLine record as the line its number names (entered as a
// typed line would be).
void store_program_line(const uint8_t* record, uint32_t length);
// Removes every line of the current program (the main program becomes the
// stub again).
void clear_program_text();
// The first line whose number is not below n, or the end marker.
const uint8_t* find_program_line(uint16_t n);
const uint8_t* program_line_after(const uint8_t* line);
// The lines the boundary went to after a jump, by number, with the image
// they were found in and the binding shape they were found under: every
// change of a program's text or area changes the shape, so an entry of the
// shape now names the line a search would find. The line's header is kept
// decoded with it (number, offset in the image, first code).
struct JumpLine {
  uint64_t shape;
  const uint8_t* image;
  const uint8_t* line;
  int32_t line_offset;
  uint16_t number;
  uint16_t line_number;
  uint8_t first;
};
// find_jump_entry (engine/jump_lines.h) finds them.
inline bool is_program_end(const uint8_t* line) { return line[0] == 3 && line[1] == 0 && line[2] == 0; }
// Places the compiled line as the immediate line (at the image's immediate
// area); returns it.
const uint8_t* set_immediate_line(const uint8_t* record, uint32_t length);
// The line holding label n (program-wide number), or null.
const uint8_t* label_line(uint16_t label);
// The variable bound to a program-wide name number (0 none), its binding,
// and the name.
uint16_t program_binding(uint16_t name_index);
void set_program_binding(uint16_t name_index, uint16_t number);
const uint8_t* program_variable_name(uint16_t name_index, uint32_t* length);
// Writes the listing of the lines from..to to the console in records of its
// terminal's width; table_line: the TBL= TABLE line (0 none).
void list_program_lines(uint16_t from, uint16_t to, int32_t table_line = 0);
// The program whose bindings the routines above work on: the current
// program, unless g_binding_handle names another (ENTER evaluates the
// caller's arguments in the caller's program).
extern uint32_t g_binding_handle;
uint32_t current_program_handle();
// Bindings of a program image, for CALL levels.
void clear_program_bindings(uint32_t handle);
std::vector<uint16_t> save_program_bindings(uint32_t handle);
void restore_program_bindings(uint32_t handle, const std::vector<uint16_t>& saved);
// Binds a name of the active program (appended when it lacks it), and the
// number of a name in the active program (0 when it has no such name).
void bind_program_name(const uint8_t* name, uint32_t length, uint16_t number);
uint16_t program_name_index(const uint8_t* name, uint32_t length);
// Prepares the partition, heap, FIG stack and main program area when the
// configuration has not.
void ensure_interpreter_memory();
