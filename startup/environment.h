// The start-up environment: the process's environment strings, the
// command-line arguments (task ID and IPL file name), the time zone and the
// terminal name.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern std::vector<std::string> g_environment;  // "NAME=value" entries in process order
extern std::vector<std::string> g_arguments;    // the program path first
extern int32_t g_process_id;
extern std::string g_ipl_file_name;              // "IPLINPUT.TXT" unless the command line names one
extern uint8_t g_term_name[9];                   // 8 characters, blank when none, NUL after

// In remote-console mode the arguments come in the connector's first
// message; this hook reads it (buffer, size, time-out in seconds) and returns
// the byte count, or a negative value. Null: no further arguments.
extern int (*g_connector_read_hook)(uint8_t* buf, int size, int timeout_seconds);

// Builds the environment table and the arguments, takes the task ID and the
// IPL file name from the arguments, sets the time zone and the terminal
// name. `envp` null means the process environment. Returns 1.
int init_environment(int argc, const char* const* argv, const char* const* envp = nullptr);

// The value of the entry whose whole name is `name`, or null.
const char* environment_value(std::string_view name);

// True when an IPLPRM= entry's value begins with 'N' or 'n' (the
// per-installation parameter file is then not read).
bool environment_iplprm_suppressed();

// Splits a command-line text: `text` starts a new text, null continues the
// previous one. An argument in double quotes runs to the next double quote;
// otherwise it ends at a blank; NUL, LF or CR end the text. Blanks after an
// argument are skipped. Returns false when no argument is left.
bool next_command_line_arg(const char* text, std::string* arg);

void uppercase_in_place(std::string* text);
void uppercase_in_place(uint8_t* text);

// Looks the TERM value up in "TERM.MAP" of the start directory: lines of
// '|'-separated terminal names, ':' and a terminal name of up to 8
// characters. On a match that name replaces the start of g_term_name.
void lookup_term_map(const char* term);
