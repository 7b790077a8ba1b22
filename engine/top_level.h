// The interpreter's outermost layer: the top-level trap, the READY cycle and
// the statement displays that error reports, escapes and tracing use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Arms the outermost trap and runs the main loop, re-entering it after every
// raised error; returns only when the task ends, with its exit code.
int run_top_level();

// Ends the task: the console is flushed and handed back, the process exits.
[[noreturn]] void finish_task(int exit_code);

// Which ESCAPE WHEN condition stopped the program (0 none).
constexpr int kStopPlain = 0;
constexpr int kStopProgramCondition = 1;
constexpr int kStopGlobalCondition = 2;

// The console stop: the task enters console mode; the ESCAPE WHEN message
// when a condition caused the stop (a GLOBAL ESCAPE WHEN with its source
// text), then "READY" unless quiet.
void write_ready_cycle(int stop_reason, const char* global_condition_text, bool quiet);

// The trace mode in effect and as set by the statements (13 bytes each).
constexpr int kTraceModeBytes = 13;
constexpr int kTraceActive = 0;     // line trace on
constexpr int kTraceStepState = 1;  // 1 step one line, 2 line traced, 4 showing an escape or error
constexpr int kTraceStepMode = 2;   // 1 stop after each statement, 2 show each statement
constexpr int kTraceReadyQuiet = 3;
constexpr int kTracePartial = 4;
constexpr int kTraceDisplay = 5;
constexpr int kTraceSkipCalls = 6;
constexpr int kTraceSkipGosubs = 7;
constexpr int kTraceStepCount = 8;  // u16
constexpr int kTraceDelay = 10;     // u16, hundredths of a second
constexpr int kTraceDebugger = 12;
constexpr uint8_t kStepStopEach = 1;
constexpr uint8_t kStepShowEach = 2;
extern uint8_t g_trace_mode[kTraceModeBytes];
extern uint8_t g_trace_mode_set[kTraceModeBytes];
extern uint8_t g_trace_on;        // tracing to the terminal
extern uint16_t g_trace_lines;    // trace lines written
extern uint16_t g_trace_channel;  // channel of trace and step output (0 terminal)

// Writes text to a channel (0: the terminal), the current channel kept.
void write_to_channel(uint16_t channel, const std::string& text);
// The listing of the current statement with its line number ("" when no
// program statement is current, or the program is protected).
std::string current_statement_text(bool with_prefix);

// The listing of the statement at `offset` in the line of that number of a
// program ("" when the line is gone or the program protected).
std::string show_program_statement(uint32_t handle, uint16_t line_number, uint32_t offset, uint8_t stmt_code);

// Statement displays. They list program code, so they show nothing while
// no program statement is current.
void show_current_statement(uint16_t channel, bool with_prefix);
void trace_current_line(uint16_t channel);
// The code of a failing or interrupted statement on the terminal: the whole
// line, or only the statement after "-->" with PRM SHORT-ERROR (or while
// stepping).
void show_failing_code();
void show_step_statement(const uint8_t* code, uint8_t separator, uint16_t line_number);
// Step mode 1, after a statement: stops at the console behind it and
// records where the console's step command goes on (code: the code pointer
// the statement left, separator: its end code).
void record_statement_position(const uint8_t* code, uint8_t separator);
// Stops at the console before the given place (offset -1: the first line
// above `line`), where the step command and RUN go on.
void request_step_stop(uint16_t line, int32_t offset);
// The stop while stepping: the statement the step command runs next, after
// "-->", in place of READY.
void show_next_step_statement();
// The LET or DIM whose list a step stopped inside (0 none): its next item
// runs as part of it.
extern uint8_t g_step_list_stmt;
// Resumes a LET or DIM list at a later item (after a stop between items).
void resume_assignment_list(uint8_t stmt_code);
// SKIPGOSUBS and SKIPCALLS: a subroutine or called program runs untraced.
// The trace mode in effect is cleared (stepping, when on, is noted in the
// mode as set) and put back from the mode as set, stepping included, when
// the subroutine returns.
void suspend_trace_mode();
// The console's step count, in both trace-mode copies.
void set_step_count(uint16_t steps);
// Stepping ends: step mode 1 off, no step count left.
void end_stepping();
void restore_suspended_trace_mode();

// The exception program named by the configuration ("" when none; a leading
// "." means CALL rather than RUN), and whether the prompt's console and
// trace answers are refused.
extern char g_exception_program[65];
extern uint8_t g_exception_no_console;
// Set while the exception program is being started: a CALL moves it into
// its frame (and the return puts it back), the loop clears it at the next
// new position and at an error. An error carried back from a CALLed
// exception program leaves no code position in the caller.
extern uint8_t g_exception_program_mark;
// The exception status text (TSM): 32 characters, a zero, or the rest of a
// long program name and then the zero.
constexpr int kTsmTextBytes = 32 + 64 + 1;
extern uint8_t g_tsm_text[kTsmTextBytes];

// kind 1 after an error without a handler, 0 after an escape; 0 or 1.
int escape_or_exception_prompt(int kind);
// Fills the exception status text and starts the exception program.
void run_exception_program(int kind);
// The name of the program now running (at most 64 characters, zero-ended):
// the CALLed program's, else the name the main program was loaded or saved
// under; empty for a program typed in.
const char* running_program_name();
// The exception status text for a program name, line, error and system error.
void fill_exception_status_text(int kind, const uint8_t* program_name, size_t name_length,
                                uint16_t line_number, uint16_t error_number, uint32_t os_error);
