// Operating-system services: the system version, the user name, the limit
// of open files, and running an operating-system command.
#pragma once
#include <cstdint>
#include <string>

extern int32_t g_os_platform;
extern uint32_t g_os_version_flags;
// Result of the last operating-system command: its exit status (127 when
// the shell did not find it, 128 + n when signal n ended it), or the
// system's error code when it could not be started (TCB(8) its high byte,
// TCB(9) its low byte).
extern uint16_t g_command_status;

// Linux counts as the newest platform family: platform 2, and the flag of a
// version the table does not know (0x80000000).
void detect_os_version();

// The login name of the effective user, at most 32 characters; empty when
// it cannot be read.
std::string get_user_name();

// How many files the process may have open (RLIMIT_NOFILE, soft limit).
long host_open_file_limit();

// Runs a command through "/bin/sh -c" with the terminal's state saved and
// restored around it. An empty command starts an interactive shell. A
// trailing "&" means: do not wait; then a trailing "@" and a digit (the
// window show mode) are removed. Sets g_command_status.
void run_os_command(const std::string& command);
// The shell that runs every operating-system command (SYSTEM, "!").
constexpr char kSystemShell[] = "/bin/sh";

// A handler slot that needs no action.
void no_op();
