// The interpreter's outermost layer: the top-level trap, the READY cycle and
// the statement displays that error reports, escapes and tracing use.
#pragma once
#include <cstddef>
#include <cstdint>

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

// Statement displays. They list program code, so they show nothing while
// no program statement is current.
void show_current_statement(uint16_t channel, bool with_prefix);
void trace_current_line(uint16_t channel);
void show_step_statement(const uint8_t* code, uint8_t separator, uint16_t line_number);
void record_statement_position(const uint8_t* code, uint8_t separator);

// The exception program named by the configuration ("" when none; a leading
// "." means CALL rather than RUN), and whether the prompt's console and
// trace answers are refused.
extern char g_exception_program[65];
extern uint8_t g_exception_no_console;
// The exception status text (TSM): 32 characters, a zero, or the rest of a
// long program name and then the zero.
constexpr int kTsmTextBytes = 32 + 64 + 1;
extern uint8_t g_tsm_text[kTsmTextBytes];

// kind 1 after an error without a handler, 0 after an escape; 0 or 1.
int escape_or_exception_prompt(int kind);
// Fills the exception status text and starts the exception program.
void run_exception_program(int kind);
// The exception status text for a program name, line, error and system error.
void fill_exception_status_text(int kind, const uint8_t* program_name, size_t name_length,
                                uint16_t line_number, uint16_t error_number, uint32_t os_error);
