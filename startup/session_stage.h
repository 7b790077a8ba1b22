// Session stages and the end of the process.
#pragma once
#include <cstdint>

enum SessionStage {
  kStageStart = 1,
  kStageSuspend = 2,  // before an operating-system command
  kStageResume = 3,
  kStageNormalEnd = 4,
  kStageAbnormalEnd = 5,
};

// 1 start, 2 suspend, 3 resume: the terminal's and the file layer's part of
// the stage, then 1. Stages 4 and 5 end the process (exit code 0 or 1).
int run_session_stage(int stage);

// Releases the task slot, frees all tracked memory and ends the process.
[[noreturn]] void process_exit(int code);
// The terminal and file layers' part of the normal end, then process_exit.
[[noreturn]] void exit_after_release(int code);

// The parts other layers play in the stages; null when the layer has none.
extern void (*g_terminal_stage_hook)(int stage);
extern void (*g_file_layer_stage_hook)(int stage);
// At the normal end: post the close request to the companion program and
// notify the GUI companion (code 3); then the end waits while the companion
// window is still there.
extern void (*g_companion_close_hook)();
extern bool (*g_companion_alive_hook)();

// Runs the wait pump until the companion window is gone.
void wait_companion_close();
// At exit: end the DDE service.
extern void (*g_dde_shutdown_hook)();
// At exit: detach the printer and terminal-window drivers and destroy the
// windows.
extern void (*g_exit_detach_hook)();
