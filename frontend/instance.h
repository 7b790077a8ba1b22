// Instance start-up of the front end.
#pragma once
#include <cstdint>

// Brings the task up to the point where the top level can run: the record
// buffer, the paths and the command line, the IPL configuration (which
// claims the task slot and sets up the partition and the program areas), the
// console on channel 0, the banner. 1 when ready, 0 when start-up
// failed (the reason has been reported).
int init_instance(int argc, char** argv);

// The program entry: the platform and the mode (remote console when TERM
// is exactly "JKmcCon"), the instance, the start event, then the top level.
// 0 when start-up failed; otherwise the top level's exit code.
int WinMain(int argc, char** argv);

// Called once the settings-file paths are known (tests point them at
// files of their own).
extern void (*g_install_paths_hook)();

// Set once start-up is complete and the top level is about to run.
extern uint8_t g_gui_ready;

// -1 when the task is to start. Otherwise the exit status: 0 after the
// banner line (--version) or the usage text (--help) on the standard
// output; 2, after the usage text on the error output, when an argument is
// neither a task ID nor an existing file.
int command_line_outcome(int argc, char** argv);

// Makes channel 0 the console driven by the host console: initialises the
// channel table and opens the terminal on it.
void open_console_channel();

// "Error n occurred during startup": a box at the remote console, else a
// line on the error output.
void report_startup_error(int32_t number);
