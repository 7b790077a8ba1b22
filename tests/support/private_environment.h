// The environment every test process gives the tasks it starts, set before
// any test runs (private_environment.cpp is linked into each test
// executable itself, so that no executable can go without it):
//  - XDG_RUNTIME_DIR, a directory of the process's own until a test sets
//    one, for the companion sockets of its tasks;
//  - XDG_CONFIG_HOME, a settings folder of the process's own, which the
//    run-time prefers to HOME. A task at a terminal rewrites its KMX.INI
//    when it ends, through a temporary file beside it: a task killed
//    midway leaves that file behind, and none of that may reach the
//    user's own folder. A test executable started by a test (a frame
//    test's subject) keeps the folder its parent gave it.
// Every way a test starts a task inherits both: the task runners, a tmux
// server, a pseudo-terminal child, popen and system.
#pragma once
#include <string>

// Made on first use (run_kbasic.cpp) and removed when the process ends.

// The run-time directory set for the process (a task given no other gets
// a new one of its own, see task_runtime_dir_entry).
const std::string& default_runtime_dir();

// The settings folder set for the process.
const std::string& private_config_home();
